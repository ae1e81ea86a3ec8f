// The cloud connection of the real collector program, asked through its request mode,
// against the cloud test server (trusted as a system CA) and printers served by snmpsim.
#include "cloud/Ed25519.h"
#include "cloud/SupportCatalogStore.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "ipc/IpcClient.h"
#include "platform/SecretProtection.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/SystemTrust.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QSet>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

#include <future>

using namespace kvel;
using namespace kvel::test;

namespace {

const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);
const QString customer = QStringLiteral("customer-1");
const QString printerIds[] = {QStringLiteral("office"), QStringLiteral("lobby"), QStringLiteral("hall")};
const QString recordings[] = {QStringLiteral("sharp"), QStringLiteral("xerox"), QStringLiteral("epson")};

QJsonObject resultOf(const QJsonObject &line)
{
    return line.value("result").toObject();
}

Error errorIn(const QJsonObject &line)
{
    const QJsonObject error = line.value("error").toObject();
    return Error{error.value("code").toString(), error.value("message").toString()};
}

// The server's side: the customer's existing printer, and the check's schedule and settings.
QJsonObject serverControl(const QJsonObject &check = {})
{
    QJsonObject checkReply{{"status", "active"}, {"schedule", openWindow()}, {"settings", QJsonObject{{"revision", 0}}}};
    for (auto it = check.begin(); it != check.end(); ++it)
        checkReply.insert(it.key(), it.value());
    return QJsonObject{
        {"printers", QJsonObject{{customer, QJsonArray{QJsonObject{{"id", "srv-office"}, {"uniqueId", "SN-OFFICE"}}}}}},
        {"check", checkReply}};
}

} // namespace

class TestCollectorCloud : public QObject {
    Q_OBJECT

    TempDataDir m_root;
    CloudTestServer m_server;
    SystemTrust m_trust;
    // One agent per printer: two printers may not share a host and port.
    SnmpSim m_agents[3];
    int m_dirs = 0;
    // One collector for the whole table of refused requests.
    QString m_refusingDir;
    std::unique_ptr<CollectorProcess> m_refusing;
    std::unique_ptr<IpcClient> m_refusingWindow;

