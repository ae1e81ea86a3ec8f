/*
 * Exercises the email delivery queue in Store. recordSnapshot turns a low-toner poll into an
 * incident with one delivery row per recipient. claim hands out the next due row as sending, and
 * also expires and purges rows. setPhase marks data as sent, recordResult settles the row,
 * recoverAfterRestart repairs rows left sending, retry requeues finished rows, and history pages
 * through them. Each test starts from fresh store files with email enabled for two recipients, and
 * reads or rewrites email_deliveries through SQL helpers. The same binary runs as a child process
 * when main sees a flag, so one test can kill a sender mid-send.
 */
#include "core/StoredJson.h"
#include "email/Store.h"
#include "tests/email/EmailTestData.h"
#include "tests/email/StoreInspection.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

// Rows store integer seconds, so S0 lets tests compare columns such as next_at and updated_at
// directly.
const QDateTime T0(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
const qint64 S0 = T0.toSecsSinceEpoch();
// Two recipients give each incident two delivery rows, for the first recipient and then the
// second, in row order.
const QStringList recipients{"a@example.com", "b@example.com"};

// Helper mode: claims the first delivery of the store in dir, reports the phase it
// recorded and waits to be killed before it can record a result.
int sendingChild(const QString &dir, int phase)
{
    // Opens the parent's database file; the parent released its own store first.
    const auto store = Store::open(dir + "/printers.sqlite");
    const auto claimed = store->claim(T0);
    // Exit codes 2, 3 and 4 tell which step the child reached; 2 means the claim failed or nothing
    // was due.
    if (isError(claimed) || !std::get<0>(claimed))
        return 2;
    // Phase 0 leaves the claimed row before data; only DataSent is recorded here.
    if (phase == DataSent && isError(store->setPhase(std::get<0>(claimed)->id, DataSent)))
        return 3;
    // The flush matters: without it the parent's waitForReadyRead could miss the line while the
    // child blocks on stdin.
    std::fputs("sending\n", stdout);
    std::fflush(stdout);
    char line[16];
    // The parent never writes to stdin and kills the child here, so no result is ever recorded; 4
    // is returned only if stdin closes.
    std::fgets(line, sizeof line, stdin);
    return 4;
}

} // namespace

