#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/Sync.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/Envelope.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

const QString queueId = QStringLiteral("6f1c2a90-0000-4000-8000-000000000001");
const QByteArray keyBytes(32, '\x42');

// 10:00 to 17:00 in Kuala Lumpur (UTC+8), every day; the server's revision 2.
QJsonObject serverSchedule()
{
    return QJsonObject{{"start", "10:00"}, {"end", "17:00"}, {"timezone", "Asia/Kuala_Lumpur"}, {"revision", 2}};
}

QJsonObject activeReply(const QJsonObject &settings = {}, const QJsonObject &schedule = serverSchedule())
{
    return QJsonObject{{"status", "active"},
                       {"configuration", QJsonObject{{"schedule", schedule}, {"settings", settings}}}};
}

QDateTime utc(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace

class TestSync : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDataDir> m_dir;
    std::unique_ptr<CloudStore> m_store;
    std::unique_ptr<Repository> m_repository;
    std::unique_ptr<CredentialStore> m_credentials;
    std::unique_ptr<ScriptedTransport> m_transport;
    std::unique_ptr<TestClock> m_clock;
    std::unique_ptr<RegistrationManager> m_manager;
    std::unique_ptr<Sync> m_sync;
    double m_random = 0.5;
    QList<QJsonObject> m_settingsSeen;
    std::optional<Error> m_settingsRefusal;

    QJsonObject state() { return expectValue(m_store->state()); }
    void changeState(const QJsonObject &changes)
    {
        QJsonObject s = state();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            s.insert(it.key(), it.value());
        expectValue(m_store->saveState(s));
    }
    // Answers the open check and the acknowledgement that follows it.
    void answerCheck(const QJsonObject &reply)
    {
        QCOMPARE(m_transport->calls.last().path, QString("/api/collectors/check"));
        m_transport->answer(reply);
        if (m_transport->openCount() == 1 && m_transport->calls.last().path == "/api/collectors/configuration/ack")
            m_transport->answer(QJsonObject{});
    }
    void recordSnapshots(int count)
    {
        for (int i = 0; i < count; ++i) {
            const QString at = QString("2026-01-05T01:%1:00.000Z").arg(i, 2, 10, QChar('0'));
            expectValue(m_repository->recordSnapshot(sampleSnapshot("office", at), m_manager->forwarding("office")));
        }
    }
    // Waits for the next telemetry upload and answers it; returns its body.
    QByteArray answerUpload(const std::function<Result<QJsonObject>(const QJsonObject &envelope)> &receipt)
    {
        if (!QTest::qWaitFor([&] { return m_transport->openCount() == 1; }, 5000))
            return {};
        const auto call = m_transport->calls.last();
        if (call.path != "/api/telemetry")
            return {};
        m_transport->answer(receipt(call.body));
        return call.raw;
    }
    int timerDelay() const
    {
        const QTimer *timer = m_sync->findChild<QTimer *>();
        return timer && timer->isActive() ? timer->interval() : -1;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_store = std::make_unique<CloudStore>(m_dir->filePath("cloud.sqlite"));
        m_repository = std::make_unique<Repository>(m_dir->filePath("printers.sqlite"));
        m_credentials = std::make_unique<CredentialStore>(
            m_dir->filePath("credentials"),
            makeProtectedFileBackend(m_dir->filePath("credentials"), m_dir->filePath("keys")));
        m_transport = std::make_unique<ScriptedTransport>();
        // Monday 10:00 in Kuala Lumpur: inside the window.
        m_clock = std::make_unique<TestClock>(utc("2026-01-05T02:00:00.000Z"));
        m_random = 0.5;
        m_settingsSeen.clear();
        m_settingsRefusal.reset();
        m_manager = std::make_unique<RegistrationManager>(*m_store, *m_credentials, *m_transport, BindingCheck(),
                                                          m_clock->function(), [this] { return m_random; }, false);
        m_sync = std::make_unique<Sync>(*m_store, *m_repository, *m_manager, *m_transport, m_clock->function(),
                                        [this] { return m_random; });
        m_sync->setSettingsHandler([this](const QJsonObject &settings) -> Result<QJsonObject> {
            m_settingsSeen.append(settings);
            if (m_settingsRefusal)
                return *m_settingsRefusal;
            return settings;
        });

        expectValue(m_repository->savePrinter(samplePrinter("office", "10.0.0.5"), "office"));
        const QString reference = registrationSecretReference(queueId, "key-1");
        QJsonObject s = state();
        const QJsonObject registration{
            {"enabled", true},        {"serverUrl", "https://cloud.example"}, {"customerId", "cust"},
            {"collectorId", "col-1"}, {"serverId", "srv-1"},                  {"keyId", "key-1"},
            {"queueId", queueId},     {"status", "active"},                   {"accessState", "allowed"},
            {"credentialRef", reference}, {"credentialMode", "persistent"},
            {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "office"}, {"printerId", "cloud-office"},
                                                {"identity", "10.0.0.5:161:2c"}}}},
            {"nextSync", "2026-01-05T02:00:00.000Z"}};
        for (auto it = registration.begin(); it != registration.end(); ++it)
            s.insert(it.key(), it.value());
        expectValue(m_store->saveState(s));
        const QJsonObject secret{{"collectorId", "col-1"}, {"customerId", "cust"}, {"serverId", "srv-1"},
                                 {"keyId", "key-1"}, {"token", "collector-token"},
                                 {"key", QString::fromLatin1(keyBytes.toBase64())}};
        expectValue(m_credentials->store(reference, SecureBytes(compactJson(secret))));
    }
    void cleanup()
    {
        m_sync.reset();
        m_manager.reset();
        m_transport.reset();
        m_credentials.reset();
        m_repository.reset();
        m_store.reset();
    }

    void refusedOrSkippedRunsAnswerAtOnce_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<bool>("setupRunning");
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("error");
        const QJsonObject skipped{{"skipped", true}};
        QTest::addRow("disabled") << QJsonObject{{"enabled", false}} << false << skipped << QString();
        QTest::addRow("revoked") << QJsonObject{{"status", "revoked"}} << false << skipped << QString();
        QTest::addRow("needs sign-in") << QJsonObject{{"accessState", "reauth-required"}} << false << skipped
                                       << QString();
        QTest::addRow("setup running") << QJsonObject{} << true << QJsonObject{} << "Cloud setup is running";
    }
    void refusedOrSkippedRunsAnswerAtOnce()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(bool, setupRunning);
        QFETCH(QJsonObject, result);
        QFETCH(QString, error);
        changeState(changes);
        const QJsonObject before = state();
        if (setupRunning)
            QVERIFY(m_manager->tryMarkBusy());
        QSignalSpy finished(m_sync.get(), &Sync::stateChanged);
        Outcome run;
        m_sync->syncNow(run.done());
        QVERIFY(run.answered());
        if (error.isEmpty())
            QCOMPARE(run.value(), result);
        else
            QCOMPARE(run.error(), (Error{"busy", error}));
        QVERIFY(m_transport->calls.isEmpty());
        QVERIFY(!m_sync->isSyncing());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(state(), before);
    }

    void oneRunAtATime()
    {
        Outcome first;
        m_sync->syncNow(first.done());
        QVERIFY(m_sync->isSyncing());
        QVERIFY(m_manager->isBusy());
        Outcome second;
        m_sync->syncNow(second.done());
        QCOMPARE(second.error(), (Error{"busy", "Cloud sync is running"}));
        Outcome setup;
        m_manager->login(QJsonObject{{"serverUrl", "https://cloud.example"}, {"username", "u"}, {"password", "p"}},
                         setup.done());
        QCOMPARE(setup.error().code, QString("busy"));
        QCOMPARE(m_transport->calls.size(), 1);
        QCOMPARE(m_transport->calls.last().method, HttpMethod::POST);
        QCOMPARE(m_transport->calls.last().token, QByteArray("collector-token"));
        QCOMPARE(m_transport->calls.last().body, QJsonObject());
    }

    void serverRefusesCollection_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addRow("suspended") << "suspended";
        QTest::addRow("revoked") << "revoked";
    }
    void serverRefusesCollection()
    {
        QFETCH(QString, status);
        changeState({{"retryAt", "2026-01-05T01:59:00.000Z"}, {"failures", 3}});
        QSignalSpy access(m_sync.get(), &Sync::accessChanged);
        Outcome run;
        m_sync->syncNow(run.done());
        m_transport->answer(QJsonObject{{"status", status}, {"configuration", activeReply()["configuration"]}});
        QCOMPARE(run.value(), QJsonObject({{"deferred", true}}));
        QCOMPARE(m_transport->calls.size(), 1); // no acknowledgement
        const QJsonObject s = state();
        QCOMPARE(s["status"].toString(), status);
        QCOMPARE(s["accessState"].toString(), QString("denied"));
        QCOMPARE(s["remoteUploadsEnabled"], QJsonValue(false));
        QCOMPARE(s["error"].toString(), QString("Cloud collection is disabled by the server"));
        QVERIFY(s["retryAt"].isNull());
        QCOMPARE(s["failures"].toInteger(), 0);
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z")); // tomorrow 13:30
        QVERIFY(!s.contains("customerScheduleManaged"));
        QCOMPARE(access.count(), 1);
        QVERIFY(!m_manager->printerAllowed("office"));
        QVERIFY(!m_manager->isBusy());
        Outcome later;
        m_sync->syncNow(later.done());
        QCOMPARE(later.answered(), status == "revoked");
    }

    void malformedCheckRepliesFail_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<Error>("error");
        QTest::addColumn<QString>("accessState");
        QTest::addRow("unknown status") << QJsonObject{{"status", "paused"}}
                                        << Error{"invalid-response", "Invalid collector status response"} << "allowed";
        QTest::addRow("active without configuration")
            << QJsonObject{{"status", "active"}}
            << Error{"configuration-required", "Signed collector configuration is required"} << "denied";
        QTest::addRow("invalid schedule")
            << activeReply({}, QJsonObject{{"start", "18:00"}, {"end", "09:00"}, {"timezone", "UTC"}})
            << Error{"invalid-schedule", "Choose a start time before the end time"} << "allowed";
    }
    void malformedCheckRepliesFail()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(Error, error);
        QFETCH(QString, accessState);
        Outcome run;
        m_sync->syncNow(run.done());
        m_transport->answer(reply);
        QCOMPARE(run.error(), error);
        QCOMPARE(m_sync->lastError(), error.message);
        QCOMPARE(state()["accessState"].toString(), accessState);
        QCOMPARE(state()["error"].toString(), error.message);
    }

    void remoteSettingsAreAppliedOnceAndAcknowledged()
    {
        const QJsonObject settings{{"revision", 3}, {"pollIntervalMs", 60000}, {"lowTonerPercent", 15}};
        Outcome run;
        m_sync->syncNow(run.done());
        m_transport->answer(activeReply(settings));
        QCOMPARE(m_settingsSeen, QList<QJsonObject>{settings});
        QCOMPARE(m_transport->calls.last().path, QString("/api/collectors/configuration/ack"));
        QCOMPARE(m_transport->calls.last().body, QJsonObject({{"settingsRevision", 3}, {"scheduleRevision", 2}}));
        QCOMPARE(state()["settingsRevision"].toInteger(), 3);
        QCOMPARE(state()["customerScheduleManaged"], QJsonValue(true));
        QCOMPARE(state()["schedule"].toObject(), serverSchedule());
        m_transport->answer(QJsonObject{});
        QTRY_VERIFY(run.answered());
        QCOMPARE(run.value(), QJsonObject({{"synced", true}}));

        // The same revision again: not applied, the stored revision acknowledged.
        changeState({{"lastSync", QJsonValue::Null}});
        Outcome again;
        m_sync->syncNow(again.done());
        m_transport->answer(activeReply(settings));
        QCOMPARE(m_settingsSeen.size(), 1);
        QCOMPARE(m_transport->calls.last().body, QJsonObject({{"settingsRevision", 3}, {"scheduleRevision", 2}}));
    }

    void refusedRemoteSettingsAreRejected()
    {
        m_settingsRefusal = Error{"invalid-input", QString(600, 'x')};
        const QJsonObject settings{{"revision", "7"}, {"pollIntervalMs", 5000}};
        Outcome run;
        m_sync->syncNow(run.done());
        // A text revision counts as 0: not newer, so nothing to apply.
        m_transport->answer(activeReply(settings));
        QVERIFY(m_settingsSeen.isEmpty());
        m_transport->answer(QJsonObject{});
        QTRY_VERIFY(run.answered());

        changeState({{"lastSync", QJsonValue::Null}, {"schedule", QJsonObject{{"start", "10:00"}, {"end", "17:00"},
                                                                             {"timezone", "Asia/Kuala_Lumpur"}}}});
        const QJsonObject before = state();
        Outcome refused;
        m_sync->syncNow(refused.done());
        QJsonObject schedule = serverSchedule();
        schedule["start"] = "11:00";
        m_transport->answer(activeReply({{"revision", 4}}, schedule));
        QCOMPARE(m_transport->calls.last().body,
                 QJsonObject({{"settingsRevision", 4}, {"scheduleRevision", 2}, {"rejection", QString(500, 'x')}}));
        m_transport->answer(QJsonObject{});
        QCOMPARE(refused.error(), *m_settingsRefusal);
        QCOMPARE(state()["schedule"], before["schedule"]);
        QCOMPARE(state()["failures"].toInteger(), 1);
    }

    void remoteSettingsWithoutHandler()
    {
        m_sync->setSettingsHandler({});
        Outcome run;
        m_sync->syncNow(run.done());
        m_transport->answer(activeReply({{"revision", 1}}, QJsonObject{{"start", "10:00"}, {"end", "17:00"},
                                                                       {"timezone", "Asia/Kuala_Lumpur"}}));
        QCOMPARE(m_transport->calls.last().body,
                 QJsonObject({{"settingsRevision", 1}, {"rejection", "Remote settings are unsupported by this collector"}}));
        m_transport->answer(QJsonObject{});
        QCOMPARE(run.error().code, QString("unsupported"));
    }

    void pausedInsideTheWindowWaitsForTheNextDay()
    {
        // A retry from an earlier failure, already due.
        changeState({{"retryAt", "2026-01-05T01:00:00.000Z"}, {"failures", 2}});
        m_sync->start();
        QCOMPARE(m_transport->calls.size(), 1);
        QSignalSpy access(m_sync.get(), &Sync::accessChanged);
        Outcome run;
        answerCheck(activeReply({{"enabled", false}}));
        QCOMPARE(state()["error"].toString(), QString("Collection paused remotely"));
        QVERIFY(!m_manager->printerAllowed("office"));
        QCOMPARE(access.count(), 1);
        QVERIFY(state()["retryAt"].isNull());
        QCOMPARE(state()["failures"].toInteger(), 0);
        QCOMPARE(state()["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));
        // No check every second: nothing is due before tomorrow.
        QCOMPARE(timerDelay(), 60000);
        m_clock->advanceMs(1000);
        Outcome due;
        m_sync->runIfDue(due.done());
        QCOMPARE(due.value(), QJsonObject({{"skipped", true}}));
        QCOMPARE(m_transport->calls.size(), 2);
    }

    void outsideTheWindowDefers()
    {
        m_clock->set(utc("2026-01-05T10:00:00.000Z")); // 18:00 local
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        QCOMPARE(run.value(), QJsonObject({{"deferred", true}}));
        QCOMPARE(state()["error"].toString(), QString("Collected data waits for the customer's next upload window"));
        QCOMPARE(state()["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));
        QVERIFY(m_manager->printerAllowed("office"));
    }

    void uploadSealsDrainsAndDeletesInOrder()
    {
        recordSnapshots(3);
        QCOMPARE(expectValue(m_repository->journalStats())["pending"].toInteger(), 3);
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "early"}, {"version", 1}}, "2026-01-04T00:00:00.000Z",
                                     queueId));
        expectValue(m_store->enqueue(QJsonObject{{"batchId", "other-queue"}}, "2026-01-04T00:00:00.000Z", "q2"));
        int refreshed = 0;
        m_sync->setSupportRefresh([&](Sync::Done done) {
            ++refreshed;
            done(Error{"network", "Cloud connection failed"});
        });
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());

        QStringList uploaded;
        const SecureBytes key(keyBytes);
        for (int i = 0; i < 4; ++i) {
            const QByteArray body = answerUpload([&](const QJsonObject &envelope) -> Result<QJsonObject> {
                uploaded.append(envelope["batchId"].toString());
                return QJsonObject{{"batchId", envelope["batchId"]}};
            });
            QVERIFY(!body.isEmpty());
            if (i > 0) {
                // Sealed with the registration key: exactly one snapshot of the bound printer.
                const QJsonObject payload = expectValue(openEnvelope(key, QJsonDocument::fromJson(body).object()));
                QCOMPARE(payload["readings"].toArray().size(), 1);
                QCOMPARE(payload["readings"][0]["printerId"].toString(), QString("cloud-office"));
            }
        }
        QTRY_VERIFY(run.answered());
        QCOMPARE(run.value(), QJsonObject({{"synced", true}}));
        QCOMPARE(refreshed, 1);
        QCOMPARE(uploaded.first(), QString("early"));
        QCOMPARE(uploaded.size(), 4);
        QCOMPARE(expectValue(m_store->outboxStats(queueId)), QJsonObject({{"pending", 0}, {"quarantined", 1},
                                                                           {"dropped", 0}}));
        QCOMPARE(expectValue(m_repository->journalStats())["pending"].toInteger(), 0);
        const QJsonObject s = state();
        QCOMPARE(s["lastSync"].toString(), QString("2026-01-05T02:00:00.000Z"));
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));
        QVERIFY(s["error"].isNull());
        QVERIFY(!m_manager->isBusy());
    }

    void failedReceiptsKeepTheBatchAndBackOff_data()
    {
        QTest::addColumn<Result<QJsonObject>>("receipt");
        QTest::addColumn<QString>("code");
        QTest::addRow("other batch id") << Result<QJsonObject>(QJsonObject{{"batchId", "other"}}) << "invalid-receipt";
        QTest::addRow("batch id as number") << Result<QJsonObject>(QJsonObject{{"batchId", 1}}) << "invalid-receipt";
        QTest::addRow("server error") << Result<QJsonObject>(Error{"http-500", "Cloud request failed"}) << "http-500";
        QTest::addRow("timeout") << Result<QJsonObject>(Error{"timeout", "Cloud request timed out"}) << "timeout";
    }
    void failedReceiptsKeepTheBatchAndBackOff()
    {
        QFETCH(Result<QJsonObject>, receipt);
        QFETCH(QString, code);
        m_random = 0.999;
        recordSnapshots(1);
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        QVERIFY(!answerUpload([&](const QJsonObject &) { return receipt; }).isEmpty());
        QTRY_VERIFY(run.answered());
        QCOMPARE(run.error().code, code);
        QCOMPARE(expectValue(m_store->outboxStats(queueId))["pending"].toInteger(), 1);
        const QJsonObject s = state();
        QCOMPARE(s["failures"].toInteger(), 1);
        const qint64 delay = m_clock->now().msecsTo(utc(s["retryAt"].toString()));
        QVERIFY2(delay >= 60000 && delay < 90000, qPrintable(QString::number(delay)));
        // As the check scheduled it (today, random 0.999 of the window): a failure leaves it.
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-05T08:59:34.800Z"));
    }

    void backOff_data()
    {
        QTest::addColumn<QJsonValue>("failures");
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint64>("delay");
        QTest::addRow("none") << QJsonValue(0) << qint64(1) << qint64(60000);
        QTest::addRow("negative counts as none") << QJsonValue(-3) << qint64(1) << qint64(60000);
        QTest::addRow("five") << QJsonValue(5) << qint64(6) << qint64(1920000);
        QTest::addRow("six hits the cap") << QJsonValue(6) << qint64(7) << qint64(3600000);
        QTest::addRow("5000 counts as 1000") << QJsonValue(5000) << qint64(1001) << qint64(3600000);
    }
    void backOff()
    {
        QFETCH(QJsonValue, failures);
        QFETCH(qint64, stored);
        QFETCH(qint64, delay);
        m_random = 0.5; // 15 s of jitter
        changeState({{"failures", failures}});
        Outcome run;
        m_sync->syncNow(run.done());
        m_transport->answer(Error{"network", "Cloud connection failed"});
        QCOMPARE(run.error().code, QString("network"));
        QCOMPARE(state()["failures"].toInteger(), stored);
        QCOMPARE(state()["retryAt"].toString(), isoUtc(m_clock->now().addMSecs(delay + 15000)));
    }

    void accessRefusals_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("accessState");
        QTest::addRow("403") << "http-403" << "denied";
        QTest::addRow("401") << "http-401" << "reauth-required";
    }
    void accessRefusals()
    {
        QFETCH(QString, code);
        QFETCH(QString, accessState);
        recordSnapshots(1);
        changeState({{"accessState", "denied"}, {"failures", 4}});
        QSignalSpy access(m_sync.get(), &Sync::accessChanged);
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        QTRY_COMPARE(m_transport->openCount(), 1);
        m_transport->answer(Error{code, "refused"});
        QCOMPARE(run.error(), (Error{code, "refused"}));
        const QJsonObject s = state();
        QCOMPARE(s["accessState"].toString(), accessState);
        QVERIFY(s["retryAt"].isNull());
        QCOMPARE(s["failures"].toInteger(), 0);
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));
        // Once on the way in (denied to allowed), once for the refusal.
        QCOMPARE(access.count(), 2);
        QVERIFY(!m_manager->printerAllowed("office"));
        Outcome later;
        m_sync->syncNow(later.done());
        QCOMPARE(later.answered(), code == "http-401");
    }

    void supportRefreshRefusal()
    {
        m_sync->setSupportRefresh([](Sync::Done done) { done(Error{"http-401", "Authentication expired"}); });
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        QCOMPARE(run.error().code, QString("http-401"));
        QCOMPARE(state()["accessState"].toString(), QString("reauth-required"));
    }

    void lastSyncNeverMovesBack()
    {
        changeState({{"lastSync", "2026-01-07T00:00:00.000Z"}});
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        QTRY_VERIFY(run.answered());
        QCOMPARE(run.value(), QJsonObject({{"synced", true}}));
        QCOMPARE(state()["lastSync"].toString(), QString("2026-01-07T00:00:00.000Z"));
        QCOMPARE(state()["nextSync"].toString(), QString("2026-01-08T05:30:00.000Z"));
        QCOMPARE(m_manager->state()["error"].toString(), QString("Device clock is earlier than the last successful sync."));
    }

    void stoppingCancelsTheRun()
    {
        m_sync->start();
        QCOMPARE(m_transport->calls.size(), 1);
        const QJsonObject before = state();
        QSignalSpy finished(m_sync.get(), &Sync::stateChanged);
        Outcome run;
        // A run started by the timer has no completion; syncNow is refused meanwhile.
        m_sync->syncNow(run.done());
        QCOMPARE(run.error().message, QString("Cloud sync is running"));
        m_sync->stop();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(m_sync->lastError(), QString("Cloud sync stopped"));
        QVERIFY(!m_manager->isBusy());
        m_transport->answer(Error{"network", "late"});
        QCOMPARE(state(), before);
        QCOMPARE(timerDelay(), -1);
    }

    void stopCompletesTheRunWithCancelled()
    {
        Outcome run;
        m_sync->syncNow(run.done());
        m_sync.reset();
        QCOMPARE(run.error(), (Error{"cancelled", "Cloud sync stopped"}));
        QVERIFY(!m_manager->isBusy());
        m_transport->answer(activeReply());
    }

    void failureThatCannotBeStored()
    {
        // A stored state the store refuses to write back ("token" at the top).
        Connection connection = openDatabase(m_dir->filePath("cloud.sqlite"), false);
        execute(connection, "UPDATE cloud_state SET value=json_set(value,'$.token','x','$.retryAt','2026-01-05T01:00:00.000Z')");
        Outcome run;
        m_sync->syncNow(run.done());
        m_transport->answer(Error{"network", "Cloud connection failed"});
        QCOMPARE(run.error().code, QString("secret-field"));
        QCOMPARE(state()["retryAt"].toString(), QString("2026-01-05T01:00:00.000Z"));
        QCOMPARE(state()["failures"].toInteger(), 0);
    }

    void timerFollowsTheDueTime_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<int>("delay");
        QTest::addRow("ten minutes away") << QJsonObject{{"nextSync", "2026-01-05T02:10:00.000Z"}} << 60000;
        QTest::addRow("five seconds away") << QJsonObject{{"nextSync", "2026-01-05T02:00:05.000Z"}} << 5000;
        QTest::addRow("three seconds ago") << QJsonObject{{"nextSync", "2026-01-05T01:59:57.000Z"}} << 1000;
        QTest::addRow("retry before next sync")
            << QJsonObject{{"nextSync", "2026-01-05T02:00:30.000Z"}, {"retryAt", "2026-01-05T02:00:02.000Z"}} << 2000;
        QTest::addRow("no due time") << QJsonObject{{"nextSync", QJsonValue::Null}} << 60000;
        QTest::addRow("disabled") << QJsonObject{{"enabled", false}, {"nextSync", "2026-01-05T02:00:05.000Z"}}
                                  << 60000;
    }
    void timerFollowsTheDueTime()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(int, delay);
        changeState({{"nextSync", "2026-01-06T00:00:00.000Z"}});
        m_sync->start();
        changeState(changes);
        m_sync->armTimer();
        QCOMPARE(timerDelay(), delay);
    }

    void timerDuringARun()
    {
        m_sync->start();
        QVERIFY(m_sync->isSyncing());
        QCOMPARE(timerDelay(), 60000);
    }

    void oneScheduledSyncADay()
    {
        // Synced this morning (local day), next sync already due: moved to tomorrow.
        changeState({{"lastSync", "2026-01-05T00:30:00.000Z"}});
        Outcome due;
        m_sync->runIfDue(due.done());
        QCOMPARE(due.value(), QJsonObject({{"skipped", true}}));
        QVERIFY(m_transport->calls.isEmpty());
        QCOMPARE(state()["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));

        // A due retry runs whatever the last sync says.
        changeState({{"retryAt", "2026-01-05T01:59:00.000Z"}});
        Outcome retry;
        m_sync->runIfDue(retry.done());
        QVERIFY(!retry.answered());
        QCOMPARE(m_transport->calls.size(), 1);
    }
};

Q_DECLARE_METATYPE(kvel::Error)

QTEST_GUILESS_MAIN(TestSync)
#include "tst_sync.moc"
