// The e-mail store's snapshot intake against bare SQLite transactions writing the same
// rows (goal: median ratio <= 1.5), and a claim on a full queue (its purge included)
// against a bare claim of the same file: the claim's own statements, on the same
// indexes, run plainly in one transaction, the two taking turns on one queue. A claim
// is timed in the CPU time of its thread, since the commit's wait for the disk would
// drown its cost on a busy machine. Goal: median ratio of each pair <= 1, no costlier
// than its own statements run plainly (about 0.9 unchanged, on a busy machine too).
#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "bench/Goal.h"
#include "bench/PeerRatio.h"
#include "bench/ProcessCpu.h"
#include "bench/Spread.h"
#include "email/Conditions.h"
#include "email/Delivery.h"
#include "email/Store.h"
#include "tests/email/EmailTestData.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

constexpr int Fleet = 1000;
constexpr int Rounds = 7;
constexpr int Claims = 300;
const QStringList Recipients{"a@example.com", "b@example.com", "c@example.com"};
const QDateTime T0(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);

QJsonObject payloadOf(int printer, const QDateTime &at = T0)
{
    return tonerPayload(QString("printer-%1").arg(printer), at, 5);
}

// A round in which every printer opens a low-toner condition (an incident with three
// deliveries each), or, with `unchanged`, the next round in which it stays low.
double storeIntake(const QString &path, bool unchanged)
{
    const auto store = Store::open(path);
    expectValue(store->saveSettings(enabledEmailSettings(Recipients), 0, false));
    if (unchanged) {
        for (int printer = 0; printer < Fleet; ++printer)
            expectValue(store->recordSnapshot(payloadOf(printer), 20, T0));
    }
    const QDateTime at = unchanged ? T0.addSecs(1800) : T0;
    QElapsedTimer timer;
    timer.start();
    for (int printer = 0; printer < Fleet; ++printer)
        expectValue(store->recordSnapshot(payloadOf(printer, at), 20, at));
    return timer.nsecsElapsed() / 1e6;
}

// Computes the same JSON the store writes, without reading anything back.
void bareRows(const Connection &connection, qint64 now, bool unchanged, const QDateTime &at)
{
    for (int printer = 0; printer < Fleet; ++printer) {
        const QJsonObject payload = payloadOf(printer, at);
        const QList<Event> opened = evaluateConditions({}, payload, 20).opened;
        const QString printerId = payload.value("printerId").toString();
        const QByteArray conditions =
            compactJson(QJsonObject{{"active", eventsToJson(opened)}, {"notified", QJsonArray{"toner:1"}}});
        const QByteArray incident = compactJson(QJsonObject{{"snapshot", payload}, {"conditions", eventsToJson(opened)}});
        inTransaction(connection, [&] {
            run(connection,
                "INSERT INTO email_conditions VALUES(?,?) ON CONFLICT(printer_id) DO UPDATE SET payload=excluded.payload",
                {printerId, conditions});
            if (unchanged)
                return;
            const QString incidentId = newId();
            run(connection, "INSERT INTO email_incidents VALUES(?,?,?,?,?)",
                {incidentId, printerId, incident, now, now + 86400});
            for (const QString &recipient : Recipients) {
                const QString id = newId();
                run(connection,
                    "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
                    "VALUES(?,?,?,?,'queued',?,?)",
                    {id, incidentId, recipient, messageIdFor(id), now, now});
            }
        });
    }
}

// The rows the intake writes, one plain transaction per printer: the conditions row,
// and for a new condition the incident and its deliveries.
double bareIntake(const QString &path, bool unchanged)
{
    Connection connection = openDatabase(path, false);
    execute(connection,
            "CREATE TABLE email_conditions(printer_id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
            "CREATE TABLE email_incidents(id TEXT PRIMARY KEY,printer_id TEXT NOT NULL,payload TEXT NOT NULL,"
            "created_at INTEGER NOT NULL,expires_at INTEGER NOT NULL);"
            "CREATE TABLE email_deliveries(id TEXT PRIMARY KEY,incident_id TEXT NOT NULL REFERENCES "
            "email_incidents(id) ON DELETE CASCADE,recipient TEXT NOT NULL,message_id TEXT NOT NULL,"
            "state TEXT NOT NULL,phase INTEGER NOT NULL DEFAULT 0,attempt INTEGER NOT NULL DEFAULT 0,"
            "next_at INTEGER NOT NULL,error TEXT NOT NULL DEFAULT '',updated_at INTEGER NOT NULL);"
            "CREATE INDEX email_due ON email_deliveries(state,next_at);"
            "CREATE INDEX email_incident_deliveries ON email_deliveries(incident_id);");
    const qint64 now = T0.toSecsSinceEpoch();
    const QDateTime at = unchanged ? T0.addSecs(1800) : T0;
    if (unchanged)
        bareRows(connection, now, false, T0);
    QElapsedTimer timer;
    timer.start();
    bareRows(connection, now, unchanged, at);
    return timer.nsecsElapsed() / 1e6;
}

