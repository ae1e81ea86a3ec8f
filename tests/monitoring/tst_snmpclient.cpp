/*
 * Tests SnmpClient against three kinds of agent: a simulated agent serving recorded printers
 * (m_printers), a real daemon started per test (SnmpDaemon), and a bound UDP socket that never
 * answers (m_silent). The free helpers build target, credential and query JSON. send() starts a
 * request and returns a shared holder that its callback fills. wait() turns the event loop until
 * that holder fills or a deadline passes. The cases cover full polls compared with decoded
 * recordings, single queries and their error codes, SNMPv3 key handling, silence read as an
 * unreachable snapshot or a time-out, and admission rules: one request per id, slots, request
 * kinds and cancellation. initTestCase must run before every other slot, because all of them use
 * the agent and socket it starts.
 */
#include "core/Records.h"
#include "monitoring/SnapshotDecoding.h"
#include "monitoring/SnmpClient.h"
#include "tests/support/SnmpDaemon.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkDatagram>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Registers SnmpV3User with the meta-type system so fullPollOverSnmpV3_data can use it as a QTest
// data column.
Q_DECLARE_METATYPE(kvel::test::SnmpV3User)

using namespace kvel;
using kvel::test::SnmpV3User;

namespace {

using Outcome = std::shared_ptr<std::optional<Result<QJsonObject>>>;

// Builds a printer config on loopback. Query settings such as queryOids and requestTimeoutMs
// travel inside this target object, not inside the credentials.
QJsonObject target(const QString &id, quint16 port, const QString &version,
                   const QJsonObject &extra = {})
{
    QJsonObject object{{"id", id}, {"name", "Test printer"}, {"host", "127.0.0.1"},
                       {"port", port}, {"version", version}};
    // insert replaces an existing key, so an entry in extra overrides the default with the same
    // name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The version written here has to agree with the target's version; the "credentials of another
// version" row in queries shows that a mismatch is rejected.
QJsonObject community(const QString &version, const QString &name)
{
    return {{"version", version}, {"community", name}};
}

// A non-empty authKey replaces the user's real key while keeping the username, which is how the
// tests send wrong keys. Any protocol other than "SHA256" maps to "sha". With an empty privKey, as
// in noPrivUser, the level is authNoPriv and no privacy keys are added.
QJsonObject user(const SnmpV3User &v3, const QString &authKey = {})
{
    QJsonObject credentials{{"version", "3"}, {"username", v3.name},
                            {"authProtocol", v3.authProtocol == "SHA256" ? "sha256" : "sha"},
                            {"authKey", authKey.isEmpty() ? v3.authKey : authKey},
                            {"securityLevel", v3.privKey.isEmpty() ? "authNoPriv" : "authPriv"}};
    if (!v3.privKey.isEmpty()) {
        credentials.insert("privProtocol", "aes");
        credentials.insert("privKey", v3.privKey);
    }
    return credentials;
}

// Each query defaults to a 1000 ms time-out. An extra such as {{"requestTimeoutMs", 100}} replaces
// it, which keeps rows that expect silence short.
QJsonObject query(const QStringList &oids, const QJsonObject &extra = {})
{
    QJsonObject keys{{"queryOids", QJsonArray::fromStringList(oids)}, {"requestTimeoutMs", 1000}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        keys.insert(it.key(), it.value());
    return keys;
}

// Starts a request without waiting. The holder is shared with the callback, so it stays valid
// whichever side lets go first. The QVERIFY fails the test if a request ever answers twice. A busy
// reply arrives during request() itself, because the admission tests read the holder right after
// send() returns.
Outcome send(SnmpClient &client, const QJsonObject &target, const QJsonObject &credentials,
             RequestKind kind = RequestKind::MonitorPoll)
{
    auto outcome = std::make_shared<std::optional<Result<QJsonObject>>>();
    client.request(
        target, credentials,
        [outcome](Result<QJsonObject> result) {
            QVERIFY(!outcome->has_value());
            *outcome = std::move(result);
        },
        kind);
    return outcome;
}

// Turns the event loop in 5 ms steps. If the deadline passes first, it returns Error{"test", "no
// reply"}, whose code "test / no reply" matches no expected code, so a missing answer shows up as
// a mismatch.
Result<QJsonObject> wait(const Outcome &outcome, int ms = 30000)
{
    const QDeadlineTimer deadline(ms);
    while (!outcome->has_value() && !deadline.hasExpired())
        QTest::qWait(5);
    return outcome->has_value() ? **outcome : Result<QJsonObject>(Error{"test", "no reply"});
}

// The full errorCode text given to a request whose id already has one running or waiting.
const QString Busy = QStringLiteral("busy / Printer request already active or waiting");

// A blocking round trip: send, then wait with the default 30 s deadline.
Result<QJsonObject> run(SnmpClient &client, const QJsonObject &target, const QJsonObject &credentials)
{
    return wait(send(client, target, credentials));
}

// Joins code and message with " / ". On success it returns an empty string, which is why the rows
// in queries expect success when their error is empty.
QString errorCode(const Result<QJsonObject> &result)
{
    return isError(result) ? errorOf(result).code + " / " + errorOf(result).message : QString();
}

// The snapshot that decoding gives for exactly what the recording holds.
QJsonObject expectedSnapshot(const QString &recording, const QJsonObject &target,
                             const QString &attemptedAt)
{
    // A recording that cannot be loaded yields an empty object, so the QCOMPARE in the caller
    // fails instead of dereferencing nothing.
    const std::optional<test::SnmpRec> rec = test::SnmpRec::load(recording);
    if (!rec)
        return {};
    // attemptedAt is taken from the client's own snapshot, so the only field not derived from the
    // recording still compares equal.
    return unwrap(decodeReadings(rec->rawPoll(unwrap(validatePrinterConfig(target)), attemptedAt)));
}

// All three users are given to m_printers in initTestCase. sha256User is also the user configured
// on the real daemon.
const SnmpV3User shaUser{"kvel-sha", "SHA", "auth-secret-1", "priv-secret-1"};
const SnmpV3User sha256User{"kvel-sha256", "SHA256", "auth-secret-2", "priv-secret-2"};
// Its empty privacy key makes user() choose authNoPriv.
const SnmpV3User noPrivUser{"kvel-nopriv", "SHA", "auth-secret-3", {}};

} // namespace

// m_printers serves every printer recording plus "delayed", and the community names the recording
// (fullPollMatchesRecording passes the recording's base name). Requests sent to m_silent are never
// answered, so they stay in flight until their time-out or a cancel.
class TestSnmpClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        KVEL_SKIP_IF_WALKS_MISSING();
        m_recordings = test::printerRecordings();
        QStringList paths = m_recordings;
        // "delayed" answers one object only after a pause, which the time-out rows in queries rely
        // on, and others at once.
        paths << test::recordingPath("delayed");
        // The three v3 users are bound to v3Recording(), so every v3 poll on m_printers sees that
        // recording.
        QVERIFY2(m_printers.start(paths, {shaUser, sha256User, noPrivUser}, v3Recording()),
                 qPrintable(m_printers.log()));
        // Port 0 lets the system pick a free port. Apart from draining, nothing reads or answers
        // the socket.
        QVERIFY(m_silent.bind(QHostAddress::LocalHost, 0));
    }

