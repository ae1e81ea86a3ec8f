/*
 * Tests for Sync, the scheduled cloud upload. Before each test, init builds a fake clock, a random
 * source, stored cloud state, a printer repository and a scripted transport. Each test then starts
 * a run with syncNow, start or runIfDue, answers the transport's calls in the order the run makes
 * them, and checks the outcome, the stored state and the timer. A run opens with a POST to
 * /api/collectors/check. An active reply may be acknowledged at /api/collectors/configuration/ack,
 * and queued batches then go to /api/telemetry one at a time. Failures, retryAt, nextSync,
 * lastSync, accessState and error live in the fixture's store and are shared by Sync and the
 * manager.
 */
#include "cloud/Sync.h"
#include "core/Envelope.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/Time.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

// The queue whose outbox stats are read after uploads; batches enqueued under any other id stay
// outside these counts.
const QString &queueId = CloudFixture::queueId;

// 10:00 to 17:00 in Kuala Lumpur (UTC+8), every day; the server's revision 2.
QJsonObject serverSchedule()
{
    // With random 0.5 the next sync lands halfway through this 7-hour window: 10:00 plus 3.5 h is
    // 13:30 local, which is 05:30 UTC, the time many tests expect.
    return QJsonObject{{"start", "10:00"}, {"end", "17:00"}, {"timezone", "Asia/Kuala_Lumpur"}, {"revision", 2}};
}

// Builds a check reply with status active and a configuration holding the schedule and the
// settings. By default the settings are empty and the schedule is serverSchedule.
QJsonObject activeReply(const QJsonObject &settings = {}, const QJsonObject &schedule = serverSchedule())
{
    return QJsonObject{{"status", "active"},
                       {"configuration", QJsonObject{{"schedule", schedule}, {"settings", settings}}}};
}