bool intake(bool unchanged)
{
    std::vector<double> store, bare, ratios;
    for (int round = 0; round < Rounds; ++round) {
        TempDataDir dir;
        // Alternate which goes first, so neither always meets a warm or a busy disk.
        double s, b;
        if (round % 2 == 0) {
            s = storeIntake(dir.filePath("store.sqlite"), unchanged);
            b = bareIntake(dir.filePath("bare.sqlite"), unchanged);
        } else {
            b = bareIntake(dir.filePath("bare.sqlite"), unchanged);
            s = storeIntake(dir.filePath("store.sqlite"), unchanged);
        }
        store.push_back(s);
        bare.push_back(b);
        ratios.push_back(s / b);
    }
    std::printf("intake of %d printers %s, %d recipients, %d rounds\n", Fleet,
                unchanged ? "with an unchanged condition" : "each opening a condition", int(Recipients.size()),
                Rounds);
    printSpread("store recordSnapshot ms", store, "");
    printSpread("bare transactions ms ", bare, "");
    printSpread("ratio                ", ratios, "");
    return withinGoal(unchanged ? "median ratio, unchanged condition" : "median ratio, opening a condition",
                      median(ratios), 1.5);
}

// The claim's own statements, indexed as the store's are, run plainly in one
// transaction: the purge (expire pending deliveries of expired incidents, drop
// finished ones older than 30 days and beyond the newest 10000, then incidents left
// without deliveries), then the earliest due delivery read with its incident and
// marked as sending. What the store adds is its own cost: the settings and sending
// checks and turning the row into a delivery.
double bareClaim(const Connection &connection, const QDateTime &now, QString &claimed)
{
    const qint64 seconds = now.toSecsSinceEpoch();
    const double start = threadCpuMs();
    inTransaction(connection, [&] {
        run(connection,
            "UPDATE email_deliveries SET state='expired',updated_at=? WHERE state IN ('queued','retry-scheduled') "
            "AND incident_id IN (SELECT id FROM email_incidents WHERE expires_at<=?)",
            {seconds, seconds});
        run(connection,
            "DELETE FROM email_deliveries INDEXED BY email_finished "
            "WHERE state IN ('accepted','failed','unconfirmed','cancelled','expired') AND updated_at<=?",
            {seconds - 30 * 86400});
        const qint64 finished = queryInt64(connection, "SELECT COUNT(*) FROM email_deliveries")
                                - queryInt64(connection, "SELECT COUNT(*) FROM email_deliveries "
                                                         "WHERE state IN ('queued','retry-scheduled','sending')");
        if (finished > 10000)
            run(connection,
                "DELETE FROM email_deliveries WHERE rowid IN (SELECT rowid FROM email_deliveries INDEXED BY "
                "email_finished WHERE state IN ('accepted','failed','unconfirmed','cancelled','expired') "
                "ORDER BY updated_at,rowid LIMIT ?)",
                {finished - 10000});
        run(connection, "DELETE FROM email_incidents WHERE NOT EXISTS"
                        "(SELECT 1 FROM email_deliveries WHERE incident_id=email_incidents.id)");
        Statement due = prepareBound(connection,
                                     "SELECT d.id,i.payload FROM email_deliveries d JOIN email_incidents i ON "
                                     "i.id=d.incident_id WHERE d.rowid=(SELECT rowid FROM email_deliveries "
                                     "WHERE state='queued' AND next_at<=? ORDER BY next_at,rowid LIMIT 1)",
                                     {seconds});
        if (!step(due)) {
            std::fprintf(stderr, "nothing claimed by the bare side\n");
            std::exit(2);
        }
        claimed = columnText(due, 0);
        storedObject(due, 1);
        run(connection, "UPDATE email_deliveries SET state='sending',attempt=attempt+1,updated_at=? WHERE id=?",
            {seconds, claimed});
    });
    return threadCpuMs() - start;
}

bool claims()
{
    TempDataDir dir;
    const QString path = dir.filePath("printers.sqlite");
    const auto store = Store::open(path);
    expectValue(store->saveSettings(enabledEmailSettings({"a@example.com"}), 0, false));
    const Connection bare = openDatabase(path, false);
    {
        // 10000 finished deliveries updated within the last days, 1000 pending ones.
        const qint64 now = T0.toSecsSinceEpoch();
        execute(bare,
                QString("BEGIN;"
                        "INSERT INTO email_incidents VALUES('old','printer-0','{\"snapshot\":{},\"conditions\":[]}',%1,%2);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
                        "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
                        "SELECT 'f'||i,'old','a@example.com','<f@x>','accepted',%1,%1-i FROM n;"
                        "COMMIT;")
                    .arg(now - 3600)
                    .arg(now + 86400)
                    .toUtf8());
    }
    for (int printer = 0; printer < 1000; ++printer)
        expectValue(store->recordSnapshot(payloadOf(printer), 20, T0));

    // Each side finishes its delivery untimed, so the other finds no delivery sending
    // and the finished rows grow alike on both turns.
    PeerRatio pairs;
    pairs.sample(
        Claims,
        [&] {
            const double start = threadCpuMs();
            const auto delivery = expectValue(store->claim(T0));
            const double ms = threadCpuMs() - start;
            if (!delivery) {
                std::fprintf(stderr, "nothing claimed\n");
                std::exit(2);
            }
            expectValue(store->recordResult(delivery->id, {SmtpResult::Accepted, {}}, T0));
            return ms;
        },
        [&] {
            QString claimed;
            const double ms = bareClaim(bare, T0, claimed);
            expectValue(store->recordResult(claimed, {SmtpResult::Accepted, {}}, T0));
            return ms;
        });
    std::printf("claim with 10000 finished and 1000 pending deliveries, %d claims each, taking turns\n", Claims);
    pairs.print("store claim CPU ms", "bare claim CPU ms ", " ms");
    return withinGoal("median CPU time ratio of a claim to a bare claim", pairs.medianRatio(), 1);
}

} // namespace

int main()
{
    const bool opening = intake(false);
    const bool unchanged = intake(true);
    const bool claimed = claims();
    return goalExitCode(opening && unchanged && claimed);
}
