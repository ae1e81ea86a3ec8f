/*
 * Exercises the e-mail store directly against a database file. Before each test, init builds a
 * fresh StoreFiles holding a path, a store and a raw connection to the same file; tests drive the
 * store and use the connection to read tables or tamper with rows and locks. Saved settings carry
 * a generation that each save must match. Snapshots are turned into per-printer condition rows
 * and, when a condition is new or recovers, into incidents with one delivery per recipient. The
 * tests also cover how saves, forgetting a printer, an incident cap, bad stored JSON, a shared
 * writer and a held lock affect those rows.
 */
#include "core/Repository.h"
#include "core/StoredJson.h"
#include "email/Store.h"
#include "tests/email/EmailTestData.h"
#include "tests/email/StoreInspection.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

// Fixed UTC instant used as both the snapshot time and the store's "now", so created_at and
// next_at can be compared with it exactly.
const QDateTime T0(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);

// Scans every condition row and returns the parsed payload of the one for this printer; an empty
// object means the printer has no row, which forgettingAPrinter relies on.
QJsonObject conditionsRow(const Connection &connection, const QString &printerId)
{
    for (const QJsonValue &row : queryRows(connection, "SELECT printer_id,payload FROM email_conditions")) {
        if (row["printer_id"].toString() == printerId)
            return parseStoredObject(row["payload"].toString().toUtf8());
    }
    return {};
}

// Condition lists hold either objects with a "key" or plain key strings; both become a list of
// keys. Anything that is not an array gives an empty list.
QStringList keysOf(const QJsonValue &events)
{
    QStringList keys;
    for (const QJsonValue &event : events.toArray())
        keys.append(event.isObject() ? event["key"].toString() : event.toString());
    return keys;
}

} // namespace

class TestEmailStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test function and every data row, so each starts with an empty database
    // and no test sees another's rows.
    void init()
    {
        m_files = std::make_unique<StoreFiles>();
    }

    void cleanup()
    {
        m_files.reset();
    }

    void settingsAndGenerations()
    {
        // Defaults come back without any save: generation 0 and port 587.
        const Settings defaults = expectValue(m_files->store->settings());
        QCOMPARE(settingsToJson(defaults), settingsToJson(Settings{}));
        QCOMPARE(defaults.port, 587);
        QCOMPARE(defaults.generation, 0);

        QVERIFY(expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false)));
        const Settings saved = expectValue(m_files->store->settings());
        // The save against generation 0 stores generation 1.
        QCOMPARE(saved.generation, 1);
        QCOMPARE(saved.recipients, QStringList{"a@example.com"});
        // A second save still against generation 0 is stale; it changes neither the generation nor
        // the stored recipients.
        const auto stale = m_files->store->saveSettings(Settings{}, 0, false);
        QCOMPARE(errorOf(stale), (Error{"stale-generation", "Settings changed; reload before saving"}));
        QCOMPARE(expectValue(m_files->store->generation()), 1);
        QCOMPARE(expectValue(m_files->store->settings()).recipients, QStringList{"a@example.com"});
        // The payload is compact JSON; its generation is not what counts.
        const QJsonArray rows = queryRows(m_files->db, "SELECT generation,payload FROM email_settings");
        QCOMPARE(rows.size(), 1);
        // The stored payload matches the compact JSON of the settings as read back.
        QCOMPARE(rows[0].toObject()["payload"].toString().toUtf8(), compactJson(settingsToJson(saved)));
    }

    // Stored settings that no longer validate fail every reader, but a valid save
    // still replaces them.
    void unreadableStoredSettingsCanBeReplaced()
    {
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
        // An SMTP object with no fields fails validation when read back.
        execute(m_files->db, "UPDATE email_settings SET payload='{\"smtp\":{},\"preferences\":{}}'");
        const Error refusal{"invalid-email-settings", "Check email addresses, events and SMTP settings"};
        QCOMPARE(errorOf(m_files->store->settings()), refusal);
        QCOMPARE(errorOf(m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0)), refusal);
        QCOMPARE(errorOf(m_files->store->claim(T0)), refusal);
        // The generation column is still readable, so a save against it, generation 1, can replace
        // the bad payload.
        QCOMPARE(expectValue(m_files->store->generation()), 1);
        QVERIFY(expectValue(m_files->store->saveSettings(enabledEmailSettings({"b@example.com"}), 1, true)));
        QCOMPARE(expectValue(m_files->store->settings()).recipients, QStringList{"b@example.com"});
    }

    void savingCancelsUncoveredDeliveries()
    {
        // Recipients are kept in the given order, so each snapshot queues b first and then a.
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"b@example.com", "a@example.com"}), 0, false));
        QVERIFY(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0)));
        // The claim takes the first queued delivery, p1's for b; marking its data as sent means it
        // may already have reached b.
        const Delivery sending = expectValue(m_files->store->claim(T0)).value();
        QCOMPARE(sending.recipient, QStringLiteral("b@example.com"));
        expectValue(m_files->store->setPhase(sending.id, DataSent));
        QVERIFY(expectValue(m_files->store->recordSnapshot(tonerPayload("p2", T0, 5), 20, T0)));
        // Row 4 is p2's delivery for a, made retry-scheduled by hand.
        execute(m_files->db, "UPDATE email_deliveries SET state='retry-scheduled' WHERE rowid=4");

        // Removing b cancels b's deliveries: the one whose data was sent becomes "unconfirmed",
        // p2's queued one "cancelled", both with error "cancelled". Deliveries for a, queued or
        // retry-scheduled, stay as they were.
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 1, true));
        QJsonArray rows = deliveryRows(m_files->db);
        QCOMPARE(column(rows, "recipient"),
                 (QStringList{"b@example.com", "a@example.com", "b@example.com", "a@example.com"}));
        QCOMPARE(column(rows, "state"), (QStringList{"unconfirmed", "queued", "cancelled", "retry-scheduled"}));
        QCOMPARE(column(rows, "error"), (QStringList{"cancelled", "", "cancelled", ""}));
        // Only state and error change.
        QCOMPARE(column(rows, "attempt"), (QStringList{"1", "0", "0", "0"}));

        // Turning notifications off cancels every remaining queued or retry-scheduled delivery,
        // while the unconfirmed one stays unconfirmed.
        Settings off = enabledEmailSettings({"a@example.com"});
        off.enabled = false;
        expectValue(m_files->store->saveSettings(off, 2, true));
        rows = deliveryRows(m_files->db);
        QCOMPARE(column(rows, "state"), (QStringList{"unconfirmed", "cancelled", "cancelled", "cancelled"}));
    }

    void snapshotWhileDisabledChangesNothing()
    {
        // With notifications off even a payload with no printer id is answered false, not refused,
        // and nothing is written.
        QCOMPARE(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0)), false);
        QCOMPARE(expectValue(m_files->store->recordSnapshot(QJsonObject{{"reachable", true}}, 20, T0)), false);
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_conditions").isEmpty());
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_incidents").isEmpty());
    }

    void invalidSnapshotWhileEnabled_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QDateTime>("now");
        // A missing or empty printer id or an invalid time is refused while notifications are on,
        // and no condition row is written.
        QTest::addRow("no printer id") << QJsonObject{{"reachable", false}} << T0;
        QTest::addRow("empty printer id") << QJsonObject{{"printerId", ""}} << T0;
        QTest::addRow("invalid time") << tonerPayload("p1", T0, 5) << QDateTime();
    }

    void invalidSnapshotWhileEnabled()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QDateTime, now);
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
        QCOMPARE(errorOf(m_files->store->recordSnapshot(payload, 20, now)),
                 (Error{"invalid-snapshot", "Invalid event snapshot"}));
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_conditions").isEmpty());
    }

    void conditionToIncidentAndRecovery()
    {
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com", "b@example.com"}), 0, false));
        const QJsonObject low = tonerPayload("p1", T0, 5);
        // The first low reading for p1 yields one incident, created at T0 and expiring 86400 s
        // later, with the snapshot stored unchanged and a single "toner:1" condition.
        QVERIFY(expectValue(m_files->store->recordSnapshot(low, 20, T0)));

        const QJsonArray incidents = queryRows(m_files->db, "SELECT * FROM email_incidents");
        QCOMPARE(incidents.size(), 1);
        QCOMPARE(incidents[0].toObject()["printer_id"].toString(), QStringLiteral("p1"));
        QCOMPARE(incidents[0].toObject()["created_at"].toInteger(), T0.toSecsSinceEpoch());
        QCOMPARE(incidents[0].toObject()["expires_at"].toInteger(), T0.toSecsSinceEpoch() + 86400);
        const QJsonObject incident = parseStoredObject(incidents[0].toObject()["payload"].toString().toUtf8());
        QCOMPARE(incident["snapshot"].toObject(), low);
        QCOMPARE(keysOf(incident["conditions"]), QStringList{"toner:1"});
        QCOMPARE(incident["conditions"].toArray()[0].toObject()["message"].toString(), QStringLiteral("Black Toner: 5% remaining"));

        // One queued delivery per recipient, due at T0 and in phase 0; each message id is built
        // from its delivery id.
        QJsonArray rows = deliveryRows(m_files->db);
        QCOMPARE(column(rows, "recipient"), (QStringList{"a@example.com", "b@example.com"}));
        QCOMPARE(column(rows, "state"), (QStringList{"queued", "queued"}));
        QCOMPARE(rows[0].toObject()["next_at"].toInteger(), T0.toSecsSinceEpoch());
        QCOMPARE(rows[0].toObject()["phase"].toInteger(), 0);
        const QJsonArray messageIds = queryRows(m_files->db, "SELECT id,message_id FROM email_deliveries");
        QCOMPARE(messageIds[0].toObject()["message_id"].toString(),
                 "<" + messageIds[0].toObject()["id"].toString() + "@collector.kvel-inkrow.invalid>");

        // After notifying, the key is both active and notified for p1.
        QJsonObject conditions = conditionsRow(m_files->db, "p1");
        QCOMPARE(keysOf(conditions["active"]), QStringList{"toner:1"});
        QCOMPARE(keysOf(conditions["notified"]), QStringList{"toner:1"});

        // The same condition again: nothing new, though its message follows the reading.
        const QDateTime t1 = T0.addSecs(1800);
        QCOMPARE(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", t1, 4), 20, t1)), false);
        QCOMPARE(queryRows(m_files->db, "SELECT * FROM email_incidents").size(), 1);

        const QDateTime t2 = T0.addSecs(3600);
        // Toner at 90% clears the condition and records a recovery incident whose message uses the
        // last stored reading, 4% from the snapshot at t1, stamped with t2.
        QVERIFY(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", t2, 90), 20, t2)));
        const QJsonArray after = queryRows(m_files->db, "SELECT payload FROM email_incidents ORDER BY created_at");
        QCOMPARE(after.size(), 2);
        const QJsonObject recovery = parseStoredObject(after[1].toObject()["payload"].toString().toUtf8());
        const QJsonObject event = recovery["conditions"].toArray()[0].toObject();
        QCOMPARE(event["event"].toInt(), int(Recovery));
        QCOMPARE(event["message"].toString(), QStringLiteral("Recovered: Black Toner: 4% remaining"));
        QCOMPARE(event["observedAt"].toString(), isoMs(t2));
        conditions = conditionsRow(m_files->db, "p1");
        QVERIFY(conditions["active"].toArray().isEmpty());
        QVERIFY(conditions["notified"].toArray().isEmpty());
    }

    void recoveryDisabledStillForgetsTheKey()
    {
        // Only low toner is enabled: the recovery reading creates no incident but still clears the
        // notified key, so a later low reading would notify again.
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}, {LowToner}), 0, false));
        expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0));
        QCOMPARE(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0.addSecs(60), 90), 20, T0)), false);
        QCOMPARE(queryRows(m_files->db, "SELECT * FROM email_incidents").size(), 1);
        QVERIFY(conditionsRow(m_files->db, "p1")["notified"].toArray().isEmpty());
    }

    void conditionOfADisabledKindIsNeverRecovered()
    {
        // Low toner is not among the enabled events, so the condition becomes active but is never
        // marked notified and no incident is made.
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}, {PaperJam, Recovery}), 0, false));
        QCOMPARE(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0)), false);
        QCOMPARE(keysOf(conditionsRow(m_files->db, "p1")["active"]), QStringList{"toner:1"});
        QVERIFY(conditionsRow(m_files->db, "p1")["notified"].toArray().isEmpty());
        // After all events are enabled, the recovery reading still makes no incident, because the
        // condition was never notified.
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 1, false));
        QCOMPARE(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0.addSecs(60), 90), 20, T0)), false);
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_incidents").isEmpty());
    }

    void thousandPendingIncidentsOverflow()
    {
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
        // Seeds 1000 incidents, each with a retry-scheduled delivery due far beyond T0, so all
        // count as pending.
        execute(m_files->db, "BEGIN;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
                      "INSERT INTO email_incidents SELECT 'i'||i,'old','{}',0,4000000000 FROM n;"
                      "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
                      "SELECT 'd'||id,id,'a@example.com','<x@y>','retry-scheduled',4000000000,0 FROM email_incidents;"
                      "COMMIT;");
        // With 1000 pending, the new incident is not stored; the overflow counter rises to 1, the
        // condition is still marked notified and history reports the overflow.
        QVERIFY(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0)));
        QCOMPARE(queryRows(m_files->db, "SELECT * FROM email_incidents").size(), 1000);
        QCOMPARE(queryInt64(m_files->db, "SELECT overflow FROM email_metadata"), 1);
        QCOMPARE(keysOf(conditionsRow(m_files->db, "p1")["notified"]), QStringList{"toner:1"});
        QCOMPARE(expectValue(m_files->store->history(0, 1))["overflowCount"].toInt(), 1);

        // One pending incident fewer and the next change is stored again.
        execute(m_files->db, "UPDATE email_deliveries SET state='failed' WHERE id='di1'");
        QVERIFY(expectValue(m_files->store->recordSnapshot(tonerPayload("p2", T0, 5), 20, T0)));
        QCOMPARE(queryRows(m_files->db, "SELECT * FROM email_incidents").size(), 1001);
    }

    void forgettingAPrinter()
    {
        // An empty printer id is answered false.
        QCOMPARE(expectValue(m_files->store->forgetPrinter(QString())), false);
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com", "b@example.com"}), 0, false));
        expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0));
        expectValue(m_files->store->recordSnapshot(tonerPayload("p2", T0, 5), 20, T0));
        // Two printers and two recipients give four deliveries; the claim takes p1's first.
        const Delivery sending = expectValue(m_files->store->claim(T0)).value();
        QCOMPARE(sending.printerId, QStringLiteral("p1"));

        // Forgetting p1 cancels both its deliveries, the claimed one included, and deletes its
        // condition row; p2's rows are untouched.
        QVERIFY(expectValue(m_files->store->forgetPrinter("p1")));
        QCOMPARE(column(deliveryRows(m_files->db), "state"), (QStringList{"cancelled", "cancelled", "queued", "queued"}));
        QVERIFY(conditionsRow(m_files->db, "p1").isEmpty());
        QVERIFY(!conditionsRow(m_files->db, "p2").isEmpty());
        // The claimed delivery is no longer active: setting its phase is refused and recording its
        // result returns false.
        QCOMPARE(errorOf(m_files->store->setPhase(sending.id, DataSent)),
                 (Error{"stale-delivery", "Delivery no longer active"}));
        QCOMPARE(expectValue(m_files->store->recordResult(sending.id, {SmtpResult::Accepted, {}}, T0)), false);

        // Its next snapshot starts from no earlier conditions and notifies again.
        QVERIFY(expectValue(m_files->store->recordSnapshot(tonerPayload("p1", T0.addSecs(60), 5), 20, T0)));
    }

    void storedColumnLimits_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("code");
        // Condition payloads that are not a JSON object, are truncated JSON, or exceed 8 MiB (8 *
        // 1024 * 1024 bytes plus the wrapper) make the next snapshot for that printer fail with
        // the given code.
        QTest::addRow("not an object") << QByteArray("[1,2]") << "corrupt-data";
        QTest::addRow("not JSON") << QByteArray("{\"active\":") << "corrupt-data";
        QTest::addRow("over 8 MiB") << ("{\"x\":\"" + QByteArray(8 * 1024 * 1024, 'x') + "\"}") << "size-limit";
    }

    void storedColumnLimits()
    {
        QFETCH(QByteArray, payload);
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
        // Inserted straight into the table, so the store meets the bad payload when it reads p1's
        // conditions.
        Statement insert = prepare(m_files->db, "INSERT INTO email_conditions VALUES('p1',?)");
        bindValue(insert, 1, payload);
        step(insert);
        const auto recorded = m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0);
        QVERIFY(isError(recorded));
        QTEST(errorOf(recorded).code, "code");
        // The failed read leaves no incident behind.
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_incidents").isEmpty());
    }

    // The Repository records snapshots on its connection while the store records
    // incidents on its own, both on one file.
    void twoWritersShareTheFile()
    {
        Repository repository(m_files->path);
        expectValue(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), {}));
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
        // Each round alternates between 5% and 90%, so every snapshot is a change: ten low and ten
        // recovery incidents, 20 in all, alongside the repository's 20 snapshots.
        for (int i = 0; i < 20; ++i) {
            const QDateTime at = T0.addSecs(60 * i);
            expectValue(repository.recordSnapshot(sampleSnapshot("p1", isoMs(at)), {}));
            expectValue(m_files->store->recordSnapshot(tonerPayload("p1", at, i % 2 ? 90 : 5), 20, at));
        }
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM snapshots"), 20);
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_incidents"), 20);
    }

    // Run by the Repository inside the transaction that records the snapshot, the
    // intake commits with it; one that fails half-way takes back only its own writes,
    // so the snapshot stays and the condition is not taken as notified.
    void intakeInsideTheRecording()
    {
        Repository repository(m_files->path);
        expectValue(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), {}));
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
        Result<bool> intake = false;
        // The repository calls this step with its own connection and the snapshot it is recording;
        // the intake runs on that connection with the snapshot's attempt time.
        repository.setRecordingStep([&](const Connection &connection, const QJsonObject &recorded) {
            const QDateTime at = QDateTime::fromString(recorded["attemptedAt"].toString(), Qt::ISODateWithMs);
            intake = Store::recordSnapshotIn(connection, tonerPayload("p1", at, 5), 20, at);
        });
        // The trigger aborts every incident insert, making the intake fail after it has started
        // writing.
        execute(m_files->db,
                "CREATE TRIGGER refused BEFORE INSERT ON email_incidents BEGIN SELECT RAISE(ABORT,'refused'); END");
        // The recording still succeeds, with its snapshot kept and the intake's condition row
        // taken back.
        expectValue(repository.recordSnapshot(sampleSnapshot("p1", isoMs(T0)), {}));
        QVERIFY(isError(intake));
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM snapshots"), 1);
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_conditions").isEmpty());

        // Without the trigger, the second recording's intake succeeds and its incident commits
        // with the snapshot.
        execute(m_files->db, "DROP TRIGGER refused");
        expectValue(repository.recordSnapshot(sampleSnapshot("p1", isoMs(T0.addSecs(60))), {}));
        QCOMPARE(intake, Result<bool>(true));
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM snapshots"), 2);
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_incidents"), 1);
    }

    // Another holder of the write lock makes the store give up after its short busy
    // timeout (well below the 3000 ms of other connections), with nothing half-written.
    void heldWriteLockFailsFast()
    {
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
        Connection holder = openDatabase(m_files->path, false);
        // Another connection takes the write lock and keeps it while the store tries to write.
        execute(holder, "BEGIN IMMEDIATE");
        QElapsedTimer timer;
        timer.start();
        const auto recorded = m_files->store->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0);
        // Both the snapshot and the settings save fail with a database error well under 2500 ms.
        QVERIFY(timer.elapsed() < 2500);
        QCOMPARE(errorOf(recorded), (Error{"database", "Local storage operation failed"}));
        QCOMPARE(errorOf(m_files->store->saveSettings(Settings{}, 1, true)).code, QStringLiteral("database"));
        execute(holder, "ROLLBACK");
        // Once the lock is released, no condition or incident was written and the generation is
        // still 1.
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_conditions").isEmpty());
        QVERIFY(queryRows(m_files->db, "SELECT * FROM email_incidents").isEmpty());
        QCOMPARE(expectValue(m_files->store->generation()), 1);
    }

private:
    // Replaced before and destroyed after each test by init and cleanup.
    std::unique_ptr<StoreFiles> m_files;
};

// Runs the tests under a core application with no GUI; unlike the service tests, no time zone is
// set.
QTEST_GUILESS_MAIN(TestEmailStore)
#include "tst_emailstore.moc"