class TestDeliveryQueue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test; the other saveSettings arguments are passed as 0 and false.
    void init()
    {
        m_files = std::make_unique<StoreFiles>();
        expectValue(m_files->store->saveSettings(enabledEmailSettings(recipients), 0, false));
    }

    void cleanup()
    {
        // Releases the StoreFiles made by init, so the next test starts fresh.
        m_files.reset();
    }

    void claimOrder()
    {
        // p1 makes rows 1 and 2 at T0, and p2 makes rows 3 and 4, ten seconds earlier.
        incident("p1", T0);
        incident("p2", T0.addSecs(-10));
        // Moves p2's second recipient an hour later, so it is not due at T0.
        execute(m_files->db, "UPDATE email_deliveries SET next_at=next_at+3600 WHERE rowid=4");
        // p2's first row is claimed first because it is due ten seconds before p1's rows.
        const Delivery first = expectValue(m_files->store->claim(T0)).value();
        QCOMPARE(first.printerId, QStringLiteral("p2")); // earliest due first
        QCOMPARE(first.recipient, QStringLiteral("a@example.com"));
        QCOMPARE(first.attempt, 1u);
        QCOMPARE(first.createdAt, T0.addSecs(-10));
        // Expiry is one day after creation: T0 - 10 s + 86400 s = T0 + 86390 s.
        QCOMPARE(first.expiresAt, T0.addSecs(86390));
        QCOMPARE(first.snapshot["name"].toString(), QStringLiteral("Printer p2"));
        QCOMPARE(first.conditions.size(), 1);
        QCOMPARE(first.conditions.first().key, QStringLiteral("toner:1"));
        QCOMPARE(first.messageId, "<" + first.id + "@collector.kvel-inkrow.invalid>");
        // One sending at a time.
        QVERIFY(!expectValue(m_files->store->claim(T0)));
        expectValue(m_files->store->recordResult(first.id, {SmtpResult::Accepted, {}}, T0));
        // Equal due times in insertion order; the p2 delivery due later is not claimed.
        QStringList claimed;
        while (const auto next = expectValue(m_files->store->claim(T0))) {
            claimed.append(next->printerId + "/" + next->recipient);
            expectValue(m_files->store->recordResult(next->id, {SmtpResult::Accepted, {}}, T0));
        }
        QCOMPARE(claimed, (QStringList{"p1/a@example.com", "p1/b@example.com"}));
        // States are listed in row order; row 4 was never due, so it stays queued.
        QCOMPARE(column(deliveryRows(m_files->db), "state"), (QStringList{"accepted", "accepted", "accepted", "queued"}));
    }

    void claimWhileDisabledStillPurges()
    {
        // Two days old, so past the one-day expiry.
        incident("p1", T0.addDays(-2));
        Settings off = enabledEmailSettings(recipients);
        off.enabled = false;
        expectValue(m_files->store->saveSettings(off, 1, false));
        // Claim yields nothing while disabled, yet still marks both rows expired.
        QVERIFY(!expectValue(m_files->store->claim(T0)));
        QCOMPARE(column(deliveryRows(m_files->db), "state"), (QStringList{"expired", "expired"}));
    }

    void incidentExpiresExactlyAfterOneDay()
    {
        incident("p1", T0);
        // At 86399 seconds the row can still be claimed.
        QVERIFY(expectValue(m_files->store->claim(T0.addSecs(86399))));
        expectValue(m_files->store->recoverAfterRestart(T0.addSecs(86399))); // back to retry-scheduled
        const QJsonArray rows = deliveryRows(m_files->db);
        QCOMPARE(column(rows, "state"), (QStringList{"retry-scheduled", "queued"}));
        // At exactly 86400 seconds both rows expire, with updated_at set to that moment.
        QVERIFY(!expectValue(m_files->store->claim(T0.addSecs(86400))));
        QCOMPARE(column(deliveryRows(m_files->db), "state"), (QStringList{"expired", "expired"}));
        QCOMPARE(deliveryRows(m_files->db)[1].toObject()["updated_at"].toInteger(), S0 + 86400);
    }

    // The state a result leads to, by outcome, the phase recorded and the number of
    // the send: next_at as an offset from now, and the stored error.
    void recordResult_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("errorClass");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("delay");
        QTest::addColumn<QString>("error");

        // Registers one row; the outcome numbers 0 to 4 stand for the cases named in each row.
        const auto row = [](const char *name, int outcome, const char *errorClass, int phase, int attempt,
                            const char *state, int delay, const char *error) {
            QTest::addRow("%s", name) << outcome << errorClass << phase << attempt << state << delay << error;
        };
        row("accepted", 0, "", 0, 1, "accepted", 0, "");
        row("accepted after data", 0, "protocol", 1, 2, "accepted", 0, "");
        // Transient failures before data back off 60, 300, 900, 3600 and 14400 seconds for sends 1
        // to 5; the sixth send fails.
        row("transient 1", 1, "connection", 0, 1, "retry-scheduled", 60, "connection");
        row("transient 2", 1, "timeout", 0, 2, "retry-scheduled", 300, "timeout");
        row("transient 3", 1, "render", 0, 3, "retry-scheduled", 900, "render");
        row("transient 4", 1, "recipient", 0, 4, "retry-scheduled", 3600, "recipient");
        row("transient 5, last retry", 1, "storage", 0, 5, "retry-scheduled", 14400, "storage");
        row("transient 6 fails", 1, "connection", 0, 6, "failed", 0, "connection");
        // Once data was sent a failure cannot be retried automatically, so the row becomes
        // unconfirmed.
        row("transient after data", 1, "connection", 1, 1, "unconfirmed", 0, "connection");
        row("permanent certificate", 2, "certificate", 0, 1, "failed", 0, "certificate");
        row("permanent authentication", 2, "authentication", 0, 1, "failed", 0, "authentication");
        // Error classes outside the known set, such as auth or busy, are stored as send-failed.
        row("unknown class auth", 2, "auth", 0, 1, "failed", 0, "send-failed");
        row("busy stored as send-failed", 2, "busy", 0, 1, "failed", 0, "send-failed");
        row("configuration", 2, "configuration", 0, 3, "failed", 0, "configuration");
        // After data, even a permanent failure or a cancel leaves the row unconfirmed.
        row("permanent after data", 2, "protocol", 1, 1, "unconfirmed", 0, "protocol");
        row("unconfirmed", 3, "connection", 0, 1, "unconfirmed", 0, "connection");
        row("cancelled", 4, "cancelled", 0, 1, "cancelled", 0, "cancelled");
        row("cancelled after data", 4, "cancelled", 1, 1, "unconfirmed", 0, "cancelled");
    }

    void recordResult()
    {
        QFETCH(int, outcome);
        QFETCH(QString, errorClass);
        QFETCH(int, phase);
        QFETCH(int, attempt);
        incident("p1", T0);
        const Delivery delivery = expectValue(m_files->store->claim(T0)).value();
        // Sets the send number directly, so each row can test a later attempt without looping
        // through claims.
        execute(m_files->db, QString("UPDATE email_deliveries SET attempt=%1 WHERE state='sending'").arg(attempt).toUtf8());
        if (phase == DataSent)
            expectValue(m_files->store->setPhase(delivery.id, DataSent));
        // The result comes 30 s after the claim; delay is measured from this time, and 0 means
        // next_at equals now.
        const QDateTime now = T0.addSecs(30);
        QVERIFY(expectValue(m_files->store->recordResult(delivery.id, {outcome, errorClass}, now)));
        const QJsonObject row = deliveryRows(m_files->db)[0].toObject();
        QTEST(row["state"].toString(), "state");
        QTEST(int(row["next_at"].toInteger() - now.toSecsSinceEpoch()), "delay");
        QTEST(row["error"].toString(), "error");
        QCOMPARE(row["updated_at"].toInteger(), now.toSecsSinceEpoch());
        QCOMPARE(row["attempt"].toInteger(), attempt);
        // Nothing that is no longer sending changes again.
        QCOMPARE(expectValue(m_files->store->recordResult(delivery.id, {SmtpResult::Accepted, {}}, now)), false);
    }

    void transientFailuresSendSixTimes()
    {
        incident("p1", T0);
        // A single recipient keeps the loop on one row.
        execute(m_files->db, "DELETE FROM email_deliveries WHERE recipient='b@example.com'");
        QDateTime now = T0;
        int sends = 0;
        while (const auto delivery = expectValue(m_files->store->claim(now))) {
            ++sends;
            QCOMPARE(delivery->attempt, quint32(sends));
            expectValue(m_files->store->recordResult(delivery->id, {SmtpResult::Transient, "timeout"}, now));
            // Jumps to each stored next_at: 60 + 300 + 900 + 3600 + 14400 = 19260 s, well inside
            // the one-day expiry, so expiry never stops the loop.
            now = QDateTime::fromSecsSinceEpoch(deliveryRows(m_files->db)[0].toObject()["next_at"].toInteger(), Qt::UTC);
        }
        QCOMPARE(sends, 6);
        QCOMPARE(column(deliveryRows(m_files->db), "state"), QStringList{"failed"});
    }

    void restartRecovery_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("state");
        QTest::addRow("before data") << 0 << "retry-scheduled";
        QTest::addRow("after data") << 1 << "unconfirmed";
    }

    void restartRecovery()
    {
        QFETCH(int, phase);
        incident("p1", T0);
        const Delivery delivery = expectValue(m_files->store->claim(T0)).value();
        if (phase == DataSent)
            expectValue(m_files->store->setPhase(delivery.id, DataSent));
        // Recovery at T0 + 5 sets next_at to S0 + 65, 60 s later, and records the error "restart"
        // with the attempt unchanged.
        QVERIFY(expectValue(m_files->store->recoverAfterRestart(T0.addSecs(5))));
        const QJsonObject row = deliveryRows(m_files->db)[0].toObject();
        QTEST(row["state"].toString(), "state");
        QCOMPARE(row["next_at"].toInteger(), S0 + 65);
        QCOMPARE(row["error"].toString(), QStringLiteral("restart"));
        QCOMPARE(row["attempt"].toInteger(), 1);
        // The recovered row is no longer sending, so setPhase refuses it.
        QCOMPARE(errorOf(m_files->store->setPhase(delivery.id, DataSent)).code, QStringLiteral("stale-delivery"));
    }

    // A collector killed between the phase and the result: after the restart the
    // delivery is recovered once, never lost and never sent twice unasked.
    void killedWhileSending_data()
    {
        restartRecovery_data();
    }

    void killedWhileSending()
    {
        QFETCH(int, phase);
        incident("p1", T0);
        execute(m_files->db, "DELETE FROM email_deliveries WHERE recipient='b@example.com'");
        // Releases the store so that the child alone holds the row while it sends.
        m_files->store.reset();
        QProcess child;
        // Starts this same executable in child mode; see main.
        child.start(QCoreApplication::applicationFilePath(),
                    {"--sending-child", m_files->dir.path(), QString::number(phase)});
        QVERIFY(child.waitForReadyRead(30000));
        QCOMPARE(child.readLine(), QByteArray("sending\n"));
        child.kill();
        QVERIFY(child.waitForFinished(30000));
        // The kill left the row sending, the state a crash leaves behind.
        QCOMPARE(column(deliveryRows(m_files->db), "state"), QStringList{"sending"});

        m_files->store = Store::open(m_files->path);
        expectValue(m_files->store->recoverAfterRestart(T0));
        QTEST(deliveryRows(m_files->db)[0].toObject()["state"].toString(), "state");
        int claims = 0;
        // An hour later any retry is due. An unconfirmed row is never claimed, while a
        // retry-scheduled row is claimed once.
        while (const auto delivery = expectValue(m_files->store->claim(T0.addSecs(3600)))) {
            ++claims;
            expectValue(m_files->store->recordResult(delivery->id, {SmtpResult::Accepted, {}}, T0.addSecs(3600)));
        }
        QCOMPARE(claims, phase == DataSent ? 0 : 1);
        // One row remains, so recovery neither lost the delivery nor copied it.
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_deliveries"), 1);
    }

    void manualRetry()
    {
        incident("p1", T0);
        const Delivery a = expectValue(m_files->store->claim(T0)).value();
        expectValue(m_files->store->recordResult(a.id, {SmtpResult::Permanent, "recipient"}, T0));
        const Delivery b = expectValue(m_files->store->claim(T0)).value();
        expectValue(m_files->store->setPhase(b.id, DataSent));
        expectValue(m_files->store->recordResult(b.id, {SmtpResult::Transient, "connection"}, T0));
        // a failed permanently; b failed after data and is unconfirmed.
        QCOMPARE(column(deliveryRows(m_files->db), "state"), (QStringList{"failed", "unconfirmed"}));

        const Error unavailable{"retry-unavailable", "This notification cannot be retried"};
        const QDateTime later = T0.addSecs(600);
        QCOMPARE(errorOf(m_files->store->retry("no-such-id", false, later)), unavailable);
        // An unconfirmed row needs the second argument set to true, since it may already have been
        // delivered.
        QCOMPARE(errorOf(m_files->store->retry(b.id, false, later)),
                 (Error{"duplicate-warning", "This email may already have been accepted. Retry can send a duplicate."}));
        QCOMPARE(errorOf(m_files->store->retry(a.id, false, T0.addSecs(86400))), unavailable); // expired

        // Requeuing resets attempt to 0, clears the error and makes the row due at the retry time.
        QVERIFY(expectValue(m_files->store->retry(a.id, false, later)));
        QVERIFY(expectValue(m_files->store->retry(b.id, true, later)));
        QJsonArray rows = deliveryRows(m_files->db);
        QCOMPARE(column(rows, "state"), (QStringList{"queued", "queued"}));
        QCOMPARE(column(rows, "attempt"), (QStringList{"0", "0"}));
        QCOMPARE(column(rows, "error"), (QStringList{"", ""}));
        QCOMPARE(rows[0].toObject()["next_at"].toInteger(), later.toSecsSinceEpoch());
        QCOMPARE(errorOf(m_files->store->retry(a.id, false, later)), unavailable); // queued now
        // The retried row keeps its id and message id, and its attempt count starts again at 1.
        const Delivery again = expectValue(m_files->store->claim(later)).value();
        QCOMPARE(again.id, a.id);
        QCOMPARE(again.messageId, a.messageId);
        QCOMPARE(again.attempt, 1u);
        expectValue(m_files->store->recordResult(again.id, {SmtpResult::Permanent, "recipient"}, later));

        // A recipient no longer listed, or notifications off, cannot be retried.
        expectValue(m_files->store->saveSettings(enabledEmailSettings({"b@example.com"}), 1, false));
        QCOMPARE(errorOf(m_files->store->retry(a.id, false, later)), unavailable);
        Settings off = enabledEmailSettings(recipients);
        off.enabled = false;
        expectValue(m_files->store->saveSettings(off, 2, false));
        QCOMPARE(errorOf(m_files->store->retry(a.id, false, later)), unavailable);
    }

    void purgeBoundaries()
    {
        incident("p1", T0);
        // Forty days after T0; rows finished exactly 30 days before now are purged, and rows
        // finished one second later stay.
        const qint64 now = S0 + 40 * 86400;
        execute(m_files->db, QString("UPDATE email_deliveries SET state='accepted',updated_at=%1 WHERE rowid=1;"
                              "UPDATE email_deliveries SET state='failed',updated_at=%2 WHERE rowid=2;")
                          .arg(now - 30 * 86400)
                          .arg(now - 30 * 86400 + 1)
                          .toUtf8());
        expectValue(m_files->store->claim(QDateTime::fromSecsSinceEpoch(now, Qt::UTC)));
        QCOMPARE(column(deliveryRows(m_files->db), "recipient"), QStringList{"b@example.com"});
        // The incident stays while one of its deliveries remains.
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_incidents"), 1);

        execute(m_files->db, QString("UPDATE email_deliveries SET updated_at=%1").arg(now - 30 * 86400).toUtf8());
        // recoverAfterRestart purges too, and removes the incident once its deliveries are gone.
        expectValue(m_files->store->recoverAfterRestart(QDateTime::fromSecsSinceEpoch(now, Qt::UTC)));
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_deliveries"), 0);
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_incidents"), 0);
    }

    void keepsTheNewestTenThousandFinished()
    {
        // 10001 finished deliveries; the two oldest share updated_at, so the lower
        // row id goes.
        execute(m_files->db, QString("BEGIN;"
                              "INSERT INTO email_incidents VALUES('i','p1','{}',%1,%2);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10001) "
                              "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
                              "SELECT 'd'||i,'i','a@example.com','<x@y>','accepted',0,%1+max(i,2) FROM n;"
                              "COMMIT;")
                          .arg(S0)
                          .arg(S0 + 86400)
                          .toUtf8());
        // updated_at is S0 + max(i, 2), so d1 and d2 both get S0 + 2; the claim purges one of the
        // 10001 rows, and the lower row id, d1, goes.
        expectValue(m_files->store->claim(T0.addSecs(20000)));
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_deliveries"), 10000);
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_deliveries WHERE id='d1'"), 0);
        QCOMPARE(queryInt64(m_files->db, "SELECT COUNT(*) FROM email_deliveries WHERE id='d2'"), 1);
    }

    void historyPages()
    {
        // Valid pages have a cursor of at least 0 and a size from 1 to 100.
        QCOMPARE(errorOf(m_files->store->history(0, 0)), (Error{"invalid-page", "Invalid history page"}));
        QCOMPARE(errorOf(m_files->store->history(0, 101)).code, QStringLiteral("invalid-page"));
        QCOMPARE(errorOf(m_files->store->history(-1, 10)).code, QStringLiteral("invalid-page"));

        incident("p1", T0);
        incident("p2", T0.addSecs(60));
        // Leaves rows 1, 2 and 3; pages run from the highest row number downward.
        execute(m_files->db, "DELETE FROM email_deliveries WHERE rowid=4");
        const QJsonObject first = expectValue(m_files->store->history(0, 2));
        const QJsonArray rows = first["rows"].toArray();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].toObject()["row"].toInteger(), 3);
        QCOMPARE(rows[1].toObject()["row"].toInteger(), 2);
        // nextCursor is the last row number returned; the next page starts below it, and 0 marks
        // the end.
        QCOMPARE(first["nextCursor"].toInteger(), 2);
        QCOMPARE(first["overflowCount"].toInteger(), 0);
        const QJsonObject row = rows[0].toObject();
        QCOMPARE(row.keys(), (QStringList{"attempt", "conditions", "createdAt", "error", "id", "nextAt", "printerId",
                                         "printerName", "recipient", "row", "state"}));
        QCOMPARE(row["printerName"].toString(), QStringLiteral("Printer p2"));
        QCOMPARE(row["createdAt"].toInteger(), S0 + 60);
        QCOMPARE(row["state"].toString(), QStringLiteral("queued"));
        QCOMPARE(row["conditions"].toArray(),
                 (QJsonArray{QJsonObject{{"message", "Black Toner: 5% remaining"}, {"event", "low-toner"}}}));

        const QJsonObject second = expectValue(m_files->store->history(2, 2));
        QCOMPARE(column(second["rows"].toArray(), "row"), QStringList{"1"});
        QCOMPARE(second["nextCursor"].toInteger(), 0);
    }

    // Names and supply descriptions come from the printer; the history shows them on one line.
    void historyTextsReadable()
    {
        QJsonObject payload = tonerPayload("p1", T0, 5);
        // The line break and the U+202E character each come out as a space in the history.
        payload.insert("name", "Front\ndesk" + QString(QChar(0x202E)));
        QJsonObject supplies = payload["supplies"].toObject();
        supplies.insert("value", QJsonArray{QJsonObject{{"index", 1}, {"type", 21}, {"percent", 5},
                                                        {"description", QString("Black\r\n") + QChar(0) + "Toner"}}});
        payload.insert("supplies", supplies);
        QVERIFY(expectValue(m_files->store->recordSnapshot(payload, 20, T0)));

        const QJsonObject row = expectValue(m_files->store->history(0, 1))["rows"].toArray().first().toObject();
        // Each control character becomes one space: the line break, then CR, LF and NUL in the
        // description, which give three spaces.
        QCOMPARE(row["printerName"].toString(), QStringLiteral("Front desk "));
        QCOMPARE(row["conditions"].toArray(),
                 (QJsonArray{QJsonObject{{"message", "Black   Toner: 5% remaining"}, {"event", "low-toner"}}}));
    }

    void historyConditionsAndByteCap()
    {
        // 120 deliveries of an incident with 40 long conditions: each row is about
        // 17 KB, so pages end at the byte cap before the row limit.
        QJsonArray conditions;
        for (int i = 0; i < 40; ++i)
            conditions.append(QJsonObject{{"key", QString("k%1").arg(i)}, {"event", i % 7},
                                          {"message", QString(600, QChar('a' + i % 26))}});
        const QJsonObject payload{{"snapshot", QJsonObject{{"name", QString(700, 'n')}}}, {"conditions", conditions}};
        // The incident is inserted by hand, with its payload stored as compact JSON.
        Statement insert = prepare(m_files->db, "INSERT INTO email_incidents VALUES('i','p1',?,0,9999999999)");
        bindValue(insert, 1, compactJson(payload));
        step(insert);
        execute(m_files->db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120) "
                      "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
                      "SELECT 'd'||i,'i','a@example.com','<x@y>','queued',0,0 FROM n");

        QJsonObject page = expectValue(m_files->store->history(0, 100));
        const QJsonObject row = page["rows"].toArray()[0].toObject();
        // The printer name is cut to 512 characters.
        QCOMPARE(row["printerName"].toString().size(), 512);
        const QJsonArray entries = row["conditions"].toArray();
        // 32 of the 40 conditions are shown, then one entry summing up the other 8; each message
        // is cut to 512 characters.
        QCOMPARE(entries.size(), 33);
        QCOMPARE(entries[0].toObject()["message"].toString().size(), 512);
        // The stored event number 1 (1 % 7) is shown as its name.
        QCOMPARE(entries[1].toObject()["event"].toString(), QStringLiteral("low-toner"));
        QCOMPARE(entries[32].toObject(), (QJsonObject{{"message", "8 additional events"}}));

        QStringList seen;
        int pages = 0;
        qint64 cursor = 0;
        do {
            page = expectValue(m_files->store->history(cursor, 100));
            const QJsonArray rows = page["rows"].toArray();
            QVERIFY(!rows.isEmpty());
            qint64 bytes = 0;
            for (const QJsonValue &r : rows)
                bytes += compactJson(r.toObject()).size() + 1;
            // Each page stays within 512000 bytes of compact row JSON, allowing one separator byte
            // per row.
            QVERIFY(bytes <= 512000 + rows.size());
            seen += column(rows, "id");
            cursor = page["nextCursor"].toInteger();
            // On every page but the last, nextCursor equals the last row's number.
            if (cursor)
                QCOMPARE(rows.last()["row"].toInteger(), cursor);
            ++pages;
        } while (cursor != 0);
        // Roughly 17 KB a row puts under 30 rows on a page, so the 120 rows need at least four
        // pages, each seen once.
        QVERIFY(pages >= 4);
        QCOMPARE(seen.size(), 120);
        QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), 120);
    }

private:
    // One incident of a printer with a low toner, queued to both recipients at `at`.
    void incident(const QString &printerId, const QDateTime &at)
    {
        // A toner level of 5 against a threshold of 20 makes one low-toner incident, queued to
        // both recipients.
        QVERIFY(expectValue(m_files->store->recordSnapshot(tonerPayload(printerId, at, 5), 20, at)));
    }

    std::unique_ptr<StoreFiles> m_files;
};

int main(int argc, char **argv)
{
    // Child mode is checked before any Qt application object exists, and it returns the
    // sendingChild exit code.
    if (argc == 4 && qstrcmp(argv[1], "--sending-child") == 0)
        return sendingChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    QCoreApplication app(argc, argv);
    TestDeliveryQueue test;
    // Otherwise runs the test object with the usual QTest command-line handling.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_deliveryqueue.moc"
