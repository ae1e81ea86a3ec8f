/*
 * Tests the web phase that runs after an SNMP poll: it fetches a printer's own counter page or
 * billing JSON over HTTP and merges the color, mono and total counts into the SNMP snapshot.
 * WebPhase builds a request state as the SNMP phase would leave it and pumps snmp::vendorStep
 * until it finishes, while the SnmpClient tests run a whole poll against a simulated agent on the
 * same loopback address as HttpTestServer. Every test shares one server, so each one sets its
 * path's response first and counts requests from a recorded baseline. The checks cover parsed
 * counts, fallback diagnostics, body caps, redirects, time-outs, cancellation and teardown.
 */
#include "monitoring/SnmpClient.h"
#include "monitoring/SnmpRequest.h"
#include "monitoring/VendorWebRequest.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QtTest>

#include <memory>

using namespace kvel;
using kvel::test::HttpTestServer;

// Lets HttpTestServer::Response be a QTest data column in slowAnswers_data.
Q_DECLARE_METATYPE(HttpTestServer::Response)

namespace {

// Path the "ricoh-web" reader requests; answers() and slowAnswers() pick it by comparing the
// reader id.
const QString ricohPath = QStringLiteral("/web/guest/en/websys/status/getUnificationCounter.cgi");
const QString pantumPath = QStringLiteral("/home/api/billing-counter");
// Timestamp put into the request state; every count the web phase reads is expected to carry it as
// observedAt.
const QString attemptedAt = QStringLiteral("2026-01-05T09:00:00.000Z");
// Diagnostic left by the SNMP phase; a failed web read puts its own note in front of it.
const QString snmpNote = QStringLiteral("Some SNMP reads failed; earlier readings may be stale.");
// Note expected first in diagnostics whenever the counter page cannot be used.
const QString ricohNote = QStringLiteral(
    "Ricoh counter page unavailable or unsupported; report counters could not be refreshed. "
    "Standard SNMP counters remain in printer details.");
// Note expected first in diagnostics when the billing JSON cannot be used.
const QString pantumNote = QStringLiteral(
    "Pantum billing API unavailable; separate color and B&W counts could not be refreshed.");

// Expected shape of a count that was read: a value with its unit, "available", and the shared
// timestamp.
QJsonObject available(double count)
{
    return {{QStringLiteral("value"),
             QJsonObject{{QStringLiteral("value"), count}, {QStringLiteral("unit"), QStringLiteral("impressions")}}},
            {QStringLiteral("availability"), QStringLiteral("available")},
            {QStringLiteral("observedAt"), attemptedAt}};
}

// Expected shape of a count with no reading: null value and null observedAt, with the given
// availability such as "unsupported" or "failed".
QJsonObject notRead(const char *availability)
{
    return {{QStringLiteral("value"), QJsonValue()},
            {QStringLiteral("availability"), QLatin1String(availability)},
            {QStringLiteral("observedAt"), QJsonValue()}};
}

// What the SNMP phase left: a marker total, no split, one diagnostic.
QJsonObject snmpSnapshot()
{
    // Its countSources total, "marker:1", is what the failing rows expect to be left in place.
    return {{QStringLiteral("printCounts"),
             QJsonObject{{QStringLiteral("color"), notRead("unsupported")},
                         {QStringLiteral("mono"), notRead("unsupported")},
                         {QStringLiteral("total"), available(5000)}}},
            {QStringLiteral("countSources"), QJsonObject{{QStringLiteral("total"), QStringLiteral("marker:1")}}},
            {QStringLiteral("diagnostics"), QJsonArray{snmpNote}}};
}

// Builds the counter page. Color is 100 + 300 = 400 from the two Full Color rows. Mono is 400 +
// 500 + 200 = 1100 from the Black & White rows, fax included. The total 1500 equals 400 + 1100, so
// any other total gives a page whose parts do not add up.
QByteArray ricohPage(int total = 1500)
{
    auto row = [](const char *label, int count) {
        // One table row holding a blank cell, the label, a colon cell and the count.
        return QStringLiteral("<tr><td></td><td>%1</td><td>:</td><td>%2</td></tr>").arg(QLatin1String(label)).arg(count);
    };
    auto colorRows = [&](int color, int blackAndWhite) {
        // Single Color and Two-color are zero, so only Full Color and Black & White move the
        // expected sums.
        return row("Full Color", color) + row("Single Color", 0) + row("Two-color", 0)
            + row("Black &amp; White", blackAndWhite);
    };
    // The fax label uses a bare "&" while the other sections use "&amp;", so both spellings must
    // count as black and white.
    return (QStringLiteral("<html><body><div class=\"standard\">Total</div><table>") + row("Total Counter", total)
            + QStringLiteral("</table><div class=\"standard\">Copier</div><table>") + colorRows(100, 400)
            + QStringLiteral("</table><div class=\"standard\">Printer</div><table>") + colorRows(300, 500)
            + QStringLiteral("</table><div class=\"standard\">Fax</div><table>") + row("Black & White", 200)
            + QStringLiteral("</table></body></html>"))
        .toUtf8();
}

// Builds the billing JSON. Expected color is 300 + 50 = 350, mono 700 + 150 = 850 and total 1000 +
// 200 = 1200, the print and copy sums.
QByteArray pantumDocument()
{
    QJsonArray counters;
    for (const auto &[name, count] : {std::pair{"PRINT_TOTAL_COLOR_IMPRESSION", 300}, {"COPY_TOTAL_COLOR_IMPRESSION", 50},
                                      {"PRINT_TOTAL_BW_IMPRESSION", 700}, {"COPY_TOTAL_BW_IMPRESSION", 150},
                                      {"PRINT_TOTAL_IMPRESSION", 1000}, {"COPY_TOTAL_IMPRESSION", 200}})
        counters.append(QJsonObject{{QStringLiteral("DomesticName"), QLatin1String(name)}, {QStringLiteral("Count"), count}});
    // UsageCounterSupported is true, so a failure can only come from the body's shape and not from
    // this flag.
    return QJsonDocument(QJsonObject{{QStringLiteral("UsageCounterSupported"), true},
                                     {QStringLiteral("UsageCounters"), counters}})
        .toJson();
}

// A request at the end of its SNMP phase, driven through its web phase the way
// the worker's pump does it.
struct WebPhase {
    // Leaves the state as a finished SNMP phase would: config with host and port 161, optional
    // counterOids, the SNMP snapshot, snmpDone set and the reader to use.
    WebPhase(const QString &host, const QString &readerId, const QJsonObject &counterOids = {})
    {
        state.config = {{QStringLiteral("host"), host}, {QStringLiteral("port"), 161}};
        if (!counterOids.isEmpty())
            state.config.insert(QStringLiteral("counterOids"), counterOids);
        state.attemptedAt = attemptedAt;
        state.result = snmpSnapshot();
        state.snmpDone = true;
        state.web.readerId = readerId;
        // The deadline clock starts here, so a run's deadlineMs counts from construction.
        state.deadline.start();
    }

