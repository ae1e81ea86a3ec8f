// Recording snapshots with the repository against bare SQLite doing the same reads
// and writes with statements prepared once: the printer exists, the latest readings
// read and parsed, each actionable issue's open event refreshed or opened, events
// no longer seen resolved, latest readings and history row written, one transaction
// per snapshot. Both files get the same schema, printers and history (the history
// axis: 10k and 100k rows by default, more on the command line, e.g. 1000000); the
// two sides alternate, 5 runs of 200 snapshots each; min/median/max (goal: median
// ratio under 1.5).
// Then how long the history cleanup holds the write lock at a time, and what the
// integrity check at opening costs on a 1 GiB file.
//
// usage: bench_repository [history rows...]      default 10000 100000
#include "bench/Goal.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace kvel;
using namespace kvel::test;

namespace {

// Snapshots recorded per run, one per printer; prepareFile saves this many printers and spreads
// its history rows over them in turn.
constexpr int Fleet = 200;
// Runs per side; with five sorted times, index Runs / 2 = 2 is the median.
constexpr int Runs = 5;
// The cleanup figure uses its own file: HistoryPrinters printers, each with one snapshot every
// IntervalSeconds over HistoryDays, so 120 * 86400 / 1800 = 5760 rows per printer and 144000 in
// all.
constexpr int HistoryPrinters = 25;
constexpr int IntervalSeconds = 1800;
constexpr int HistoryDays = 120;

// Fixed origin for every timestamp: recorded rounds step forward from it and prepared history
// steps back from it, so history is always older than what a run records.
const QDateTime Start(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC);

// Builds printer `printer`'s snapshot for round `round`, taken round * 1800 s after Start.
// Example: printer 3, round 4 gives id printer-3, a Toner low issue keyed alert:1:0 because (3 +
// 4) % 7 = 0, no jam because 7 % 10 != 0, and counter 10000 + 100 + 3 = 10103.
QJsonObject fleetSnapshot(int printer, int round)
{
    const QString id = QString("printer-%1").arg(printer);
    const QString time = isoUtc(Start.addSecs(qint64(round) * IntervalSeconds));
    // Alerts come and go between rounds, so events are opened, refreshed and resolved.
    QJsonArray alerts{issue("alert:1:" + QString::number((printer + round) % 7), "Toner low")};
    // Every tenth printer-round pair adds a critical jam. Printer 0 has one in round 0 and not in
    // round 1, so round 1 has to resolve it.
    if ((printer + round) % 10 == 0)
        alerts.append(issue("alert:2:8", "Paper jam", "critical"));
    return sampleSnapshot(id, time, 10000 + round * 25 + printer, alerts);
}

// Unwraps a Result. On an error it prints the error code and exits with 2, the same code as
// "nothing valid measured", so no figure is printed from a failed call.
template <typename T>
T value(Result<T> &&result)
{
    if (isError(result)) {
        std::fprintf(stderr, "error: %s\n", qPrintable(errorOf(result).code));
        std::exit(2);
    }
    return std::get<0>(std::move(result));
}

// A file with the repository's schema, the fleet's printers and `history` rows of
// older snapshots spread over them.
void prepareFile(const QString &path, qint64 history)
{
    {
        // The Repository lives only in this scope, so it is closed before the raw connection below
        // opens the same file. Printer addresses are 10.(n/250).(n%250).1, e.g. printer 199 gets
        // 10.0.199.1.
        Repository repository(path);
        for (int printer = 0; printer < Fleet; ++printer)
            value(repository.savePrinter(
                samplePrinter(QString("printer-%1").arg(printer),
                              QString("10.%1.%2.1").arg(printer / 250).arg(printer % 250)),
                {}));
    }
    Connection connection = openDatabase(path, false);
    // Every history row carries this same payload; only the row count and timestamps differ.
    const QByteArray data = compactJson(fleetSnapshot(0, 0));
    // All history rows go in one transaction, so setup of 100k rows costs one commit rather than
    // 100k.
    inTransaction(connection, [&] {
        Statement insert = prepare(connection, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
        for (qint64 row = 0; row < history; ++row) {
            bindValue(insert, 1, QString("printer-%1").arg(row % Fleet));
            // row / Fleet counts intervals back from Start: rows 0-199 sit 1800 s before it, rows
            // 200-399 3600 s before, and so on, one row per printer per interval.
            bindValue(insert, 2, isoUtc(Start.addSecs(-IntervalSeconds * (1 + row / Fleet))));
            bindValue(insert, 3, data);
            step(insert);
            // Reset lets the prepared insert run again; the next row's binds replace all three
            // values.
            sqlite3_reset(insert.get());
        }
    });
}

// Milliseconds to record one round for the whole fleet through the repository, one recordSnapshot
// per printer.
double recordWithRepository(Repository &repository, int round)
{
    QElapsedTimer timer;
    timer.start();
    for (int printer = 0; printer < Fleet; ++printer)
        value(repository.recordSnapshot(fleetSnapshot(printer, round), {}));
    return timer.nsecsElapsed() / 1e6;
}

// Bare SQLite: its own connection with the same settings, statements prepared once.
class BareRecorder {
public:
    // Opens without a create flag, so the file must already exist; prepareFile makes it. The
    // statements are stored in list order, which the enum below indexes.
    explicit BareRecorder(const QString &path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(m_db, 5000);
        sqlite3_exec(m_db,
                     "PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;PRAGMA cache_size=-2048;"
                     "PRAGMA temp_store=FILE;PRAGMA synchronous=FULL;",
                     nullptr, nullptr, nullptr);
        // The order of this list must match the enum: the entry at position Latest must be the
        // latest-readings SELECT, and so on.
        for (const char *sql :
             {"BEGIN IMMEDIATE", "COMMIT", "SELECT 1 FROM printers WHERE id=?1", "SELECT latest FROM printers WHERE id=?1",
              "SELECT id FROM events WHERE printerId=?1 AND source=?2 AND key=?3 AND resolvedAt IS NULL LIMIT 1",
              "UPDATE events SET lastSeen=?1,message=?2,severity=?3 WHERE id=?4",
              "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) VALUES(?1,?2,?3,?4,?5,?6,?6)",
              "SELECT id,key FROM events WHERE printerId=?1 AND source=?2 AND resolvedAt IS NULL",
              "UPDATE events SET resolvedAt=?1 WHERE id=?2", "UPDATE printers SET latest=?1 WHERE id=?2",
              "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?1,?2,?3)"}) {
            sqlite3_stmt *statement = nullptr;
            sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
            m_statements.push_back(statement);
        }
    }
    ~BareRecorder()
    {
        for (sqlite3_stmt *statement : m_statements)
            sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }

    double record(int round)
    {
        QElapsedTimer timer;
        timer.start();
        for (int printer = 0; printer < Fleet; ++printer)
            recordOne(fleetSnapshot(printer, round));
        return timer.nsecsElapsed() / 1e6;
    }

private:
    // Indexes into m_statements, in the order the constructor prepared them.
    enum { Begin, Commit, Exists, Latest, OpenEvent, Refresh, Insert, OpenEvents, Resolve, SetLatest, History };

    // Binds each value as text to parameters 1, 2, … in order. SQLITE_TRANSIENT makes SQLite copy
    // the bytes, so the temporary QByteArrays in the initializer list may die once the call
    // returns.
    sqlite3_stmt *bind(int which, std::initializer_list<QByteArray> values)
    {
        sqlite3_stmt *statement = m_statements[which];
        int index = 0;
        for (const QByteArray &value : values)
            sqlite3_bind_text(statement, ++index, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        return statement;
    }
    // Resets a statement after use so it can be stepped again; its bindings stay until the next
    // bind overwrites them.
    static void done(sqlite3_stmt *statement) { sqlite3_reset(statement); }
    void run(sqlite3_stmt *statement)
    {
        sqlite3_step(statement);
        done(statement);
    }

    // One snapshot, one transaction, with the same reads and writes the repository makes. BEGIN
    // IMMEDIATE takes the write lock up front.
    void recordOne(const QJsonObject &snapshot)
    {
        const QByteArray data = QJsonDocument(snapshot).toJson(QJsonDocument::Compact);
        const QByteArray id = snapshot.value("printerId").toString().toUtf8();
        const QByteArray at = snapshot.value("attemptedAt").toString().toUtf8();
        run(m_statements[Begin]);
        // The existence check and the latest-readings read and parse happen only for their cost,
        // matching the repository's reads.
        sqlite3_stmt *exists = bind(Exists, {id});
        sqlite3_step(exists);
        done(exists);
        sqlite3_stmt *latest = bind(Latest, {id});
        if (sqlite3_step(latest) == SQLITE_ROW && sqlite3_column_type(latest, 0) != SQLITE_NULL)
            QJsonDocument::fromJson(QByteArray(static_cast<const char *>(sqlite3_column_blob(latest, 0)),
                                               sqlite3_column_bytes(latest, 0)));
        done(latest);
        const QJsonObject errors = snapshot.value("errors").toObject();
        // Events are keyed by printer, source and issue key. Each source is handled on its own, so
        // an alert never resolves a bits event.
        for (const char *source : {"bits", "alerts"}) {
            const QByteArray sourceName(source);
            QSet<QByteArray> seen;
            for (const QJsonValue &element : errors.value(source).toObject().value("value").toArray()) {
                const QJsonObject issue = element.toObject();
                const QByteArray key = issue.value("key").toString().toUtf8();
                seen.insert(key);
                const QByteArray message = issue.value("message").toString().toUtf8();
                const QByteArray severity = issue.value("severity").toString().toUtf8();
                // An open event with this key is refreshed. Otherwise a new one is inserted with
                // firstSeen and lastSeen both set to `at`, since ?6 is used twice.
                sqlite3_stmt *open = bind(OpenEvent, {id, sourceName, key});
                if (sqlite3_step(open) == SQLITE_ROW) {
                    // The event id is read before the reset, because resetting the statement drops
                    // its current row.
                    const QByteArray event = QByteArray::number(sqlite3_column_int64(open, 0));
                    done(open);
                    run(bind(Refresh, {at, message, severity, event}));
                } else {
                    done(open);
                    run(bind(Insert, {id, sourceName, key, message, severity, at}));
                }
            }
            // Ids to resolve are gathered first, so the scan of open events is finished and reset
            // before any of them is updated.
            QList<QByteArray> gone;
            sqlite3_stmt *open = bind(OpenEvents, {id, sourceName});
            while (sqlite3_step(open) == SQLITE_ROW) {
                // Example: printer 0 has alert:1:0 open from round 0. In round 1 it reports
                // alert:1:1, so alert:1:0 is missing from `seen` and gets resolved, and the
                // round-0 jam with it.
                if (!seen.contains(reinterpret_cast<const char *>(sqlite3_column_text(open, 1))))
                    gone << QByteArray::number(sqlite3_column_int64(open, 0));
            }
            done(open);
            for (const QByteArray &event : gone)
                run(bind(Resolve, {at, event}));
        }
        // Latest readings and the history row are written last, then everything commits as one
        // transaction.
        run(bind(SetLatest, {data, id}));
        run(bind(History, {id, at, data}));
        run(m_statements[Commit]);
    }

    sqlite3 *m_db = nullptr;
    std::vector<sqlite3_stmt *> m_statements;
};

// Gives each side its own file with the same prepared history. Even runs record with the
// repository first and odd runs with bare SQLite first, so neither side always goes first. Both
// sides record the same rounds 0-4, so they get the same snapshots and the same event changes.
bool recordingFigures(const QString &dir, qint64 history)
{
    const QString ours = dir + QString("/ours-%1.sqlite").arg(history);
    const QString bare = dir + QString("/bare-%1.sqlite").arg(history);
    prepareFile(ours, history);
    prepareFile(bare, history);
    Repository repository(ours);
    BareRecorder recorder(bare);
    std::vector<double> oursMs;
    std::vector<double> bareMs;
    for (int run = 0; run < Runs; ++run) {
        if (run % 2 == 0)
            oursMs.push_back(recordWithRepository(repository, run));
        bareMs.push_back(recorder.record(run));
        if (run % 2 != 0)
            oursMs.push_back(recordWithRepository(repository, run));
    }
    std::sort(oursMs.begin(), oursMs.end());
    std::sort(bareMs.begin(), bareMs.end());
    std::printf("recordSnapshot, %7lld history rows, %d snapshots per run: repository min %.0f / median %.0f / max "
                "%.0f ms; bare min %.0f / median %.0f / max %.0f ms\n",
                history, Fleet, oursMs.front(), oursMs[Runs / 2], oursMs.back(), bareMs.front(), bareMs[Runs / 2],
                bareMs.back());
    // One goal per history size: the repository's median over bare's median.
    const QByteArray figure = "median ratio to bare, " + QByteArray::number(history) + " history rows";
    return withinGoal(figure.constData(), oursMs[Runs / 2] / bareMs[Runs / 2], 1.5);
}

void cleanupHistory(const QString &path)
{
    {
        Repository repository(path);
        for (int printer = 0; printer < HistoryPrinters; ++printer)
            value(repository.savePrinter(samplePrinter(QString("printer-%1").arg(printer), "10.9.0.1", 2000 + printer), {}));
    }
    const qint64 perPrinter = qint64(HistoryDays) * 86400 / IntervalSeconds;
    {
        Connection connection = openDatabase(path, false);
        inTransaction(connection, [&] {
            for (qint64 slot = 0; slot < perPrinter; ++slot) {
                for (int printer = 0; printer < HistoryPrinters; ++printer) {
                    const QJsonObject snapshot = fleetSnapshot(printer, int(slot));
                    // This statement is prepared once per row, but the fill is not timed.
                    Statement row = prepareBound(connection, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)",
                                                 {snapshot["printerId"].toString(), snapshot["attemptedAt"].toString(),
                                                  compactJson(snapshot)});
                    step(row);
                }
            }
        });
    }

    // A second writer keeps asking for the write lock; its longest wait is the
    // longest time the cleanup held the lock in one piece.
    std::atomic<bool> done{false};
    std::atomic<qint64> longestWaitNs{0};
    std::atomic<int> grants{0};
    // The writer opens its own connection, so it contends for the file lock just as another
    // process would.
    std::thread writer([&] {
        Connection other = openDatabase(path, false);
        while (!done) {
            QElapsedTimer wait;
            wait.start();
            // The time from start to here includes any wait for the lock the cleanup holds.
            execute(other, "BEGIN IMMEDIATE");
            longestWaitNs = std::max<qint64>(longestWaitNs, wait.nsecsElapsed());
            execute(other, "COMMIT");
            ++grants;
            // The 1 ms pause leaves the cleanup room to take the lock again between grants.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Repository repository(path);
    // 120 days after Start, so the earliest rows are the oldest the cleanup sees.
    const QString now = isoUtc(Start.addDays(HistoryDays));
    QElapsedTimer timer;
    timer.start();
    value(repository.cleanup(now));
    const double total = timer.nsecsElapsed() / 1e6;
    // Stops the writer only after cleanup returns, and joins it before the count, so the row count
    // is read with no other writer running.
    done = true;
    writer.join();
    Connection check = openDatabase(path, true);
    // Removed rows are rows inserted (25 * 5760 = 144000) minus rows left.
    std::printf("cleanup: %lld of %lld history rows removed (%d printers, %d days at %d s) in %.0f ms; "
                "longest wait of another writer %.1f ms over %d lock grants\n",
                qint64(HistoryPrinters) * perPrinter - queryInt64(check, "SELECT COUNT(*) FROM snapshots"),
                qint64(HistoryPrinters) * perPrinter, HistoryPrinters, HistoryDays, IntervalSeconds, total,
                longestWaitNs / 1e6, grants.load());
}

// Opening a 1 GiB printers.sqlite with the repository (integrity check included)
// against opening the same file bare, alternated; the page cache is warm for both.
void quickCheckCost(const QString &path)
{
    // 2^30 / 8192 = 131072 rows, exactly 32 transactions of 4096. The loop tests the size only
    // between transactions.
    constexpr qint64 TargetBytes = qint64(1) << 30;
    constexpr int RowBytes = 8192;
    constexpr int RowsPerTransaction = 4096;
    {
        Repository repository(path);
        value(repository.savePrinter(samplePrinter("printer-0", "10.9.0.1"), {}));
    }
    {
        Connection connection = openDatabase(path, false);
        // Pads the snapshot JSON with spaces to 8192 bytes, so row count sets file size.
        const QByteArray data = compactJson(fleetSnapshot(0, 0)).leftJustified(RowBytes, ' ');
        qint64 rows = 0;
        while (rows * RowBytes < TargetBytes) {
            inTransaction(connection, [&] {
                Statement insert = prepare(connection, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
                for (int i = 0; i < RowsPerTransaction; ++i, ++rows) {
                    bindValue(insert, 1, QStringLiteral("printer-0"));
                    // Timestamps one second apart keep every row's observedAt distinct.
                    bindValue(insert, 2, isoUtc(Start.addSecs(rows)));
                    bindValue(insert, 3, data);
                    step(insert);
                    sqlite3_reset(insert.get());
                }
            });
        }
    }
    std::vector<double> checked;
    std::vector<double> bare;
    // Five rounds, each opening with the repository and then bare. After sorting, index 2 is the
    // median.
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        { Repository repository(path); }
        checked.push_back(timer.nsecsElapsed() / 1e6);
        timer.restart();
        { Connection connection = openDatabase(path, false); }
        bare.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(checked.begin(), checked.end());
    std::sort(bare.begin(), bare.end());
    // The reported size is the file's bytes over 2^30. Page and index overhead put it above the
    // data's 1 GiB.
    std::printf("opening a %.2f GiB printers.sqlite: repository (with quick_check) min %.0f / median %.0f / max %.0f ms; "
                "bare open min %.1f / median %.1f / max %.1f ms\n",
                QFileInfo(path).size() / double(TargetBytes), checked.front(), checked[2], checked.back(),
                bare.front(), bare[2], bare.back());
}

} // namespace

// Each command-line argument is a history size, read with toLongLong; text that is not a number
// reads as 0 rows.
int main(int argc, char **argv)
{
    TempDataDir dir;
    QList<qint64> histories;
    for (int i = 1; i < argc; ++i)
        histories << QByteArray(argv[i]).toLongLong();
    if (histories.isEmpty())
        histories = {10000, 100000};
    bool met = true;
    for (const qint64 history : histories)
        met = recordingFigures(dir.path(), history) && met;
    cleanupHistory(dir.filePath("history.sqlite"));
    quickCheckCost(dir.filePath("large.sqlite"));
    // Only the recording goals set the exit code; the cleanup and opening figures are printed, not
    // judged.
    return goalExitCode(met);
}
