// Subnet discovery of the real collector program over a small private subnet that
// exists only inside a network namespace the test makes: a recorded printer, a host
// that is no printer and hosts that never answer, all on the standard SNMP port.
// The collector, its requests and the agents all run inside that namespace.
#include "tests/support/CollectorProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/SnmpDaemon.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);
// The community of stored access, which the scan itself never offers.
const QString storedCommunity = QStringLiteral("stored-access");

QJsonObject resultOf(const QJsonObject &line)
{
    return line.value("result").toObject();
}

QString codeOf(const QJsonObject &line)
{
    return line.value("error").toObject().value("code").toString();
}

} // namespace

class TestDiscoveryNetns : public QObject {
    Q_OBJECT

    // Declared in the order of teardown, last first: the namespace outlives what runs in it.
    test::TempDataDir m_root;
    test::NetworkNamespace m_namespace;
    test::SnmpSim m_printer;
    test::SnmpDaemon m_host;
    test::CollectorProcess m_collector{program};
    QString m_net;

    QString host(int last) const { return m_net + QString::number(last); }

    // Polls the scan state until the scan ends.
    QJsonObject finishedScan() const
    {
        QJsonObject state;
        (void)QTest::qWaitFor(
            [&] {
                state = resultOf(m_collector.request("discovery.state"));
                return state.value("running") == QJsonValue(false);
            },
            40000);
        return state;
    }

    QJsonObject doneState(const QJsonArray &printers) const
    {
        return {{"running", false}, {"checked", 6}, {"total", 6}, {"printers", printers}, {"active", 0}, {"pending", 0}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("network namespaces need root");
        QVERIFY(m_root.isValid());
        QVERIFY(QFile::exists(program));
        m_net = QStringLiteral("10.213.%1.").arg(QRandomGenerator::global()->bounded(256));
        // .1 is the collector's own address, .2 the printer, .3 a host that is no
        // printer; the rest of the /26 has no one behind it. Most scans cover the /29.
        const QString failure = m_namespace.create({host(1) + "/26", host(2) + "/26", host(3) + "/26"});
        if (!failure.isEmpty())
            QSKIP(qPrintable("no network namespace for the scan: " + failure));
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));

        // Under the scan's community a recorded printer that reports its status only in
        // the Host Resources printer table; under the stored one a printer whose
        // description names a vendor profile.
        const QString recordings = m_root.filePath("recordings");
        QVERIFY(QDir().mkpath(recordings));
        QVERIFY(QFile::copy(test::recordingPath("mono-laser"), recordings + "/public.snmprec"));
        QVERIFY(QFile::copy(test::testDataDir() + "/snmp/pantum-bm5100.snmprec",
                            recordings + "/" + storedCommunity + ".snmprec"));
        m_printer.setAddress(QHostAddress(host(2)));
        m_printer.setPort(161);
        m_printer.setCommandPrefix(m_namespace.commandPrefix());
        QVERIFY2(m_printer.start({recordings + "/public.snmprec", recordings + "/" + storedCommunity + ".snmprec"}),
                 qPrintable(m_printer.log()));
        m_host.setEndpoint(QHostAddress(host(3)), 161, m_net + "0/29");
        m_host.setCommandPrefix(m_namespace.commandPrefix());
        QVERIFY2(m_host.start("public"), qPrintable(m_host.log()));

        const QString dataDir = m_root.filePath("data");
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_collector.setCommandPrefix(m_namespace.commandPrefix());
        QVERIFY2(m_collector.start(dataDir), qPrintable(m_collector.log()));
    }

    // Every host of the /29 is counted once; only the printer is listed, with its
    // description as model, and the snmpd host and the silent ones are not.
    void scanListsOnlyThePrinter()
    {
        const QJsonObject started = resultOf(m_collector.request("discovery.start", {{"generation", 0}, {"cidr", m_net + "0/29"}}));
        QCOMPARE(started.value("running"), QJsonValue(true));
        QCOMPARE(started.value("total"), QJsonValue(6));
        QCOMPARE(codeOf(m_collector.request("discovery.start", {{"generation", 0}, {"cidr", m_net + "0/29"}})),
                 QString("busy"));
        QCOMPARE(finishedScan(),
                 doneState({QJsonObject{{"host", host(2)}, {"model", "Brother HL-L6210DW series"}}}));
    }

    // Cancel stops at once and keeps the state; the cancelled probes' late replies
    // change neither it nor the next scan. The cancelled scan covers the /26, whose
    // silent hosts keep it running well past the cancel even on a busy machine.
    void cancelHoldsAndNextScanIsWhole()
    {
        QCOMPARE(codeOf(m_collector.request("discovery.start", {{"generation", 0}, {"cidr", m_net + "0/26"}})),
                 QString());
        QCOMPARE(resultOf(m_collector.request("discovery.cancel")), QJsonObject());
        const QJsonObject cancelled = resultOf(m_collector.request("discovery.state"));
        QCOMPARE(cancelled.value("running"), QJsonValue(false));
        QCOMPARE(cancelled.value("total"), QJsonValue(62));
        QVERIFY2(cancelled.value("checked").toInt() < 62, qPrintable(QString::number(cancelled.value("checked").toInt())));
        QCOMPARE(cancelled.value("active"), QJsonValue(0));
        // Longer than a silent host's time-out and retry.
        QTest::qWait(2500);
        QCOMPARE(resultOf(m_collector.request("discovery.state")), cancelled);

        QCOMPARE(codeOf(m_collector.request("discovery.start", {{"generation", 0}, {"cidr", m_net + "0/29"}})),
                 QString());
        QCOMPARE(resultOf(m_collector.request("discovery.cancel")), QJsonObject());
        QCOMPARE(codeOf(m_collector.request("discovery.start", {{"generation", 0}, {"cidr", m_net + "0/29"}})),
                 QString());
        QCOMPARE(finishedScan(),
                 doneState({QJsonObject{{"host", host(2)}, {"model", "Brother HL-L6210DW series"}}}));
    }

    // A stored printer's access replaces the scan's community for its host: the agent
    // answers that community with another recording, so the model shows which was used.
    void storedAccessReplacesCommunity()
    {
        const QJsonObject saved = m_collector.request(
            "printers.save",
            {{"generation", 0},
             {"config", QJsonObject{{"id", "front"}, {"name", "Front desk"}, {"host", host(2)}, {"port", 161}, {"version", "2c"}}},
             {"credentials", QJsonObject{{"version", "2c"}, {"community", storedCommunity}}}});
        QCOMPARE(codeOf(saved), QString());
        QCOMPARE(codeOf(m_collector.request("discovery.start", {{"generation", 0}, {"cidr", m_net + "0/29"}})),
                 QString());
        QCOMPARE(finishedScan(),
                 doneState({QJsonObject{{"host", host(2)}, {"model", "Pantum BM5100ADN"}}}));
    }

    // Nothing keeps running inside the namespace and no namespace is left behind.
    void cleanupTestCase()
    {
        m_collector.stop();
        m_host.stop();
        m_printer.stop();
        QCOMPARE(m_namespace.processIds(), QList<qint64>());
        const QString name = m_namespace.name();
        m_namespace.remove();
        QVERIFY(!test::NetworkNamespace::existing().contains(name));
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryNetns)
#include "tst_discoverynetns.moc"
