// Sealed snapshot uploads of the real collector program: queue order, receipts,
// back-off and a crash while the server holds a batch.
#include "tests/cloud/CollectorCloudRig.h"

using namespace kvel;
using namespace kvel::test;

class TestCollectorUpload : public CollectorCloudRig {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { prepareRig(); }
    void init() { QVERIFY(m_server.setControl(serverControl())); }

    // Snapshots of bound printers are sealed one per batch, uploaded in queue order,
    // opened by the server with the registration key, and leave the outbox.
    void uploadInQueueOrder()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        const QString lobby = serverPrinterOf(resultOf(collector->request("cloud.state")), "lobby");
        // The first polls of the new printers may end after the enrolment; a refresh
        // of a printer still polling would be ignored. Each round starts when all ended.
        QVERIFY(waitForIdleMonitor(*collector));
        const qsizetype before = m_server.events("telemetry").size();
        for (int round = 0; round < 3; ++round) {
            collector->request("printers.refresh", {{"id", "office"}});
            collector->request("printers.refresh", {{"id", "lobby"}});
            QVERIFY(waitForIdleMonitor(*collector));
        }
        QVERIFY(syncUntilUploaded(*collector, {"srv-office", lobby}));
        QVERIFY(QTest::qWaitFor(
            [&] {
                collector->request("cloud.sync", {{"generation", generation(*collector)}});
                return waitForSyncEnd(*collector)
                    && resultOf(collector->request("cloud.state"))["pending"].toInteger() == 0;
            },
            60000));
        QVERIFY(m_server.events("telemetry").size() - before >= 6);

        QString previous;
        for (const QJsonObject &event : m_server.events("telemetry").mid(before)) {
            QVERIFY(event["opened"].toBool());
            const QJsonArray readings = event["payload"]["readings"].toArray();
            QCOMPARE(readings.size(), 1);
            const QString at = readings[0]["snapshot"]["attemptedAt"].toString();
            QVERIFY2(at >= previous, qPrintable(at + " after " + previous));
            previous = at;
        }
        const QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["pending"].toInteger(), 0);
        QVERIFY(state["error"].isNull());
        QVERIFY(!storedCloud(dataDir)["state"].toObject()["lastSync"].isNull());
    }

    // A batch stays queued until a receipt names it; the run backs off.
    void failedUploadsKeepTheBatch_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("error");
        QTest::addRow("other batch id") << QJsonObject{{"merge", QJsonObject{{"batchId", "other"}}}, {"times", 1}}
                                        << "Server did not acknowledge the uploaded batch";
        QTest::addRow("server error") << QJsonObject{{"status", 500}, {"times", 1}} << "Cloud request failed";
    }
    void failedUploadsKeepTheBatch()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, error);
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        QJsonObject control = serverControl();
        control["faults"] = QJsonObject{{"/api/telemetry", fault}};
        // Polls begun before are over, so none can end inside the runs below.
        QVERIFY(waitForIdleMonitor(*collector));
        QVERIFY(m_server.setControl(control));
        collector->request("printers.refresh", {{"id", "office"}});
        QVERIFY(waitForIdleMonitor(*collector));
        QVERIFY(waitForJournal(dataDir, 1));
        const qsizetype uploads = m_server.events("request", "/api/telemetry").size();
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QVERIFY(syncOnce(*collector));
        const QDateTime after = QDateTime::currentDateTimeUtc();
        QCOMPARE(m_server.events("request", "/api/telemetry").size(), uploads + 1);
        const QJsonObject failed = storedCloud(dataDir)["state"].toObject();
        QCOMPARE(failed["error"].toString(), error);
        // The first failure waits 60 s plus up to 30 s of jitter from when it happened,
        // somewhere inside the run however slow the machine is.
        const QDateTime retryAt = QDateTime::fromString(failed["retryAt"].toString(), Qt::ISODateWithMs);
        QVERIFY2(retryAt >= before.addMSecs(60000).addMSecs(-1) && retryAt < after.addMSecs(90000),
                 qPrintable(failed["retryAt"].toString() + " after a run from " + before.toString(Qt::ISODateWithMs)
                            + " to " + after.toString(Qt::ISODateWithMs)));
        QVERIFY(resultOf(collector->request("cloud.state"))["pending"].toInteger() >= 1);
        const QJsonObject first = m_server.events("request", "/api/telemetry").last();

        // The next run sends the same batch again, among any others queued, and is done with it.
        QVERIFY(syncOnce(*collector));
        const QJsonObject sent = first["body"].toObject();
        const QList<QJsonObject> later = m_server.events("request", "/api/telemetry").mid(uploads + 1);
        const auto again = std::find_if(later.cbegin(), later.cend(), [&](const QJsonObject &event) {
            return event["body"].toObject()["batchId"] == sent["batchId"];
        });
        QVERIFY(again != later.cend());
        QCOMPARE((*again)["body"].toObject()["ciphertext"], sent["ciphertext"]);
        QCOMPARE(storedCloud(dataDir)["state"].toObject()["failures"].toInteger(), 0);
    }

    // Killed while the server holds the upload: after the restart the batch goes again,
    // with the same content; nothing is lost and nothing differs.
    void crashDuringUpload()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        QJsonObject control = serverControl();
        control["faults"] = QJsonObject{
            {"/api/telemetry", QJsonObject{{"delayMs", 5000}, {"process", true}, {"times", 1}}}};
        QVERIFY(m_server.setControl(control));
        for (const char *id : {"office", "lobby"})
            collector->request("printers.refresh", {{"id", id}});
        QVERIFY(waitForJournal(dataDir, 2));
        const qsizetype uploads = m_server.events("telemetry").size();
        collector->request("cloud.sync", {{"generation", 1}});
        QVERIFY(QTest::qWaitFor([&] { return m_server.events("telemetry").size() > uploads; }, 60000));
        collector->kill();

        collector = startCollector(dataDir);
        QVERIFY(QTest::qWaitFor(
            [&] {
                collector->request("cloud.sync", {{"generation", 1}});
                return waitForSyncEnd(*collector) && resultOf(collector->request("cloud.state"))["pending"].toInteger() == 0;
            },
            60000));
        QHash<QString, QJsonObject> payloads;
        int repeated = 0;
        for (const QJsonObject &event : m_server.events("telemetry").mid(uploads)) {
            const QString batchId = event["batchId"].toString();
            if (payloads.contains(batchId)) {
                QCOMPARE(event["payload"].toObject(), payloads[batchId]);
                ++repeated;
            }
            payloads.insert(batchId, event["payload"].toObject());
        }
        QCOMPARE(repeated, 1);
        QVERIFY(payloads.size() >= 2);
    }
};

QTEST_GUILESS_MAIN(TestCollectorUpload)
#include "tst_collectorupload.moc"