    // Runs first, so it also sees the library's one-time initialisation.
    void writesNothingToStandardError()
    {
        // File descriptor 2 is pointed at this temporary file, so anything the library writes to
        // stderr lands here.
        QTemporaryFile capture;
        QVERIFY(capture.open());
        // Keeps a copy of the real stderr so it can be restored; otherwise every later test's
        // output would go into the temporary file.
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(capture.handle(), STDERR_FILENO);
        {
            // The client lives inside the block, so output from its destructor is captured as
            // well.
            SnmpClient client;
            // Covers a v3 authentication failure, an unknown community and a good poll; the
            // results are ignored and only stderr is checked.
            const QJsonObject wrongKey = user(shaUser, "not-the-key");
            run(client, target("a", m_printers.port(), "3", query({"1.3.6.1.2.1.1.1.0"})), wrongKey);
            run(client, target("b", m_printers.port(), "2c", query({"1.3.6.1.2.1.1.1.0"})),
                community("2c", "nobody-here"));
            run(client, target("c", m_printers.port(), "2c", query({"1.3.6.1.2.1.1.1.0"})),
                community("2c", "print-server-v1"));
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        // Any byte that reached fd 2 during the block fails the test.
        QCOMPARE(capture.readAll(), QByteArray());
    }

    // Adds one row per recording and version, giving twice as many rows as recordings.
    void fullPollMatchesRecording_data()
    {
        QTest::addColumn<QString>("recording");
        QTest::addColumn<QString>("version");
        for (const QString &path : std::as_const(m_recordings)) {
            const QString name = QFileInfo(path).completeBaseName();
            QTest::addRow("%s v1", qPrintable(name)) << path << "1";
            QTest::addRow("%s v2c", qPrintable(name)) << path << "2c";
        }
    }

    void fullPollMatchesRecording()
    {
        QFETCH(QString, recording);
        QFETCH(QString, version);
        SnmpClient client;
        const QJsonObject poll = target("printer-1", m_printers.port(), version);
        const Result<QJsonObject> result =
            run(client, poll, community(version, QFileInfo(recording).completeBaseName()));
        QVERIFY2(!isError(result), qPrintable(errorCode(result)));
        const QJsonObject snapshot = std::get<0>(result);
        QVERIFY(snapshot.value("reachable").toBool());
        // The whole snapshot must equal what decoding produces for the recording, not just a few
        // fields.
        QCOMPARE(snapshot, expectedSnapshot(recording, poll,
                                            snapshot.value("attemptedAt").toString()));
    }

    void fullPollOverSnmpV3_data()
    {
        QTest::addColumn<SnmpV3User>("v3");
        QTest::addRow("SHA with AES") << shaUser;
        QTest::addRow("SHA-256 with AES") << sha256User;
        QTest::addRow("SHA without privacy") << noPrivUser;
    }

    // All three users read the same v3Recording(), so only the security settings differ between
    // rows.
    void fullPollOverSnmpV3()
    {
        QFETCH(SnmpV3User, v3);
        SnmpClient client;
        const QJsonObject poll = target("printer-3", m_printers.port(), "3");
        const Result<QJsonObject> result = run(client, poll, user(v3));
        QVERIFY2(!isError(result), qPrintable(errorCode(result)));
        const QJsonObject snapshot = std::get<0>(result);
        QVERIFY(snapshot.value("reachable").toBool());
        QCOMPARE(snapshot, expectedSnapshot(v3Recording(), poll, snapshot.value("attemptedAt").toString()));
    }

    // An empty error column means the request must succeed and return exactly the values column.
    void queries_data()
    {
        QTest::addColumn<QJsonObject>("keys");
        QTest::addColumn<QJsonObject>("credentials");
        QTest::addColumn<QJsonObject>("values");
        QTest::addColumn<QString>("error");

        const QJsonObject printServer = community("2c", "print-server-v1");
        QStringList many;
        // Builds 33 copies of one OID; the "33 OIDs" row expects the client to reject that request
        // as invalid.
        for (int i = 0; i < 33; ++i)
            many << "1.3.6.1.2.1.1.1.0";
        QTest::addRow("get keeps the caller's OIDs")
            << query({"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0"}) << printServer
            << QJsonObject{{"1.3.6.1.2.1.1.1.0", "EPSON Built-in 10Base-T/100Base-TX Print Server"},
                           {"1.3.6.1.2.1.1.2.0", "1.3.6.1.4.1.1248.1.1.2.1.3.4"}}
            << QString();
        // getnext on the prefix returns the first object after it, keyed by the OID the agent
        // returned.
        QTest::addRow("getnext returns the next OID")
            << query({"1.3.6.1.2.1.1.1"}, {{"queryNext", true}}) << printServer
            << QJsonObject{{"1.3.6.1.2.1.1.1.0", "EPSON Built-in 10Base-T/100Base-TX Print Server"}} << QString();
        // Over v2c, a missing object is reported as unsupported; the v1 row below expects a
        // time-out for the same object.
        QTest::addRow("missing object") << query({"1.3.6.1.2.1.1.99.0"}) << printServer << QJsonObject()
                                        << "unsupported / SNMP value unsupported";
        QTest::addRow("33 OIDs") << query(many) << printServer << QJsonObject()
                                 << "invalid-input / Invalid SNMP request";
        QTest::addRow("bad OID") << query({"1.3.6.x"}) << printServer << QJsonObject()
                                 << "invalid-input / Invalid OID";
        // v3 credentials paired with a target that queries() configures as "2c".
        QTest::addRow("credentials of another version")
            << query({"1.3.6.1.2.1.1.1.0"}) << user(shaUser) << QJsonObject()
            << "invalid-input / Invalid SNMP credentials";
        QTest::addRow("empty community") << query({"1.3.6.1.2.1.1.1.0"}) << community("2c", "")
                                         << QJsonObject() << "invalid-input / Invalid SNMP request";
        // An unknown community gets no reply, so a 100 ms time-out keeps the row short.
        QTest::addRow("wrong community") << query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 100}})
                                         << community("2c", "wrong") << QJsonObject()
                                         << "timeout / Printer request timed out";
        QTest::addRow("v1 agent without the object")
            << query({"1.3.6.1.2.1.1.99.0"}) << community("1", "print-server-v1") << QJsonObject()
            << "timeout / Printer request timed out";
        // The delayed object answers later than 300 ms but within 3000 ms, so only the time-out
        // separates this row from the next.
        QTest::addRow("answer later than the time-out")
            << query({"1.3.6.1.2.1.1.5.0"}, {{"requestTimeoutMs", 300}})
            << community("2c", "delayed") << QJsonObject() << "timeout / Printer request timed out";
        QTest::addRow("delayed answer within the time-out")
            << query({"1.3.6.1.2.1.1.5.0"}, {{"requestTimeoutMs", 3000}})
            << community("2c", "delayed") << QJsonObject{{"1.3.6.1.2.1.1.5.0", "slow"}} << QString();
    }

    void queries()
    {
        QFETCH(QJsonObject, keys);
        QFETCH(QJsonObject, credentials);
        QFETCH(QJsonObject, values);
        QFETCH(QString, error);
        SnmpClient client;
        const QString version = credentials.value("version").toString();
        // Only the rows whose error ends in "credentials" configure the target differently; for
        // example, "credentials of another version" sends version-3 credentials to a target
        // configured as "2c".
        const QString configured = error.endsWith("credentials") ? "2c" : version;
        const Result<QJsonObject> result =
            run(client, target("probe", m_printers.port(), configured, keys), credentials);
        QCOMPARE(errorCode(result), error);
        if (error.isEmpty())
            QCOMPARE(std::get<0>(result), values);
    }

    void wrongKeysAreRefused_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addRow("snmpsim") << "snmpsim";
        QTest::addRow("snmpd") << "snmpd";
    }

    // Runs against the simulated agent or against snmpd on its own port. A wrong authentication
    // key and a wrong privacy key must each time out. Afterwards the correct keys must still work
    // on the same client, so a failed attempt leaves nothing behind that breaks later ones.
    void wrongKeysAreRefused()
    {
        QFETCH(QString, agent);
        test::SnmpDaemon daemon;
        quint16 port = m_printers.port();
        // Only the snmpd row starts the daemon; the snmpsim row keeps the fixture's port.
        if (agent == "snmpd") {
            QVERIFY2(daemon.start("public", sha256User), qPrintable(daemon.log()));
            port = daemon.port();
        }
        SnmpClient client;
        const QJsonObject probe = target("probe", port, "3", query({"1.3.6.1.2.1.1.1.0"}));
        QCOMPARE(errorCode(run(client, probe, user(sha256User, "wrong-secret"))),
                 "timeout / Printer request timed out");
        QJsonObject wrongPrivacy = user(sha256User);
        wrongPrivacy.insert("privKey", "wrong-privacy");
        QCOMPARE(errorCode(run(client, probe, wrongPrivacy)), "timeout / Printer request timed out");
        QVERIFY(!isError(run(client, probe, user(sha256User))));
    }

    // net-snmp keeps one USM user per name and engine: while a session with the
    // right keys is open, one with wrong keys must not ride on them.
    void wrongKeysNeverBorrowAnOpenSession()
    {
        test::SnmpSim agent;
        // A separate agent that knows only shaUser and serves the delayed recording, so the
        // "right" request stays open for a while.
        QVERIFY2(agent.start({}, {shaUser}, test::testDataDir() + "/snmp/delayed.snmprec"),
                 qPrintable(agent.log()));
        SnmpClient client;
        const Outcome slow = send(client,
                                  target("right", agent.port(), "3",
                                         query({"1.3.6.1.2.1.1.5.0"}, {{"requestTimeoutMs", 3000}})),
                                  user(shaUser));
        // Gives the slow request time to get in flight before the wrong-key request is sent.
        QTest::qWait(200);
        const QJsonObject quick = target("wrong", agent.port(), "3", query({"1.3.6.1.2.1.1.1.0"}));
        const Result<QJsonObject> borrowed = run(client, quick, user(shaUser, "not-the-key"));
        QVERIFY(!slow->has_value());
        // While the right-key exchange is open, the wrong-key request to the same agent is refused
        // as busy even though its id differs. Only the first word, the code, is compared.
        QCOMPARE(errorCode(borrowed).section(' ', 0, 0), QStringLiteral("busy"));
        QVERIFY2(!isError(wait(slow)), qPrintable(errorCode(wait(slow))));

        // Once the slow request has finished, the same wrong key must fail on its own merit.
        QCOMPARE(errorCode(run(client, quick, user(shaUser, "not-the-key"))),
                 "timeout / Printer request timed out");
        QVERIFY(!isError(run(client, quick, user(shaUser))));
    }

    // A silent v3 agent is asked for its engine once per request, not once per
    // stream, and its silence reads as a time-out.
    void silentV3AgentIsAskedOnce()
    {
        // Drains anything already queued on the socket so the count below covers only this test's
        // datagrams.
        while (m_silent.hasPendingDatagrams())
            m_silent.receiveDatagram();
        SnmpClient client;
        // A full poll with no queryOids: silence comes back as a snapshot with reachable false,
        // not as an error.
        const Result<QJsonObject> result =
            run(client, target("silent", m_silent.localPort(), "3", {{"requestTimeoutMs", 100}}),
                user(shaUser));
        QVERIFY2(!isError(result), qPrintable(errorCode(result)));
        QCOMPARE(std::get<0>(result).value("reachable").toBool(), false);
        int datagrams = 0;
        while (m_silent.hasPendingDatagrams()) {
            m_silent.receiveDatagram();
            ++datagrams;
        }
        QCOMPARE(datagrams, 2);  // one discovery and its one retry

        const QJsonObject silentQuery =
            target("silent", m_silent.localPort(), "3", query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 100}}));
        // The same silence on a query, rather than a full poll, comes back as a time-out error.
        QCOMPARE(errorCode(run(client, silentQuery, user(shaUser))), "timeout / Printer request timed out");
    }

    // Engine discovery is an ordinary exchange: six silent v3 printers in flight
    // (on clients that share the process-wide SNMP lock) do not hold up a poll of
    // a healthy printer, which answers while they all still wait.
    void silentV3AgentsDoNotStallOthers()
    {
        // The vectors are declared sockets first, so the clients are destroyed before the sockets
        // they send to.
        std::vector<std::unique_ptr<QUdpSocket>> silentAgents;
        std::vector<std::unique_ptr<SnmpClient>> clients;
        std::vector<Outcome> silentPolls;
        for (int i = 0; i < 6; ++i) {
            silentAgents.push_back(std::make_unique<QUdpSocket>());
            QVERIFY(silentAgents.back()->bind(QHostAddress::LocalHost, 0));
            // A new client for each even i gives three clients, each carrying two silent polls.
            if (i % 2 == 0)
                clients.push_back(std::make_unique<SnmpClient>());
            silentPolls.push_back(send(*clients.back(),
                                       target(QStringLiteral("silent-%1").arg(i),
                                              silentAgents.back()->localPort(), "3",
                                              {{"requestTimeoutMs", 5000}}),
                                       user(shaUser)));
        }
        // Lets the six discoveries get under way before the healthy poll is sent.
        QTest::qWait(100);
        SnmpClient healthyClient;
        const QJsonObject healthy = target("healthy", m_printers.port(), "2c");
        // "colour-limited" is one of the recordings on m_printers and answers at once.
        const Result<QJsonObject> result = run(healthyClient, healthy, community("2c", "colour-limited"));
        QVERIFY2(!isError(result), qPrintable(errorCode(result)));
        QVERIFY(std::get<0>(result).value("reachable").toBool());
        // The healthy poll finished while every silent poll, each with a 5000 ms time-out, is
        // still open.
        for (const Outcome &silent : silentPolls)
            QVERIFY(!silent->has_value());
    }

    void unreachablePrinterGivesSnapshot()
    {
        SnmpClient client;
        const Result<QJsonObject> result =
            run(client, target("printer-1", m_printers.port(), "2c", {{"requestTimeoutMs", 100}}),
                community("2c", "wrong"));
        QVERIFY2(!isError(result), qPrintable(errorCode(result)));
        QCOMPARE(std::get<0>(result).value("reachable").toBool(), false);
    }

    void hostThatIsNoPrinter()
    {
        // A general-purpose agent that answers system objects but no printer data.
        test::SnmpDaemon daemon;
        QVERIFY2(daemon.start("public", sha256User), qPrintable(daemon.log()));
        SnmpClient client;
        // Runs the same checks over v2c and v3 on one client.
        for (const auto &[version, credentials] :
             {std::pair{QStringLiteral("2c"), community("2c", "public")},
              std::pair{QStringLiteral("3"), user(sha256User)}}) {
            const Result<QJsonObject> result = run(client, target("host", daemon.port(), version),
                                                   credentials);
            QVERIFY2(!isError(result), qPrintable(errorCode(result)));
            const QJsonObject snapshot = std::get<0>(result);
            QVERIFY(snapshot.value("reachable").toBool());
            // The model is taken from the agent's description, which for this daemon starts with
            // "Linux".
            QVERIFY(snapshot.value("model").toObject().value("value").toString().startsWith("Linux"));
            // Supply data the host lacks shows as "unsupported" instead of an error.
            QCOMPARE(snapshot.value("supplies").toObject().value("availability").toString(),
                     QStringLiteral("unsupported"));
        }
    }

    // One request per id; the others wait for a slot, whatever the capacity, and a
    // cancelled one answers "cancelled" whether it ran or waited.
    void admission()
    {
        SnmpClient client;
        // 5000 ms to a socket that never answers keeps each request open until it is cancelled.
        // The 3000 ms waits below are shorter than that, so the only reply that can arrive in time
        // is "cancelled".
        const QJsonObject held = query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 5000}});
        const QJsonObject credentials = community("2c", "public");
        const Outcome first = send(client, target("one", m_silent.localPort(), "2c", held), credentials);
        const Outcome again = send(client, target("one", m_silent.localPort(), "2c", held), credentials);
        // The duplicate id is refused during the request() call itself.
        QVERIFY(again->has_value());
        QCOMPARE(errorCode(**again), Busy);
        const Outcome second = send(client, target("two", m_silent.localPort(), "2c", held), credentials);
        const Outcome third = send(client, target("three", m_silent.localPort(), "2c", held), credentials);
        // A duplicate of "three" is refused just like a duplicate of "one".
        QCOMPARE(errorCode(**send(client, target("three", m_silent.localPort(), "2c", held), credentials)), Busy);
        client.cancel("three");
        QCOMPARE(errorCode(wait(third, 3000)), "cancelled / Printer request cancelled");

        // Cancelling an id that has no request does nothing visible.
        client.cancel("unknown");
        // With a concurrency of 0, "four" waits even though its agent would answer at once.
        client.setConcurrency(0);
        const QJsonObject answering = target("four", m_printers.port(), "2c", query({"1.3.6.1.2.1.1.1.0"}));
        const Outcome fourth = send(client, answering, community("2c", "delayed"));
        client.cancel("one");
        QCOMPARE(errorCode(wait(first, 3000)), "cancelled / Printer request cancelled");
        // Cancelling "one" leaves "two" still open.
        QVERIFY(!second->has_value());
        // Raising the capacity lets the waiting "four" run to its answer.
        client.setConcurrency(5);
        const Result<QJsonObject> answer = wait(fourth);
        QVERIFY2(!isError(answer), qPrintable(errorCode(answer)));
        client.cancel("two");
        QCOMPARE(errorCode(wait(second, 3000)), "cancelled / Printer request cancelled");

        QJsonObject unnamed = target("x", m_silent.localPort(), "2c", held);
        // A target without an id is still admitted, and a second one without an id is refused as
        // busy, so requests with no id share one key.
        unnamed.remove("id");
        const Outcome anonymous = send(client, unnamed, credentials);
        QVERIFY(!anonymous->has_value());
        QCOMPARE(errorCode(**send(client, unnamed, credentials)), Busy);
    }

    // A detection's query waits while both slots are busy, takes the first slot that
    // frees ahead of the poll that would refill it, and answers "cancelled" when
    // cancelled while it waits.
    void detectionWaitsForTheNextSlot()
    {
        SnmpClient client;
        const QJsonObject silent = community("2c", "public");
        // "held" and "short" take both slots. "short" gives up after 300 ms, and its callback
        // queues "refill" at once.
        const Outcome held = send(client, target("held", m_silent.localPort(), "2c",
                                                 query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 5000}})),
                                  silent);
        const QJsonObject quick = query({"1.3.6.1.2.1.1.1.0"});
        QStringList answered;
        client.request(target("short", m_silent.localPort(), "2c",
                              query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 300}})),
                       silent, [&](const Result<QJsonObject> &) {
                           // As the monitor does: a new poll the moment one ends.
                           client.request(target("refill", m_printers.port(), "2c", quick),
                                          community("2c", "delayed"),
                                          [&](const Result<QJsonObject> &) { answered << "refill"; });
                       });

        // Set by the detection's callback; the placeholder error remains if that callback never
        // runs.
        Result<QJsonObject> answer = Error{"test", "no reply"};
        client.request(
            target("person", m_printers.port(), "2c", quick), community("2c", "print-server-v1"),
            [&](const Result<QJsonObject> &result) {
                answer = result;
                answered << "person";
            },
            RequestKind::Detection);
        // A second detection waits behind "person" and is cancelled before it gets a slot.
        const Outcome other = send(client, target("other", m_printers.port(), "2c", quick),
                                   community("2c", "print-server-v1"), RequestKind::Detection);
        // Both slots are still taken, so no waiting request has answered yet.
        QVERIFY(answered.isEmpty());
        // A duplicate "person" is refused as busy even though its credentials differ.
        QCOMPARE(errorCode(**send(client, target("person", m_printers.port(), "2c", quick), silent,
                                  RequestKind::Detection)),
                 Busy);
        client.cancel("other");
        QCOMPARE(errorCode(wait(other)), "cancelled / Printer request cancelled");

        QVERIFY(QTest::qWaitFor([&] { return answered.size() == 2; }, 10000));
        // "person" answered before "refill" even though "refill" was queued later, showing that
        // the detection took the slot "short" freed.
        QCOMPARE(answered, (QStringList{"person", "refill"}));
        QVERIFY2(!isError(answer), qPrintable(errorCode(answer)));
        QCOMPARE(std::get<0>(answer),
                 (QJsonObject{{"1.3.6.1.2.1.1.1.0", "EPSON Built-in 10Base-T/100Base-TX Print Server"}}));
        client.cancel("held");
        QCOMPARE(errorCode(wait(held)), "cancelled / Printer request cancelled");
    }

    void destructionDropsPendingCallbacks()
    {
        Outcome pending;
        QElapsedTimer timer;
        {
            SnmpClient client;
            pending = send(client,
                           target("held", m_silent.localPort(), "2c",
                                  query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 5000}})),
                           community("2c", "public"));
            QTest::qWait(100);
            timer.start();
        }
        // Destruction must not wait out the 5000 ms time-out of the pending request.
        QVERIFY(timer.elapsed() < 2000);
        QTest::qWait(100);
        // After the client is gone, the dropped callback never fires, so the holder stays empty.
        QVERIFY(!pending->has_value());
    }

    // While the round has a poll waiting, a scan holds one slot, not both: the slot a
    // probe frees goes to the poll ahead of the scan's next probe, which takes the
    // slot once the round has nothing waiting.
    void scanLeavesTheRoundASlot()
    {
        SnmpClient client;
        const QJsonObject silent = community("2c", "public");
        const QJsonObject held = query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 5000}});
        // Two scan probes to the silent socket take both slots.
        const Outcome first =
            send(client, target("probe-1", m_silent.localPort(), "2c", held), silent, RequestKind::ScanProbe);
        const Outcome second =
            send(client, target("probe-2", m_silent.localPort(), "2c", held), silent, RequestKind::ScanProbe);
        // The later ones ask a printer that answers at once, so an answer shows a slot.
        QStringList answered;
        for (const auto &[name, kind] : {std::pair{QStringLiteral("probe-3"), RequestKind::ScanProbe},
                                         std::pair{QStringLiteral("poll"), RequestKind::MonitorPoll}}) {
            // id is copied into the callback, which runs after the loop has ended and its pairs
            // are gone.
            const QString id = name;
            client.request(
                target(id, m_printers.port(), "2c", query({"1.3.6.1.2.1.1.1.0"})), community("2c", "delayed"),
                [&answered, id](const Result<QJsonObject> &result) {
                    answered << (isError(result) ? id + ": " + errorCode(result) : id);
                },
                kind);
        }
        // Freeing one slot while a poll and a probe both wait decides which of them goes first.
        client.cancel("probe-1");
        QCOMPARE(errorCode(wait(first)), "cancelled / Printer request cancelled");
        QVERIFY(QTest::qWaitFor([&] { return answered.size() == 2; }, 10000));
        // The poll answers first and the third probe only after it, so the freed slot went to the
        // round ahead of the scan.
        QCOMPARE(answered, (QStringList{"poll", "probe-3"}));
        client.cancel("probe-2");
        QCOMPARE(errorCode(wait(second)), "cancelled / Printer request cancelled");
    }

    // A slot kept for the round goes to the scan once the round says it has nothing
    // more waiting.
    void scanTakesTheSlotTheRoundLeft()
    {
        SnmpClient client;
        const QJsonObject silent = community("2c", "public");
        const QJsonObject held = query({"1.3.6.1.2.1.1.1.0"}, {{"requestTimeoutMs", 5000}});
        const Outcome first =
            send(client, target("probe-1", m_silent.localPort(), "2c", held), silent, RequestKind::ScanProbe);
        const Outcome second =
            send(client, target("probe-2", m_silent.localPort(), "2c", held), silent, RequestKind::ScanProbe);
        // A third probe that would answer at once, so its reply shows when it got a slot.
        const Outcome next = send(client, target("probe-3", m_printers.port(), "2c", query({"1.3.6.1.2.1.1.1.0"})),
                                  community("2c", "delayed"), RequestKind::ScanProbe);
        // Tells the client the round has a poll waiting, which holds the slot that the cancel
        // below frees.
        client.setRoundWaiting(true);
        client.cancel("probe-1");
        QCOMPARE(errorCode(wait(first)), "cancelled / Printer request cancelled");
        // The freed slot stays reserved for the round, so the probe still waits.
        QVERIFY(!next->has_value());
        // Clearing the flag releases the held slot to the waiting probe.
        client.setRoundWaiting(false);
        const Result<QJsonObject> answer = wait(next);
        QVERIFY2(!isError(answer), qPrintable(errorCode(answer)));
        // The "delayed" recording answers this object at once with its own description.
        QCOMPARE(std::get<0>(answer), (QJsonObject{{"1.3.6.1.2.1.1.1.0", "Slow test agent"}}));
        client.cancel("probe-2");
        QCOMPARE(errorCode(wait(second)), "cancelled / Printer request cancelled");
    }

private:
    // The recording that all three v3 users are bound to.
    QString v3Recording() const { return test::recordingPath("mono-laser"); }

    // Paths of the printer recordings; "delayed" is added only when m_printers is started.
    QStringList m_recordings;
    test::SnmpSim m_printers;
    QUdpSocket m_silent;
};

// Runs the tests without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(TestSnmpClient)
#include "tst_snmpclient.moc"
