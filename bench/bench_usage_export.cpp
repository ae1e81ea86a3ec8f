// The usage CSV export of a report job (the collector's own code path, on its worker
// thread) against a bare SQLite scan that reads the same counter members of the same
// snapshots, alternated in one run, for a fleet and for ten times that fleet: the ratio
// of the two (goal: at most 3) and how the export grows with the rows (goal: at most
// 12x for 10x the readings). Also the latency of a cancel and
// of the last on-screen usage page.
//
// bench_usage_export [--printers N] [--days N] [--per-day N] [--runs N] [--keep DIR]
#include "bench/Goal.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "reports/ReportJobs.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

using namespace kvel;

namespace {

// The instant of each printer's first snapshot; build adds i × (86400 / perDay) seconds to it for
// the i-th reading.
const QDateTime First(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
// A placeholder time in both template snapshots; build replaces every occurrence, as bytes, with
// each reading's own time.
const QString TemplateTime = "2000-01-01T00:00:00.000Z";
constexpr qint64 Sentinel = 900000003; // sampleSnapshot writes it, a third and the rest
// bareScan mirrors this window with fixed UTC bounds, 2023-12-31T23:00Z to 2024-03-30T23:00Z,
// which are midnight in Berlin at UTC+1 at both ends.
const QJsonObject Filters{{"from", "2024-01-01"}, {"to", "2024-03-30"}, {"group", "day"}, {"timezone", "Europe/Berlin"}};

// The defaults make 100 × 90 × 48 = 432,000 snapshots for the small database; main overrides them
// from the command line.
struct Options {
    int printers = 100;
    int days = 90;
    int perDay = 48;
    int runs = 5;
    QString keep;
};

// Milliseconds of each run of one contender; measure pushes one entry per run, so min, max and
// median read a non-empty list.
struct Figures {
    std::vector<double> ms;
    double min() const { return *std::min_element(ms.begin(), ms.end()); }
    double max() const { return *std::max_element(ms.begin(), ms.end()); }
    double median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this takes the upper middle value without averaging: 1, 2, 3, 4 gives
        // index 2, so 3.
        return sorted[sorted.size() / 2];
    }
};

// SQLITE_DONE and SQLITE_ROW count as success because sqlite3_step returns them; any other code
// prints the connection's message and exits the process with status 2.
void check(int code, sqlite3 *connection)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(connection));
        std::exit(2);
    }
}

qint64 snapshotCount(const QString &path)
{
    // -1 never equals a positive row count, so a missing file always leads build to create it.
    if (!QFile::exists(path))
        return -1;
    Connection connection = openDatabase(path, true);
    return queryInt64(connection, "SELECT count(*) FROM snapshots");
}

// A black-and-white printer as the decoder stores one: a single marker counter and no
// print counts, so its measures come from the counters reading.
QJsonObject monoSnapshot()
{
    // Starting from the full sample keeps its placeholders, so build's byte replacements work on
    // both shapes alike.
    QJsonObject snapshot = test::sampleSnapshot("@ID@", TemplateTime, Sentinel);
    snapshot.remove("printCounts");
    snapshot.remove("countSources");
    // The single counter carries Sentinel, so build rewrites it to the reading's page total like
    // the colour printer's counts.
    const QJsonArray counters{QJsonObject{{"index", "1.1"}, {"value", Sentinel}, {"unit", "impressions"},
                                          {"processColorants", 1}, {"spotColorants", 0}}};
    snapshot.insert("counters", test::availableReading(counters, TemplateTime));
    const QJsonArray supplies{snapshot.value("supplies").toObject().value("value").toArray().first()};
    snapshot.insert("supplies", test::availableReading(supplies, TemplateTime));
    return snapshot;
}

