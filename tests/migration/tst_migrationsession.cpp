/*
 * Tests MigrationSession, the IPC service the helper talks to, through a real IpcServer and
 * IpcClient objects sharing one fixed channel key. init writes a legacy installation and prepares
 * a MigrationRun. startSession then listens on the native upgrade/channel path and builds the
 * session on the run's upgrade state and prepared manifest. Each client request goes through call,
 * which spins the event loop until its reply arrives. Tests trace begin, import, activate and
 * rollback, the checks that refuse a request without ending the session, binding to the first
 * peer, and the idle and total time limits, counted by the finished signal.
 */
#include "ipc/IpcClient.h"
#include "ipc/IpcServer.h"
#include "migration/MigrationSession.h"
#include "tests/migration/MigrationTestSupport.h"
#include "tests/support/RunningTimers.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QtTest>

#include <optional>

using namespace kvel;
using namespace kvel::test;

namespace {

// Expected replies: no bound or no longer open session, a request with unexpected members, and a
// refused import.
const Error unavailable{"migration-session", "Migration session is unavailable"};
const Error invalidRequest{"invalid-input", "Invalid migration request"};
const Error chunkTooLarge{"size-limit", "Migration credential chunk must be at most 64 KiB"};

SecureBytes channelKey()
{
    // The server and every client use this same 32-byte key.
    return SecureBytes(QByteArray(32, 'c'));
}

// One request, waited for on the event loop.
Result<QJsonObject> call(IpcClient &client, const QString &method, const QJsonObject &params = {})
{
    // The callback stores the result; the loop polls events in 50 ms slices for up to 60 seconds,
    // and no reply becomes an error with code test.
    std::optional<Result<QJsonObject>> reply;
    client.request(method, params, [&reply](Result<QJsonObject> result) { reply = std::move(result); });
    const QDeadlineTimer deadline(60000);
    while (!reply && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return reply ? *reply : Result<QJsonObject>(Error{"test", "no reply"});
}

QJsonObject importParams(int printer)
{
    return {{"kind", "printer"}, {"id", legacyPrinterId(printer)}, {"secret", legacyPrinterCredentials(printer)}};
}

} // namespace

class TestMigrationSession : public QObject {
    Q_OBJECT

    std::unique_ptr<MigrationDirs> m_dirs;
    // The session holds references into m_run and m_server, so cleanup resets it before them.
    std::unique_ptr<MigrationRun> m_run;
    std::unique_ptr<IpcServer> m_server;
    std::unique_ptr<MigrationSession> m_session;
    // Clients live on the heap, so references returned by connectedClient stay valid as the vector
    // grows.
    std::vector<std::unique_ptr<IpcClient>> m_clients;

    void startSession(MigrationSession::Limits limits = {})
    {
        m_server = std::make_unique<IpcServer>();
        QVERIFY(!isError(m_server->listen(m_dirs->native + "/upgrade/channel", channelKey())));
        m_session = std::make_unique<MigrationSession>(m_run->upgrade(), m_run->prepared, *m_server, limits);
    }

    IpcClient &connectedClient()
    {
        m_clients.push_back(std::make_unique<IpcClient>());
        IpcClient &client = *m_clients.back();
        QSignalSpy ready(&client, &IpcClient::ready);
        // QVERIFY returns from the function it is in, which a function returning a reference
        // cannot do, so the checks run in a lambda returning void.
        [&] {
            QVERIFY(!isError(client.open(m_server->directory(), channelKey())));
            QVERIFY(ready.wait(30000));
        }();
        return client;
    }

private Q_SLOTS:
    void init()
    {
        m_dirs = std::make_unique<MigrationDirs>();
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        m_run = std::make_unique<MigrationRun>(*m_dirs);
        QVERIFY(!isError(m_run->prepare()));
    }

    void cleanup()
    {
        // Clients close first, then the session, which was built on references to the server and
        // the run, before those are freed.
        m_clients.clear();
        m_session.reset();
        m_server.reset();
        m_run.reset();
    }

