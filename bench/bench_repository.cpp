// Cost of recording a fleet's snapshots against bare SQLite transactions writing the
// same rows, how long the history cleanup holds the write lock at a time, and what
// the integrity check at opening costs on a 1 GiB file.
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

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace kvel;
using namespace kvel::test;

namespace {

constexpr int Fleet = 1000;
constexpr int Rounds = 2;
constexpr int HistoryPrinters = 25;
constexpr int IntervalSeconds = 1800;
constexpr int HistoryDays = 120;

const QDateTime Start(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC);

QJsonObject fleetSnapshot(int printer, int round)
{
    const QString id = QString("printer-%1").arg(printer);
    const QString time = isoUtc(Start.addSecs(qint64(round) * IntervalSeconds));
    QJsonArray alerts{issue("alert:1:" + QString::number(printer % 7), "Toner low")};
    if (printer % 10 == 0)
        alerts.append(issue("alert:2:8", "Paper jam", "critical"));
    return sampleSnapshot(id, time, 10000 + round * 25 + printer, alerts);
}

template <typename T>
T value(Result<T> &&result)
{
    if (isError(result)) {
        std::fprintf(stderr, "error: %s\n", qPrintable(errorOf(result).code));
        std::exit(1);
    }
    return std::get<0>(std::move(result));
}

double recordSnapshots(const QString &path)
{
    Repository repository(path);
    for (int printer = 0; printer < Fleet; ++printer)
        value(repository.savePrinter(samplePrinter(QString("printer-%1").arg(printer),
                                                   QString("10.%1.%2.1").arg(printer / 250).arg(printer % 250)),
                                     {}));
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < Rounds; ++round)
        for (int printer = 0; printer < Fleet; ++printer)
            value(repository.recordSnapshot(fleetSnapshot(printer, round), {}));
    return timer.nsecsElapsed() / 1e6;
}

// The same rows in one plain transaction per snapshot: the latest readings, the
// history row and one event refreshed or inserted per alert.
double bareTransactions(const QString &path)
{
    Connection connection = openDatabase(path, false);
    execute(connection,
            "CREATE TABLE printers(id TEXT PRIMARY KEY,config TEXT NOT NULL,latest TEXT);"
            "CREATE TABLE snapshots(id INTEGER PRIMARY KEY,printerId TEXT,observedAt TEXT NOT NULL,data TEXT NOT NULL);"
            "CREATE INDEX snapshots_time ON snapshots(observedAt);"
            "CREATE INDEX snapshots_printer_time ON snapshots(printerId,observedAt,id);"
            "CREATE TABLE events(id INTEGER PRIMARY KEY,printerId TEXT,source TEXT NOT NULL,key TEXT NOT NULL,"
            "message TEXT NOT NULL,severity TEXT NOT NULL,firstSeen TEXT NOT NULL,lastSeen TEXT NOT NULL,resolvedAt TEXT);"
            "CREATE INDEX events_printer ON events(printerId,resolvedAt);");
    for (int printer = 0; printer < Fleet; ++printer)
        run(connection, "INSERT INTO printers(id,config) VALUES(?,'{}')", {QString("printer-%1").arg(printer)});
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < Rounds; ++round) {
        for (int printer = 0; printer < Fleet; ++printer) {
            const QJsonObject snapshot = fleetSnapshot(printer, round);
            const QString id = snapshot.value("printerId").toString();
            const QString at = snapshot.value("attemptedAt").toString();
            const QByteArray data = compactJson(snapshot);
            inTransaction(connection, [&] {
                run(connection, "UPDATE printers SET latest=? WHERE id=?", {data, id});
                run(connection, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)", {id, at, data});
                const QJsonArray alerts = snapshot["errors"]["alerts"]["value"].toArray();
                for (const QJsonValue &alert : alerts) {
                    if (run(connection, "UPDATE events SET lastSeen=? WHERE printerId=? AND key=? AND resolvedAt IS NULL",
                            {at, id, alert["key"].toString()}) == 0)
                        run(connection, "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) "
                                        "VALUES(?,'alerts',?,?,?,?,?)",
                            {id, alert["key"].toString(), alert["message"].toString(), alert["severity"].toString(), at, at});
                }
            });
        }
    }
    return timer.nsecsElapsed() / 1e6;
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
    std::thread writer([&] {
        Connection other = openDatabase(path, false);
        while (!done) {
            QElapsedTimer wait;
            wait.start();
            execute(other, "BEGIN IMMEDIATE");
            longestWaitNs = std::max<qint64>(longestWaitNs, wait.nsecsElapsed());
            execute(other, "COMMIT");
            ++grants;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Repository repository(path);
    const QString now = isoUtc(Start.addDays(HistoryDays));
    QElapsedTimer timer;
    timer.start();
    value(repository.cleanup(now));
    const double total = timer.nsecsElapsed() / 1e6;
    done = true;
    writer.join();
    Connection check = openDatabase(path, true);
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
    constexpr qint64 TargetBytes = qint64(1) << 30;
    constexpr int RowBytes = 8192;
    constexpr int RowsPerTransaction = 4096;
    {
        Repository repository(path);
        value(repository.savePrinter(samplePrinter("printer-0", "10.9.0.1"), {}));
    }
    {
        Connection connection = openDatabase(path, false);
        const QByteArray data = compactJson(fleetSnapshot(0, 0)).leftJustified(RowBytes, ' ');
        qint64 rows = 0;
        while (rows * RowBytes < TargetBytes) {
            inTransaction(connection, [&] {
                Statement insert = prepare(connection, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
                for (int i = 0; i < RowsPerTransaction; ++i, ++rows) {
                    bindValue(insert, 1, QStringLiteral("printer-0"));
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
    std::printf("opening a %.2f GiB printers.sqlite: repository (with quick_check) min %.0f / median %.0f / max %.0f ms; "
                "bare open min %.1f / median %.1f / max %.1f ms\n",
                QFileInfo(path).size() / double(TargetBytes), checked.front(), checked[2], checked.back(),
                bare.front(), bare[2], bare.back());
}

} // namespace

int main()
{
    TempDataDir dir;
    const double recorded = recordSnapshots(dir.filePath("printers.sqlite"));
    const double bare = bareTransactions(dir.filePath("bare.sqlite"));
    std::printf("recordSnapshot: %d snapshots (%d printers x %d rounds) in %.0f ms; bare transactions %.0f ms; "
                "ratio %.2f (goal < 1.5)\n",
                Fleet * Rounds, Fleet, Rounds, recorded, bare, recorded / bare);
    cleanupHistory(dir.filePath("history.sqlite"));
    quickCheckCost(dir.filePath("large.sqlite"));
    return 0;
}