// A decoder-shaped snapshot every 24 h / perDay for every printer, colour printers
// with their print counts and black-and-white printers taking turns.
void build(const QString &path, const Options &options)
{
    // With the defaults 100 × 90 × 48 = 432,000 rows, and 4,320,000 for the tenfold fleet.
    const qint64 rows = qint64(options.printers) * options.days * options.perDay;
    // A file that already holds exactly this many snapshots, for instance one kept with --keep, is
    // reused; only the count is compared, not the contents.
    if (snapshotCount(path) == rows)
        return;
    QFile::remove(path);
    { Repository schema(path); }
    // Serialised once; shapes[p % 2] makes even-numbered printers colour and odd-numbered ones
    // black-and-white.
    const QByteArray shapes[] = {compactJson(test::sampleSnapshot("@ID@", TemplateTime, Sentinel)),
                                 compactJson(monoSnapshot())};
    std::printf("building %lld snapshots of %lld and %lld bytes ...\n", rows, qlonglong(shapes[0].size()),
                qlonglong(shapes[1].size()));
    std::fflush(stdout);

    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db), db);
    check(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
    sqlite3_stmt *printer = nullptr;
    sqlite3_stmt *snapshot = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO printers(id,config) VALUES(?,?)", -1, &printer, nullptr), db);
    check(sqlite3_prepare_v2(db, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)", -1, &snapshot, nullptr), db);
    // Integer division: 48 per day gives 1800 s, while 7 per day gives 12342 s, leaving a few
    // seconds of each day unused.
    const qint64 stepSeconds = 86400 / options.perDay;
    for (int p = 0; p < options.printers; ++p) {
        const QByteArray id = QByteArray("printer-") + QByteArray::number(p);
        const QByteArray config = compactJson(
            test::samplePrinter(QString::fromLatin1(id), QString("10.%1.%2.1").arg(p / 250).arg(p % 250)));
        // One transaction per printer, 4,320 inserts per commit with the defaults, keeps the load
        // from committing each row.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, since id, config and data change or go out
        // of scope before the next step.
        sqlite3_bind_text(printer, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(printer, 2, config.constData(), int(config.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(printer), db);
        sqlite3_reset(printer);
        for (qint64 i = 0; i < qint64(options.days) * options.perDay; ++i) {
            const QByteArray time = isoUtc(First.addSecs(i * stepSeconds)).toLatin1();
            // Totals rise 3 per reading and differ by 7 between printers: printer 2, reading 5
            // gives 10029, with a third of 3343 and the rest 6686.
            const qint64 pages = 10000 + p * 7 + i * 3;
            QByteArray data = shapes[p % 2];
            // Replacing in serialised bytes avoids parsing each of the rows; the time, id and
            // totals go in that order into the copy of the shape.
            data.replace(TemplateTime.toLatin1(), time)
                .replace("@ID@", id)
                .replace(QByteArray::number(Sentinel), QByteArray::number(pages))
                .replace(QByteArray::number(Sentinel / 3), QByteArray::number(pages / 3))
                .replace(QByteArray::number(Sentinel - Sentinel / 3), QByteArray::number(pages - pages / 3));
            sqlite3_bind_text(snapshot, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(snapshot, 2, time.constData(), int(time.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(snapshot, 3, data.constData(), int(data.size()), SQLITE_TRANSIENT);
            check(sqlite3_step(snapshot), db);
            sqlite3_reset(snapshot);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    sqlite3_finalize(printer);
    sqlite3_finalize(snapshot);
    // If the database runs in WAL mode, this folds the log into the main file and empties it
    // before the timed reads.
    check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// Read by nobody: keeps the peer's column reads from being optimised away.
qint64 touchedBytes = 0;

// The peer: every printer's readings in the window, the same five members extracted
// by SQLite in the same order, nothing else done with them.
double bareScan(const QString &path, qint64 *readings)
{
    // The time includes opening the connection and preparing statements, as the export's time
    // includes starting its job.
    QElapsedTimer timer;
    timer.start();
    Connection connection = openDatabase(path, true);
    // One read transaction around all printers, so every per-printer query reads the same state of
    // the database.
    execute(connection, "BEGIN");
    const QString start = "2023-12-31T23:00:00.000Z"; // local midnight in Berlin
    // With the defaults each printer's last two readings, at 23:00 and 23:30 UTC on 30 March, fall
    // at or after end, so readings comes out 2 per printer below the stored rows.
    const QString end = "2024-03-30T23:00:00.000Z";
    // Printers in insertion order, the order build wrote them.
    Statement printers = prepare(connection, "SELECT json_extract(config,'$.id') FROM printers ORDER BY rowid");
    qint64 count = 0;
    qint64 bytes = 0;
    while (step(printers)) {
        // Prepared again for each printer, so that cost is counted in every iteration.
        Statement statement = prepare(
            connection,
            "SELECT observedAt,json_extract(data,'$.model'),json_extract(data,'$.counters'),json_extract(data,'$.printCounts'),"
            "json_extract(data,'$.counterProfile'),json_extract(data,'$.countSources') FROM snapshots "
            "WHERE printerId=? AND observedAt>=? AND observedAt<? ORDER BY observedAt,id");
        bindValue(statement, 1, columnText(printers, 0));
        bindValue(statement, 2, start);
        bindValue(statement, 3, end);
        while (step(statement)) {
            // observedAt plus the five members; summing their sizes makes SQLite produce every
            // value.
            for (int column = 0; column < 6; ++column)
                bytes += sqlite3_column_bytes(statement.get(), column);
            ++count;
        }
    }
    execute(connection, "COMMIT");
    *readings = count;
    // Adding to the global gives the reads an effect the compiler cannot drop.
    touchedBytes += bytes;
    return timer.nsecsElapsed() / 1e6;
}

// Runs the event loop until the job's one "changed" arrives, or {} after limitMs.
Json waitForJob(ReportJobs &jobs, int limitMs = -1)
{
    // The lambda is tied to loop as its context, so the connection ends when loop is destroyed on
    // return and later signals never touch state; a limit of -1 waits without end, and on timeout
    // state stays empty.
    Json state;
    QEventLoop loop;
    QObject::connect(&jobs, &ReportJobs::changed, &loop, [&](const Json &changed) {
        state = changed;
        loop.quit();
    });
    if (limitMs >= 0)
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return state;
}

double exportUsage(const QString &path, qint64 *rows)
{
    // A fresh ReportJobs per run, created before the timer starts, so only start to ready is
    // timed.
    ReportJobs jobs(path);
    QElapsedTimer timer;
    timer.start();
    if (isError(jobs.start("usage-csv", Filters)))
        std::exit(2);
    const Json state = waitForJob(jobs);
    const double ms = timer.nsecsElapsed() / 1e6;
    // Any status other than ready, such as a failure or a cancel, ends the benchmark with status
    // 2.
    if (state.value("status") != QLatin1String("ready")) {
        std::fprintf(stderr, "export failed: %s\n", qPrintable(state.value("result").toObject().value("message").toString()));
        std::exit(2);
    }
    *rows = state.value("result").toObject().value("rows").toInteger();
    return ms;
}

void report(const char *what, const Figures &figures)
{
    std::printf("  %-28s min %9.1f  median %9.1f  max %9.1f ms\n", what, figures.min(), figures.median(), figures.max());
}

struct Scale {
    Figures ours;
    Figures peer;
};

Scale measure(const QString &path, const Options &options)
{
    Scale scale;
    qint64 readings = 0;
    qint64 rows = 0;
    for (int run = 0; run < options.runs; ++run) {
        // Even runs time the bare scan first and odd runs the export first, so neither always runs
        // after the other has warmed the cache; readings and rows keep the last run's counts.
        if (run % 2 == 0) {
            scale.peer.ms.push_back(bareScan(path, &readings));
            scale.ours.ms.push_back(exportUsage(path, &rows));
        } else {
            scale.ours.ms.push_back(exportUsage(path, &rows));
            scale.peer.ms.push_back(bareScan(path, &readings));
        }
    }
    std::printf("%d printers: %lld readings in the window, %lld CSV rows\n", options.printers, readings, rows);
    report("usage CSV export", scale.ours);
    report("bare scan of the members", scale.peer);
    return scale;
}

double msSince(const QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1e6;
}

void latencies(const QString &path)
{
    {
        ReportJobs jobs(path);
        const QString id = std::get<Json>(jobs.start("usage-csv", Filters)).value("jobId").toString();
        // A non-empty state means the export ended within the second, leaving nothing to cancel.
        if (!waitForJob(jobs, 1000).isEmpty()) {
            std::printf("cancel: the export ended within 1 s, before the cancel\n");
            return;
        }
        QElapsedTimer timer;
        timer.start();
        (void)jobs.cancel(id);
        const Json state = waitForJob(jobs);
        std::printf("cancel after 1 s of export: ended %s in %.1f ms\n", qPrintable(state.value("status").toString()),
                    msSince(timer));
    }
    ReportJobs jobs(path);
    QElapsedTimer build;
    build.start();
    const QString id = std::get<Json>(jobs.start("usage", Filters)).value("jobId").toString();
    // waitForJob returns on the first changed, which the line below reports as the build and first
    // page together.
    waitForJob(jobs);
    std::printf("usage report build and first page: %.1f ms\n", msSince(build));
    QString cursor;
    int pages = 0;
    // Starts at cursor "0" and follows nextCursor until it is empty: if the third page has none,
    // pages ends at 3 and cursor holds that third page's cursor.
    for (QString next = "0"; !next.isEmpty(); ++pages) {
        cursor = next;
        next = std::get<Json>(jobs.page(id, cursor)).value("nextCursor").toString();
    }
    // The first page, requested with an empty cursor and labelled offset 0, then the last page
    // found above, each timed seven times.
    for (const QString &at : {QString(), cursor}) {
        Figures figures;
        for (int i = 0; i < 7; ++i) {
            QElapsedTimer timer;
            timer.start();
            (void)jobs.page(id, at);
            figures.ms.push_back(msSince(timer));
        }
        report(qPrintable(QString("page at offset %1").arg(at.isEmpty() ? "0" : at)), figures);
    }
    std::printf("  (%d pages)\n", pages);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    Options options;
    const QStringList args = application.arguments();
    // Arguments are read in name-value pairs; unknown names are skipped, a trailing name without a
    // value is ignored, and a non-numeric value becomes 0.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString name = args.at(i);
        const QString value = args.at(i + 1);
        if (name == "--printers")
            options.printers = value.toInt();
        else if (name == "--days")
            options.days = value.toInt();
        else if (name == "--per-day")
            options.perDay = value.toInt();
        else if (name == "--runs")
            options.runs = value.toInt();
        else if (name == "--keep")
            options.keep = value;
    }
    test::TempDataDir temporary;
    // Files under --keep survive the run, so a later run with the same sizes reuses them through
    // build's row count check.
    const QDir folder(options.keep.isEmpty() ? temporary.path() : options.keep);
    QDir().mkpath(folder.path());

    Options large = options;
    large.printers = options.printers * 10;
    // The large fleet's runs are half plus one, at least 3: 5 runs give 3, 10 give 6.
    large.runs = std::max(3, options.runs / 2 + 1);
    // The printer count in the name keeps the two scales apart; other sizes are told apart by
    // build's row count.
    const QString smallPath = folder.filePath(QString("usage-%1.sqlite").arg(options.printers));
    const QString largePath = folder.filePath(QString("usage-%1.sqlite").arg(large.printers));
    build(smallPath, options);
    build(largePath, large);

    const Scale small = measure(smallPath, options);
    const Scale tenfold = measure(largePath, large);
    // The bare scan's growth is printed only, as the yardstick for the export's growth goal below.
    std::printf("growth for 10x the readings: bare scan %.2fx\n", tenfold.peer.median() / small.peer.median());
    bool met = true;
    for (const auto &[printers, scale] : {std::pair{options.printers, &small}, std::pair{large.printers, &tenfold}}) {
        const QByteArray figure = "ratio of medians, export / bare scan, " + QByteArray::number(printers) + " printers";
        // withinGoal comes before && met so every goal is checked and printed even after one has
        // failed.
        met = withinGoal(figure.constData(), scale->ours.median() / scale->peer.median(), 3) && met;
    }
    met = withinGoal("export's growth for 10x the readings", tenfold.ours.median() / small.ours.median(), 12) && met;
    // Latencies are measured on the tenfold database only.
    latencies(largePath);
    return goalExitCode(met);
}
