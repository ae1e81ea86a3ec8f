#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "monitoring/Monitor.h"
#include "monitoring/PollingAdapter.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using namespace kvel;

namespace {

// Answers polls by hand; records what it was asked.
class PollingDouble : public PollingAdapter {
public:
    struct Pending {
        QJsonObject target;
        QJsonObject credentials;
        Done done;
    };
    QList<Pending> pending;
    QStringList cancelled;
    int concurrency = 2;
    int maxInFlight = 0;
    int busyRefusals = 0; // refuse this many requests at once with "busy"
    QList<bool> roundWaiting; // every change the monitor told

    void request(const QJsonObject &target, const QJsonObject &credentials, Done done,
                 RequestKind kind = RequestKind::MonitorPoll) override
    {
        QCOMPARE(kind, RequestKind::MonitorPoll);
        if (busyRefusals > 0) {
            --busyRefusals;
            done(Error{"busy", "No capacity"});
            return;
        }
        pending.append({target, credentials, std::move(done)});
        maxInFlight = qMax(maxInFlight, int(pending.size()));
    }
    void cancel(const QString &id) override { cancelled << id; }
    void setConcurrency(int n) override { concurrency = n; }
    void setRoundWaiting(bool waiting) override { roundWaiting << waiting; }

    // Answers the oldest request with a reachable snapshot (or the given error).
    QString answer(std::optional<Error> error = std::nullopt, const QJsonArray &alerts = {})
    {
        Pending p = pending.takeFirst();
        const QString id = p.target.value("id").toString();
        if (error)
            p.done(*error);
        else
            p.done(test::sampleSnapshot(id, "2026-01-05T09:00:00.000Z", 1000, alerts));
        return id;
    }
    void answerAll()
    {
        while (!pending.isEmpty())
            answer();
    }
};

const QByteArray Community = R"({"version":"2c","community":"public"})";

// Counts the queued calls an object receives; a pass the Monitor schedules at once is one.
class QueuedCallCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
};

} // namespace

class TestMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> dir;
    std::unique_ptr<Repository> repository;
    std::unique_ptr<CredentialStore> credentials;
    std::unique_ptr<PollingDouble> polling;
    std::unique_ptr<Monitor> monitor;

    void addPrinters(int count, bool withSecret = true)
    {
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0'));
            QVERIFY(!isError(repository->savePrinter(
                test::samplePrinter(id, QStringLiteral("10.0.%1.%2").arg(i / 200).arg(i % 200 + 1)), id)));
            if (withSecret)
                QVERIFY(!isError(credentials->store(id, SecureBytes(Community))));
        }
    }

    // Only for checking that something did NOT happen: lets queued work run a while.
    static void settle() { QTest::qWait(20); }

