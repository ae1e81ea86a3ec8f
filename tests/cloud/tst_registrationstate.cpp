#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/StoredJson.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

const QString queueId = QStringLiteral("6f1c2a90-0000-4000-8000-000000000001");
const QString key32 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

QJsonObject binding(const QString &localId, const QString &printerId, const QString &identity)
{
    return QJsonObject{{"localPrinterId", localId}, {"printerId", printerId}, {"identity", identity}};
}

QJsonObject secretFor(const QJsonObject &state)
{
    return QJsonObject{{"collectorId", state["collectorId"]}, {"customerId", state["customerId"]},
                       {"serverId", state["serverId"]},       {"keyId", state["keyId"]},
                       {"token", "collector-token"},          {"key", key32},
                       {"status", "active"}};
}

} // namespace

class TestRegistrationState : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDataDir> m_dir;
    std::unique_ptr<CloudStore> m_store;
    std::unique_ptr<CredentialStore> m_credentials;
    std::unique_ptr<ScriptedTransport> m_transport;
    std::unique_ptr<TestClock> m_clock;
    std::unique_ptr<RegistrationManager> m_manager;

    // A registered, active collector with its secret stored; returns the state.
    QJsonObject registerCollector(const QJsonObject &changes = {}, bool storeSecret = true)
    {
        QJsonObject state = expectValue(m_store->state());
        const QJsonObject registration{
            {"enabled", true},          {"serverUrl", "https://cloud.example"}, {"customerId", "cust-1"},
            {"collectorId", "col-1"},   {"serverId", "srv-1"},                  {"keyId", "key-1"},
            {"queueId", queueId},       {"status", "active"},                   {"accessState", "allowed"},
            {"credentialMode", "persistent"},
            {"credentialRef", registrationSecretReference(queueId, "key-1")},
            {"bindings", QJsonArray{binding("office", "cloud-office", "10.0.0.5:161:2c")}},
            {"nextSync", "2026-01-06T02:00:00.000Z"},
            {"generation", 1}};
        for (auto it = registration.begin(); it != registration.end(); ++it)
            state.insert(it.key(), it.value());
        for (auto it = changes.begin(); it != changes.end(); ++it)
            state.insert(it.key(), it.value());
        expectValue(m_store->saveState(state));
        if (storeSecret)
            storeRegistrationSecret(state, secretFor(state));
        return state;
    }
    void storeRegistrationSecret(const QJsonObject &state, const QJsonObject &secret)
    {
        expectValue(m_credentials->store(state["credentialRef"].toString(), SecureBytes(compactJson(secret))));
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_store = std::make_unique<CloudStore>(m_dir->filePath("cloud.sqlite"));
        m_credentials = std::make_unique<CredentialStore>(
            m_dir->filePath("credentials"),
            makeProtectedFileBackend(m_dir->filePath("credentials"), m_dir->filePath("keys")));
        m_transport = std::make_unique<ScriptedTransport>();
        m_clock = std::make_unique<TestClock>(QDateTime(QDate(2026, 1, 5), QTime(0, 0), Qt::UTC));
        m_manager = std::make_unique<RegistrationManager>(
            *m_store, *m_credentials, *m_transport, [](const QJsonArray &) { return Result<QJsonObject>(QJsonObject{}); },
            m_clock->function(), [] { return 0.0; }, false);
    }
    void cleanup()
    {
        m_manager.reset();
        m_transport.reset();
        m_credentials.reset();
        m_store.reset();
    }

    void credentialsAreCheckedAgainstTheState_data()
    {
        QTest::addColumn<QJsonObject>("secretChanges");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const QString mismatch = "Stored registration does not match cloud state";
        QTest::addRow("matching") << QJsonObject{} << QString() << QString();
        QTest::addRow("other key id") << QJsonObject{{"keyId", "key-2"}} << "credentials-unavailable" << mismatch;
        QTest::addRow("server id missing") << QJsonObject{{"serverId", QJsonValue::Null}}
                                           << "credentials-unavailable" << mismatch;
        QTest::addRow("collector id as a number") << QJsonObject{{"collectorId", 1}} << "credentials-unavailable"
                                                  << mismatch;
    }
    void credentialsAreCheckedAgainstTheState()
    {
        QFETCH(QJsonObject, secretChanges);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const QJsonObject state = registerCollector({}, false);
        QJsonObject secret = secretFor(state);
        for (auto it = secretChanges.begin(); it != secretChanges.end(); ++it) {
            if (it.value().isNull())
                secret.remove(it.key());
            else
                secret.insert(it.key(), it.value());
        }
        storeRegistrationSecret(state, secret);
        const Result<QJsonObject> read = m_manager->credentials();
        if (code.isEmpty())
            QCOMPARE(expectValue(Result<QJsonObject>(read)), secret);
        else
            QCOMPARE(errorOf(read), (Error{code, message}));
    }

    void unusableSecrets()
    {
        QCOMPARE(errorOf(m_manager->credentials()),
                 (Error{"credentials-unavailable", "Cloud credentials unavailable"}));
        const QJsonObject state = registerCollector({}, false);
        QCOMPARE(errorOf(m_manager->credentials()),
                 (Error{"credentials-unavailable", "Credentials unavailable. Enter them again."}));
        expectValue(m_credentials->store(state["credentialRef"].toString(), SecureBytes(QByteArray("[1]"))));
        QCOMPARE(errorOf(m_manager->credentials()), (Error{"corrupt-data", "Invalid stored record"}));
    }

    void stateReplyBeforeAnyRegistration()
    {
        const QJsonObject state = m_manager->state();
        QCOMPARE(state["pendingSetup"], QJsonValue(false));
        QVERIFY(!state.contains("setupServerUrl"));
        for (const char *key : {"customerScheduleManaged", "settingsRevision", "remoteUploadsEnabled", "error"})
            QVERIFY2(state[key].isNull(), key);
        QCOMPARE(state["status"].toString(), QString("disconnected"));
        QCOMPARE(state["pending"].toInteger(), 0);
        QVERIFY(!state.contains("credentialRef"));
        QVERIFY(!state.contains("queueId"));
    }

    void stateReplyCountsAndPendingSetup()
    {
        registerCollector({{"dropped", 4}, {"error", "stored error"}});
        const QString created = "2026-01-04T23:00:00.000Z";
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "b1"}}, created, queueId));
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "b2"}}, created, "old-queue"));
        expectValue(m_store->trimOutbox("2026-01-20T00:00:00.000Z", 1 << 20));
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "b3"}}, created, queueId));
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "b4"}}, created, "old-queue"));
        expectValue(m_store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"url", "https://other.example"},
                                                     {"input", QJsonObject{{"requestId", "r1"}}}}));
        const QJsonObject state = m_manager->state();
        QCOMPARE(state["pending"].toInteger(), 1);
        QCOMPARE(state["quarantined"].toInteger(), 1);
        QCOMPARE(state["dropped"].toInteger(), 2 + 4);
        QCOMPARE(state["pendingSetup"], QJsonValue(true));
        QCOMPARE(state["setupServerUrl"].toString(), QString("https://other.example"));
        QCOMPARE(state["error"].toString(), QString("stored error"));
    }

    void lastSyncAheadOfTheClock()
    {
        registerCollector({{"lastSync", "2026-01-05T00:00:01.000Z"}, {"error", "stored error"}});
        QCOMPARE(m_manager->state()["error"].toString(),
                 QString("Device clock is earlier than the last successful sync."));
        m_clock->advanceMs(1000);
        QCOMPARE(m_manager->state()["error"].toString(), QString("stored error"));
    }

    void initializeMarksAnUnreadableSecret()
    {
        registerCollector({{"retryAt", "2026-01-05T00:05:00.000Z"}}, false);
        const QJsonObject reply = expectValue(m_manager->initialize());
        QCOMPARE(reply["credentialMode"].toString(), QString("unavailable"));
        QCOMPARE(reply["accessState"].toString(), QString("reauth-required"));
        QCOMPARE(reply["error"].toString(), QString("Cloud credentials unavailable. Authenticate again to recover."));
        QVERIFY(expectValue(m_store->state())["retryAt"].isNull());
    }

    void initializeLeavesAnUnregisteredCollectorAndTrimsTheOutbox()
    {
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "old"}}, "2025-12-28T23:59:59.999Z", "q"));
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "new"}}, "2025-12-29T00:00:00.000Z", "q"));
        const QJsonObject before = expectValue(m_store->state());
        expectValue(m_manager->initialize());
        QCOMPARE(expectValue(m_store->state()), before);
        QCOMPARE(expectValue(m_store->stats())["pending"].toInteger(), 1);
        QCOMPARE(expectValue(m_store->nextOutbox("q")).batchId, QString("new"));

        registerCollector();
        QCOMPARE(expectValue(m_manager->initialize())["credentialMode"].toString(), QString("persistent"));
    }

    void forwardingOfBoundPrinters_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("forwarded");
        QTest::addRow("active") << QJsonObject{} << false << true << true;
        QTest::addRow("uploads flag missing counts as on") << QJsonObject{{"remoteUploadsEnabled", QJsonValue::Null}}
                                                          << false << true << true;
        QTest::addRow("uploads paused") << QJsonObject{{"remoteUploadsEnabled", false}} << false << false << false;
        QTest::addRow("suspended") << QJsonObject{{"status", "suspended"}} << false << false << false;
        QTest::addRow("access denied by the server") << QJsonObject{{"accessState", "denied"}} << false << false << false;
        QTest::addRow("access denied flag") << QJsonObject{} << true << false << false;
        QTest::addRow("switched off") << QJsonObject{{"enabled", false}} << false << true << false;
        QTest::addRow("secret unavailable") << QJsonObject{{"credentialMode", "unavailable"}} << false << true << false;
    }
    void forwardingOfBoundPrinters()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(bool, denied);
        QFETCH(bool, allowed);
        QFETCH(bool, forwarded);
        QJsonObject state = registerCollector();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().isNull())
                state.remove(it.key());
            else
                state.insert(it.key(), it.value());
        }
        expectValue(m_store->saveState(state));
        m_manager->setAccessDenied(denied);

        QCOMPARE(m_manager->printerAllowed("office"), allowed);
        const QJsonObject registration = m_manager->forwarding("office");
        if (!forwarded) {
            QCOMPARE(registration, QJsonObject());
        } else {
            QCOMPARE(registration,
                     QJsonObject({{"queueId", queueId},
                                  {"serverPrinterId", "cloud-office"},
                                  {"identity", QJsonObject{{"version", 1}, {"serverId", "srv-1"},
                                                           {"customerId", "cust-1"}, {"collectorId", "col-1"},
                                                           {"keyId", "key-1"}}}}));
        }
        // An unbound printer is always allowed and never forwarded.
        QVERIFY(m_manager->printerAllowed("lobby"));
        QCOMPARE(m_manager->forwarding("lobby"), QJsonObject());
    }

    void printerChangeGuard_data()
    {
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<bool>("refused");
        QTest::addRow("rename keeps the connection") << "office" << "10.0.0.5:161:2c" << false;
        QTest::addRow("new port") << "office" << "10.0.0.5:162:2c" << true;
        QTest::addRow("remove bound") << "office" << "" << true;
        QTest::addRow("remove one named by the pending setup") << "lobby" << "" << true;
        QTest::addRow("change of one named by the pending setup") << "lobby" << "10.0.0.9:161:1" << true;
        QTest::addRow("pending setup identity unchanged") << "lobby" << "10.0.0.9:161:2c" << false;
        QTest::addRow("remove unbound") << "hall" << "" << false;
    }
    void printerChangeGuard()
    {
        QFETCH(QString, printer);
        QFETCH(QString, identity);
        QFETCH(bool, refused);
        registerCollector();
        expectValue(m_store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"bindings", QJsonArray{binding("lobby", "p2", "10.0.0.9:161:2c")}},
                                                     {"input", QJsonObject{{"requestId", "r1"}}}}));
        const Result<QJsonObject> checked = m_manager->checkPrinterChange(printer, identity);
        if (refused)
            QCOMPARE(errorOf(checked), (Error{"authentication-required",
                                              "Authenticate and remove this printer selection before changing its "
                                              "connection or deleting it"}));
        else
            QCOMPARE(expectValue(Result<QJsonObject>(checked)), QJsonObject());
    }

    void configureSchedule()
    {
        QJsonObject state = registerCollector();
        const QJsonObject schedule = state["schedule"].toObject();
        // Unchanged schedule: the stored next sync stays.
        QJsonObject reply = expectValue(m_manager->configure(false, schedule));
        QCOMPARE(reply["enabled"], QJsonValue(false));
        QCOMPARE(reply["nextSync"].toString(), QString("2026-01-06T02:00:00.000Z"));
        // A changed one is normalised and scheduled (random 0: the window's start).
        const QJsonObject berlin{{"start", "09:00"}, {"end", "17:00"}, {"timezone", "Europe/Berlin"}, {"x", 1}};
        reply = expectValue(m_manager->configure(true, berlin));
        QCOMPARE(reply["enabled"], QJsonValue(true));
        QCOMPARE(reply["schedule"].toObject(),
                 QJsonObject({{"start", "09:00"}, {"end", "17:00"}, {"timezone", "Europe/Berlin"}}));
        QCOMPARE(reply["nextSync"].toString(), QString("2026-01-05T08:00:00.000Z"));
        // No next sync yet: one is computed even for the same schedule.
        state = expectValue(m_store->state());
        state["nextSync"] = QJsonValue::Null;
        expectValue(m_store->saveState(state));
        QCOMPARE(expectValue(m_manager->configure(true, berlin))["nextSync"].toString(),
                 QString("2026-01-05T08:00:00.000Z"));
    }

    void configureRefusals()
    {
        registerCollector({}, false);
        const QJsonObject before = expectValue(m_store->state());
        const QJsonObject schedule = before["schedule"].toObject();
        QCOMPARE(errorOf(m_manager->configure(true, schedule)),
                 (Error{"credentials-unavailable", "Credentials unavailable. Enter them again."}));
        QCOMPARE(errorOf(m_manager->configure(false, QJsonObject{{"start", "10:00"}})).code,
                 QString("invalid-schedule"));
        QVERIFY(m_manager->tryMarkBusy());
        QCOMPARE(errorOf(m_manager->configure(false, schedule)), (Error{"busy", "Cloud setup is running"}));
        QVERIFY(!m_manager->tryMarkBusy());
        m_manager->clearBusy();
        QCOMPARE(expectValue(m_store->state()), before);

        QJsonObject managed = before;
        managed["customerScheduleManaged"] = true;
        expectValue(m_store->saveState(managed));
        QCOMPARE(errorOf(m_manager->configure(false, schedule)),
                 (Error{"managed-schedule", "Edit the shared upload schedule on the customer page in cloud"}));
        managed["customerScheduleManaged"] = false;
        expectValue(m_store->saveState(managed));
        // Switching off needs no secret.
        QCOMPARE(expectValue(m_manager->configure(false, schedule))["enabled"], QJsonValue(false));
    }
};

QTEST_GUILESS_MAIN(TestRegistrationState)
#include "tst_registrationstate.moc"