    QString freshDataDir()
    {
        const QString dir = m_root.filePath(QString("data-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }
    std::unique_ptr<CollectorProcess> startCollector(const QString &dataDir)
    {
        auto collector = std::make_unique<CollectorProcess>(program);
        collector->setCommandPrefix(m_trust.commandPrefix());
        if (!collector->start(dataDir))
            qWarning("collector did not start: %s", qPrintable(collector->log()));
        return collector;
    }
    static qint64 generation(const CollectorProcess &collector)
    {
        return resultOf(collector.request("cloud.state")).value("generation").toInteger(-1);
    }
    // office, lobby and hall: three recorded printers.
    void addPrinters(const CollectorProcess &collector)
    {
        for (int i = 0; i < 3; ++i) {
            const QJsonObject saved = collector.request(
                "printers.save",
                {{"generation", generation(collector)},
                 {"config", QJsonObject{{"id", printerIds[i]}, {"name", "Printer " + printerIds[i]},
                                        {"host", "127.0.0.1"}, {"port", m_agents[i].port()}, {"version", "2c"}}},
                 {"credentials", QJsonObject{{"version", "2c"}, {"community", recordings[i]}}}});
            QVERIFY2(saved.contains("result"), qPrintable(QJsonDocument(saved).toJson()));
        }
    }
    QJsonObject signIn(const CollectorProcess &collector)
    {
        return collector.request("cloud.login", {{"generation", generation(collector)},
                                                 {"serverUrl", m_server.url().toString()},
                                                 {"username", "alice"},
                                                 {"password", "secret"}});
    }
    QJsonObject enrolParams(const CollectorProcess &collector) const
    {
        return QJsonObject{
            {"generation", generation(collector)},
            {"customerId", customer},
            {"machines", QJsonArray{QJsonObject{{"localPrinterId", "office"}, {"uniqueId", "SN-OFFICE"}, {"create", false}},
                                    QJsonObject{{"localPrinterId", "lobby"}, {"uniqueId", "SN-LOBBY"}, {"create", true}}}}};
    }
    // Signs in and enrols office (bound to the customer's printer) and lobby (created).
    // Its own schedule puts the next sync on tomorrow, so only the test starts runs.
    void enrol(const CollectorProcess &collector)
    {
        QVERIFY(signIn(collector).contains("result"));
        const QJsonObject enrolled = collector.request("cloud.enroll", enrolParams(collector));
        QVERIFY2(enrolled.contains("result"), qPrintable(QJsonDocument(enrolled).toJson()));
        const QJsonObject quiet{{"start", "00:00"}, {"end", "00:01"}, {"timezone", noonZone()}};
        QVERIFY(collector.request("cloud.configure", {{"generation", 1}, {"enabled", true}, {"schedule", quiet}})
                    .contains("result"));
    }
    // Starts one run (waiting out one already running) and waits for its end.
    static bool syncOnce(const CollectorProcess &collector)
    {
        return QTest::qWaitFor(
                   [&] {
                       return collector.request("cloud.sync", {{"generation", generation(collector)}})
                           .contains("result");
                   },
                   60000)
            && waitForSyncEnd(collector);
    }
    static QString serverPrinterOf(const QJsonObject &state, const QString &localId)
    {
        for (const QJsonValue &binding : state.value("bindings").toArray()) {
            if (binding["localPrinterId"].toString() == localId)
                return binding["printerId"].toString();
        }
        return {};
    }
    // The server printer ids of every reading the server received and opened.
    QSet<QString> uploadedPrinters() const
    {
        QSet<QString> ids;
        for (const QJsonObject &event : m_server.events("telemetry")) {
            for (const QJsonValue &reading : event["payload"]["readings"].toArray())
                ids.insert(reading["printerId"].toString());
        }
        return ids;
    }
    // Asks for syncs until the server holds readings of every printer in wanted.
    bool syncUntilUploaded(const CollectorProcess &collector, const QSet<QString> &wanted)
    {
        return QTest::qWaitFor(
            [&] {
                if (uploadedPrinters().contains(wanted))
                    return true;
                collector.request("cloud.sync", {{"generation", generation(collector)}});
                QTest::qWait(300);
                return uploadedPrinters().contains(wanted);
            },
            60000);
    }
    // Waits until the forwarding journal and the outbox together held at least count
    // batches (the queue step moves rows into the outbox as they come).
    static bool waitForJournal(const QString &dataDir, int count)
    {
        return QTest::qWaitFor(
            [&] {
                Repository repository(dataDir + "/printers.sqlite");
                CloudStore store(dataDir + "/cloud.sqlite");
                return std::get<0>(repository.journalStats())["pending"].toInteger()
                           + std::get<0>(store.stats())["pending"].toInteger()
                       >= count;
            },
            30000);
    }
    static bool waitForSyncEnd(const CollectorProcess &collector)
    {
        return QTest::qWaitFor([&] { return !resultOf(collector.request("cloud.state"))["syncing"].toBool(); }, 60000);
    }
    // Everything a refused cloud request must leave as it was.
    static QJsonObject storedCloud(const QString &dataDir)
    {
        CloudStore store(dataDir + "/cloud.sqlite");
        return QJsonObject{{"state", std::get<0>(store.state())}, {"pending", std::get<0>(store.pending())}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(isolateUserFolders(m_root.filePath("user")));
        QVERIFY(QFile::exists(program));
        QVERIFY2(m_server.start(), qPrintable(m_server.log()));
        QVERIFY2(m_trust.prepare(m_server.caFile()), qPrintable(m_trust.log()));
        KVEL_REQUIRE_FIXTURES("snmprec");
        for (int i = 0; i < 3; ++i)
            QVERIFY2(m_agents[i].start({fixturesDir() + "/snmprec/" + recordings[i] + ".snmprec"}),
                     qPrintable(m_agents[i].log()));
    }
    void init() { QVERIFY(m_server.setControl(serverControl())); }
    void cleanupTestCase()
    {
        m_refusingWindow.reset();
        m_refusing.reset();
    }

    // Sign in, enrol one printer bound to the customer's and one created on the server:
    // their snapshots reach the server sealed, the unbound printer's never do, and a
    // bound printer's connection is guarded.
    void enrolmentForwardsBoundPrinters()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        const QJsonObject login = signIn(*collector);
        QCOMPARE(resultOf(login)["customers"].toArray().first()["id"].toString(), customer);
        const QJsonObject enrolled = collector->request("cloud.enroll", enrolParams(*collector));
        QCOMPARE(enrolled, QJsonObject({{"result", QJsonObject()}}));

        const QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["status"].toString(), QString("active"));
        QCOMPARE(state["credentialMode"].toString(), QString("persistent"));
        QCOMPARE(state["generation"].toInteger(), 1);
        QCOMPARE(state["serverUrl"].toString(), m_server.url().toString());
        QCOMPARE(state["bindings"].toArray().size(), 2);
        QCOMPARE(serverPrinterOf(state, "office"), QString("srv-office"));
        const QString lobby = serverPrinterOf(state, "lobby");
        QVERIFY(lobby.startsWith("printer-"));
        const QJsonObject enrolment = m_server.events("enroll").last()["body"].toObject();
        QCOMPARE(enrolment["machines"][0]["identity"].toString(), QString("127.0.0.1:%1:2c").arg(m_agents[0].port()));
        QCOMPARE(enrolment["machines"][0]["name"].toString(), QString("Printer office"));

        for (const char *id : {"office", "lobby", "hall"})
            collector->request("printers.refresh", {{"id", id}});
        QVERIFY2(syncUntilUploaded(*collector, {"srv-office", lobby}), qPrintable(collector->log()));
        QCOMPARE(uploadedPrinters(), (QSet<QString>{"srv-office", lobby}));
        for (const QJsonObject &event : m_server.events("telemetry"))
            QVERIFY(event["opened"].toBool());

        // The bound printer's name may change, its connection may not, nor may it go.
        QJsonObject config{{"id", "office"}, {"name", "Front office"}, {"host", "127.0.0.1"},
                           {"port", m_agents[0].port()}, {"version", "2c"}};
        QVERIFY(collector->request("printers.save", {{"generation", 1}, {"config", config}}).contains("result"));
        config["port"] = m_agents[0].port() + 1;
        const Error guarded{"authentication-required",
                            "Authenticate and remove this printer selection before changing its connection or "
                            "deleting it"};
        QCOMPARE(errorIn(collector->request("printers.save", {{"generation", 1}, {"config", config}})), guarded);
        QCOMPARE(errorIn(collector->request("printers.remove", {{"generation", 1}, {"id", "office"}})), guarded);
        QVERIFY(collector->request("printers.remove", {{"generation", 1}, {"id", "hall"}}).contains("result"));
    }

    // The collector dies after sending the enrolment and before its reply: the pending
    // setup survives, and resuming sends the same request again.
    void resumeAfterACrash_data()
    {
        QTest::addColumn<bool>("serverFinished");
        QTest::addRow("server never saw it through") << false;
        QTest::addRow("server finished, reply lost") << true;
    }
    void resumeAfterACrash()
    {
        QFETCH(bool, serverFinished);
        QJsonObject control = serverControl();
        control["faults"] = QJsonObject{
            {"/api/collectors/enroll", QJsonObject{{"delayMs", 5000}, {"process", serverFinished}, {"times", 1}}}};
        QVERIFY(m_server.setControl(control));
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        QVERIFY(signIn(*collector).contains("result"));
        const qsizetype enrolments = m_server.events("request", "/api/collectors/enroll").size();
        const QJsonObject params = enrolParams(*collector);
        auto answer = std::async(std::launch::async, [&] { return collector->request("cloud.enroll", params); });
        QTRY_COMPARE_WITH_TIMEOUT(m_server.events("request", "/api/collectors/enroll").size(), enrolments + 1, 30000);
        collector->kill();
        answer.wait();
        const QString requestId =
            m_server.events("request", "/api/collectors/enroll").last()["body"].toObject()["requestId"].toString();

        collector = startCollector(dataDir);
        QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["pendingSetup"], QJsonValue(true));
        QCOMPARE(state["setupServerUrl"].toString(), m_server.url().toString());
        QCOMPARE(errorIn(collector->request("cloud.resume", {{"generation", 0}})).code,
                 QString("authentication-required"));
        QVERIFY(signIn(*collector).contains("result"));
        const QJsonObject resumed = collector->request("cloud.resume", {{"generation", 0}});
        QCOMPARE(resumed, QJsonObject({{"result", QJsonObject()}}));

        const QList<QJsonObject> sent = m_server.events("request", "/api/collectors/enroll");
        QCOMPARE(sent.last()["body"].toObject()["requestId"].toString(), requestId);
        state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["status"].toString(), QString("active"));
        QCOMPARE(state["pendingSetup"], QJsonValue(false));
        QCOMPARE(state["generation"].toInteger(), 1);
        if (serverFinished) {
            // The server finished the enrolment but has no receipt left: one status
            // query, then a recovery of the collector it made, under a new request id.
            QCOMPARE(m_server.events("request", "/api/collectors/operations/" + requestId).size(), 1);
            const QJsonObject recovery = m_server.events("recover").last();
            QVERIFY(recovery["requestId"].toString() != requestId);
            QCOMPARE(recovery["collectorId"].toString(), m_server.events("enroll").last()["collectorId"].toString());
        }
    }