    void step(qint64 deadlineMs)
    {
        // The manager is made only when vendorStep asks for one; deadlinePassedBeforeTheRequest
        // relies on that to show that no connection was tried.
        snmp::vendorStep(state, [this]() -> QNetworkAccessManager & {
            if (!manager)
                manager = std::make_unique<QNetworkAccessManager>();
            return *manager;
        }, deadlineMs);
    }

    // Calls step until the state is finished, waiting 20 ms between calls so the event loop can
    // deliver network events. Gives up after 30 s.
    QJsonObject run(qint64 deadlineMs = snmp::kRequestDeadlineMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (!state.finished && waited.elapsed() < 30000) {
            step(deadlineMs);
            if (!state.finished)
                QTest::qWait(20);
        }
        // An empty object stands for both an unfinished run and an error result, so every snapshot
        // comparison fails in those cases.
        return state.finished && !isError(state.result) ? std::get<0>(state.result) : QJsonObject{};
    }

    // Declared before state, so state and its open reply are destroyed first and the manager after
    // them.
    std::unique_ptr<QNetworkAccessManager> manager;
    snmp::RequestState state;
};

// The id is what cancel() names later. The port is the simulated agent's, while the host is also
// the HTTP server's.
QJsonObject pollTarget(const QString &host, quint16 port)
{
    return {{QStringLiteral("id"), QStringLiteral("printer-1")},
            {QStringLiteral("name"), QStringLiteral("Office printer")},
            {QStringLiteral("host"), host},
            {QStringLiteral("port"), port},
            {QStringLiteral("version"), QStringLiteral("2c")}};
}

QJsonObject community()
{
    return {{QStringLiteral("version"), QStringLiteral("2c")},
            {QStringLiteral("community"), QStringLiteral("ricoh-im-c300")}};
}

// Wraps the value in an array because QJsonDocument only holds an object or an array. Compact
// bytes give a stable comparison, and a mismatch shows as readable text.
QByteArray compact(const QJsonValue &value)
{
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

} // namespace

class TestVendorWebRequest : public QObject {
    Q_OBJECT

private:
    // Shared by every test: respond() sets the answer for a path, and requests() keeps growing
    // across tests.
    HttpTestServer m_server;