private Q_SLOTS:
    void init()
    {
        dir = std::make_unique<test::TempDataDir>();
        repository = std::make_unique<Repository>(dir->filePath("printers.sqlite"));
        credentials = std::make_unique<CredentialStore>(
            dir->filePath("credentials"), makeProtectedFileBackend(dir->filePath("credentials"), dir->filePath("key")));
        polling = std::make_unique<PollingDouble>();
        monitor = std::make_unique<Monitor>(*repository, *credentials, *polling);
    }
    void cleanup()
    {
        monitor.reset();
        polling.reset();
        credentials.reset();
        repository.reset();
        dir.reset();
    }

    // 120 printers are read in pages of 50, polled two at a time, each recorded once.
    void roundPagesThroughFleet()
    {
        addPrinters(120);
        QSignalSpy recorded(monitor.get(), &Monitor::snapshotRecorded);
        QSignalSpy changed(monitor.get(), &Monitor::printerChanged);
        monitor->start();
        monitor->start();
        QStringList answered;
        while (answered.size() < 120) {
            QVERIFY(QTest::qWaitFor([this] { return !polling->pending.isEmpty(); }, 10000));
            QVERIFY(polling->pending.size() <= 2);
            for (const auto &p : polling->pending)
                QCOMPARE(p.credentials, QJsonDocument::fromJson(Community).object());
            while (!polling->pending.isEmpty())
                answered << polling->answer();
        }
        QTRY_COMPARE(recorded.size(), 120);
        QCOMPARE(QSet<QString>(answered.begin(), answered.end()).size(), 120);
        QCOMPARE(changed.size(), 120);
        QCOMPARE(polling->maxInFlight, 2);
        QCOMPARE(monitor->status()["rounds"].toInt(), 1);
        QCOMPARE(monitor->status()["active"].toInt(), 0);
        // The adapter heard that polls were waiting, and that the round is over.
        QVERIFY(polling->roundWaiting.contains(true));
        QCOMPARE(polling->roundWaiting.last(), false);
    }

    void timerTicksOweOneRound()
    {
        addPrinters(1);
        monitor->setInterval(5); // becomes 10 ms
        monitor->start();
        // Several ticks while the only poll is unanswered.
        QTRY_VERIFY(monitor->status()["delayedRounds"].toInt() >= 2);
        QCOMPARE(monitor->status()["rounds"].toInt(), 1);
        QCOMPARE(polling->pending.size(), 1);
        polling->answer();
        QTRY_COMPARE(polling->pending.size(), 1); // the owed round's poll
        QCOMPARE(monitor->status()["rounds"].toInt(), 2); // exactly one owed round started
    }

    void busyIsRetriedWithoutFailureSnapshot()
    {
        addPrinters(1);
        QSignalSpy recorded(monitor.get(), &Monitor::snapshotRecorded);
        polling->busyRefusals = 1;
        QElapsedTimer sinceStart;
        sinceStart.start();
        monitor->start();
        QTRY_COMPARE(polling->pending.size(), 1);
        QVERIFY2(sinceStart.elapsed() >= 100, "the refused poll was retried before 100 ms");
        QVERIFY(recorded.isEmpty());
        // A refused poll waits for a slot until it is retried, however long that takes.
        QCOMPARE(polling->roundWaiting, (QList<bool>{true, false}));
        polling->answer();
        QTRY_COMPARE(recorded.size(), 1);
        QCOMPARE(recorded[0][0].value<QJsonObject>()["reachable"].toBool(), true);
    }

    void failedPolls_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("withoutCredentials");
        QTest::addRow("printer did not answer") << "stored" << false;
        QTest::addRow("secret never stored") << "missing" << true;
        QTest::addRow("master key replaced") << "unreadable" << true;
    }

    // A failed poll is recorded as one, and a printer that did not answer is
    // announced unreachable. A poll that could not read the printer's credentials
    // never asked it: it says so, and raises nothing, keeping the alerts it had.
    void failedPolls()
    {
        QFETCH(QString, secret);
        QFETCH(bool, withoutCredentials);
        addPrinters(1, secret != "missing");
        if (secret == "unreadable") {
            QFile key(dir->filePath("key/master.key"));
            QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(key.write(QByteArray(32, '\x5a')), 32);
        }
        QVERIFY(!isError(repository->saveAlertState("p000", {"toner:1.1"})));
        QSignalSpy recorded(monitor.get(), &Monitor::snapshotRecorded);
        QSignalSpy alerts(monitor.get(), &Monitor::alertsRaised);
        monitor->start();
        if (!withoutCredentials) {
            QTRY_COMPARE(polling->pending.size(), 1);
            polling->answer(Error{"timeout", "Printer did not answer"});
        }
        QTRY_COMPARE(recorded.size(), 1);
        QVERIFY(polling->pending.isEmpty());

        const QJsonObject latest = std::get<0>(repository->latest("p000"));
        QCOMPARE(latest.value("reachable"), QJsonValue(false));
        QCOMPARE(latest.value("credentialsUnavailable").toBool(), withoutCredentials);
        QJsonArray diagnostics{"Printer request failed"};
        if (withoutCredentials)
            diagnostics.append("Printer credentials unavailable");
        QCOMPARE(latest.value("diagnostics").toArray(), diagnostics);
        if (withoutCredentials) {
            QCOMPARE(std::get<0>(repository->alertState("p000")), QJsonArray{"toner:1.1"});
            QVERIFY(alerts.isEmpty()); // raised, if at all, before the snapshot is announced
        } else {
            QCOMPARE(std::get<0>(repository->alertState("p000")), (QJsonArray{"offline", "toner:1.1"}));
            QCOMPARE(alerts.size(), 1);
            QCOMPARE(alerts[0][1].toString(), QStringLiteral("Printer is unreachable through SNMP"));
        }
    }

    void restartCancelsRunningPoll()
    {
        addPrinters(1);
        QSignalSpy recorded(monitor.get(), &Monitor::snapshotRecorded);
        monitor->start();
        QTRY_COMPARE(polling->pending.size(), 1);
        monitor->restart("p000");
        QCOMPARE(polling->cancelled, QStringList{"p000"});
        // Until the cancelled poll comes back the monitor waits for it, not spins.
        QueuedCallCounter calls;
        monitor->installEventFilter(&calls);
        QTest::qWait(100);
        monitor->removeEventFilter(&calls);
        QVERIFY2(calls.count <= 2, qPrintable(QString::number(calls.count)));
        polling->answer(Error{"cancelled", "Request cancelled"});
        QTRY_COMPARE(polling->pending.size(), 1); // the new poll
        QVERIFY(recorded.isEmpty());
        polling->answer();
        QTRY_COMPARE(recorded.size(), 1);
    }

    void nothingRecordedAfterStop()
    {
        addPrinters(2);
        QSignalSpy recorded(monitor.get(), &Monitor::snapshotRecorded);
        monitor->start();
        QTRY_COMPARE(monitor->status()["active"].toInt(), 2);
        monitor->stop();
        QCOMPARE(polling->cancelled.size(), 2);
        polling->answerAll();
        QTRY_COMPARE(monitor->status()["active"].toInt(), 0); // both replies came back
        QVERIFY(recorded.isEmpty());
        QVERIFY(!monitor->refresh("p000"));
        QVERIFY(!monitor->refresh(QString()));
        settle();
        QVERIFY(polling->pending.isEmpty());
    }

    // A printer removed while it is polled gets nothing recorded and no storage error;
    // the other printer's result is recorded.
    void removedDuringPollRecordsNothing()
    {
        addPrinters(2);
        QSignalSpy recorded(monitor.get(), &Monitor::snapshotRecorded);
        QSignalSpy failed(monitor.get(), &Monitor::storageError);
        monitor->start();
        QTRY_COMPARE(monitor->status()["active"].toInt(), 2);
        QVERIFY(!isError(repository->removePrinter("p000")));
        polling->answerAll();
        QTRY_COMPARE(recorded.size(), 1);
        QCOMPARE(recorded.first().first().toJsonObject()["printerId"].toString(), QString("p001"));
        settle();
        QCOMPARE(recorded.size(), 1);
        QVERIFY(failed.isEmpty());
    }

    // Every refresh asked for is polled in the run it joined, however many there are.
    void everyRefreshIsPolled()
    {
        monitor->start();
        settle();
        QCOMPARE(monitor->status()["rounds"].toInt(), 1); // an empty fleet: over at once
        addPrinters(53);
        for (int i = 0; i < 53; ++i)
            QVERIFY(monitor->refresh(QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0'))));
        QCOMPARE(monitor->status()["queued"].toInt(), 53);
        QSet<QString> polled;
        QVERIFY(QTest::qWaitFor([&] {
            while (!polling->pending.isEmpty())
                polled << polling->answer();
            return polled.size() == 53 && monitor->status()["active"].toInt() == 0;
        }, 20000));
        settle();
        QCOMPARE(monitor->status()["rounds"].toInt(), 1);
    }

    // A refresh during a round goes ahead of the round's page, also after the page's
    // polls were refused and queued again; a whole-fleet refresh while single polls
    // run is owed a round.
    void refreshGoesAheadOfTheRound()
    {
        addPrinters(120);
        monitor->start();
        QTRY_COMPARE(polling->pending.size(), 2);
        polling->answer(Error{"busy", "No capacity"});
        polling->answer(Error{"busy", "No capacity"});
        QVERIFY(monitor->refresh("p119"));
        QVERIFY(monitor->refresh("p049")); // already waiting in the page
        QTRY_COMPARE(polling->pending.size(), 2);
        QCOMPARE(polling->pending[0].target["id"].toString(), "p049"); // the latest refresh first
        QCOMPARE(polling->pending[1].target["id"].toString(), "p119");
    }

    // A person's refresh goes ahead of every waiting poll, also of printers saved
    // before it and when the printer already waits; saved printers keep their order.
    void refreshGoesFirstSavesKeepTheirOrder()
    {
        addPrinters(6);
        monitor->start();
        QTRY_COMPARE(polling->pending.size(), 2);
        for (const char *saved : {"p002", "p003", "p004", "p005"})
            monitor->restart(saved);
        QVERIFY(monitor->refresh("p005"));
        monitor->restart("p003"); // saved again: stays where it waits
        QVERIFY(monitor->refresh("p004"));
        QStringList polled;
        while (polled.size() < 6) {
            QVERIFY(QTest::qWaitFor([this] { return !polling->pending.isEmpty(); }, 10000));
            polled << polling->answer();
        }
        QCOMPARE(polled, (QStringList{"p000", "p001", "p004", "p005", "p002", "p003"}));
    }

    void wholeFleetRefreshDuringSinglePollsIsOwed()
    {
        monitor->start();
        settle();
        addPrinters(2);
        QVERIFY(monitor->refresh("p000"));
        QVERIFY(monitor->refresh(QString()));
        QTRY_COMPARE(polling->pending.size(), 1);
        polling->answer();
        QTRY_COMPARE(polling->pending.size(), 2); // the owed round
        QCOMPARE(monitor->status()["rounds"].toInt(), 2);
    }

    // Alerts only for keys not raised before, and only with notifications on.
    void alertsOnlyWhenFreshAndEnabled()
    {
        addPrinters(1);
        QSignalSpy alerts(monitor.get(), &Monitor::alertsRaised);
        QSignalSpy recorded(monitor.get(), &Monitor::snapshotRecorded);
        const QJsonArray jam{test::issue("alert:1:8", "Paper jam", "critical")};
        const auto answerJam = [&](const char *attemptedAt) {
            if (!QTest::qWaitFor([&] { return polling->pending.size() == 1; }))
                return false;
            polling->pending.takeFirst().done(test::sampleSnapshot("p000", attemptedAt, 1000, jam));
            return true;
        };
        monitor->start();
        QVERIFY(answerJam("2026-01-05T09:00:00.000Z"));
        QTRY_COMPARE(recorded.size(), 1);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts[0][1].toString(), QStringLiteral("Paper jam"));

        monitor->refresh("p000");
        QVERIFY(answerJam("2026-01-05T09:30:00.000Z"));
        QTRY_COMPARE(recorded.size(), 2);
        QCOMPARE(alerts.size(), 1);

        QJsonObject settings = std::get<0>(repository->settings());
        settings["notifications"] = false;
        QVERIFY(!isError(repository->saveSettings(settings)));
        QVERIFY(!isError(repository->saveAlertState("p000", {})));
        monitor->refresh("p000");
        QVERIFY(answerJam("2026-01-05T10:00:00.000Z"));
        QTRY_COMPARE(recorded.size(), 3);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(std::get<0>(repository->alertState("p000")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
