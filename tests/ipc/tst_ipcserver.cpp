/*
 * Tests IpcServer with two kinds of peers: the real IpcClient, either in-process or in a child
 * copy of this program started with --request, and RawClient, which sends hand-built frames so
 * tests can break the handshake or the protocol. Every test makes its own server and listens on
 * the "data" folder inside one temporary directory that the fixture object keeps across tests;
 * listen() returns the canonical directory only if the reported endpoint matches endpointName()
 * for it. The tests cover how handlers answer, session numbering, refused handshakes, connection
 * and request limits, deadlines, events, oversized frames, ownership of the directory, and
 * refusing a peer of another user. main() either runs the child helper or the test suite.
 */
#include "ipc/IpcClient.h"
#include "ipc/IpcServer.h"
#include "platform/PrivateDirectory.h"
#include "tests/ipc/RawLocalPeer.h"
#include "tests/support/RunningTimers.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvel;

namespace {

// Pulls the code and message out of an error reply; absent fields come back as empty strings.
Error errorReply(const QJsonObject &frame)
{
    const QJsonObject error = frame.value("error").toObject();
    return {error.value("code").toString(), error.value("message").toString()};
}

// Connects to the raw socket path as another user and prints how many bytes came
// before the server closed the connection.
const char *countBytesScript = R"(
import os, socket, sys
os.chdir(sys.argv[1])  # the socket's name alone always fits an address
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[2])
s.settimeout(5)
total = 0
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        total += len(chunk)
except socket.timeout:
    pass
print(total)
)";

// Helper mode of this program: one request through IpcClient from another process.
int requestFromChild(const char *dir)
{
    // These are static because QCoreApplication keeps references to argc and argv for its whole
    // lifetime.
    static int argc = 1;
    static char name[] = "request-helper";
    static char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    IpcClient client;
    // The request goes out only after ready(), since requests sent before authentication are
    // refused.
    QObject::connect(&client, &IpcClient::ready, &client, [&client] {
        client.request("echo", {{"from", "child"}}, [](Result<QJsonObject> result) {
            // Prints either the error code or the echoed "from" value; the parent compares the
            // first line with "child".
            std::printf("%s\n", isError(result) ? qPrintable(errorOf(result).code)
                                                : qPrintable(std::get<QJsonObject>(result).value("from").toString()));
            QCoreApplication::exit(0);
        });
    });
    // A disconnection exits with code 1, which the parent's exit-code check treats as failure.
    QObject::connect(&client, &IpcClient::disconnected, &app, [] {
        std::printf("disconnected\n");
        QCoreApplication::exit(1);
    });
    // Exit code 2 marks an open() that failed synchronously, before any event loop ran.
    if (isError(client.open(QString::fromLocal8Bit(dir), test::testKey())))
        return 2;
    const int code = app.exec();
    // stdout is a pipe to the parent, so the line is flushed explicitly before app and client are
    // destroyed.
    std::fflush(stdout);
    return code;
}

} // namespace

class TestIpcServer : public QObject {
    Q_OBJECT

    test::TempDataDir m_temp;

    // Not canonical: the server resolves it, and the tests compare against that resolved form.
    QString dataDir() const { return m_temp.filePath("data"); }

    // The canonical directory whose endpoint the server opened, or empty.
    QString listen(IpcServer &server)
    {
        // On success the reply carries the resolved directory and the name of the endpoint opened
        // in it.
        const auto listening = server.listen(dataDir(), test::testKey());
        if (isError(listening))
            return {};
        const QJsonObject opened = std::get<QJsonObject>(listening);
        const QString directory = opened.value("directory").toString();
        // A mismatched endpoint name counts as a failure, which the callers see as an empty
        // directory.
        return opened.value("endpoint").toString() == endpointName(directory) ? directory : QString();
    }

