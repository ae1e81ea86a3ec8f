/*
 * Starts a real collector service against a shared IPC server and checks what its methods answer
 * over the wire while it runs, after it is stopped and after it is destroyed. The test owns the
 * server, stores, SNMP client, cloud client and clock, and hands them to the service by reference,
 * so all of them outlive it. Every check goes through the request helper, which opens a fresh
 * client per call and waits on the event loop for the reply.
 */
#include "cloud/CloudClient.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "ipc/IpcClient.h"
#include "ipc/IpcServer.h"
#include "monitoring/SnmpClient.h"
#include "service/CollectorService.h"
#include "tests/ipc/RawLocalPeer.h"
#include "tests/support/TestSupport.h"

#include <QSignalSpy>
#include <QtTest>

#include <optional>

using namespace kvel;

class TestCollectorService : public QObject {
    Q_OBJECT

    // One request through a fresh client; nothing when no reply came.
    std::optional<Result<QJsonObject>> request(const QString &dir, const QString &method)
    {
        IpcClient client;
        QSignalSpy ready(&client, &IpcClient::ready);
        // A failed open or no ready signal within ten seconds yields an empty optional, which the
        // callers' checks then reject.
        if (isError(client.open(dir, test::testKey())) || !ready.wait(10000))
            return std::nullopt;
        std::optional<Result<QJsonObject>> reply;
        // The reply arrives asynchronously through this callback, so the loop below keeps the
        // event loop running until it fires or ten seconds pass.
        client.request(method, {}, [&reply](Result<QJsonObject> result) { reply = std::move(result); });
        QDeadlineTimer deadline(10000);
        while (!reply && !deadline.hasExpired())
            QTest::qWait(10);
        return reply;
    }

private Q_SLOTS:
    // The server outlives the service: what it registered then answers "stopped"
    // instead of reaching the destroyed objects.
    void methodsAnswerStoppedOnceTheServiceIsGone()
    {
        test::TempDataDir temp;
        test::TestClock clock;
        IpcServer server;
        QVERIFY(!isError(server.listen(temp.path(), test::testKey())));
        Repository repository(temp.filePath("printers.sqlite"));
        CloudStore cloudStore(temp.filePath("cloud.sqlite"));
        CredentialStore credentials(temp.filePath("credentials"));
        SnmpClient snmp;

        CloudClient cloudClient(false);

        // The test clock's function is injected so the service reads time from the test rather
        // than the system.
        auto service = std::make_unique<CollectorService>(repository, cloudStore, credentials, snmp, cloudClient,
                                                          server, clock.function());
        QVERIFY(!isError(service->initialize()));
        service->start();

        auto info = request(temp.path(), "runtime.info");
        QVERIFY(info && !isError(*info));
        const QJsonObject runtime = std::get<QJsonObject>(*info);
        QCOMPARE(runtime.value("trayAvailable"), QJsonValue(false)); // no lifecycle attached
        QCOMPARE(runtime.value("native"), QJsonValue(true));
        QCOMPARE(runtime.value("storageError"), QJsonValue(""));

        auto cloud = request(temp.path(), "cloud.state");
        QVERIFY(cloud && !isError(*cloud));
        QCOMPARE(std::get<QJsonObject>(*cloud).value("status"), QJsonValue("disconnected"));

        auto refresh = request(temp.path(), "printers.refresh");
        QVERIFY(refresh && !isError(*refresh));
        QCOMPARE(std::get<QJsonObject>(*refresh), (QJsonObject{{"queued", true}}));

        // Stopping twice checks that a second stop on an already stopped service is harmless.
        service->stop();
        service->stop();
        // A stopped collector polls nothing, so a refresh is not "queued".
        refresh = request(temp.path(), "printers.refresh");
        QVERIFY(refresh && isError(*refresh));
        QCOMPARE(errorOf(*refresh), (Error{"stopped", "Collector stopped"}));
        // Destroying the service while the server keeps listening checks that the methods it
        // registered still answer, with the same "stopped" error, rather than reaching freed
        // objects.
        service.reset();
        auto stopped = request(temp.path(), "runtime.info");
        QVERIFY(stopped && isError(*stopped));
        QCOMPARE(errorOf(*stopped), (Error{"stopped", "Collector stopped"}));
    }
};

QTEST_GUILESS_MAIN(TestCollectorService)
#include "tst_collectorservice.moc"