    // The helper's whole conversation; the reply of the activation arrives, then the
    // session ends once and refuses everything.
    void wholeSession()
    {
        startSession();
        QSignalSpy finished(m_session.get(), &MigrationSession::finished);
        IpcClient &helper = connectedClient();
        // begin answers with the prepared manifest itself.
        QCOMPARE(call(helper, "migration.begin"), Result<QJsonObject>(m_run->prepared));
        for (int i = 0; i < 2; ++i)
            QCOMPARE(call(helper, "migration.import", importParams(i)), Result<QJsonObject>(QJsonObject{{"imported", true}}));
        const QJsonObject cloud{{"kind", "cloud"}, {"id", "1"}, {"secret", legacyCloudSecret()}};
        // The cloud import only needs to succeed; its reply is not compared.
        QCOMPARE(errorIn(call(helper, "migration.import", cloud)), Error{});
        QCOMPARE(finished.count(), 0);
        const Result<QJsonObject> activated = call(helper, "migration.activate");
        QCOMPARE(phaseIn(activated), "active");
        // Only the activation ends the session, and its reply still arrives first.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(errorIn(call(helper, "migration.begin")), unavailable);
        // After the end, a begin with a member gets invalidRequest rather than unavailable, so
        // parameters are checked before the session's state.
        QCOMPARE(errorIn(call(helper, "migration.begin", {{"x", 1}})), invalidRequest);
        QCOMPARE(errorIn(call(helper, "migration.rollback")), unavailable);
        QCOMPARE(finished.count(), 1);
    }

    void requestChecks_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<bool>("begin"); // bound first
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QJsonObject fourth = importParams(0);
        fourth.insert("note", "x");
        QJsonObject textSecret = importParams(0);
        textSecret.insert("secret", "community");
        QJsonObject numericId = importParams(0);
        numericId.insert("id", 1);
        // A secret that brings the compact request to 65537 bytes.
        QJsonObject large = importParams(0);
        QJsonObject padded = legacyPrinterCredentials(0);
        padded.insert("pad", "");
        large.insert("secret", padded);
        // Measured with an empty pad; each 'p' then adds one byte, so the compact params reach
        // exactly 65537 bytes, one over 64 KiB.
        const qsizetype missing = 65537 - compactJson(large).size();
        padded.insert("pad", QString(missing, u'p'));
        large.insert("secret", padded);

        // Before begin, every request except begin is unavailable.
        QTest::addRow("import before begin") << "migration.import" << importParams(0) << false << unavailable.code
                                             << unavailable.message;
        QTest::addRow("activate before begin") << "migration.activate" << QJsonObject() << false << unavailable.code
                                               << unavailable.message;
        QTest::addRow("begin with a member") << "migration.begin" << QJsonObject{{"x", 1}} << false
                                             << invalidRequest.code << invalidRequest.message;
        QTest::addRow("second begin") << "migration.begin" << QJsonObject() << true << unavailable.code
                                      << unavailable.message;
        QTest::addRow("activate with a member") << "migration.activate" << QJsonObject{{"now", true}} << true
                                                << invalidRequest.code << invalidRequest.message;
        QTest::addRow("rollback with a member") << "migration.rollback" << QJsonObject{{"a", 1}} << true
                                                << invalidRequest.code << invalidRequest.message;
        // Any import that is not exactly kind, id and an object secret within size gets the chunk
        // error, whether the fault is an extra member, a text secret, a numeric id or the size.
        QTest::addRow("import with a fourth member") << "migration.import" << fourth << true << chunkTooLarge.code
                                                     << chunkTooLarge.message;
        QTest::addRow("import of a text secret") << "migration.import" << textSecret << true << chunkTooLarge.code
                                                 << chunkTooLarge.message;
        QTest::addRow("import with a numeric id") << "migration.import" << numericId << true << chunkTooLarge.code
                                                  << chunkTooLarge.message;
        QTest::addRow("import of 65537 bytes") << "migration.import" << large << true << chunkTooLarge.code
                                               << chunkTooLarge.message;
        // After begin but with no import, activation fails for missing credentials, and rollback
        // fails because nothing was activated.
        QTest::addRow("activation that cannot complete") << "migration.activate" << QJsonObject() << true
                                                         << "credentials-unavailable"
                                                         << "Recover or reenter every printer credential before completing migration";
        QTest::addRow("rollback of an unfinished migration") << "migration.rollback" << QJsonObject() << true
                                                             << "migration-session"
                                                             << "Only an activated migration can be rolled back";
    }