    // The recorded Ricoh printer's agent on the page server's address, so one
    // poll reaches both.
    bool startRecordedRicoh(test::SnmpSim &agent)
    {
        // Binds the agent to the HTTP server's address, because the web phase fetches from the
        // polled host.
        agent.setAddress(QHostAddress(m_server.host()));
        return agent.start({test::testDataDir() + QStringLiteral("/snmp/ricoh-im-c300.snmprec")});
    }

private slots:
    void initTestCase()
    {
        // The web phase requests port 80, so a server that cannot bind there skips the whole case.
        if (!m_server.listen())
            QSKIP("cannot listen on port 80 of a loopback address (needs root)");
    }

    // Every answer reaches the snapshot as counts, or as failed counts with one
    // diagnostic in front; the error itself is never shown.
    void answers_data()
    {
        QTest::addColumn<QString>("readerId");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonObject>("counterOids");
        QTest::addColumn<QJsonObject>("printCounts");
        QTest::addColumn<QJsonObject>("countSources");
        QTest::addColumn<QJsonArray>("diagnostics");

        // An empty counterOids is not inserted into the config at all.
        const QJsonObject noOids;
        const QJsonObject ricohSources{{QStringLiteral("color"), QStringLiteral("ricoh:counter-page")},
                                       {QStringLiteral("mono"), QStringLiteral("ricoh:counter-page")},
                                       {QStringLiteral("total"), QStringLiteral("ricoh:counter-page")}};
        // What countSources falls back to after any web failure: the SNMP phase's sources,
        // unchanged.
        const QJsonObject snmpSources = snmpSnapshot().value(QStringLiteral("countSources")).toObject();
        const QJsonObject ricohCounts{{QStringLiteral("color"), available(400)},
                                      {QStringLiteral("mono"), available(1100)},
                                      {QStringLiteral("total"), available(1500)}};
        // A failed counter page marks all three counts failed, the SNMP total included, unless a
        // total OID is configured.
        const QJsonObject allFailed{{QStringLiteral("color"), notRead("failed")},
                                    {QStringLiteral("mono"), notRead("failed")},
                                    {QStringLiteral("total"), notRead("failed")}};
        // Order matters: the web note comes before the SNMP phase's note.
        const QJsonArray ricohFailed{ricohNote, snmpNote};
        const QJsonArray snmpOnly{snmpNote};

        QTest::addRow("ricoh page") << "ricoh-web" << 200 << ricohPage() << noOids << ricohCounts
                                    << ricohSources << snmpOnly;
        // Trailing spaces bring the page to 524288 bytes, the cap, without changing its parsed
        // content.
        QByteArray padded = ricohPage();
        padded.append(524288 - padded.size(), ' ');
        QTest::addRow("ricoh page of exactly the cap")
            << "ricoh-web" << 200 << padded << noOids << ricohCounts << ricohSources << snmpOnly;
        // One byte more is rejected outright, even though the page would still parse.
        QTest::addRow("ricoh page one byte over the cap")
            << "ricoh-web" << 200 << padded + ' ' << noOids << allFailed << snmpSources << ricohFailed;
        // A total of 1499 against 400 + 1100 makes the page inconsistent, so nothing from it is
        // used.
        QTest::addRow("ricoh page that does not add up")
            << "ricoh-web" << 200 << ricohPage(1499) << noOids << allFailed << snmpSources << ricohFailed;
        QTest::addRow("ricoh server error") << "ricoh-web" << 500 << ricohPage() << noOids << allFailed
                                            << snmpSources << ricohFailed;
        // A 204 with an empty body counts as a failure just as a 500 does.
        QTest::addRow("ricoh no content") << "ricoh-web" << 204 << QByteArray() << noOids << allFailed
                                          << snmpSources << ricohFailed;

        // A configured total OID keeps the SNMP total (5000 from marker:1), while color and mono
        // still come from the page.
        const QJsonObject oidTotal{{QStringLiteral("unit"), QStringLiteral("impressions")},
                                   {QStringLiteral("total"), QStringLiteral("1.3.6.1.4.1.367.3.2.1.2.19.1.0")}};
        QJsonObject mappedSources = ricohSources;
        mappedSources.insert(QStringLiteral("total"), QStringLiteral("marker:1"));
        QJsonObject mappedCounts = ricohCounts;
        mappedCounts.insert(QStringLiteral("total"), available(5000));
        QTest::addRow("configured total OID wins") << "ricoh-web" << 200 << ricohPage() << oidTotal
                                                   << mappedCounts << mappedSources << snmpOnly;
        QJsonObject mappedFailed = allFailed;
        mappedFailed.insert(QStringLiteral("total"), available(5000));
        // Even a 404 leaves the configured total available, while color and mono fail.
        QTest::addRow("configured total OID kept on failure") << "ricoh-web" << 404 << QByteArray() << oidTotal
                                                              << mappedFailed << snmpSources << ricohFailed;

        QTest::addRow("pantum counters")
            << "pantum-web" << 200 << pantumDocument() << noOids
            << QJsonObject{{QStringLiteral("color"), available(350)},
                           {QStringLiteral("mono"), available(850)},
                           {QStringLiteral("total"), available(1200)}}
            << QJsonObject{{QStringLiteral("color"), QStringLiteral("pantum:billing")},
                           {QStringLiteral("mono"), QStringLiteral("pantum:billing")},
                           {QStringLiteral("total"), QStringLiteral("pantum:billing")}}
            << snmpOnly;
        // A billing failure keeps the SNMP total at 5000, unlike the counter-page failure rows,
        // which fail all three counts.
        QJsonObject pantumFailed = allFailed;
        pantumFailed.insert(QStringLiteral("total"), available(5000));
        QTest::addRow("pantum login page instead of JSON")
            << "pantum-web" << 200 << QByteArray("<html>Please log in</html>") << noOids << pantumFailed
            << snmpSources << QJsonArray{pantumNote, snmpNote};
        // Valid JSON that is an array instead of an object is rejected like HTML.
        QTest::addRow("pantum JSON array") << "pantum-web" << 200 << QByteArray("[1,2]") << noOids << pantumFailed
                                           << snmpSources << QJsonArray{pantumNote, snmpNote};
    }

