/*
 * Exercises Discovery against FakePrinterNetwork, a scripted network that records every probe
 * request and delivers replies queued, immediately inside the request, or held until released. The
 * tests cover which CIDR strings parseSubnet accepts, the input checks on start, and a scan of a
 * small subnet with probe counts for each kind of host. They also cover per-host stored access
 * replacing the scan community, and cancel keeping what was already found. The fake's request list
 * is the main oracle: tests count the probes and inspect the credentials, OIDs and target options
 * each one carried.
 */
#include "monitoring/Discovery.h"
#include "tests/support/FakePrinterNetwork.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using kvel::test::FakePrinterNetwork;

// Lets Delivery serve as a QTest data column in scansASubnet_data.
Q_DECLARE_METATYPE(FakePrinterNetwork::Delivery)

namespace {

// For a host that is not a printer, these three are asked in this order, as scansASubnet checks.
const QString Description = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QString PrinterName = QStringLiteral("1.3.6.1.2.1.43.5.1.1.16");
const QString DeviceStatus = QStringLiteral("1.3.6.1.2.1.25.3.5.1.1");

// Builds a fake host from an OID-to-value map ordered by OidLess, plus the credentials it is set
// up with (none by default).
FakePrinterNetwork::Host agent(std::map<QString, QJsonValue, FakePrinterNetwork::OidLess> values,
                               QJsonObject credentials = {})
{
    FakePrinterNetwork::Host host;
    host.values = std::move(values);
    host.credentials = std::move(credentials);
    return host;
}

QJsonObject community(const QString &text)
{
    return {{"version", "2c"}, {"community", text}};
}

// 192.168.50.0/29: a printer with a vendor profile, a printer known only by its Printer
// MIB name column, a router, and three hosts that never answer. Controls in a
// description (line ends, tab, DEL) read as spaces, as when polled.
void addSmallOffice(FakePrinterNetwork &network)
{
    // The trailing CR LF is kept as two spaces in the reported model, and the vendor profile
    // matches on the first probe.
    network.addHost("192.168.50.1", agent({{Description, "RICOH IM C300\r\n"}}, community("office")));
    // The literal is split after \x7f so the hex escape does not swallow the following C; the
    // PrinterName column lets the second probe identify it.
    network.addHost("192.168.50.2", agent({{Description, "Canon\tiR-ADV\x7f" "C3320"},
                                           {PrinterName + ".1", "Front desk"}},
                                          community("office")));
    // A host that answers every probe but is never listed, so it costs all three probes; .4 to .6
    // are absent and stay silent.
    network.addHost("192.168.50.3", agent({{Description, "Linux gateway 6.1"},
                                           {"1.3.6.1.2.1.2.1.0", 4},
                                           {"1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.8072"}},
                                          community("office")));
}

// A set, so tests ignore the order of the printer list.
QSet<QString> hostsOf(const QJsonArray &printers)
{
    QSet<QString> hosts;
    for (const QJsonValue &printer : printers)
        hosts.insert(printer.toObject().value("host").toString());
    return hosts;
}

} // namespace