    // An authenticated raw client, or nothing.
    std::unique_ptr<test::RawClient> authenticatedClient(const QString &directory)
    {
        auto client = std::make_unique<test::RawClient>();
        // handshake() also checks the server's proof, so an authenticated client has verified both
        // sides.
        if (!client->connectTo(directory) || !client->handshake(test::testKey()))
            return {};
        return client;
    }

private Q_SLOTS:
    // Each handler must produce exactly one reply per request, whatever it does after or instead
    // of replying.
    void handlersAnswerEachRequestOnce()
    {
        IpcServer server;
        // The echo handler replies with its params unchanged.
        server.handle("echo", [](const QJsonObject &params, Reply reply) { reply(params); });
        server.handle("fail", [](const QJsonObject &, Reply) {
            // A thrown Error becomes an error reply with the same code and message.
            throw Error{"not-found", "Printer not found"};
        });
        // Any other exception becomes a generic internal error, so the message "boom" never
        // reaches the client.
        server.handle("crash", [](const QJsonObject &, Reply) { throw std::runtime_error("boom"); });
        // Only the first reply is sent; the second reply and the later throw are both ignored.
        server.handle("twice", [](const QJsonObject &, Reply reply) {
            reply(QJsonObject{{"first", true}});
            reply(QJsonObject{{"second", true}});
            throw Error{"late", "Too late"};
        });
        // A session handler also receives the connection's session number, 1 for the first
        // connection.
        server.handleSession("whoami", [](quint64 session, const QJsonObject &, Reply reply) {
            reply(QJsonObject{{"session", qint64(session)}});
        });
        const QString directory = listen(server);
        QVERIFY(!directory.isEmpty());
        // directory() reports the canonical form of the path passed to listen().
        QCOMPARE(server.directory(), QFileInfo(m_temp.path()).canonicalFilePath() + "/data");
        QSignalSpy closed(&server, &IpcServer::peerClosed);

        IpcClient client;
        QSignalSpy ready(&client, &IpcClient::ready);
        QVERIFY(!isError(client.open(dataDir(), test::testKey())));
        QVERIFY(ready.wait());
        QVERIFY(client.isReady());

        QList<Result<QJsonObject>> answers;
        // The requests are sent in this order, so the answer to "twice" comes before the answer to
        // "whoami".
        for (const QString method : {"echo", "fail", "crash", "twice", "whoami"})
            client.request(method, {{"method", method}}, [&answers](Result<QJsonObject> r) { answers.append(r); });
        QTRY_COMPARE(answers.size(), 5);
        QCOMPARE(std::get<QJsonObject>(answers[0]), (QJsonObject{{"method", "echo"}}));
        QCOMPARE(errorOf(answers[1]), (Error{"not-found", "Printer not found"}));
        QCOMPARE(errorOf(answers[2]), (Error{"internal", "Local request failed"}));
        QCOMPARE(std::get<QJsonObject>(answers[3]), (QJsonObject{{"first", true}}));
        QCOMPARE(std::get<QJsonObject>(answers[4]), (QJsonObject{{"session", 1}}));
        // No second answer to "twice" came: it would have come before whoami's
        // answer and closed the client as an unknown id.
        QVERIFY(client.isReady());

        // A clean close by an authenticated client emits peerClosed with that client's session
        // number.
        client.close();
        QTRY_COMPARE(closed.size(), 1);
        QCOMPARE(closed.first().first().toULongLong(), 1ULL);

        // Sessions keep counting across connections.
        auto raw = authenticatedClient(directory);
        QVERIFY(raw);
        // A raw client chooses its own ids, so id 1 is fine again on a new connection.
        raw->stream().send(test::requestFrame(1, "whoami"));
        // The second connection is session 2.
        QCOMPARE(raw->stream().next()->value("result").toObject().value("session").toInt(), 2);
    }

    // Runs the client in another process, so the handshake crosses a real process boundary.
    void handshakeAcrossProcesses()
    {
        IpcServer server;
        server.handle("echo", [](const QJsonObject &params, Reply reply) { reply(params); });
        QVERIFY(!listen(server).isEmpty());
        QProcess child;
        // Restarting this same binary with --request makes main() run requestFromChild instead of
        // the tests.
        child.start(QCoreApplication::applicationFilePath(), {"--request", dataDir()});
        QVERIFY(child.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 15000);
        // The child prints the echoed "from" value, "child", when the round trip works.
        QCOMPARE(child.readAllStandardOutput().split('\n').first(), QByteArray("child"));
        QCOMPARE(child.exitCode(), 0);
    }

    // Each row names one way of breaking the handshake; every one must end the connection without
    // a reply.
    void badHandshakeClosesWithoutAFrame_data()
    {
        QTest::addColumn<QString>("fault");
        for (const char *fault : {"wrong key", "tampered proof", "sixth key", "version 2", "nonce of another connection",
                                  "not JSON", "request before authentication", "zero length"})
            QTest::addRow("%s", fault) << QString::fromLatin1(fault);
    }