    void answers()
    {
        QFETCH(QString, readerId);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QJsonObject, counterOids);
        QFETCH(QJsonObject, printCounts);
        QFETCH(QJsonObject, countSources);
        QFETCH(QJsonArray, diagnostics);

        const QString path = readerId == QLatin1String("ricoh-web") ? ricohPath : pantumPath;
        // The empty brace is the header list; the status and body come from the row.
        m_server.respond(path, {status, {}, body});
        WebPhase phase(m_server.host(), readerId, counterOids);
        const QJsonObject snapshot = phase.run();
        QCOMPARE(compact(snapshot.value(QStringLiteral("printCounts"))), compact(printCounts));
        QCOMPARE(compact(snapshot.value(QStringLiteral("countSources"))), compact(countSources));
        QCOMPARE(compact(snapshot.value(QStringLiteral("diagnostics"))), compact(diagnostics));

        // A plain GET of the reader's path on port 80, nothing of ours added.
        QList<QByteArray> head;
        // Reads the head of the latest request line by line, trimming the CR that ends each HTTP
        // line.
        for (const QByteArray &line : m_server.requests().constLast().split('\n'))
            head.append(line.trimmed());
        QCOMPARE(head.first(), "GET " + path.toLatin1() + " HTTP/1.1");
        // On failure, the whole head is printed with its lines joined by '|'.
        QVERIFY2(head.contains("Host: " + m_server.host().toLatin1()), head.join('|'));
    }