    void recoveryKeepsTheQueueAndChecksTheServer()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        const QJsonObject enrolled = storedCloud(dataDir)["state"].toObject();
        // The server no longer takes the collector's token: it must sign in again.
        QJsonObject refusing = serverControl();
        refusing["faults"] = QJsonObject{{"/api/collectors/check", QJsonObject{{"status", 401}, {"times", 1}}}};
        QVERIFY(m_server.setControl(refusing));
        QVERIFY(syncOnce(*collector));
        QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["accessState"].toString(), QString("reauth-required"));
        QCOMPARE(state["error"].toString(), QString("Authentication expired or invalid. Authenticate again."));

        QVERIFY(signIn(*collector).contains("result"));
        QCOMPARE(collector->request("cloud.recover", {{"generation", 1}}), QJsonObject({{"result", QJsonObject()}}));
        // The failure the recovery answered is no longer the connection's state.
        state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["accessState"].toString(), QString("allowed"));
        QCOMPARE(state["error"], QJsonValue(QJsonValue::Null));
        const QJsonObject recovered = storedCloud(dataDir)["state"].toObject();
        QCOMPARE(recovered["collectorId"], enrolled["collectorId"]);
        QCOMPARE(recovered["queueId"], enrolled["queueId"]);
        QVERIFY(recovered["keyId"] != enrolled["keyId"]);
        QCOMPARE(recovered["generation"].toInteger(), 2);
        QCOMPARE(resultOf(collector->request("cloud.state"))["credentialMode"].toString(), QString("persistent"));

        // The same address now answers as another server.
        QJsonObject control = serverControl();
        control["serverId"] = "server-2";
        QVERIFY(m_server.setControl(control));
        QVERIFY(signIn(*collector).contains("result"));
        QCOMPARE(errorIn(collector->request("cloud.recover", {{"generation", 2}})),
                 (Error{"server-identity", "Cloud server identity changed"}));
        QCOMPARE(storedCloud(dataDir)["state"].toObject(), recovered);
    }

    // Snapshots of bound printers are sealed one per batch, uploaded in queue order,
    // opened by the server with the registration key, and leave the outbox.
    void uploadInQueueOrder()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        const QString lobby = serverPrinterOf(resultOf(collector->request("cloud.state")), "lobby");
        const qsizetype before = m_server.events("telemetry").size();
        for (int round = 0; round < 3; ++round) {
            collector->request("printers.refresh", {{"id", "office"}});
            collector->request("printers.refresh", {{"id", "lobby"}});
            QVERIFY(waitForJournal(dataDir, 2 * (round + 1)));
        }
        QVERIFY(syncUntilUploaded(*collector, {"srv-office", lobby}));
        QVERIFY(QTest::qWaitFor([&] { return m_server.events("telemetry").size() - before >= 6; }, 60000));
        QVERIFY(waitForSyncEnd(*collector));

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
        QVERIFY(m_server.setControl(control));
        collector->request("printers.refresh", {{"id", "office"}});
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

        // The next run sends the same batch again and is done with it.
        QVERIFY(syncOnce(*collector));
        const QJsonObject again = m_server.events("request", "/api/telemetry").at(uploads + 1);
        QCOMPARE(again["body"].toObject()["batchId"], first["body"].toObject()["batchId"]);
        QCOMPARE(again["body"].toObject()["ciphertext"], first["body"].toObject()["ciphertext"]);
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

    // The server's check decides: suspended and revoked collectors upload nothing.
    void serverStopsCollection_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addRow("suspended") << "suspended";
        QTest::addRow("revoked") << "revoked";
    }
    void serverStopsCollection()
    {
        QFETCH(QString, status);
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        QVERIFY(m_server.setControl(serverControl({{"status", status}})));
        collector->request("printers.refresh", {{"id", "office"}});
        const qsizetype uploads = m_server.events("request", "/api/telemetry").size();
        QVERIFY(QTest::qWaitFor(
            [&] {
                collector->request("cloud.sync", {{"generation", 1}});
                return waitForSyncEnd(*collector)
                    && resultOf(collector->request("cloud.state"))["accessState"].toString() == "denied";
            },
            60000));
        const QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["status"].toString(), status);
        QCOMPARE(state["error"].toString(), QString("Cloud collection is disabled by the server"));
        QCOMPARE(state["remoteUploadsEnabled"], QJsonValue(false));
        QCOMPARE(m_server.events("request", "/api/telemetry").size(), uploads);
        if (status == "revoked")
            QCOMPARE(resultOf(collector->request("cloud.sync", {{"generation", 1}})), QJsonObject({{"skipped", true}}));
    }

    // Remote settings reach the running collector and are acknowledged; refused ones
    // and a bad schedule change nothing.
    void remoteConfiguration()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        const auto syncWith = [&](const QJsonObject &check) {
            QVERIFY(m_server.setControl(serverControl(check)));
            QVERIFY(syncOnce(*collector));
        };
        syncWith({{"settings", QJsonObject{{"revision", 2}, {"pollIntervalMs", 60000}, {"lowTonerPercent", 35}}}});
        QJsonObject settings = resultOf(collector->request("settings.get"));
        QCOMPARE(settings["intervalSeconds"].toInt(), 60);
        QCOMPARE(settings["lowTonerPercent"].toInt(), 35);
        QCOMPARE(m_server.events("ack").last()["body"].toObject(),
                 QJsonObject({{"settingsRevision", 2}, {"scheduleRevision", 1}}));
        QCOMPARE(resultOf(collector->request("cloud.state"))["customerScheduleManaged"], QJsonValue(true));

        syncWith({{"settings", QJsonObject{{"revision", 3}, {"pollIntervalMs", 5000}, {"lowTonerPercent", 35}}}});
        QCOMPARE(m_server.events("ack").last()["body"].toObject(),
                 QJsonObject({{"settingsRevision", 3}, {"scheduleRevision", 1}, {"rejection", "Invalid settings or credentials"}}));
        QCOMPARE(resultOf(collector->request("settings.get")), settings);
        QCOMPARE(resultOf(collector->request("cloud.state"))["error"].toString(), QString("Invalid settings or credentials"));

        const QJsonObject schedule = resultOf(collector->request("cloud.state"))["schedule"].toObject();
        const qsizetype acks = m_server.events("ack").size();
        syncWith({{"schedule", QJsonObject{{"start", "18:00"}, {"end", "09:00"}, {"timezone", "UTC"}}}});
        QCOMPARE(resultOf(collector->request("cloud.state"))["error"].toString(),
                 QString("Choose a start time before the end time"));
        QCOMPARE(resultOf(collector->request("cloud.state"))["schedule"].toObject(), schedule);
        QCOMPARE(m_server.events("ack").size(), acks);
    }

    // Printer support follows the registration: the support identity is made once and
    // kept as a persistent secret of the installation; a sign-in prepares support with
    // the session's grant, and each sync run refreshes it under the registration's
    // own token, storing a newer signed catalog; a new signing key waits for a sign-in.
    void printerSupportFollowsTheRegistration()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        const QJsonObject fresh = resultOf(collector->request("cloud.state"));
        const QString publicKey = fresh["installationPublicKey"].toString();
        QCOMPARE(QByteArray::fromBase64(publicKey.toLatin1()).size(), 32);
        collector->stop();
        CredentialStore secrets(dataDir + "/credentials");
        const QString identityRef = "support_identity_" + fresh["installationId"].toString();
        QCOMPARE(secrets.mode(identityRef), QString("persistent"));
        const auto identityKey = secrets.read(identityRef);
        QVERIFY(!isError(identityKey));
        QCOMPARE(ed25519PublicKey(std::get<SecureBytes>(identityKey)).value_or(QByteArray()).toBase64(),
                 publicKey.toLatin1());
        collector = startCollector(dataDir);
        QCOMPARE(resultOf(collector->request("cloud.state"))["installationPublicKey"].toString(), publicKey);

        addPrinters(*collector);
        QVERIFY(signIn(*collector).contains("result"));
        const QJsonObject prepared = collector->request(
            "cloud.printerSupport.prepare", {{"generation", generation(*collector)}, {"customerId", customer}});
        QCOMPARE(prepared, QJsonObject({{"result", QJsonObject{{"updated", true}}}}));
        const QString sessionAuthorization =
            m_server.events("request", "/api/printer-support/catalog").last()["authorization"].toString();

        enrol(*collector);
        QJsonObject control = serverControl();
        control["support"] = QJsonObject{{"revision", 2}};
        QVERIFY(m_server.setControl(control));
        const qsizetype catalogs = m_server.events("request", "/api/printer-support/catalog").size();
        QVERIFY(syncOnce(*collector));
        const QString registrationAuthorization =
            m_server.events("request", "/api/collectors/check").last()["authorization"].toString();
        QVERIFY(registrationAuthorization != sessionAuthorization);
        QCOMPARE(m_server.events("request", "/api/printer-support/manifest").last()["authorization"].toString(),
                 registrationAuthorization);
        const QList<QJsonObject> downloads = m_server.events("request", "/api/printer-support/catalog");
        QCOMPARE(downloads.size(), catalogs + 1);
        QCOMPARE(downloads.last()["authorization"].toString(), registrationAuthorization);
        const QString supportDir = dataDir + "/printer-support";
        const QString origin = resultOf(collector->request("cloud.state"))["serverUrl"].toString();
        QVERIFY(hasVerifiedCatalog(supportDir, origin));
        QCOMPARE(loadVerifiedCatalog(supportDir, origin)["revision"].toInteger(), 2);

        // Printer setup asks the server for access with a proof of that identity, reaches
        // the printer with the granted community only, and sets it up from the
        // server's catalog (the built-in one is revision 3). The agent answers the
        // community its file is named after.
        const QString answering = m_root.filePath("granted.snmprec");
        QVERIFY(SnmpRec::writeWithPrinterStatus(fixturesDir() + "/snmprec/sharp.snmprec", answering));
        SnmpSim granted;
        QVERIFY2(granted.start({answering}), qPrintable(granted.log()));
        control["access"] = QJsonObject{{"entries", QJsonObject{{"127.0.0.1", QJsonArray{QJsonObject{
                                            {"accessId", "a-1"}, {"revision", 1}, {"port", granted.port()},
                                            {"credentials", QJsonObject{{"version", "2c"}, {"community", "granted"}}}}}}}}};
        QVERIFY(m_server.setControl(control));
        const QJsonObject detected = collector->request(
            "printers.detect", {{"generation", generation(*collector)}, {"host", "127.0.0.1"},
                                {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}});
        QVERIFY2(detected.contains("result"), qPrintable(QJsonDocument(detected).toJson()));
        QCOMPARE(m_server.events("access").last()["proofValid"], QJsonValue(true));
        QCOMPARE(m_server.events("access").last()["publicKey"].toString(), publicKey);
        const QJsonObject added = collector->request(
            "printers.addDetected", {{"generation", generation(*collector)}, {"host", "127.0.0.1"},
                                     {"detectionId", resultOf(detected)["detectionId"]}});
        QVERIFY2(added.contains("result"), qPrintable(QJsonDocument(added).toJson()));
        const QJsonObject config =
            resultOf(collector->request("printers.get", {{"id", resultOf(added)["id"]}}))["config"].toObject();
        QCOMPARE(config["port"].toInt(), int(granted.port()));
        QCOMPARE(config["profileRevision"].toInteger(), 2);

        // Nothing newer: the next run asks for the manifest only.
        const qsizetype manifests = m_server.events("request", "/api/printer-support/manifest").size();
        QVERIFY(syncOnce(*collector));
        QCOMPARE(m_server.events("request", "/api/printer-support/manifest").size(), manifests + 1);
        QCOMPARE(m_server.events("request", "/api/printer-support/catalog").size(), catalogs + 1);

        // A new signing key: the run refuses it and keeps the installed catalog, still
        // counts as done, and "cloud.state" asks for a sign-in. The sign-in takes the
        // key and fetches its catalog, although it carries the same revision.
        const auto installedKey = [&] {
            return readStoredJson(supportStorePath(supportDir, origin, "catalog"), 280000)
                .value("manifest").toObject().value("keyId");
        };
        const QString lastSync = resultOf(collector->request("cloud.state"))["lastSync"].toString();
        control["support"] = QJsonObject{{"signingKey", 1}, {"revision", 2}};
        QVERIFY(m_server.setControl(control));
        QVERIFY(syncOnce(*collector));
        const QJsonObject refused = resultOf(collector->request("cloud.state"));
        QCOMPARE(refused["error"], QJsonValue("Sign in again to accept updated printer support"));
        QVERIFY2(refused["lastSync"].toString() > lastSync, qPrintable(refused["lastSync"].toString()));
        QCOMPARE(storedCloud(dataDir)["state"].toObject()["failures"].toInteger(), 0);
        QCOMPARE(installedKey(), QJsonValue("key-1"));
        QVERIFY(signIn(*collector).contains("result"));
        QCOMPARE(collector->request("cloud.printerSupport.prepare",
                                    {{"generation", generation(*collector)}, {"customerId", customer}}),
                 QJsonObject({{"result", QJsonObject{{"updated", true}}}}));
        QCOMPARE(installedKey(), QJsonValue("key-2"));
        QCOMPARE(loadVerifiedCatalog(supportDir, origin)["revision"].toInteger(), 2);
    }

    // While protected storage is unusable the support identity cannot be kept:
    // "cloud.state" leaves its key out and still answers, and no identity is left
    // behind; once storage works again the identity is made and kept.
    void supportIdentityUnavailable()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        // A window connected while the protected storage still works.
        IpcClient window;
        QVERIFY(test::openCollectorWindow(window, dataDir));
        const auto cloudState = [&window] { return resultOf(test::callCollector(window, "cloud.state")); };

        const QString masterKey = defaultMasterKeyFolder() + "/master.key";
        // A key others may read is not used.
        QVERIFY(QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        auto restoreKey = qScopeGuard([&] { QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner); });
        const QJsonObject locked = cloudState();
        QVERIFY(locked.contains("installationId"));
        QVERIFY(!locked.contains("installationPublicKey"));
        CredentialStore secrets(dataDir + "/credentials");
        const QString identityRef = "support_identity_" + locked["installationId"].toString();
        QCOMPARE(secrets.mode(identityRef), QString("unavailable"));

        restoreKey.dismiss();
        QVERIFY(QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(cloudState().contains("installationPublicKey"));
        QCOMPARE(secrets.mode(identityRef), QString("persistent"));
    }

    // Requests refused before anything is sent or stored.
    void badParameters_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<Error>("error");
        const Error stale{"stale-generation", "Cloud connection changed. Refresh settings before retrying."};
        const Error selection{"invalid-input", "Invalid printer selection"};
        for (const char *method : {"cloud.login", "cloud.lookup", "cloud.printers", "cloud.printerSupport.prepare",
                                   "cloud.resume", "cloud.recover", "cloud.cancelPending", "cloud.enroll",
                                   "cloud.configure", "cloud.sync"}) {
            QTest::addRow("%s without generation", method) << method << QJsonObject{} << stale;
            QTest::addRow("%s with another generation", method) << method << QJsonObject{{"generation", 3}} << stale;
        }
        QJsonArray many;
        for (int i = 0; i < 1001; ++i)
            many.append(QJsonObject{{"localPrinterId", "office"}, {"uniqueId", QString::number(i)}});
        QTest::addRow("1001 machines") << "cloud.enroll" << QJsonObject{{"generation", 0}, {"machines", many}} << selection;
        QTest::addRow("no bindings") << "cloud.enroll" << QJsonObject{{"generation", 0}, {"customerId", customer}}
                                     << selection;
        QTest::addRow("bindings not a list") << "cloud.enroll" << QJsonObject{{"generation", 0}, {"bindings", "office"}}
                                             << selection;
        QTest::addRow("removed printer")
            << "cloud.enroll"
            << QJsonObject{{"generation", 0}, {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "gone"}, {"printerId", "p"}}}}}
            << Error{"not-found", "Selected printer was removed"};
        QTest::addRow("bad printer id")
            << "cloud.enroll"
            << QJsonObject{{"generation", 0}, {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "a b"}, {"printerId", "p"}}}}}
            << Error{"invalid-input", "Invalid settings or credentials"};
        QTest::addRow("empty selection") << "cloud.enroll"
                                         << QJsonObject{{"generation", 0}, {"customerId", customer}, {"machines", QJsonArray()}}
                                         << Error{"authentication-required", "Authenticate again before selecting printers"};
        QTest::addRow("switch as text") << "cloud.configure"
                                        << QJsonObject{{"generation", 0}, {"enabled", "true"}, {"schedule", openWindow()}}
                                        << Error{"invalid-input", "Invalid cloud option"};
        QTest::addRow("schedule not an object")
            << "cloud.configure" << QJsonObject{{"generation", 0}, {"enabled", false}, {"schedule", "10:00-17:00"}}
            << Error{"invalid-schedule", "Choose a start time before the end time"};
        QTest::addRow("plain http server")
            << "cloud.login"
            << QJsonObject{{"generation", 0}, {"serverUrl", "http://127.0.0.1:9"}, {"username", "a"}, {"password", "b"}}
            << Error{"invalid-server-url", "Enter an HTTPS server URL without credentials, path or query"};
        QTest::addRow("no password")
            << "cloud.login" << QJsonObject{{"generation", 0}, {"serverUrl", "https://127.0.0.1:9"}, {"username", "a"}}
            << Error{"invalid-input", "Enter username and password"};
        QTest::addRow("printers without sign-in") << "cloud.printers" << QJsonObject{{"generation", 0}, {"customerId", customer}}
                                                  << Error{"authentication-required", "Authenticate again before selecting printers"};
        QTest::addRow("nothing to resume") << "cloud.resume" << QJsonObject{{"generation", 0}}
                                           << Error{"no-pending", "No pending setup"};
        QTest::addRow("nothing to cancel") << "cloud.cancelPending" << QJsonObject{{"generation", 0}}
                                           << Error{"authentication-required", "Authenticate again before selecting printers"};
    }
    void badParameters()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(Error, error);
        if (!m_refusing) {
            m_refusingDir = freshDataDir();
            m_refusing = startCollector(m_refusingDir);
            addPrinters(*m_refusing);
            // Many rows: one window connection instead of a request process each.
            m_refusingWindow = std::make_unique<IpcClient>();
            QVERIFY(test::openCollectorWindow(*m_refusingWindow, m_refusingDir));
        }
        const QJsonObject before = storedCloud(m_refusingDir);
        const qsizetype requests = m_server.events("request").size();
        QCOMPARE(errorIn(test::callCollector(*m_refusingWindow, method, params)), error);
        QCOMPARE(m_server.events("request").size(), requests);
        QCOMPARE(storedCloud(m_refusingDir), before);
    }
};

QTEST_GUILESS_MAIN(TestCollectorCloud)
#include "tst_collectorcloud.moc"
