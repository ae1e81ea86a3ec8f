/*
 * Tests IpcClient against ScriptedServer, a collector that answers the handshake correctly and
 * then lets each test read the raw request frames and send any reply, event or malformed frame it
 * chooses. init() gives every test a fresh private data directory with a scripted server listening
 * on it, and cleanup() tears both down, server first. connectClient() drives a client through
 * open(), the server's accept() and the ready() signal, after which tests check id numbering, the
 * pending-request limit, per-request deadlines, handling of unknown or malformed frames, callbacks
 * that delete the client, and what close() does with unsent data. The impostor test needs root,
 * because it runs a Python peer as another user.
 */
#include "ipc/IpcClient.h"
#include "platform/PrivateDirectory.h"
#include "tests/ipc/RawLocalPeer.h"
#include "tests/support/RunningTimers.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kvel;

namespace {

// The error each still-pending request receives when the connection ends, whether it is closed
// locally, dropped by the collector or ended over a bad frame.
const Error disconnectedError{"disconnected", "Local collector connection closed"};

// Listens as another user on the collector's socket path and answers with a valid
// challenge; prints how many bytes the client sent before it hung up.
const char *impostorScript = R"(
import base64, json, os, pwd, socket, struct, sys
# Binds in the collector's folder as its owner would, then listens as nobody: the
# client sees a peer of another user.
os.chdir(sys.argv[1])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[2])
nobody = pwd.getpwnam("nobody")
os.setgroups([])
os.setresgid(nobody.pw_gid, nobody.pw_gid, nobody.pw_gid)
os.setresuid(nobody.pw_uid, nobody.pw_uid, nobody.pw_uid)
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
payload = json.dumps({"version": 1, "type": "challenge",
                      "serverNonce": base64.b64encode(os.urandom(32)).decode()}, separators=(",", ":")).encode()
c.settimeout(5)
total = 0
try:
    c.sendall(struct.pack(">I", len(payload)) + payload)
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        total += len(chunk)
except (socket.timeout, OSError):
    pass
print(total, flush=True)
)";

} // namespace

// Each test builds its own client, while the directory and the scripted server are rebuilt around
// it by init() and cleanup().
class TestIpcClient : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_temp;
    // A test resets this to leave nothing listening on the endpoint, or so that another process
    // can bind the same path.
    std::unique_ptr<test::ScriptedServer> m_server;
    // The canonical directory from ensurePrivateDirectory: the client and the scripted server both
    // derive the socket path from it.
    QString m_dir;

    // A client that completed the handshake with a scripted collector.
    bool connectClient(IpcClient &client)
    {
        // The spy exists before open(), so a ready() emitted while accept() spins the event loop
        // is still recorded.
        QSignalSpy ready(&client, &IpcClient::ready);
        // open() only starts connecting; accept() turns the event loop until the connection
        // arrives, then checks the client's proof and answers it.
        if (isError(client.open(m_dir, test::testKey())) || !m_server->accept())
            return false;
        // ready() may already have fired during accept()'s qWait calls, and wait() only counts new
        // emissions, so a spy holding one signal also counts as success.
        return ready.wait(5000) || ready.size() == 1;
    }

    // The next request frame the collector received.
    QJsonObject nextRequest() { return m_server->stream().next().value_or(QJsonObject()); }