    void redirectIsNotFollowed()
    {
        // The target path would answer with a good page, so reading counts from it would mean the
        // redirect was followed.
        m_server.respond(ricohPath, {302, {{"Location", "/moved"}}, {}});
        m_server.respond(QStringLiteral("/moved"), {200, {}, ricohPage()});
        const int before = m_server.requests().size();
        const QJsonObject snapshot = WebPhase(m_server.host(), QStringLiteral("ricoh-web")).run();
        // Exactly one new request shows the Location header was never fetched.
        QCOMPARE(m_server.requests().size(), before + 1);
        QCOMPARE(snapshot.value(QStringLiteral("printCounts")).toObject().value(QStringLiteral("color")),
                 notRead("failed"));
        QCOMPARE(snapshot.value(QStringLiteral("diagnostics")).toArray().first(), ricohNote);
    }

    void refusedConnection()
    {
        // Nothing listens there: the connection is refused at once.
        const QString host = kvel::test::randomLoopbackAddress().toString();
        // The random loopback address has no server on port 80, so this covers a connect failure
        // rather than an HTTP status.
        const QJsonObject snapshot = WebPhase(host, QStringLiteral("ricoh-web")).run();
        QCOMPARE(snapshot.value(QStringLiteral("printCounts")).toObject().value(QStringLiteral("mono")),
                 notRead("failed"));
        QCOMPARE(snapshot.value(QStringLiteral("diagnostics")).toArray().first(), ricohNote);
    }

    // A body that keeps trickling in is cut at the request's deadline and the
    // connection is dropped; one that stops is given up after the reader's
    // transfer time-out or the time left, whichever is shorter.
    void slowAnswers_data()
    {
        QTest::addColumn<QString>("readerId");
        QTest::addColumn<HttpTestServer::Response>("response");
        QTest::addColumn<qint64>("deadlineMs");
        QTest::addColumn<qint64>("atLeastMs");
        QTest::addColumn<qint64>("belowMs");
        const QByteArray page = ricohPage();
        // The deadline is 1500 ms, so the run must last at least 1400 ms and stay under 4000 ms.
        QTest::addRow("body trickles past the deadline")
            << "ricoh-web" << HttpTestServer::Response{200, {}, page, 100, false} << qint64(1500) << qint64(1400)
            << qint64(4000);
        // With the full request deadline, a stalled body must be dropped by the reader's transfer
        // time-out, between 2.5 s and 8 s.
        QTest::addRow("pantum stalls: transfer time-out")
            << "pantum-web" << HttpTestServer::Response{200, {}, pantumDocument(), 0, true}
            << snmp::kRequestDeadlineMs << qint64(2500) << qint64(8000);
        // A 1000 ms deadline is shorter than the transfer time-out, so the time left ends the wait
        // after at least 800 ms.
        QTest::addRow("ricoh stalls near the deadline: time left")
            << "ricoh-web" << HttpTestServer::Response{200, {}, page, 0, true} << qint64(1000) << qint64(800)
            << qint64(4000);
    }