    void badHandshakeClosesWithoutAFrame()
    {
        QFETCH(QString, fault);
        IpcServer server;
        const QString directory = listen(server);
        QSignalSpy closed(&server, &IpcServer::peerClosed);
        // A second connection supplies a nonce issued to another connection, used by one of the
        // rows.
        test::RawClient other;
        QVERIFY(other.connectTo(directory));
        const QString otherNonce = other.readChallenge();

        test::RawClient client;
        QVERIFY(client.connectTo(directory));
        const QString nonce = client.readChallenge();
        // The test pins the nonce at 44 characters, the base64 length of 32 bytes.
        QCOMPARE(nonce.size(), 44);
        // Only the "wrong key" row signs with a key filled with 'x' instead of the server's key.
        QJsonObject frame = client.authenticateFrame(fault == "wrong key" ? test::testKey('x') : test::testKey(), nonce);
        if (fault == "tampered proof") {
            QString proof = frame.value("proof").toString();
            // Switching the first character between 'A' and 'B' always changes the proof.
            proof[0] = proof[0] == u'A' ? u'B' : u'A';
            frame["proof"] = proof;
        } else if (fault == "sixth key") {
            // The authenticate frame has five keys (version, type, serverNonce, clientNonce,
            // proof); this adds a sixth.
            frame["extra"] = 1;
        } else if (fault == "version 2") {
            frame["version"] = 2;
        } else if (fault == "nonce of another connection") {
            // The proof is valid, but it is computed over a nonce that belongs to the other
            // connection.
            frame = client.authenticateFrame(test::testKey(), otherNonce);
        } else if (fault == "request before authentication") {
            // A request frame in place of the authenticate frame.
            frame = test::requestFrame(1, "printers.list");
        }
        // Frames are a 4-byte big-endian length before the payload: here a length of 5 followed by
        // five bytes that are not JSON, and for "zero length" four zero bytes announcing an empty
        // payload.
        if (fault == "not JSON")
            client.stream().sendRaw(QByteArray("\0\0\0\x05hello", 9));
        else if (fault == "zero length")
            client.stream().sendRaw(QByteArray(4, '\0'));
        else
            client.stream().send(frame);
        // The server closes without sending any frame, not even an error.
        QVERIFY(client.stream().closedWithoutFrame());
        // peerClosed is never emitted for a peer that did not authenticate.
        QCOMPARE(closed.size(), 0);
    }

    // A peer that does not authenticate is dropped after 30 s, never sooner.
    void handshakeLimitIsPrecise()
    {
        // Only the challenge is read; the client never authenticates.
        IpcServer server;
        const QString directory = listen(server);
        test::RawClient client;
        QVERIFY(client.connectTo(directory));
        QVERIFY(!client.readChallenge().isEmpty());
        // The limit is a 30000 ms timer that runningTimerKind reports as precise.
        QCOMPARE(test::runningTimerKind(server, 30000), QString("precise"));
    }