class TestDiscovery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parsesPrivateSubnets_data()
    {
        QTest::addColumn<QString>("cidr");
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("total");
        QTest::addColumn<QString>("message");
        // A prefix outside /24 to /32 is reported as malformed, not as out of range.
        const QString malformed = "Use a private IPv4 subnet /24 through /32";
        const QString notPrivate = "Discovery supports private networks only";
        // A /24 excludes the network and broadcast addresses: 256 - 2 = 254 hosts starting at .1.
        QTest::addRow("/24") << "10.0.0.0/24" << "10.0.0.1" << 254 << "";
        // Surrounding spaces are trimmed and host bits cleared: .77 in a /29 lies in block .72 to
        // .79, giving 8 - 2 = 6 hosts from .73.
        QTest::addRow("host bits cleared") << " 192.168.7.77/29 " << "192.168.7.73" << 6 << "";
        // /32 and /31 keep every address, so the first host is the base itself and the totals are
        // 1 and 2.
        QTest::addRow("/32") << "192.168.1.7/32" << "192.168.1.7" << 1 << "";
        QTest::addRow("/31") << "192.168.1.0/31" << "192.168.1.0" << 2 << "";
        QTest::addRow("top of 172.16/12") << "172.31.255.0/24" << "172.31.255.1" << 254 << "";
        QTest::addRow("above 172.16/12") << "172.32.0.0/24" << "" << 0 << notPrivate;
        QTest::addRow("public") << "8.8.8.0/24" << "" << 0 << notPrivate;
        QTest::addRow("loopback") << "127.0.0.0/24" << "" << 0 << notPrivate;
        QTest::addRow("/23") << "192.168.1.0/23" << "" << 0 << malformed;
        QTest::addRow("/33") << "192.168.1.0/33" << "" << 0 << malformed;
        QTest::addRow("no prefix") << "192.168.1.0" << "" << 0 << malformed;
        QTest::addRow("three parts") << "192.168.1.0/24/" << "" << 0 << malformed;
        // From here on, only the plain dotted-decimal IPv4 form with an unsigned prefix is
        // accepted; leading zeros, short forms, names and IPv6 are all malformed.
        QTest::addRow("signed prefix") << "192.168.1.0/+24" << "" << 0 << malformed;
        QTest::addRow("IPv6") << "fd00::/120" << "" << 0 << malformed;
        QTest::addRow("mapped IPv4") << "::ffff:192.168.1.0/120" << "" << 0 << malformed;
        QTest::addRow("name") << "printers.local/24" << "" << 0 << malformed;
        QTest::addRow("empty") << "" << "" << 0 << malformed;
        QTest::addRow("short IPv4 form") << "192.168.1/24" << "" << 0 << malformed;
        QTest::addRow("octal IPv4 form") << "192.168.001.000/24" << "" << 0 << malformed;
    }
    void parsesPrivateSubnets()
    {
        QFETCH(QString, cidr);
        QFETCH(QString, first);
        QFETCH(int, total);
        QFETCH(QString, message);
        const Result<QJsonObject> subnet = parseSubnet(cidr);
        if (!message.isEmpty()) {
            QVERIFY(isError(subnet));
            QCOMPARE(errorOf(subnet), (Error{"invalid-subnet", message}));
            return;
        }
        QVERIFY(!isError(subnet));
        const QJsonObject value = std::get<0>(subnet);
        // first comes back as an integer address and is rendered through QHostAddress for
        // comparison.
        QCOMPARE(QHostAddress(quint32(value.value("first").toInteger())).toString(), first);
        QCOMPARE(value.value("total").toInt(), total);
    }

    void refusesBadStarts()
    {
        FakePrinterNetwork network;
        Discovery discovery(network);
        // Every rejection here happens before any probe is sent and leaves discovery stopped.
        QCOMPARE(errorOf(discovery.start("8.8.8.0/24", "public")).message, "Discovery supports private networks only");
        QCOMPARE(errorOf(discovery.start("192.168.50.0/24", "")),
                 (Error{"invalid-input", "Enter a read community"}));
        QCOMPARE(errorOf(discovery.start("192.168.50.0/24", QString(256, 'c'))).code, "invalid-input");
        QVERIFY(network.requests.isEmpty());
        QVERIFY(!discovery.state().value("running").toBool());

        // 255 characters is the longest community accepted; 256 is refused above.
        QVERIFY(!isError(discovery.start("192.168.50.0/24", QString(255, 'c'))));
        // A second start while the first scan is still running is refused with busy.
        QCOMPARE(errorOf(discovery.start("192.168.60.0/24", "public")),
                 (Error{"busy", "Discovery is already running"}));
        // The long community is sent unchanged as v2c credentials.
        QCOMPARE(network.requestsFor("192.168.50.1").first().credentials, community(QString(255, 'c')));
    }

    // Printers are listed after one or two probes, other hosts counted after three
    // (answering) or one (silent) probes; replies are never handled inside request.
    void scansASubnet_data()
    {
        QTest::addColumn<FakePrinterNetwork::Delivery>("delivery");
        QTest::addColumn<int>("refusals");
        QTest::addRow("queued replies") << FakePrinterNetwork::Delivery::Queued << 0;
        QTest::addRow("replies inside request") << FakePrinterNetwork::Delivery::Immediate << 0;
        // The fake refuses the next three requests; each refusal is retried, adding exactly that
        // many requests to the total.
        QTest::addRow("busy refusals") << FakePrinterNetwork::Delivery::Immediate << 3;
    }
    void scansASubnet()
    {
        QFETCH(FakePrinterNetwork::Delivery, delivery);
        QFETCH(int, refusals);
        FakePrinterNetwork network;
        addSmallOffice(network);
        network.setDelivery(delivery);
        network.refuseNext(refusals);
        Discovery discovery(network);

        const Result<QJsonObject> started = discovery.start("192.168.50.0/29", "office");
        QVERIFY(!isError(started));
        const QJsonObject first = std::get<0>(started);
        QCOMPARE(first.value("running").toBool(), true);
        // A /29 gives six hosts to check; two are in progress immediately after start, whatever
        // the delivery mode.
        QCOMPARE(first.value("total").toInt(), 6);
        QCOMPARE(first.value("checked").toInt(), 0);
        QCOMPARE(first.value("active").toInt(), 2);

        QTRY_VERIFY_WITH_TIMEOUT(!discovery.state().value("running").toBool(), 10000);
        const QJsonObject state = discovery.state();
        QCOMPARE(state.value("checked").toInt(), 6);
        QCOMPARE(state.value("total").toInt(), 6);
        QCOMPARE(state.value("active").toInt(), 0);
        QCOMPARE(state.value("pending").toInt(), 0);
        const QJsonArray printers = state.value("printers").toArray();
        QCOMPARE(hostsOf(printers), (QSet<QString>{"192.168.50.1", "192.168.50.2"}));
        for (const QJsonValue &printer : printers) {
            // Controls become spaces without trimming: CR LF gives two trailing spaces, while the
            // tab and DEL each give one space between words.
            const QString expected = printer["host"] == "192.168.50.1" ? "RICOH IM C300  " : "Canon iR-ADV C3320";
            QCOMPARE(printer["model"].toString(), expected);
        }

        // One probe for the vendor printer, two for the named one, three for the
        // router and one for each silent host.
        QCOMPARE(network.requests.size(), 1 + 2 + 3 + 3 + refusals);
        const QList<FakePrinterNetwork::Request> router = network.requestsFor("192.168.50.3");
        const QStringList expectedOids{Description, PrinterName, DeviceStatus};
        QStringList askedOids;
        for (const auto &request : router)
            askedOids << request.target.value("queryOids").toArray().first().toString();
        // Retries after refusals can repeat an OID, so duplicates are dropped before comparing the
        // order asked.
        askedOids.removeDuplicates();
        QCOMPARE(askedOids, expectedOids);
        // Every probe uses the scan community, port 161, a 1000 ms timeout and one retry.
        for (const auto &request : std::as_const(network.requests)) {
            QCOMPARE(request.kind, RequestKind::ScanProbe);
            QCOMPARE(request.credentials, community("office"));
            QCOMPARE(request.target.value("port").toInt(), 161);
            QCOMPARE(request.target.value("requestTimeoutMs").toInt(), 1000);
            QCOMPARE(request.target.value("requestRetries").toInt(), 1);
            // Only the Description probe is an exact get; the other two ask for the next value.
            QCOMPARE(request.target.value("queryNext").toBool(),
                     request.target.value("queryOids").toArray().first() != Description);
        }
    }

    // Stored access replaces the scan community, in order, at most four entries; a
    // failing provider counts the host without asking it.
    void triesStoredAccessPerHost()
    {
        FakePrinterNetwork network;
        // Partial v3 credentials; the fake host accepts only community "private", so this entry
        // does not find the printer.
        const QJsonObject v3{{"version", "3"}, {"username", "monitor"}, {"securityLevel", "authPriv"}};
        network.addHost("192.168.50.1", agent({{Description, "RICOH IM C300"}}, community("private")));
        QJsonArray five;
        // Five stored entries, of which only the first four may be tried.
        for (int i = 0; i < 5; ++i)
            five.append(QJsonObject{{"version", "2c"}, {"port", 161}, {"credentials", community(QString::number(i))}});
        Discovery discovery(network);
        discovery.setAccessProvider([&](const QString &host) -> Result<QJsonArray> {
            if (host == "192.168.50.1")
                return QJsonArray{QJsonObject{{"version", "3"}, {"port", 161}, {"credentials", v3}},
                                  QJsonObject{{"version", "2c"}, {"port", 1161}, {"credentials", community("private")}}};
            if (host == "192.168.50.2")
                return five;
            // A failing provider makes discovery count the host without sending it any probe.
            if (host == "192.168.50.3")
                return Error{"corrupt-data", "Invalid stored record"};
            return QJsonArray();
        });

        // A /30 covers only .1 and .2; the scan community "public" is replaced by stored access
        // for both.
        QVERIFY(!isError(discovery.start("192.168.50.0/30", "public")));
        QTRY_VERIFY(!discovery.state().value("running").toBool());
        QCOMPARE(discovery.state().value("checked").toInt(), 2);
        QCOMPARE(hostsOf(discovery.state().value("printers").toArray()), QSet<QString>{"192.168.50.1"});

        const auto printer = network.requestsFor("192.168.50.1");
        // The v3 entry is tried first, then the 2c entry on its own port finds the printer, so two
        // probes are sent.
        QCOMPARE(printer.size(), 2);
        QCOMPARE(printer.at(0).credentials, v3);
        // The SNMP version on the target comes from the access entry.
        QCOMPARE(printer.at(0).target.value("version").toString(), "3");
        QCOMPARE(printer.at(1).credentials, community("private"));
        QCOMPARE(printer.at(1).target.value("port").toInt(), 1161);
        const auto silent = network.requestsFor("192.168.50.2");
        // The silent host gets all four allowed entries in stored order; the fifth is never sent.
        QCOMPARE(silent.size(), 4);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(silent.at(i).credentials, community(QString::number(i)));

        // Host .3 is scanned on its own to show the provider error path.
        QVERIFY(!isError(discovery.start("192.168.50.3/32", "public")));
        QTRY_VERIFY(!discovery.state().value("running").toBool());
        QCOMPARE(discovery.state().value("checked").toInt(), 1);
        QVERIFY(network.requestsFor("192.168.50.3").isEmpty());
    }

    void cancelKeepsWhatWasFound()
    {
        FakePrinterNetwork network;
        addSmallOffice(network);
        // Held delivery keeps every reply until releaseHeld.
        network.setDelivery(FakePrinterNetwork::Delivery::Held);
        Discovery discovery(network);
        QVERIFY(!isError(discovery.start("192.168.50.0/29", "office")));
        // Two probes are in flight right after start.
        QCOMPARE(network.heldCount(), 2);
        network.releaseHeld();
        // Releasing answers .1, which is listed after one probe; .2 needs a second probe, and new
        // probes are held again, so two are in flight.
        QTRY_COMPARE(network.heldCount(), 2);
        QCOMPARE(hostsOf(discovery.state().value("printers").toArray()), QSet<QString>{"192.168.50.1"});
        QCOMPARE(discovery.state().value("checked").toInt(), 1);

        // The last two requests sent are the ones still in flight.
        const qsizetype sent = network.requests.size();
        const QStringList inFlight{network.requests.at(sent - 2).target.value("id").toString(),
                                   network.requests.at(sent - 1).target.value("id").toString()};
        discovery.cancel();
        // Cancel withdraws exactly those two requests by target id, in send order.
        QCOMPARE(network.cancelled, inFlight);
        // Replies released after cancel must change nothing: no new checks, no new probes.
        network.releaseHeld();
        // Gives any late deliveries time to run before the state is read.
        QTest::qWait(250);
        const QJsonObject state = discovery.state();
        QCOMPARE(state.value("running").toBool(), false);
        QCOMPARE(state.value("checked").toInt(), 1);
        QCOMPARE(state.value("active").toInt(), 0);
        QCOMPARE(state.value("pending").toInt(), 0);
        QCOMPARE(hostsOf(state.value("printers").toArray()), QSet<QString>{"192.168.50.1"});
        QCOMPARE(network.requests.size(), sent);

        // A new start clears the printers found by the cancelled scan.
        QVERIFY(!isError(discovery.start("192.168.50.0/29", "office")));
        QVERIFY(discovery.state().value("printers").toArray().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