    // Refused requests leave the session open.
    void requestChecks()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(bool, begin);
        QFETCH(QString, code);
        QFETCH(QString, message);
        startSession();
        QSignalSpy finished(m_session.get(), &MigrationSession::finished);
        IpcClient &helper = connectedClient();
        if (begin)
            QVERIFY(!isError(call(helper, "migration.begin")));
        QCOMPARE(errorIn(call(helper, method, params)), (Error{code, message}));
        QCOMPARE(finished.count(), 0);
    }

    // A failed activation keeps the session: the missing secret is imported and the
    // activation repeated.
    void activationAfterMissingImport()
    {
        startSession();
        QSignalSpy finished(m_session.get(), &MigrationSession::finished);
        IpcClient &helper = connectedClient();
        QVERIFY(!isError(call(helper, "migration.begin")));
        // Nothing is imported yet, so the first activation fails; importAll then imports through
        // the run, outside the session.
        QVERIFY(isError(call(helper, "migration.activate")));
        QVERIFY(!isError(m_run->importAll()));
        QCOMPARE(phaseIn(call(helper, "migration.activate")), "active");
        QCOMPARE(finished.count(), 1);
    }

    // Only the first peer's begin binds; another peer is refused and may leave, while
    // the bound peer leaving ends the session, keeping what it imported.
    void secondPeer()
    {
        startSession();
        QSignalSpy finished(m_session.get(), &MigrationSession::finished);
        QSignalSpy closed(m_server.get(), &IpcServer::peerClosed);
        IpcClient &helper = connectedClient();
        IpcClient &other = connectedClient();
        QVERIFY(!isError(call(helper, "migration.begin")));
        // While the first peer is bound, the second peer's begin and import are both refused.
        QCOMPARE(errorIn(call(other, "migration.begin")), unavailable);
        QCOMPARE(errorIn(call(other, "migration.import", importParams(0))), unavailable);
        other.close();
        // Waits until the server reports the other peer gone; its leaving must not end the
        // session.
        QVERIFY(closed.wait(30000));
        QCOMPARE(finished.count(), 0);
        QVERIFY(!isError(call(helper, "migration.import", importParams(0))));
        helper.close();
        // The bound peer's leaving ends the session.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        // The import made before the bound peer left stays persistent.
        QCOMPARE(m_run->credentials().mode(importedReference(m_run->prepared, "printer", legacyPrinterId(0))),
                 "persistent");
    }

    void idleLimit()
    {
        // The first limit is the idle one and the second the total one, both on precise timers;
        // with no request at all the session finishes after the idle 300 ms.
        startSession({300, 600000});
        QCOMPARE(runningTimerKind(*m_session, 300), QString("precise"));
        QCOMPARE(runningTimerKind(*m_session, 600000), QString("precise"));
        QSignalSpy finished(m_session.get(), &MigrationSession::finished);
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.count(), 1);
    }

    // Accepted requests keep the idle limit away, never the total one.
    void totalLimit()
    {
        // The idle limit here is ten minutes, so only the one-second total limit can end the
        // session while imports keep arriving.
        startSession({600000, 1000});
        QSignalSpy finished(m_session.get(), &MigrationSession::finished);
        IpcClient &helper = connectedClient();
        QVERIFY(!isError(call(helper, "migration.begin")));
        const QDeadlineTimer deadline(60000);
        // Imports repeat until the session finishes or 60 seconds pass; the total limit must end
        // it even though each accepted import resets the idle one.
        while (finished.isEmpty() && !deadline.hasExpired())
            call(helper, "migration.import", importParams(0));
        QCOMPARE(finished.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestMigrationSession)
#include "tst_migrationsession.moc"