    // At most four connections may be open at once, authenticated or not.
    void fifthConnectionIsDropped()
    {
        IpcServer server;
        const QString directory = listen(server);
        std::vector<std::unique_ptr<test::RawClient>> clients;
        // Each of the four gets a challenge, so all of them hold a slot.
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<test::RawClient>());
            QVERIFY(clients.back()->connectTo(directory));
            QVERIFY(!clients.back()->readChallenge().isEmpty());
        }
        test::RawClient fifth;
        QVERIFY(fifth.connectTo(directory));
        // The fifth connection is closed before any challenge is sent.
        QVERIFY(fifth.stream().closedWithoutFrame());

        // The slot is free once the server has seen the close: until then a new
        // connection is refused like the fifth.
        clients.front().reset();
        // Attempts repeat until one gets a challenge; each failed RawClient closes when it leaves
        // the loop body.
        QDeadlineTimer deadline(20000);
        bool challenged = false;
        while (!challenged && !deadline.hasExpired()) {
            test::RawClient next;
            // A refused attempt either fails to connect or gets no challenge.
            challenged = next.connectTo(directory) && !next.readChallenge().isEmpty();
        }
        QVERIFY(challenged);
    }

    // Eight requests may be handled at once per connection.
    void requestLimitsAndRefusals()
    {
        IpcServer server;
        QList<Reply> held;
        server.handle("hold", [&held](const QJsonObject &, Reply reply) { held.append(reply); });
        auto client = authenticatedClient(listen(server));
        QVERIFY(client);
        auto &stream = client->stream();
        // The hold handler keeps each Reply, so eight requests stay unanswered and occupy every
        // slot.
        for (int id = 1; id <= 8; ++id)
            stream.send(test::requestFrame(id, "hold"));
        stream.send(test::requestFrame(9, "hold"));
        // The ninth is answered at once as busy, under its own id, and the connection stays open.
        auto busy = stream.next();
        QVERIFY(busy);
        QCOMPARE(busy->value("id").toInt(), 9);
        QCOMPARE(errorReply(*busy), (Error{"busy", "Too many local requests"}));
        // The busy request never reached the handler.
        QCOMPARE(held.size(), 8);

        // A slot frees up once a request is answered; a refused id stays used.
        held.takeFirst()(QJsonObject{{"done", 1}});
        // Answering a held request sends its reply and frees its slot.
        QCOMPARE(stream.next()->value("id").toInt(), 1);
        // An unknown but well-formed method name is refused with an error reply, not by closing
        // the connection.
        stream.send(test::requestFrame(10, "printers.unknown"));
        const auto refused = stream.next();
        QCOMPARE(refused->value("id").toInt(), 10);
        QCOMPARE(errorReply(*refused), (Error{"method-not-allowed", "Local method is unavailable"}));

        // Id 10, already spent by the refusal, is sent again; a repeated id closes the connection
        // without a reply.
        stream.send(test::requestFrame(10, "hold"));
        QVERIFY(stream.closedWithoutFrame());
        // Replies for a connection that is gone go nowhere.
        for (const Reply &reply : held)
            reply(QJsonObject());
    }

    // A malformed method name, unlike an unknown one, is treated as an invalid request.
    void invalidRequestClosesTheConnection()
    {
        IpcServer server;
        server.handle("hold", [](const QJsonObject &, Reply) {});
        auto client = authenticatedClient(listen(server));
        QVERIFY(client);
        // The capital letter makes the name invalid, so the connection closes with no error reply.
        client->stream().send(test::requestFrame(1, "Printers.list"));
        QVERIFY(client->stream().closedWithoutFrame());
    }

    // Timeouts{300, 200}: 300 ms to finish the handshake and 200 ms for a handler to reply.
    void silentHandlersTimeOutAndLateRepliesAreDropped()
    {
        IpcServer server(IpcServer::Timeouts{300, 200});
        Reply late;
        server.handle("never", [&late](const QJsonObject &, Reply reply) { late = reply; });
        server.handle("echo", [](const QJsonObject &params, Reply reply) { reply(params); });
        QSignalSpy closed(&server, &IpcServer::peerClosed);
        const QString directory = listen(server);

        auto client = authenticatedClient(directory);
        QVERIFY(client);
        client->stream().send(test::requestFrame(1, "never"));
        // After 200 ms of silence the server itself sends a timeout error for id 1.
        const auto timedOut = client->stream().next();
        QCOMPARE(timedOut->value("id").toInt(), 1);
        QCOMPARE(errorReply(*timedOut), (Error{"timeout", "Local request timed out"}));
        // Replying after the deadline sends nothing; the next frame read is the answer to id 2.
        late(QJsonObject{{"late", true}});
        client->stream().send(test::requestFrame(2, "echo", {{"n", 2}}));
        QCOMPARE(client->stream().next()->value("id").toInt(), 2);

        // A client that never answers the challenge is dropped, without peerClosed.
        test::RawClient idle;
        QVERIFY(idle.connectTo(directory));
        QVERIFY(!idle.readChallenge().isEmpty());
        // The idle client is dropped about 300 ms after connecting, well within the 3000 ms wait.
        QVERIFY(idle.stream().closedWithoutFrame(3000));
        QCOMPARE(closed.size(), 0);
    }

    // Timeouts{5000, 1500}: a 1500 ms limit per request, counted from each request's own arrival.
    void eachRequestTimesOutOnItsOwnDeadline()
    {
        // Requests sent 100 ms apart; the first is answered, the others never are.
        // The time-out leaves the first answer ample time on a loaded machine.
        IpcServer server(IpcServer::Timeouts{5000, 1500});
        QList<Reply> held;
        server.handle("hold", [&held](const QJsonObject &, Reply reply) { held.append(reply); });
        auto client = authenticatedClient(listen(server));
        QVERIFY(client);
        QElapsedTimer clock;
        clock.start();
        QList<qint64> sent;
        for (int id = 1; id <= 3; ++id) {
            if (id > 1)
                QTest::qWait(100);
            sent.append(clock.elapsed());
            client->stream().send(test::requestFrame(id, "hold"));
        }
        // All three handlers have run before the first one is answered.
        QTRY_COMPARE(held.size(), 3);
        held[0](QJsonObject{{"n", 1}});
        QCOMPARE(client->stream().next()->value("id").toInt(), 1);
        for (int id = 2; id <= 3; ++id) {
            const auto timedOut = client->stream().next();
            QVERIFY(timedOut);
            QCOMPARE(timedOut->value("id").toInt(), id);
            QCOMPARE(errorReply(*timedOut), (Error{"timeout", "Local request timed out"}));
            // Request 3 arrived about 200 ms after request 1, so its timeout must come at least
            // about 1490 ms after its own send.
            QVERIFY2(clock.elapsed() - sent[id - 1] >= 1490, "timed out before its own deadline");
        }
    }

    // Events are sent only to connections that have authenticated.
    void eventsReachOnlyAuthenticatedPeers()
    {
        IpcServer server;
        const QString directory = listen(server);
        test::RawClient pending;
        QVERIFY(pending.connectTo(directory));
        QVERIFY(!pending.readChallenge().isEmpty());
        auto first = authenticatedClient(directory);
        auto second = authenticatedClient(directory);
        QVERIFY(first && second);

        // One notify() sends an event frame to every authenticated connection.
        server.notify("printer.changed", {{"id", 3}});
        const QJsonObject expected{{"version", 1}, {"event", "printer.changed"}, {"params", QJsonObject{{"id", 3}}}};
        QCOMPARE(*first->stream().next(), expected);
        QCOMPARE(*second->stream().next(), expected);
        // The unauthenticated peer receives nothing within 300 ms, and its connection stays open.
        QVERIFY(!pending.stream().next(300));
        QCOMPARE(pending.stream().socket()->state(), QLocalSocket::ConnectedState);

        // An event too large for one frame ends every authenticated connection.
        server.notify("printers.changed", {{"blob", QString(local::maxPayload, u'x')}});
        // The blob alone is maxPayload characters, so the frame with its envelope cannot fit; each
        // authenticated connection is closed instead.
        QVERIFY(first->stream().closedWithoutFrame());
        QVERIFY(second->stream().closedWithoutFrame());
        // The connection that never authenticated is not affected.
        QCOMPARE(pending.stream().socket()->state(), QLocalSocket::ConnectedState);
    }

    // A handler's reply that cannot fit in a frame ends the connection instead of producing an
    // error reply.
    void oversizedResultClosesInsteadOfReplying()
    {
        IpcServer server;
        server.handle("big", [](const QJsonObject &, Reply reply) {
            // The blob alone fills maxPayload, so the encoded reply always exceeds it.
            reply(QJsonObject{{"blob", QString(local::maxPayload, u'x')}});
        });
        auto client = authenticatedClient(listen(server));
        QVERIFY(client);
        client->stream().send(test::requestFrame(1, "big"));
        QVERIFY(client->stream().closedWithoutFrame());
    }

    void listenCloseAndListenAgain()
    {
        // The directory is created first so a stale socket file can be placed inside it.
        const QString canonical = std::get<QJsonObject>(ensurePrivateDirectory(dataDir(), true)).value("directory").toString();
        // A stale socket file of a collector that was killed.
        {
            // A leftover plain file at the endpoint path does not stop listen().
            QFile stale(endpointFilePath(canonical));
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        IpcServer server;
        server.handle("echo", [](const QJsonObject &params, Reply reply) { reply(params); });
        const QString directory = listen(server);
        QCOMPARE(directory, canonical);
        // A second listen() on the same server is refused.
        QCOMPARE(errorOf(server.listen(dataDir(), test::testKey())),
                 (Error{"already-running", "Collector data is already owned"}));
        IpcServer rival;
        // A different server is refused for the same directory, with a different message.
        QCOMPARE(errorOf(rival.listen(dataDir(), test::testKey())),
                 (Error{"already-running", "Another collector owns this data"}));
        QVERIFY(authenticatedClient(directory));

        // close() frees the directory and removes the endpoint, so new connections fail.
        server.close();
        QVERIFY(server.directory().isEmpty());
        test::RawClient refused;
        QVERIFY(!refused.connectTo(directory));

        // The key loader's failures leave the directory free.
        QCOMPARE(errorOf(rival.listen(dataDir(), IpcServer::KeyLoader([](const QString &) -> std::variant<SecureBytes, Error> {
                     throw std::runtime_error("no key");
                 }))),
                 (Error{"authentication", "Local installation secret unavailable"}));
        // A key of 31 bytes is refused, just as in the client.
        QCOMPARE(errorOf(rival.listen(dataDir(), SecureBytes(QByteArray(31, 'k')))),
                 (Error{"authentication", "Invalid local installation secret"}));
        QCOMPARE(errorOf(rival.listen(dataDir(), IpcServer::KeyLoader([](const QString &) -> std::variant<SecureBytes, Error> {
                     // An Error returned by the loader is passed back unchanged.
                     return Error{"secure-store-unavailable", "Unlock secure storage before starting Inkrow"};
                 }))),
                 (Error{"secure-store-unavailable", "Unlock secure storage before starting Inkrow"}));

        // After the rival's failed attempts the directory is still free, so the first server can
        // listen again.
        QCOMPARE(listen(server), directory);
        auto client = authenticatedClient(directory);
        QVERIFY(client);
        client->stream().send(test::requestFrame(1, "echo", {{"again", true}}));
        QCOMPARE(client->stream().next()->value("result").toObject(), (QJsonObject{{"again", true}}));
    }

    // Checks that the server refuses a peer of another user that can reach the socket.
    void peerOfAnotherUserIsRefused()
    {
        // Running the peer as nobody needs root.
        if (::geteuid() != 0)
            QSKIP("starting a peer as another user needs root");
        IpcServer server;
        const QString directory = listen(server);
        // Open the folder and the socket to everyone, so that only the peer check
        // stands in the way.
        QVERIFY(::chmod(QFile::encodeName(directory), 0711) == 0);
        // The socket file is opened to every user as well.
        QVERIFY(::chmod(QFile::encodeName(endpointFilePath(directory)), 0777) == 0);
        // Runs the byte-counting script either directly or under a prefix command, returning the
        // bytes it received or -1 if it never started.
        const auto bytesSeenBy = [&](const QStringList &prefix) {
            QProcess peer;
            peer.start(prefix.isEmpty() ? "/usr/bin/python3" : prefix.first(),
                       (prefix.isEmpty() ? QStringList() : prefix.mid(1) + QStringList{"/usr/bin/python3"})
                           + QStringList{"-c", countBytesScript, directory, endpointName(directory)});
            if (!peer.waitForStarted())
                return -1;
            // Keep the event loop running: the server answers from it.
            const QDeadlineTimer deadline(15000);
            // Waiting by spinning the event loop lets the server accept and answer the peer.
            while (peer.state() != QProcess::NotRunning && !deadline.hasExpired())
                QTest::qWait(20);
            return peer.readAllStandardOutput().trimmed().toInt();
        };
        // A peer of the same user gets the challenge, so the count is above zero.
        QVERIFY(bytesSeenBy({}) > 0); // the same user gets the challenge
        // setpriv runs the script as nobody; zero bytes means the server closed the connection
        // before sending the challenge.
        QCOMPARE(bytesSeenBy({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}), 0);
        // Restores the folder's private mode after the test.
        QVERIFY(::chmod(QFile::encodeName(directory), 0700) == 0);
    }
};

// Runs either as a test suite or as the one-request helper that handshakeAcrossProcesses starts.
int main(int argc, char **argv)
{
    // Helper mode is checked before any QCoreApplication exists, because the helper creates its
    // own.
    if (argc == 3 && qstrcmp(argv[1], "--request") == 0)
        return requestFromChild(argv[2]);
    // QCoreApplication is built here instead of through QTEST_MAIN, so main() can handle the
    // helper mode first.
    QCoreApplication app(argc, argv);
    TestIpcServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ipcserver.moc"