private Q_SLOTS:
    // Runs before every test slot, so no test sees another's directory, socket or connection.
    void init()
    {
        m_temp = std::make_unique<test::TempDataDir>();
        // std::get throws if ensurePrivateDirectory returned an Error; the "directory" field holds
        // the resolved path, not the one passed in.
        m_dir = std::get<QJsonObject>(ensurePrivateDirectory(m_temp->filePath("data"), true)).value("directory").toString();
        m_server = std::make_unique<test::ScriptedServer>();
        // The server's key matches the client's default testKey(), so the handshake succeeds
        // unless a test changes one side.
        QVERIFY(m_server->listen(m_dir, test::testKey()));
    }

    void cleanup()
    {
        // The listener goes before the temporary directory that holds its socket file.
        m_server.reset();
        m_temp.reset();
    }

    // Every refusal here happens inside the call itself, with no socket traffic and no
    // disconnected() signal.
    void refusesLocallyBeforeConnecting()
    {
        IpcClient client;
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        // Closing a client that was never opened emits nothing.
        client.close();
        QCOMPARE(disconnected.size(), 0);

        const QString missing = m_temp->filePath("absent");
        // A directory that does not exist is refused as an ownership error, and open() must not
        // create it.
        QCOMPARE(errorOf(client.open(missing, test::testKey())), ownershipError());
        QVERIFY(!QFileInfo::exists(missing));
        // testKey() is 32 bytes, so a 31-byte key is refused before any connection is tried.
        QCOMPARE(errorOf(client.open(m_dir, SecureBytes(QByteArray(31, 'k')))),
                 (Error{"authentication", "Invalid local installation secret"}));

        // A valid open() starts a 30000 ms timer that runSingleShot-style helpers report as
        // precise, bounding connection plus handshake.
        QVERIFY(!isError(client.open(m_dir, test::testKey())));
        QCOMPARE(test::runningTimerKind(client, 30000), QString("precise")); // connection and handshake limit
        // A second open() while the first is still in progress is refused instead of replacing the
        // connection.
        QCOMPARE(errorOf(client.open(m_dir, test::testKey())), (Error{"busy", "Local connection is already open"}));
        std::optional<Result<QJsonObject>> early;
        // The callback runs before request() returns, which is why early can be dereferenced on
        // the next line.
        client.request("printers.list", {}, [&early](Result<QJsonObject> r) { early = r; });
        QCOMPARE(errorOf(*early), (Error{"authentication", "Local collector is not authenticated"}));
    }

    // Nothing listens at the socket path, so the connection attempt itself fails.
    void noCollectorMeansDisconnectedWithoutReady()
    {
        // Resetting the server removes the listener before the client tries to connect.
        m_server.reset();
        IpcClient client;
        QSignalSpy ready(&client, &IpcClient::ready);
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        const auto opened = client.open(m_dir, test::testKey());
        // open() still reports success with connecting: true; the failure only surfaces
        // asynchronously.
        QCOMPARE(std::get<QJsonObject>(opened), (QJsonObject{{"connecting", true}}));
        QCOMPARE(disconnected.size(), 0); // reported from the event loop, not inside open
        QVERIFY(disconnected.wait());
        // A failed connection yields disconnected() without any ready() before it.
        QCOMPARE(ready.size(), 0);
    }

    // Eight requests may be pending at once; a ninth is refused synchronously without being sent.
    void idsPendingLimitAndLocalRefusals()
    {
        IpcClient client;
        QVERIFY(connectClient(client));
        QList<Result<QJsonObject>> answers;
        const auto collect = [&answers](Result<QJsonObject> r) { answers.append(r); };
        for (int i = 0; i < 8; ++i)
            client.request("printers.get", {{"n", i}}, collect);
        std::optional<Result<QJsonObject>> refused;
        client.request("printers.get", {}, [&refused](Result<QJsonObject> r) { refused = r; });
        QCOMPARE(errorOf(*refused), (Error{"busy", "Too many pending local requests"}));
        // Ids start at 1 and rise by one in request order, and params pass through unchanged:
        // request i carried n = i - 1.
        for (qint64 id = 1; id <= 8; ++id) {
            const QJsonObject request = nextRequest();
            QCOMPARE(request, test::requestFrame(id, "printers.get", {{"n", id - 1}}));
            m_server->reply(id, {{"n", id}});
        }
        QTRY_COMPARE(answers.size(), 8);
        // Each answer reaches its own callback; the eighth carries n = 8 as the collector replied.
        QCOMPARE(std::get<QJsonObject>(answers.last()), (QJsonObject{{"n", 8}}));

        // A refused method name still uses its id; a busy refusal did not.
        client.request("Printers.get", {}, [&refused](Result<QJsonObject> r) { refused = r; });
        // The capital letter makes the method name invalid. Trace: ids 1 to 8 went out, the busy
        // refusal took none, this refusal takes 9, so the next request gets 10.
        QCOMPARE(errorOf(*refused), (Error{"invalid-request", "Invalid local request"}));
        client.request("printers.get", {}, collect);
        QCOMPARE(nextRequest().value("id").toInt(), 10);
        // An error reply becomes an Error result carrying the collector's code and message.
        m_server->stream().send({{"version", 1}, {"id", 10}, {"error", QJsonObject{{"code", "not-found"}, {"message", "Gone"}}}});
        QTRY_COMPARE(answers.size(), 9);
        QCOMPARE(errorOf(answers.last()), (Error{"not-found", "Gone"}));
    }

    // The second Timeouts value is the per-request limit, here 100 ms.
    void lateRepliesAreIgnoredUnknownOnesClose()
    {
        IpcClient client(IpcClient::Timeouts{5000, 100});
        QVERIFY(connectClient(client));
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        QList<Result<QJsonObject>> answers;
        const auto collect = [&answers](Result<QJsonObject> r) { answers.append(r); };

        client.request("printers.refresh", {}, collect);
        QTRY_COMPARE(answers.size(), 1);
        // With no reply within 100 ms the callback gets a timeout error.
        QCOMPARE(errorOf(answers[0]), (Error{"timeout", "Local request timed out"}));
        // A reply to id 1 after it expired is dropped silently, because the expired id is still
        // remembered.
        m_server->reply(1);
        client.request("printers.refresh", {}, collect);
        // Both requests reached the collector; the answers that follow show the connection
        // survived the late reply.
        QCOMPARE(nextRequest().value("id").toInt(), 1);
        QCOMPARE(nextRequest().value("id").toInt(), 2);
        m_server->reply(2, {{"ok", true}});
        QTRY_COMPARE(answers.size(), 2);
        QCOMPARE(std::get<QJsonObject>(answers[1]), (QJsonObject{{"ok", true}}));

        // An id that was never sent: pending requests fail first, then disconnected() once.
        client.request("printers.refresh", {}, [&](Result<QJsonObject> r) {
            // Checked inside the callback: pending requests fail before disconnected() is emitted.
            QCOMPARE(disconnected.size(), 0);
            answers.append(r);
        });
        // Id 77 was never sent, which the client treats as a protocol violation that ends the
        // connection.
        m_server->reply(77);
        QTRY_COMPARE(disconnected.size(), 1);
        QCOMPARE(errorOf(answers.last()), disconnectedError);
        QVERIFY(!client.isReady());
        // Waiting a little longer shows disconnected() is emitted only once.
        QTest::qWait(50);
        QCOMPARE(disconnected.size(), 1);
    }

    // Timeouts{20000, 1500}: a 1500 ms per-request limit.
    void eachRequestTimesOutOnItsOwnDeadline()
    {
        // Requests sent 100 ms apart; the first is answered, the others never are.
        // The time-out leaves the first answer ample time on a loaded machine.
        IpcClient client(IpcClient::Timeouts{20000, 1500});
        QVERIFY(connectClient(client));
        QElapsedTimer clock;
        clock.start();
        QList<qint64> sent;
        QList<std::pair<Result<QJsonObject>, qint64>> answers;
        for (int i = 0; i < 3; ++i) {
            if (i > 0)
                QTest::qWait(100);
            sent.append(clock.elapsed());
            client.request("printers.refresh", {}, [&](Result<QJsonObject> r) { answers.append({r, clock.elapsed()}); });
        }
        m_server->reply(1, {{"n", 1}});
        QTRY_COMPARE(answers.size(), 3);
        QCOMPARE(std::get<QJsonObject>(answers[0].first), (QJsonObject{{"n", 1}}));
        for (int i = 1; i < 3; ++i) {
            QCOMPARE(errorOf(answers[i].first), (Error{"timeout", "Local request timed out"}));
            // Each deadline counts from its own send, less 10 ms for timer slack: request 3, sent
            // near 200 ms, must not fail before about 1690 ms, which a timer shared from the first
            // send would break.
            QVERIFY2(answers[i].second - sent[i] >= 1490, "timed out before its own deadline");
        }
        QVERIFY(client.isReady());
    }

    // A 30 ms request limit lets 65 requests expire quickly.
    void onlyTheLast64ExpiredIdsAreRemembered()
    {
        IpcClient client(IpcClient::Timeouts{20000, 30});
        QVERIFY(connectClient(client));
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        int timedOut = 0;
        // Requests go out in batches of at most eight, the pending limit, and each batch must
        // expire before the next, so ids 1 to 65 all time out.
        while (timedOut < 65) {
            // For example, at timedOut 64 the batch is a single request, bringing the total to 65.
            const int expected = qMin(timedOut + 8, 65);
            for (int i = timedOut; i < expected; ++i)
                client.request("printers.list", {}, [&timedOut](Result<QJsonObject> r) {
                    if (isError(r) && errorOf(r).code == "timeout")
                        ++timedOut;
                });
            QTRY_COMPARE(timedOut, expected);
        }
        m_server->reply(2); // still remembered
        m_server->reply(1); // forgotten when the 65th expired
        QVERIFY(disconnected.wait());
    }

    // Each row is one frame from the collector and whether the client keeps the connection after
    // it.
    void frameShapes_data()
    {
        QTest::addColumn<QJsonObject>("frame");
        QTest::addColumn<bool>("kept");
        // An event name may have 64 characters; 65 closes the connection.
        QTest::addRow("event name of 64") << QJsonObject{{"version", 1}, {"event", QString(64, u'e')}, {"params", QJsonObject()}} << true;
        QTest::addRow("event name of 65") << QJsonObject{{"version", 1}, {"event", QString(65, u'e')}, {"params", QJsonObject()}} << false;
        // An event frame must have exactly its three keys; any extra key is refused.
        QTest::addRow("event with extra key")
            << QJsonObject{{"version", 1}, {"event", "cloud.changed"}, {"params", QJsonObject()}, {"x", 1}} << false;
        QTest::addRow("event version 2") << QJsonObject{{"version", 2}, {"event", "cloud.changed"}, {"params", QJsonObject()}} << false;
        // A reply must carry exactly one of result and error, and result must be an object.
        QTest::addRow("reply with result and error")
            << QJsonObject{{"version", 1}, {"id", 1}, {"result", QJsonObject()}, {"error", QJsonObject()}} << false;
        QTest::addRow("reply result an array") << QJsonObject{{"version", 1}, {"id", 1}, {"result", QJsonArray()}} << false;
        // An id must be an integer: 1.5 is refused, and so is 1e300, which is far outside the
        // qint64 range.
        QTest::addRow("reply id 1.5") << QJsonObject{{"version", 1}, {"id", 1.5}, {"result", QJsonObject()}} << false;
        QTest::addRow("reply id 1e300") << QJsonObject{{"version", 1}, {"id", 1e300}, {"result", QJsonObject()}} << false;
        // A challenge after the handshake is refused like any other unexpected frame.
        QTest::addRow("second challenge") << QJsonObject{{"version", 1}, {"type", "challenge"}, {"serverNonce", "x"}} << false;
    }

    void frameShapes()
    {
        QFETCH(QJsonObject, frame);
        QFETCH(bool, kept);
        // Declared before the client: its destruction answers a request still pending.
        std::optional<Result<QJsonObject>> answer;
        IpcClient client;
        QVERIFY(connectClient(client));
        QSignalSpy notified(&client, &IpcClient::notification);
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        // A pending request lets the refused rows check that it failed with the disconnection
        // error.
        client.request("printers.list", {}, [&answer](Result<QJsonObject> r) { answer = r; });
        QCOMPARE(nextRequest().value("id").toInt(), 1);
        m_server->stream().send(frame);
        if (kept) {
            QVERIFY(notified.wait());
            // The first argument of notification() is the event name.
            QCOMPARE(notified.first().at(0).toString(), frame.value("event").toString());
            QVERIFY(client.isReady());
        } else {
            QVERIFY(disconnected.wait());
            // The request still pending when the frame was refused fails as disconnected.
            QCOMPARE(errorOf(*answer), disconnectedError);
            QCOMPARE(notified.size(), 0);
        }
    }

    // Each row names the callback or signal from which the client is deleted.
    void callbacksMayDestroyTheClient_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addRow("in a reply") << "reply";
        QTest::addRow("in a reply failed by disconnection") << "disconnection";
        QTest::addRow("in a request timeout") << "timeout";
        QTest::addRow("in ready()") << "ready";
        QTest::addRow("in disconnected() when no collector answers") << "no collector";
        QTest::addRow("in disconnected() when the collector goes") << "collector gone";
        QTest::addRow("in notification()") << "notification";
    }

    // Passing means no callback or queued event touches the client after it is deleted, and each
    // callback runs exactly once.
    void callbacksMayDestroyTheClient()
    {
        QFETCH(QString, where);
        // Only the timeout row shortens the request limit, to 50 ms; the others use the default
        // Timeouts.
        QPointer<IpcClient> client =
            new IpcClient(where == "timeout" ? IpcClient::Timeouts{5000, 50} : IpcClient::Timeouts{});
        int calls = 0;
        // The pointer is cleared before delete, so a nested call to destroy() sees null and the
        // client is deleted only once.
        const auto destroy = [&client] {
            if (IpcClient *doomed = client.data()) {
                client = nullptr;
                delete doomed;
            }
        };
        // These two rows delete the client from disconnected(), once without a collector and once
        // after a working connection.
        if (where == "no collector" || where == "collector gone") {
            connect(client, &IpcClient::disconnected, this, destroy);
            if (where == "no collector")
                m_server.reset();
            // open() succeeds even with no collector; the failure arrives later as disconnected().
            QVERIFY(!isError(client->open(m_dir, test::testKey())));
            if (where == "collector gone") {
                QVERIFY(m_server->accept());
                QTRY_VERIFY(client && client->isReady());
                // Aborting the collector's socket drops the connection without a closing frame.
                m_server->stream().socket()->abort();
            }
            // The short wait after deletion lets any leftover queued events run against the
            // deleted object.
            QTRY_VERIFY(!client);
            QTest::qWait(50);
            return;
        }
        // The client is deleted from ready(), as soon as the handshake completes.
        if (where == "ready") {
            connect(client, &IpcClient::ready, this, destroy);
            QVERIFY(!isError(client->open(m_dir, test::testKey())));
            QVERIFY(m_server->accept());
            QTRY_VERIFY(!client);
            return;
        }
        // The remaining rows need a ready client with two requests pending.
        QVERIFY(connectClient(*client));
        // Only the notification row sends an event, so this connection matters only there.
        connect(client, &IpcClient::notification, this, destroy);
        // Two requests: each callback runs once, also after the first destroyed the client.
        for (int i = 0; i < 2; ++i)
            client->request("printers.list", {}, [&](Result<QJsonObject>) {
                ++calls;
                destroy();
            });
        // Only the first request is read; the second stays pending unread.
        QCOMPARE(nextRequest().value("id").toInt(), 1);
        if (where == "reply") {
            // Both frames in one read: processing stops once the client is gone.
            QByteArray both = std::get<QByteArray>(encodeFrame({{"version", 1}, {"id", 1}, {"result", QJsonObject()}}));
            // The two replies go out in a single write, so the client sees both in one read.
            both += std::get<QByteArray>(encodeFrame({{"version", 1}, {"id", 2}, {"result", QJsonObject()}}));
            m_server->stream().sendRaw(both);
        } else if (where == "disconnection") {
            // The abort fails both pending requests; the first callback deletes the client and the
            // second still runs once.
            m_server->stream().socket()->abort();
        } else if (where == "timeout") {
            // Nothing is answered: the first timeout destroys the client.
        } else {
            // The event triggers deletion through notification(), which fails both pending
            // requests as disconnected.
            m_server->stream().send({{"version", 1}, {"event", "email.changed"}, {"params", QJsonObject()}});
        }
        QTRY_VERIFY(!client);
        QCOMPARE(calls, 2); // the one left pending fails as "disconnected" when the client goes
        QTest::qWait(50);
    }

    // A closing window's last requests: written just before close(), with no turn
    // of the event loop between, they still reach the collector.
    void closeSendsWhatWasWritten()
    {
        // close() here writes the pending frames out before the socket closes.
        IpcClient client;
        QVERIFY(connectClient(client));
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        std::optional<Result<QJsonObject>> answer;
        client.request("discovery.cancel", {}, [&answer](Result<QJsonObject> r) { answer = r; });
        client.request("reports.cancel", {{"jobId", "j1"}}, [](Result<QJsonObject>) {});
        client.close();
        // close() emits disconnected() synchronously, before returning.
        QCOMPARE(disconnected.size(), 1);
        // The request left pending by close() fails with the disconnection error.
        QCOMPARE(errorOf(*answer), disconnectedError);
        // Both frames still reach the collector in order, even though close() came with no event
        // loop turn after request().
        QCOMPARE(nextRequest(), test::requestFrame(1, "discovery.cancel"));
        QCOMPARE(nextRequest(), test::requestFrame(2, "reports.cancel", {{"jobId", "j1"}}));
    }

    // A collector that reads nothing: close() gives up after its limit instead of
    // waiting for room that never comes.
    void closeGivesUpOnACollectorThatDoesNotRead()
    {
        // The third Timeouts value limits how long close() waits to write, here 200 ms.
        IpcClient client(IpcClient::Timeouts{5000, 30000, 200});
        QVERIFY(connectClient(client));
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        // Far more than the socket's own buffers hold; nobody reads it while close() waits.
        const QJsonObject bulky{{"text", QString(900000, u'x')}};
        for (int i = 0; i < 2; ++i)
            client.request("email.save", bulky, [](Result<QJsonObject>) {});
        QElapsedTimer clock;
        clock.start();
        client.close();
        // The 10 s bound is loose on purpose, so a slow machine does not fail a 200 ms limit.
        QVERIFY2(clock.elapsed() < 10000, "close() waited beyond its limit");
        QCOMPARE(disconnected.size(), 1);
        QVERIFY(!client.isReady());
    }

    // After the collector drops the connection, the same client object can connect again.
    void reopensWithFreshIds()
    {
        IpcClient client;
        QVERIFY(connectClient(client));
        client.request("printers.list", {}, [](Result<QJsonObject>) {});
        QCOMPARE(nextRequest().value("id").toInt(), 1);
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        // The abort ends the connection from the collector's side.
        m_server->stream().socket()->abort();
        QVERIFY(disconnected.wait());
        // The scripted server accepts this second connection and attaches its stream to it.
        QVERIFY(connectClient(client));
        client.request("printers.list", {}, [](Result<QJsonObject>) {});
        // Ids restart at 1 on the new connection.
        QCOMPARE(nextRequest().value("id").toInt(), 1);
    }

    // Checks that the client refuses a listener owned by another user before sending its proof.
    void refusesACollectorOfAnotherUser()
    {
        // Switching the peer's uid to nobody needs root.
        if (::geteuid() != 0)
            QSKIP("starting a peer as another user needs root");
        // The scripted server's socket is removed, so the impostor can bind the same path.
        m_server.reset();
        QProcess impostor;
        // The script is given the directory to chdir into and the endpoint name to bind there.
        impostor.start("/usr/bin/python3", {"-c", impostorScript, m_dir, endpointName(m_dir)});
        QVERIFY(impostor.waitForReadyRead(10000));
        // The "listening" line shows the socket is bound before the client connects.
        QCOMPARE(impostor.readLine().trimmed(), QByteArray("listening"));

        IpcClient client;
        QSignalSpy ready(&client, &IpcClient::ready);
        QSignalSpy disconnected(&client, &IpcClient::disconnected);
        QVERIFY(!isError(client.open(m_dir, test::testKey())));
        // The connection ends without ready() because the peer's user differs.
        QVERIFY(disconnected.wait());
        QCOMPARE(ready.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(impostor.state(), QProcess::NotRunning, 15000);
        // Standard output plus standard error must be exactly "0": the client sent nothing, and
        // any Python error text would break the comparison.
        QCOMPARE(impostor.readAllStandardOutput().trimmed() + impostor.readAllStandardError(), QByteArray("0")); // no proof was sent
    }
};

// QTEST_GUILESS_MAIN supplies a main() that runs this class under a QCoreApplication.
QTEST_GUILESS_MAIN(TestIpcClient)
#include "tst_ipcclient.moc"