    void slowAnswers()
    {
        QFETCH(QString, readerId);
        QFETCH(HttpTestServer::Response, response);
        QFETCH(qint64, deadlineMs);
        QFETCH(qint64, atLeastMs);
        QFETCH(qint64, belowMs);
        m_server.respond(readerId == QLatin1String("ricoh-web") ? ricohPath : pantumPath, response);
        QElapsedTimer timer;
        timer.start();
        WebPhase phase(m_server.host(), readerId);
        const QJsonObject snapshot = phase.run(deadlineMs);
        // Timing starts before WebPhase is built, so it includes the deadline clock's whole span.
        const qint64 took = timer.elapsed();
        QVERIFY2(took >= atLeastMs && took < belowMs, QByteArray::number(took));
        QCOMPARE(snapshot.value(QStringLiteral("printCounts")).toObject().value(QStringLiteral("color")),
                 notRead("failed"));
        // Giving up must also close the socket; the server's count of open connections must fall
        // to zero.
        QVERIFY(QTest::qWaitFor([this] { return m_server.openConnections() == 0; }, 3000));
    }

    // The whole road: SNMP phase against a recorded printer whose profile names
    // the Ricoh reader, then the page from the same address.
    void fullPollReadsThePage()
    {
        // Set before the poll starts, because the profile found by SNMP leads straight to this
        // page.
        m_server.respond(ricohPath, {200, {}, ricohPage()});
        test::SnmpSim agent;
        QVERIFY2(startRecordedRicoh(agent), qPrintable(agent.log()));
        SnmpClient client;
        std::optional<Result<QJsonObject>> reply;
        // The callback stores the result, and the wait below polls for it.
        client.request(pollTarget(m_server.host(), agent.port()), community(), [&](const Result<QJsonObject> &result) { reply = result; });
        QVERIFY(QTest::qWaitFor([&] { return reply.has_value(); }, 30000));
        QVERIFY2(!isError(*reply), isError(*reply) ? qPrintable(errorOf(*reply).message) : "");
        const QJsonObject snapshot = std::get<0>(*reply);
        const QJsonObject counts = snapshot.value(QStringLiteral("printCounts")).toObject();
        QJsonObject color = available(400);
        // A full poll stamps its own attemptedAt, so the expected color takes observedAt from the
        // snapshot.
        color.insert(QStringLiteral("observedAt"), snapshot.value(QStringLiteral("attemptedAt")));
        QCOMPARE(counts.value(QStringLiteral("color")).toObject(), color);
        QCOMPARE(counts.value(QStringLiteral("mono")).toObject().value(QStringLiteral("value")),
                 available(1100).value(QStringLiteral("value")));
        QCOMPARE(snapshot.value(QStringLiteral("countSources")).toObject().value(QStringLiteral("total")),
                 QStringLiteral("ricoh:counter-page"));
        // Model comes from the SNMP phase, showing that both phases' results are in one snapshot.
        QCOMPARE(snapshot.value(QStringLiteral("model")).toObject().value(QStringLiteral("value")),
                 QStringLiteral("RICOH IM C300"));
    }