QDateTime utc(const QString &text)
{
    // Parses an ISO time with milliseconds; text that does not parse gives an invalid QDateTime.
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace

// Qt Test object: init recreates every fixture before each test function and cleanup destroys them
// afterwards, so no state carries over between tests.
class TestSync : public QObject {
    Q_OBJECT

    std::unique_ptr<CloudFixture> f;
    // Printer and snapshot store in the fixture's temporary directory; the uploaded batches come
    // from its journal.
    std::unique_ptr<Repository> m_repository;
    // The Sync under test. It shares the fixture's store, manager, transport and clock.
    std::unique_ptr<Sync> m_sync;
    // Returned by both the fixture's and Sync's random source. 0.5 puts nextSync mid-window and
    // gives 15 s of back-off jitter; 0.999 pushes both close to their upper ends.
    double m_random = 0.5;
    // Every settings object the settings handler received, in call order; used to count how many
    // times settings were applied.
    QList<QJsonObject> m_settingsSeen;
    // When set, the settings handler returns this error instead of accepting the settings.
    std::optional<Error> m_settingsRefusal;

    // Read and patch the stored cloud state through the fixture.
    QJsonObject state() { return f->state(); }
    void changeState(const QJsonObject &changes) { f->changeState(changes); }
    // Answers the open check and the acknowledgement that follows it.
    void answerCheck(const QJsonObject &reply)
    {
        // Fails at once if the run is not waiting on the check, so a test that lost track of the
        // call order stops here.
        QCOMPARE(f->transport->calls.last().path, QString("/api/collectors/check"));
        f->transport->answer(reply);
        // The acknowledgement is answered only when it is the single open call. A check reply that
        // leads to no acknowledgement leaves nothing further answered.
        if (f->transport->openCount() == 1 && f->transport->calls.last().path == "/api/collectors/configuration/ack")
            f->transport->answer(QJsonObject{});
    }
    // Records count snapshots of the office printer, one minute apart, each using the manager's
    // current forwarding for that printer.
    void recordSnapshots(int count)
    {
        for (int i = 0; i < count; ++i) {
            // The minute is zero-padded to two digits, so i=3 gives 2026-01-05T01:03:00.000Z;
            // count must stay below 60 for the time to be valid.
            const QString at = QString("2026-01-05T01:%1:00.000Z").arg(i, 2, 10, QChar('0'));
            expectValue(m_repository->recordSnapshot(sampleSnapshot("office", at), f->manager->forwarding("office")));
        }
    }
    // Waits for the next telemetry upload and answers it; returns its body.
    QByteArray answerUpload(const std::function<Result<QJsonObject>(const QJsonObject &envelope)> &receipt)
    {
        // The upload starts from the event loop after the check, so this waits up to 5 s for
        // exactly one open call. An empty return makes the caller's isEmpty check fail.
        if (!QTest::qWaitFor([&] { return f->transport->openCount() == 1; }, 5000))
            return {};
        const auto call = f->transport->calls.last();
        // Any call other than a telemetry upload is left unanswered and reported as empty.
        if (call.path != "/api/telemetry")
            return {};
        // The receipt function sees the parsed envelope. Its value or its error becomes the
        // transport's answer.
        f->transport->answer(receipt(call.body));
        // The raw bytes are returned so the caller can open the sealed envelope itself.
        return call.raw;
    }
    // The interval of Sync's child QTimer in ms, or -1 when there is no timer or it is not
    // running.
    int timerDelay() const
    {
        const QTimer *timer = m_sync->findChild<QTimer *>();
        return timer && timer->isActive() ? timer->interval() : -1;
    }

private Q_SLOTS:
    // Fresh fixtures per test. The clock starts at Monday 10:00 local, inside serverSchedule's
    // window.
    void init()
    {
        // Resets the per-test knobs, since a data-driven test or an earlier test may have changed
        // them.
        m_random = 0.5;
        m_settingsSeen.clear();
        m_settingsRefusal.reset();
        // Monday 10:00 in Kuala Lumpur: inside the window.
        f = std::make_unique<CloudFixture>(utc("2026-01-05T02:00:00.000Z"), BindingCheck(),
                                           [this] { return m_random; });
        // The repository file lives in the fixture's directory, so it is discarded with the
        // fixture.
        m_repository = std::make_unique<Repository>(f->dir->filePath("printers.sqlite"));
        // Sync reads the same random lambda as the fixture, so changing m_random steers both
        // scheduling and jitter.
        m_sync = std::make_unique<Sync>(*f->store, *m_repository, *f->manager, *f->transport, f->clock->function(),
                                        [this] { return m_random; });
        // Accepts by echoing the settings back, or returns the configured refusal. Either way the
        // settings are recorded first.
        m_sync->setSettingsHandler([this](const QJsonObject &settings) -> Result<QJsonObject> {
            m_settingsSeen.append(settings);
            if (m_settingsRefusal)
                return *m_settingsRefusal;
            return settings;
        });
        expectValue(m_repository->savePrinter(samplePrinter("office", "10.0.0.5"), "office"));
        // nextSync equals the starting clock time, so a scheduled run is due at once.
        f->registerCollector({{"nextSync", "2026-01-05T02:00:00.000Z"}});
    }
    // Sync holds references into the repository and the fixture, so it is destroyed first;
    // reversing the order would leave it pointing at freed objects.
    void cleanup()
    {
        m_sync.reset();
        m_repository.reset();
        f.reset();
    }

    // Rows give the state change to apply, whether cloud setup holds the manager busy, the
    // expected value, and the expected busy message; an empty message means success is expected.
    void refusedOrSkippedRunsAnswerAtOnce_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<bool>("setupRunning");
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("error");
        const QJsonObject skipped{{"skipped", true}};
        // A disabled, revoked or sign-in-needing collector answers skipped without contacting the
        // server.
        QTest::addRow("disabled") << QJsonObject{{"enabled", false}} << false << skipped << QString();
        QTest::addRow("revoked") << QJsonObject{{"status", "revoked"}} << false << skipped << QString();
        QTest::addRow("needs sign-in") << QJsonObject{{"accessState", "reauth-required"}} << false << skipped
                                       << QString();
        // Setup holding the manager makes syncNow fail with busy rather than skip.
        QTest::addRow("setup running") << QJsonObject{} << true << QJsonObject{} << "Cloud setup is running";
    }
    // A refused or skipped run answers synchronously: no transport call, no stateChanged, still
    // not syncing, and the stored state byte for byte unchanged.
    void refusedOrSkippedRunsAnswerAtOnce()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(bool, setupRunning);
        QFETCH(QJsonObject, result);
        QFETCH(QString, error);
        changeState(changes);
        const QJsonObject before = state();
        if (setupRunning)
            QVERIFY(f->manager->tryMarkBusy());
        QSignalSpy finished(m_sync.get(), &Sync::stateChanged);
        Outcome run;
        m_sync->syncNow(run.done());
        QVERIFY(run.answered());
        if (error.isEmpty())
            QCOMPARE(run.value(), result);
        else
            QCOMPARE(run.error(), (Error{"busy", error}));
        QVERIFY(f->transport->calls.isEmpty());
        QVERIFY(!m_sync->isSyncing());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(state(), before);
    }

    // While a run is in flight it holds the manager busy. A second syncNow and a login are both
    // refused, and the only call sent is the check: a POST carrying the collector token and an
    // empty body.
    void oneRunAtATime()
    {
        Outcome first;
        m_sync->syncNow(first.done());
        QVERIFY(m_sync->isSyncing());
        QVERIFY(f->manager->isBusy());
        Outcome second;
        m_sync->syncNow(second.done());
        QCOMPARE(second.error(), (Error{"busy", "Cloud sync is running"}));
        Outcome setup;
        f->manager->login(QJsonObject{{"serverUrl", "https://cloud.example"}, {"username", "u"}, {"password", "p"}},
                         setup.done());
        QCOMPARE(setup.error().code, QString("busy"));
        QCOMPARE(f->transport->calls.size(), 1);
        QCOMPARE(f->transport->calls.last().method, HttpMethod::POST);
        QCOMPARE(f->transport->calls.last().token, QByteArray("collector-token"));
        QCOMPARE(f->transport->calls.last().body, QJsonObject());
    }

    void serverRefusesCollection_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addRow("suspended") << "suspended";
        QTest::addRow("revoked") << "revoked";
    }
    // A suspended or revoked status refuses collection even when a valid configuration is
    // attached.
    void serverRefusesCollection()
    {
        QFETCH(QString, status);
        // A due retry after 3 failures, so the test can see the refusal clear both.
        changeState({{"retryAt", "2026-01-05T01:59:00.000Z"}, {"failures", 3}});
        QSignalSpy access(m_sync.get(), &Sync::accessChanged);
        Outcome run;
        m_sync->syncNow(run.done());
        // The status is not active, so the configuration is ignored and no acknowledgement
        // follows.
        f->transport->answer(QJsonObject{{"status", status}, {"configuration", activeReply()["configuration"]}});
        QCOMPARE(run.value(), QJsonObject({{"deferred", true}}));
        QCOMPARE(f->transport->calls.size(), 1); // no acknowledgement
        const QJsonObject s = state();
        QCOMPARE(s["status"].toString(), status);
        QCOMPARE(s["accessState"].toString(), QString("denied"));
        QCOMPARE(s["remoteUploadsEnabled"], QJsonValue(false));
        QCOMPARE(s["error"].toString(), QString("Cloud collection is disabled by the server"));
        // A server refusal resets the back-off instead of adding a failure, and moves the next try
        // to the next window.
        QVERIFY(s["retryAt"].isNull());
        QCOMPARE(s["failures"].toInteger(), 0);
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z")); // tomorrow 13:30
        QVERIFY(!s.contains("customerScheduleManaged"));
        QCOMPARE(access.count(), 1);
        // The manager stops allowing the printer, and accessChanged fired once for it.
        QVERIFY(!f->manager->printerAllowed("office"));
        QVERIFY(!f->manager->isBusy());
        Outcome later;
        m_sync->syncNow(later.done());
        // After revoked, syncNow answers skipped at once. After suspended it sends a new check and
        // stays unanswered.
        QCOMPARE(later.answered(), status == "revoked");
    }

    void malformedCheckRepliesFail_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<Error>("error");
        QTest::addColumn<QString>("accessState");
        // Each row gives a reply, the error the run ends with, and the access state left behind.
        // Only an active reply without configuration moves access to denied.
        QTest::addRow("unknown status") << QJsonObject{{"status", "paused"}}
                                        << Error{"invalid-response", "Invalid collector status response"} << "allowed";
        QTest::addRow("active without configuration")
            << QJsonObject{{"status", "active"}}
            << Error{"configuration-required", "Signed collector configuration is required"} << "denied";
        // Start after end makes the schedule invalid.
        QTest::addRow("invalid schedule")
            << activeReply({}, QJsonObject{{"start", "18:00"}, {"end", "09:00"}, {"timezone", "UTC"}})
            << Error{"invalid-schedule", "Choose a start time before the end time"} << "allowed";
    }
    // The error reaches the outcome, lastError and the stored error message alike.
    void malformedCheckRepliesFail()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(Error, error);
        QFETCH(QString, accessState);
        Outcome run;
        m_sync->syncNow(run.done());
        f->transport->answer(reply);
        QCOMPARE(run.error(), error);
        QCOMPARE(m_sync->lastError(), error.message);
        QCOMPARE(state()["accessState"].toString(), accessState);
        QCOMPARE(state()["error"].toString(), error.message);
    }

    // Settings with revision 3 are newer than the stored revision, so they are handed to the
    // handler once and then acknowledged.
    void remoteSettingsAreAppliedOnceAndAcknowledged()
    {
        const QJsonObject settings{{"revision", 3}, {"pollIntervalMs", 60000}, {"lowTonerPercent", 15}};
        Outcome run;
        m_sync->syncNow(run.done());
        f->transport->answer(activeReply(settings));
        QCOMPARE(m_settingsSeen, QList<QJsonObject>{settings});
        QCOMPARE(f->transport->calls.last().path, QString("/api/collectors/configuration/ack"));
        // The acknowledgement reports both revisions: settings 3 and the schedule's revision 2.
        QCOMPARE(f->transport->calls.last().body, QJsonObject({{"settingsRevision", 3}, {"scheduleRevision", 2}}));
        QCOMPARE(state()["settingsRevision"].toInteger(), 3);
        // Taking the server's schedule marks it as customer-managed and stores it as received.
        QCOMPARE(state()["customerScheduleManaged"], QJsonValue(true));
        QCOMPARE(state()["schedule"].toObject(), serverSchedule());
        f->transport->answer(QJsonObject{});
        // The run ends only after the acknowledgement is answered, so the test waits for it with
        // the event loop running.
        QTRY_VERIFY(run.answered());
        QCOMPARE(run.value(), QJsonObject({{"synced", true}}));

        // The same revision again: not applied, the stored revision acknowledged.
        changeState({{"lastSync", QJsonValue::Null}});
        // A second run with identical settings: the handler is not called again, and the
        // acknowledgement repeats the stored revisions.
        Outcome again;
        m_sync->syncNow(again.done());
        f->transport->answer(activeReply(settings));
        QCOMPARE(m_settingsSeen.size(), 1);
        QCOMPARE(f->transport->calls.last().body, QJsonObject({{"settingsRevision", 3}, {"scheduleRevision", 2}}));
    }

    // Two rounds. First a text revision that is not applied; then a numeric revision that the
    // handler refuses.
    void refusedRemoteSettingsAreRejected()
    {
        // A 600-character message, longer than the 500 characters the acknowledgement carries.
        m_settingsRefusal = Error{"invalid-input", QString(600, 'x')};
        const QJsonObject settings{{"revision", "7"}, {"pollIntervalMs", 5000}};
        Outcome run;
        m_sync->syncNow(run.done());
        // A text revision counts as 0: not newer, so nothing to apply.
        f->transport->answer(activeReply(settings));
        QVERIFY(m_settingsSeen.isEmpty());
        f->transport->answer(QJsonObject{});
        QTRY_VERIFY(run.answered());

        // The stored schedule now has no revision, so the server's 11:00 schedule at revision 2
        // counts as a change.
        changeState({{"lastSync", QJsonValue::Null}, {"schedule", QJsonObject{{"start", "10:00"}, {"end", "17:00"},
                                                                             {"timezone", "Asia/Kuala_Lumpur"}}}});
        const QJsonObject before = state();
        Outcome refused;
        m_sync->syncNow(refused.done());
        QJsonObject schedule = serverSchedule();
        schedule["start"] = "11:00";
        f->transport->answer(activeReply({{"revision", 4}}, schedule));
        // The acknowledgement carries the refused revisions and the refusal message cut to its
        // first 500 characters.
        QCOMPARE(f->transport->calls.last().body,
                 QJsonObject({{"settingsRevision", 4}, {"scheduleRevision", 2}, {"rejection", QString(500, 'x')}}));
        f->transport->answer(QJsonObject{});
        // The run fails with the handler's own error, counts one failure, and keeps the schedule
        // stored before the run.
        QCOMPARE(refused.error(), *m_settingsRefusal);
        QCOMPARE(state()["schedule"], before["schedule"]);
        QCOMPARE(state()["failures"].toInteger(), 1);
    }

    // With no settings handler, remote settings are refused with a fixed message. The reply's
    // schedule has no revision, so the acknowledgement has no scheduleRevision.
    void remoteSettingsWithoutHandler()
    {
        m_sync->setSettingsHandler({});
        Outcome run;
        m_sync->syncNow(run.done());
        f->transport->answer(activeReply({{"revision", 1}}, QJsonObject{{"start", "10:00"}, {"end", "17:00"},
                                                                       {"timezone", "Asia/Kuala_Lumpur"}}));
        QCOMPARE(f->transport->calls.last().body,
                 QJsonObject({{"settingsRevision", 1}, {"rejection", "Remote settings are unsupported by this collector"}}));
        f->transport->answer(QJsonObject{});
        // The run fails with code unsupported after the acknowledgement is answered.
        QCOMPARE(run.error().code, QString("unsupported"));
    }

    void pausedInsideTheWindowWaitsForTheNextDay()
    {
        // A retry from an earlier failure, already due.
        changeState({{"retryAt", "2026-01-05T01:00:00.000Z"}, {"failures", 2}});
        // The retry is already due, so start sends the check at once.
        m_sync->start();
        QCOMPARE(f->transport->calls.size(), 1);
        QSignalSpy access(m_sync.get(), &Sync::accessChanged);
        Outcome run;
        // Settings with enabled false pause collection remotely even though the status is active.
        answerCheck(activeReply({{"enabled", false}}));
        QCOMPARE(state()["error"].toString(), QString("Collection paused remotely"));
        QVERIFY(!f->manager->printerAllowed("office"));
        QCOMPARE(access.count(), 1);
        // The pause clears the back-off and moves the next sync to tomorrow's 13:30 local.
        QVERIFY(state()["retryAt"].isNull());
        QCOMPARE(state()["failures"].toInteger(), 0);
        QCOMPARE(state()["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));
        // No check every second: nothing is due before tomorrow.
        QCOMPARE(timerDelay(), 60000);
        // One second later runIfDue skips without calling out; the 2 calls are the check and its
        // acknowledgement.
        f->clock->advanceMs(1000);
        Outcome due;
        m_sync->runIfDue(due.done());
        QCOMPARE(due.value(), QJsonObject({{"skipped", true}}));
        QCOMPARE(f->transport->calls.size(), 2);
    }

    void outsideTheWindowDefers_data()
    {
        // Rows give the clock time, the server's schedule, the stored lastSync and the expected
        // nextSync.
        QTest::addColumn<QString>("now");
        QTest::addColumn<QJsonObject>("schedule");
        QTest::addColumn<QJsonValue>("lastSync");
        QTest::addColumn<QString>("nextSync");
        // Kiritimati is UTC+14: 12:29 local on Monday 5 January is 22:29 UTC the day before.
        const QJsonObject evening{{"start", "18:00"}, {"end", "18:59"}, {"timezone", "Pacific/Kiritimati"}};
        // The same window, but uploads on weekday 3 only.
        QJsonObject wednesdays = evening;
        wednesdays["weekdays"] = QJsonArray{3};
        const QJsonValue never(QJsonValue::Null);
        // Local 12:29 is before the 18:00 to 18:59 window. Half of its 59 minutes gives 18:29:30
        // local, which is 04:29:30 UTC on the same day.
        QTest::addRow("today's window still to come")
            << "2026-01-04T22:29:00.000Z" << evening << never << "2026-01-05T04:29:30.000Z";
        // 20:00 UTC on the 4th is 10:00 local on the 5th, so today already has its sync and the
        // next falls on the 6th.
        QTest::addRow("synced earlier today") << "2026-01-04T22:29:00.000Z" << evening
                                              << QJsonValue("2026-01-04T20:00:00.000Z") << "2026-01-06T04:29:30.000Z";
        // Monday is not weekday 3, so the next window is Wednesday the 7th.
        QTest::addRow("not an upload day") << "2026-01-04T22:29:00.000Z" << wednesdays << never
                                           << "2026-01-07T04:29:30.000Z";
        // 10:00 UTC is 18:00 in Kuala Lumpur, after the 17:00 end, so the next window is
        // tomorrow's 13:30 local.
        QTest::addRow("today's window over") << "2026-01-05T10:00:00.000Z" << serverSchedule() << never
                                             << "2026-01-06T05:30:00.000Z";
    }
    // A manual sync outside the window: the next sync falls in the next window to come.
    void outsideTheWindowDefers()
    {
        QFETCH(QString, now);
        QFETCH(QJsonObject, schedule);
        QFETCH(QJsonValue, lastSync);
        QFETCH(QString, nextSync);
        // Moves the clock outside the window before the run starts.
        f->clock->set(utc(now));
        changeState({{"lastSync", lastSync}});
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply({}, schedule));
        // The run defers without uploading, stores the waiting message, and keeps the printer
        // allowed.
        QCOMPARE(run.value(), QJsonObject({{"deferred", true}}));
        QCOMPARE(state()["error"].toString(), QString("Collected data waits for the customer's next upload window"));
        QCOMPARE(state()["nextSync"].toString(), nextSync);
        QVERIFY(f->manager->printerAllowed("office"));
    }

    void uploadSealsDrainsAndDeletesInOrder()
    {
        // Three journal snapshots, plus one earlier batch in this queue and one in another queue.
        recordSnapshots(3);
        QCOMPARE(expectValue(m_repository->journalStats())["pending"].toInteger(), 3);
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "early"}, {"version", 1}}, "2026-01-04T00:00:00.000Z",
                                     queueId));
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "other-queue"}}, "2026-01-04T00:00:00.000Z", "q2"));
        int refreshed = 0;
        // A support refresh that fails with a network error is counted but does not stop the
        // uploads.
        m_sync->setSupportRefresh([&](Sync::Done done) {
            ++refreshed;
            done(Error{"network", "Cloud connection failed"});
        });
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());

        QStringList uploaded;
        const SecureBytes key(CloudFixture::keyBytes);
        // Four uploads in order: the pre-enqueued batch first, then the three sealed snapshot
        // batches.
        for (int i = 0; i < 4; ++i) {
            const QByteArray body = answerUpload([&](const QJsonObject &envelope) -> Result<QJsonObject> {
                uploaded.append(envelope["batchId"].toString());
                return QJsonObject{{"batchId", envelope["batchId"]}};
            });
            QVERIFY(!body.isEmpty());
            // The first upload is the pre-enqueued batch, not a sealed envelope, so only the later
            // ones are opened.
            if (i > 0) {
                // Sealed with the registration key: exactly one snapshot of the bound printer.
                const QJsonObject payload = expectValue(openEnvelope(key, QJsonDocument::fromJson(body).object()));
                QCOMPARE(payload["readings"].toArray().size(), 1);
                // The uploaded printer id comes from the office printer's forwarding, not its
                // local id.
                QCOMPARE(payload["readings"][0]["printerId"].toString(), QString("cloud-office"));
            }
        }
        QTRY_VERIFY(run.answered());
        QCOMPARE(run.value(), QJsonObject({{"synced", true}}));
        // The refresh ran once and the run still succeeded.
        QCOMPARE(refreshed, 1);
        QCOMPARE(uploaded.first(), QString("early"));
        QCOMPARE(uploaded.size(), 4);
        // After the run this queue has nothing pending and one quarantined batch; the other
        // queue's batch is not counted here.
        QCOMPARE(expectValue(f->store->outboxStats(queueId)), QJsonObject({{"pending", 0}, {"quarantined", 1},
                                                                           {"dropped", 0}}));
        // Every journal snapshot was sealed into the outbox, so none is left pending.
        QCOMPARE(expectValue(m_repository->journalStats())["pending"].toInteger(), 0);
        const QJsonObject s = state();
        // lastSync takes the clock time, and nextSync moves to tomorrow, since one scheduled sync
        // a day is kept.
        QCOMPARE(s["lastSync"].toString(), QString("2026-01-05T02:00:00.000Z"));
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));
        QVERIFY(s["error"].isNull());
        QVERIFY(!f->manager->isBusy());
    }

    void failedReceiptsKeepTheBatchAndBackOff_data()
    {
        QTest::addColumn<Result<QJsonObject>>("receipt");
        QTest::addColumn<QString>("code");
        // A receipt must echo the uploaded batchId as the same string; another id or a number is
        // an invalid receipt.
        QTest::addRow("other batch id") << Result<QJsonObject>(QJsonObject{{"batchId", "other"}}) << "invalid-receipt";
        QTest::addRow("batch id as number") << Result<QJsonObject>(QJsonObject{{"batchId", 1}}) << "invalid-receipt";
        QTest::addRow("server error") << Result<QJsonObject>(Error{"http-500", "Cloud request failed"}) << "http-500";
        QTest::addRow("timeout") << Result<QJsonObject>(Error{"timeout", "Cloud request timed out"}) << "timeout";
    }
    void failedReceiptsKeepTheBatchAndBackOff()
    {
        QFETCH(Result<QJsonObject>, receipt);
        QFETCH(QString, code);
        // Near-maximal jitter, and a nextSync near the window's end.
        m_random = 0.999;
        recordSnapshots(1);
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        QVERIFY(!answerUpload([&](const QJsonObject &) { return receipt; }).isEmpty());
        QTRY_VERIFY(run.answered());
        QCOMPARE(run.error().code, code);
        // The batch stays pending in the outbox for the next run.
        QCOMPARE(expectValue(f->store->outboxStats(queueId))["pending"].toInteger(), 1);
        const QJsonObject s = state();
        QCOMPARE(s["failures"].toInteger(), 1);
        // The first failure waits 60 s plus jitter below 30 s; 0.999 gives just under 90 s.
        const qint64 delay = f->clock->now().msecsTo(utc(s["retryAt"].toString()));
        QVERIFY2(delay >= 60000 && delay < 90000, qPrintable(QString::number(delay)));
        // As the check scheduled it (today, random 0.999 of the window): a failure leaves it.
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-05T08:59:34.800Z"));
    }

    void backOff_data()
    {
        // Rows give the stored failure count, the count after one more failure, and the base delay
        // before jitter.
        QTest::addColumn<QJsonValue>("failures");
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint64>("delay");
        QTest::addRow("none") << QJsonValue(0) << qint64(1) << qint64(60000);
        QTest::addRow("negative counts as none") << QJsonValue(-3) << qint64(1) << qint64(60000);
        // The count is clamped to 0..1000 and then incremented. The delay is 60 s doubled per
        // earlier failure: stored 6 gives 60000 × 2^5 = 1920000 ms. Stored 7 would be 3840000,
        // which is capped at 3600000.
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
        // The check itself fails with a network error, so this is the only call.
        f->transport->answer(Error{"network", "Cloud connection failed"});
        QCOMPARE(run.error().code, QString("network"));
        QCOMPARE(state()["failures"].toInteger(), stored);
        // retryAt is the clock time plus the capped delay plus 15 s of jitter.
        QCOMPARE(state()["retryAt"].toString(), isoUtc(f->clock->now().addMSecs(delay + 15000)));
    }

    void accessRefusals_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("accessState");
        // A 403 leaves access denied; a 401 requires signing in again.
        QTest::addRow("403") << "http-403" << "denied";
        QTest::addRow("401") << "http-401" << "reauth-required";
    }
    void accessRefusals()
    {
        QFETCH(QString, code);
        QFETCH(QString, accessState);
        recordSnapshots(1);
        // Starts denied with 4 failures, to show the refusal resets the counter rather than
        // growing it.
        changeState({{"accessState", "denied"}, {"failures", 4}});
        QSignalSpy access(m_sync.get(), &Sync::accessChanged);
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        // Waits for the telemetry upload that follows the check and the acknowledgement.
        QTRY_COMPARE(f->transport->openCount(), 1);
        f->transport->answer(Error{code, "refused"});
        QCOMPARE(run.error(), (Error{code, "refused"}));
        const QJsonObject s = state();
        QCOMPARE(s["accessState"].toString(), accessState);
        QVERIFY(s["retryAt"].isNull());
        // An access refusal clears the back-off and waits for tomorrow's window instead.
        QCOMPARE(s["failures"].toInteger(), 0);
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));
        // Once on the way in (denied to allowed), once for the refusal.
        QCOMPARE(access.count(), 2);
        // After either refusal, the manager no longer allows the printer.
        QVERIFY(!f->manager->printerAllowed("office"));
        Outcome later;
        m_sync->syncNow(later.done());
        // After 401 syncNow answers skipped at once. After 403 it sends a new check.
        QCOMPARE(later.answered(), code == "http-401");
    }

    // A refusal the day before a clock change that swallows the window's start: no
    // later allowed day can be found, so the refusal waits out a back-off instead of
    // leaving the due time behind for a check every second.
    void refusalBeforeAClockChangeBacksOff()
    {
        // Saturday, the day before Berlin's spring clock change. The window starts at 02:30 local.
        const QDateTime saturday = utc("2026-03-28T12:00:00.000Z");
        f->clock->set(saturday);
        changeState({{"schedule", QJsonObject{{"start", "02:30"}, {"end", "04:00"}, {"timezone", "Europe/Berlin"}}},
                     {"nextSync", "2026-03-28T01:45:00.000Z"}});
        Outcome run;
        m_sync->syncNow(run.done());
        f->transport->answer(Error{"http-403", "refused"});
        QCOMPARE(run.error(), (Error{"http-403", "refused"}));
        const QJsonObject s = state();
        QCOMPARE(s["accessState"].toString(), QString("denied"));
        QCOMPARE(s["error"].toString(), QString("refused"));
        QCOMPARE(s["failures"].toInteger(), 1);
        // Here the refusal counts one failure and waits 60 s plus 15 s, unlike accessRefusals
        // where a next day exists.
        QCOMPARE(s["retryAt"].toString(), isoUtc(saturday.addMSecs(60000 + 15000)));
        f->clock->advanceMs(1000);
        Outcome due;
        // One second later runIfDue skips, and no second check is sent.
        m_sync->runIfDue(due.done());
        QCOMPARE(due.value(), QJsonObject({{"skipped", true}}));
        QCOMPARE(f->transport->calls.size(), 1);
    }

    void supportRefresh_data()
    {
        // Rows give the refresh result, the run's expected error code (empty for success), and the
        // error expected in both states afterwards.
        QTest::addColumn<Result<QJsonObject>>("refreshed");
        QTest::addColumn<QString>("runError");
        QTest::addColumn<QJsonValue>("error");
        const QJsonValue none(QJsonValue::Null);
        // A successful refresh or a transient failure (network, busy) leaves no stored error.
        QTest::addRow("updated") << Result<QJsonObject>(QJsonObject{{"updated", true}}) << QString() << none;
        QTest::addRow("network") << Result<QJsonObject>(Error{"network", "Cloud connection failed"}) << QString()
                                 << none;
        QTest::addRow("printer support busy") << Result<QJsonObject>(Error{"busy", "Printer support is updating"})
                                              << QString() << none;
        // Adds a row where the refresh refuses something and its message becomes the stored error,
        // while the upload still succeeds.
        const auto refused = [](const char *name, const char *code, const char *message) {
            QTest::addRow("%s", name) << Result<QJsonObject>(Error{code, message}) << QString() << QJsonValue(message);
        };
        refused("new signing key", "authentication-required", "Sign in again to accept updated printer support");
        refused("bad signature", "invalid-profile", "Invalid catalog signature");
        refused("rollback", "catalog-rollback", "Support catalog revision did not increase");
        refused("unverifiable reply", "invalid-response", "Printer access settings could not be verified");
        // An expired sign-in ends the run with http-401 and moves access to reauth-required.
        QTest::addRow("expired sign-in") << Result<QJsonObject>(Error{"http-401", "Authentication expired"})
                                         << "http-401" << QJsonValue("Authentication expired");
    }
    // Printer support failing does not hold the upload back, but what it refused (and
    // the user must act on) stays the run's error; access refusals end the run.
    void supportRefresh()
    {
        QFETCH(Result<QJsonObject>, refreshed);
        QFETCH(QString, runError);
        QFETCH(QJsonValue, error);
        recordSnapshots(1);
        // Refers to the row's data by reference; the refresh answers synchronously with it.
        m_sync->setSupportRefresh([&](Sync::Done done) { done(refreshed); });
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        if (runError.isEmpty()) {
            QVERIFY(!answerUpload([](const QJsonObject &envelope) -> Result<QJsonObject> {
                        return QJsonObject{{"batchId", envelope["batchId"]}};
                    }).isEmpty());
            QTRY_VERIFY(run.answered());
            QCOMPARE(run.value(), QJsonObject({{"synced", true}}));
            QCOMPARE(expectValue(f->store->outboxStats(queueId))["pending"].toInteger(), 0);
            QCOMPARE(state()["lastSync"].toString(), QString("2026-01-05T02:00:00.000Z"));
            QVERIFY(m_sync->lastError().isEmpty());
        } else {
            QTRY_VERIFY(run.answered());
            QCOMPARE(run.error().code, runError);
            QCOMPARE(state()["accessState"].toString(), QString("reauth-required"));
        }
        // The cloud state and the manager's state report the same error.
        QCOMPARE(state()["error"], error);
        QCOMPARE(f->manager->state()["error"], error);
    }

    void lastSyncNeverMovesBack()
    {
        // A lastSync two days ahead of the clock.
        changeState({{"lastSync", "2026-01-07T00:00:00.000Z"}});
        Outcome run;
        m_sync->syncNow(run.done());
        answerCheck(activeReply());
        QTRY_VERIFY(run.answered());
        // The run succeeds but keeps the later lastSync. nextSync goes to 13:30 on the day after
        // it, and the manager reports the clock problem.
        QCOMPARE(run.value(), QJsonObject({{"synced", true}}));
        QCOMPARE(state()["lastSync"].toString(), QString("2026-01-07T00:00:00.000Z"));
        QCOMPARE(state()["nextSync"].toString(), QString("2026-01-08T05:30:00.000Z"));
        QCOMPARE(f->manager->state()["error"].toString(), QString("Device clock is earlier than the last successful sync."));
    }

    void stoppingCancelsTheRun()
    {
        // nextSync is due at start, so start begins a timer-driven run and sends the check.
        m_sync->start();
        QCOMPARE(f->transport->calls.size(), 1);
        const QJsonObject before = state();
        QSignalSpy finished(m_sync.get(), &Sync::stateChanged);
        Outcome run;
        // A run started by the timer has no completion; syncNow is refused meanwhile.
        m_sync->syncNow(run.done());
        QCOMPARE(run.error().message, QString("Cloud sync is running"));
        // stop ends the run with one stateChanged, sets lastError and releases the manager.
        m_sync->stop();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(m_sync->lastError(), QString("Cloud sync stopped"));
        QVERIFY(!f->manager->isBusy());
        // A reply arriving after stop leaves the stored state as it was before the run.
        f->transport->answer(Error{"network", "late"});
        QCOMPARE(state(), before);
        // The timer is stopped as well.
        QCOMPARE(timerDelay(), -1);
    }

    void stopCompletesTheRunWithCancelled()
    {
        Outcome run;
        m_sync->syncNow(run.done());
        // Destroying Sync while the run is open completes its callback with cancelled and frees
        // the manager.
        m_sync.reset();
        QCOMPARE(run.error(), (Error{"cancelled", "Cloud sync stopped"}));
        QVERIFY(!f->manager->isBusy());
        // A reply still arrives after Sync is gone.
        f->transport->answer(activeReply());
    }

    // Through the real client to the test server: the server opens the envelope with
    // the registration key; a reply that never ends keeps the batch and backs off.
    void uploadToTheTestServer()
    {
        CloudTestServer server;
        QVERIFY2(server.start(), qPrintable(server.log()));
        // The server's check replies with an open window, so the run uploads at once.
        QVERIFY(server.setControl({{"check", QJsonObject{{"schedule", openWindow()}}}}));
        CloudFixture online(QDateTime::currentDateTimeUtc(), BindingCheck(), RandomSource(), true);
        Repository repository(online.dir->filePath("printers.sqlite"));
        expectValue(repository.savePrinter(samplePrinter("office", "10.0.0.5"), "office"));
        // Uses the fixture's real client instead of the scripted transport.
        Sync sync(*online.store, repository, *online.manager, *online.client, online.clock->function(), RandomSource());
        // Waits up to 30 s for an answer, and aborts the whole test process if none comes.
        const auto finish = [](Outcome outcome) {
            if (!QTest::qWaitFor([&] { return outcome.answered(); }, 30000))
                qFatal("cloud operation did not complete");
            return outcome;
        };
        Outcome login;
        // Logs in, then enrolls office bound to server printer srv-1, before recording a snapshot
        // to upload.
        online.manager->login({{"serverUrl", server.url().toString()}, {"username", "alice"}, {"password", "secret"}},
                              login.done());
        QVERIFY(finish(login).succeeded());
        Outcome enrol;
        online.manager->enroll({{"customerId", "customer-1"},
                                {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "office"}, {"printerId", "srv-1"},
                                                                    {"identity", "10.0.0.5:161:2c"}}}}},
                               enrol.done());
        QVERIFY(finish(enrol).succeeded());
        expectValue(repository.recordSnapshot(sampleSnapshot("office", isoUtc(online.clock->now())),
                                              online.manager->forwarding("office")));

        // The next telemetry reply never ends, for one request only.
        QVERIFY(server.setControl({{"check", QJsonObject{{"schedule", openWindow()}}},
                                   {"faults", QJsonObject{{"/api/telemetry", QJsonObject{{"neverEnd", true}, {"times", 1}}}}}}));
        Outcome stalled;
        sync.syncNow(stalled.done());
        // The stalled upload times out, the batch stays pending, and one failure is counted.
        QCOMPARE(finish(stalled).error(), (Error{"timeout", "Cloud request timed out"}));
        QCOMPARE(expectValue(online.store->outboxStats(online.state()["queueId"].toString()))["pending"].toInteger(), 1);
        QCOMPARE(online.state()["failures"].toInteger(), 1);

        Outcome synced;
        // The second run delivers the batch. The server records one telemetry event, opens its
        // envelope, and sees srv-1 as the printer id.
        sync.syncNow(synced.done());
        QCOMPARE(finish(synced).value(), QJsonObject({{"synced", true}}));
        const QList<QJsonObject> received = server.events("telemetry");
        QCOMPARE(received.size(), 1);
        QVERIFY(received.first()["opened"].toBool());
        QCOMPARE(received.first()["payload"]["readings"][0]["printerId"].toString(), QString("srv-1"));
        QCOMPARE(expectValue(online.store->stats())["pending"].toInteger(), 0);
    }

    // A failure that cannot be stored (the stored state is one the store refuses to
    // write back, as a full disk would refuse any): the back-off is kept in memory and
    // grows as usual, instead of a check every second behind a past retry time; once
    // the store takes writes again, it is stored.
    void failureThatCannotBeStored()
    {
        Connection connection = openDatabase(f->dir->filePath("cloud.sqlite"), false);
        // Writes a token and a past retryAt into the stored state. The store refuses to write back
        // state holding a token, so every state write fails from here on.
        execute(connection, "UPDATE cloud_state SET value=json_set(value,'$.token','x','$.retryAt','2026-01-05T01:00:00.000Z')");
        const auto failCheck = [&] {
            QCOMPARE(f->transport->calls.last().path, QString("/api/collectors/check"));
            f->transport->answer(Error{"network", "Cloud connection failed"});
        };
        m_sync->start(); // the retry is due
        QCOMPARE(f->transport->calls.size(), 1);
        failCheck();
        // The failure could not be stored: the store keeps the old retryAt and zero failures, and
        // the timer is set to 60 s.
        QCOMPARE(m_sync->lastError(), QString("Private credentials cannot be saved as public state"));
        QCOMPARE(state()["retryAt"].toString(), QString("2026-01-05T01:00:00.000Z"));
        QCOMPARE(state()["failures"].toInteger(), 0);
        QCOMPARE(timerDelay(), 60000);

        // 60 s and 15 s of jitter: nothing before, a check at that time, and the next
        // failure waits 120 s and 15 s.
        const qint64 waits[] = {75000, 135000};
        // Each pass goes 1 ms short of the in-memory retry time and expects a skip, then 1 ms more
        // to trigger a check.
        for (const qint64 wait : waits) {
            const int checks = int(f->transport->calls.size());
            f->clock->advanceMs(wait - 1);
            Outcome early;
            m_sync->runIfDue(early.done());
            QCOMPARE(early.value(), QJsonObject({{"skipped", true}}));
            QCOMPARE(f->transport->calls.size(), checks);
            f->clock->advanceMs(1);
            // A due run started without a completion callback.
            m_sync->runIfDue({});
            QCOMPARE(f->transport->calls.size(), checks + 1);
            // Removing the token lets the store accept writes again, so the next failure is
            // stored.
            if (wait == waits[1])
                execute(connection, "UPDATE cloud_state SET value=json_remove(value,'$.token')");
            failCheck();
        }
        QCOMPARE(state()["failures"].toInteger(), 3);
        // Three failures in all. The third waits 60 s × 2² = 240 s plus 15 s of jitter.
        QCOMPARE(state()["retryAt"].toString(), isoUtc(f->clock->now().addMSecs(240000 + 15000)));
        QCOMPARE(m_sync->lastError(), QString("Cloud connection failed"));
    }

    // A printer detection's access request holds the shared client: "cloud.sync" is
    // refused at once, and the stored failures, retry time and the page's error stay.
    void busyClientLeavesNoTrace()
    {
        QTcpServer silent; // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QUrl server(QString("https://127.0.0.1:%1").arg(silent.serverPort()));
        // A fixed clock and random 0.5, against a server that never answers.
        CloudFixture online(utc("2026-01-05T02:00:00.000Z"), BindingCheck(), [] { return 0.5; }, true);
        Repository repository(online.dir->filePath("printers.sqlite"));
        online.registerCollector({{"serverUrl", server.toString()}});
        Sync sync(*online.store, repository, *online.manager, *online.client, online.clock->function(),
                  [] { return 0.5; });
        Outcome timedOut;
        // The first sync times out and stores one failure; this is the state compared afterwards.
        sync.syncNow(timedOut.done());
        QTRY_VERIFY_WITH_TIMEOUT(timedOut.answered(), 30000);
        QCOMPARE(timedOut.error().code, QString("timeout"));
        const QJsonObject before = online.state();
        QCOMPARE(before["failures"].toInteger(), 1);

        Outcome access;
        // A direct request on the shared client stays open because the server never answers.
        online.client->request(HttpMethod::POST, server, "/api/printer-support/access", SecureBytes(QByteArray("t")),
                               {{"requestId", "r-1"}}, access.done());
        Outcome run;
        sync.syncNow(run.done());
        // The run is refused as busy. The stored state, lastError, syncing flag and manager's busy
        // flag all stay as they were.
        QCOMPARE(run.error(), (Error{"busy", "Another cloud request is running"}));
        QCOMPARE(online.state(), before);
        QCOMPARE(sync.lastError(), QString("Cloud request timed out"));
        QVERIFY(!sync.isSyncing());
        QVERIFY(!online.manager->isBusy());
    }

    void timerFollowsTheDueTime_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<int>("delay");
        // Rows give a state change and the expected timer interval. The interval is capped at 60
        // s, a due time already past gives 1 s, and the earlier of retryAt and nextSync wins.
        QTest::addRow("ten minutes away") << QJsonObject{{"nextSync", "2026-01-05T02:10:00.000Z"}} << 60000;
        QTest::addRow("five seconds away") << QJsonObject{{"nextSync", "2026-01-05T02:00:05.000Z"}} << 5000;
        QTest::addRow("three seconds ago") << QJsonObject{{"nextSync", "2026-01-05T01:59:57.000Z"}} << 1000;
        QTest::addRow("retry before next sync")
            << QJsonObject{{"nextSync", "2026-01-05T02:00:30.000Z"}, {"retryAt", "2026-01-05T02:00:02.000Z"}} << 2000;
        // With no due time, or while disabled, the timer falls back to 60 s.
        QTest::addRow("no due time") << QJsonObject{{"nextSync", QJsonValue::Null}} << 60000;
        QTest::addRow("disabled") << QJsonObject{{"enabled", false}, {"nextSync", "2026-01-05T02:00:05.000Z"}}
                                  << 60000;
    }
    void timerFollowsTheDueTime()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(int, delay);
        // A far nextSync, so start does not begin a run.
        changeState({{"nextSync", "2026-01-06T00:00:00.000Z"}});
        m_sync->start();
        changeState(changes);
        // armTimer recomputes the interval from the changed state.
        m_sync->armTimer();
        QCOMPARE(timerDelay(), delay);
    }

    // start with a due nextSync begins a run, and during it the timer still runs at 60 s.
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
        // The due run is skipped without any call, and nextSync moves to tomorrow's 13:30 local.
        m_sync->runIfDue(due.done());
        QCOMPARE(due.value(), QJsonObject({{"skipped", true}}));
        QVERIFY(f->transport->calls.isEmpty());
        QCOMPARE(state()["nextSync"].toString(), QString("2026-01-06T05:30:00.000Z"));

        // A due retry runs whatever the last sync says.
        changeState({{"retryAt", "2026-01-05T01:59:00.000Z"}});
        Outcome retry;
        m_sync->runIfDue(retry.done());
        // A due retry sends the check and waits for its answer.
        QVERIFY(!retry.answered());
        QCOMPARE(f->transport->calls.size(), 1);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSync)
#include "tst_sync.moc"