    void cancelDuringThePageDropsTheConnection()
    {
        // The body stalls, so the page transfer is still open when the cancel arrives.
        m_server.respond(ricohPath, {200, {}, ricohPage(), 0, true});
        const int before = m_server.requests().size();
        test::SnmpSim agent;
        QVERIFY2(startRecordedRicoh(agent), qPrintable(agent.log()));
        SnmpClient client;
        std::optional<Result<QJsonObject>> reply;
        client.request(pollTarget(m_server.host(), agent.port()), community(), [&](const Result<QJsonObject> &result) { reply = result; });
        // Waits until the page request reaches the server, which means the SNMP phase has
        // finished.
        QVERIFY(QTest::qWaitFor([&] { return m_server.requests().size() > before; }, 30000));
        QCOMPARE(m_server.openConnections(), 1);
        // The id matches pollTarget's "printer-1".
        client.cancel(QStringLiteral("printer-1"));
        QVERIFY(QTest::qWaitFor([&] { return reply.has_value(); }, 5000));
        QVERIFY(isError(*reply));
        // A cancel reports an error with code "cancelled", not a partial snapshot.
        QCOMPARE(errorOf(*reply).code, QStringLiteral("cancelled"));
        QVERIFY(QTest::qWaitFor([this] { return m_server.openConnections() == 0; }, 3000));
    }

    // The worker's network manager and its open reply go with the worker thread.
    void destroyingTheClientDuringThePage()
    {
        m_server.respond(ricohPath, {200, {}, ricohPage(), 0, true});
        const int before = m_server.requests().size();
        test::SnmpSim agent;
        QVERIFY2(startRecordedRicoh(agent), qPrintable(agent.log()));
        bool called = false;
        {
            // The client is destroyed at the end of this block while the page transfer is still
            // open.
            SnmpClient client;
            client.request(pollTarget(m_server.host(), agent.port()), community(),
                           [&](const Result<QJsonObject> &) { called = true; });
            QVERIFY(QTest::qWaitFor([&] { return m_server.requests().size() > before; }, 30000));
        }
        // The connection must close once the client is gone, and the callback must not run
        // afterwards.
        QVERIFY(QTest::qWaitFor([this] { return m_server.openConnections() == 0; }, 3000));
        QVERIFY(!called);
    }

    void deadlinePassedBeforeTheRequest()
    {
        m_server.respond(ricohPath, {200, {}, ricohPage()});
        const int before = m_server.requests().size();
        WebPhase phase(m_server.host(), QStringLiteral("ricoh-web"));
        // A zero deadline has passed already, so one step finishes the request with failed web
        // counts.
        phase.step(0);
        QVERIFY(phase.state.finished);
        QVERIFY(!phase.manager);  // no manager made, no connection tried
        const QJsonObject snapshot = std::get<0>(phase.state.result);
        QCOMPARE(snapshot.value(QStringLiteral("printCounts")).toObject().value(QStringLiteral("total")),
                 notRead("failed"));
        QCOMPARE(snapshot.value(QStringLiteral("diagnostics")).toArray().first(), ricohNote);
        // Gives any stray request time to arrive before the count is checked.
        QTest::qWait(100);
        QCOMPARE(m_server.requests().size(), before);
    }

    void cancelledDuringTheTransfer()
    {
        m_server.respond(ricohPath, {200, {}, ricohPage(), 0, true});
        const int before = m_server.requests().size();
        // Held by pointer so it can be destroyed in the middle of the transfer.
        auto phase = std::make_unique<WebPhase>(m_server.host(), QStringLiteral("ricoh-web"));
        // Steps only until the server sees the request, leaving the reply open without finishing
        // the phase.
        while (m_server.requests().size() == before) {
            phase->step(snmp::kRequestDeadlineMs);
            QTest::qWait(20);
        }
        QCOMPARE(m_server.openConnections(), 1);
        // Like the worker: the request goes first, its manager stays.
        std::unique_ptr<QNetworkAccessManager> manager = std::move(phase->manager);
        // Destroying the state alone has to abort its reply and close the connection, even though
        // the manager it came from still exists.
        phase.reset();
        QVERIFY(QTest::qWaitFor([this] { return m_server.openConnections() == 0; }, 3000));
    }
};

// Runs the test without a GUI application object; the event loop is needed for the network and
// timer waits.
QTEST_GUILESS_MAIN(TestVendorWebRequest)
#include "tst_vendorwebrequest.moc"
