/*
 * Builds the usage rows of one parameter set into a scratch SQLite database inside this object's
 * temporary folder and serves them as offset pages or as one full scan. page and scan both call
 * build first; build normalises the filters and keeps the scratch when the parameters equal those
 * of the last successful build. Otherwise it deletes the scratch files and reads every printer's
 * readings in one read transaction of the source. It feeds them through PrinterUsage and inserts
 * the rows in one scratch transaction. The parameters are stored only after both commits, so a
 * failed or cancelled build leaves no scratch and the next call rebuilds.
 */
#include "reports/Usage.h"

#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "reports/LocalCalendar.h"
#include "reports/PrinterUsage.h"
#include "reports/ReportSource.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QList>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sqlite3.h>


namespace kvel {
namespace {

// parseCursor allows seven digits, but any offset above this is rejected.
constexpr qint64 maxCursor = 1000000;
constexpr int maxPageRows = 50;
constexpr qint64 maxSpanDays = 366;
constexpr int maxZoneLength = 100;

// The index matches the order of both queries, so paging and scanning walk it.
constexpr const char *scratchSchema =
    "CREATE TABLE usage(period TEXT,name TEXT,printerId TEXT,unit TEXT,data TEXT);"
    "CREATE INDEX usage_order ON usage(period DESC,name,printerId,unit)";
constexpr const char *rowsSql = "SELECT data FROM usage ORDER BY period DESC,name,printerId,unit";
constexpr const char *pageSql = "SELECT data FROM usage ORDER BY period DESC,name,printerId,unit LIMIT ? OFFSET ?";

Error invalidParams()
{
    return Error{QStringLiteral("invalid-input"),
                 QStringLiteral("Choose valid dates within one year, grouping and timezone")};
}

Error invalidPage()
{
    return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid report page")};
}

QString stringMember(const QJsonObject &object, QLatin1String key)
{
    return object.value(key).toString();
}

QDate isoDate(const QString &text)
{
    const QDate date = QDate::fromString(text, Qt::ISODate);
    // The text must format back identically, so unpadded month numbers or trailing text are
    // rejected.
    return date.isValid() && date.toString(Qt::ISODate) == text ? date : QDate();
}

// Zone identifiers name files of the zone database, so only the characters of
// database names pass: no dot can climb out of it.
bool isZoneName(const QString &name)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_+-]+(?:/[A-Za-z0-9_+-]+)*")));
    return name.size() <= maxZoneLength && pattern.match(name).hasMatch()
        && QTimeZone(name.toUtf8()).isValid();
}

qint64 parseCursor(const QString &cursor)
{
    // "" gives 0 and "0050" gives 50, while "1000001" and the eight digits "12345678" both throw.
    if (cursor.isEmpty())
        return 0;
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,7}")));
    if (!decimal.match(cursor).hasMatch())
        throw invalidPage();
    const qint64 offset = cursor.toLongLong();
    if (offset > maxCursor)
        throw invalidPage();
    return offset;
}

void insertRows(const Connection &scratch, const QList<QJsonObject> &rows)
{
    Statement insert = prepare(scratch, "INSERT INTO usage VALUES(?,?,?,?,?)");
    for (const QJsonObject &row : rows) {
        // Resetting lets one prepared statement serve every row; each binding is overwritten
        // before the step.
        sqlite3_reset(insert.get());
        int column = 0;
        for (const char *key : {"period", "name", "printerId", "unit"}) {
            const QJsonValue value = row.value(QLatin1String(key));
            bindValue(insert, ++column, value.isString() ? value.toString() : QString());
        }
        // The whole row is kept as compact JSON, which is what page and scan return; the four text
        // columns only sort it.
        bindValue(insert, 5, compactJson(row));
        step(insert);
    }
}

} // namespace

struct Usage::Impl {
    QString databasePath;
    CancelCheck cancelled;
    // Null when no folder was given or nothing could be made there.
    std::unique_ptr<QTemporaryDir> workspace;
    Connection scratch;
    QJsonObject params;

    // Checked on each build because the folder can disappear after construction, for example when
    // the report-work folder is swept.
    bool workspaceUsable() const { return workspace && workspace->isValid() && QDir(workspace->path()).exists(); }
    QString scratchPath(const char *suffix = "") const
    {
        return workspace->filePath(QStringLiteral("usage.sqlite") + QLatin1String(suffix));
    }
};

Usage::Usage(QString databasePath, CancelCheck cancelled, const QString &workFolder)
    : d(std::make_unique<Impl>())
{
    d->databasePath = std::move(databasePath);
    d->cancelled = std::move(cancelled);
    // An empty or relative workFolder leaves no workspace, so every build throws the storage
    // error.
    if (QDir::isAbsolutePath(workFolder))
        d->workspace = std::make_unique<QTemporaryDir>(workFolder + QStringLiteral("/usage-XXXXXX"));
}

Usage::~Usage()
{
    // Closes the scratch connection explicitly before the temporary folder holding its file is
    // removed.
    d->params = {};
    d->scratch.reset();
}

void Usage::throwIfCancelled() const
{
    if (isCancelled(d->cancelled))
        throw Error{QStringLiteral("cancelled"), QStringLiteral("Report cancelled")};
}

void Usage::build(const QJsonObject &filters)
{
    const QJsonObject params = normalizeUsageParams(filters);
    // The same dates with another time zone or grouping compare unequal and rebuild.
    if (d->scratch && params == d->params)
        return;

    // Cleared before any work, so a failure below cannot leave an old scratch paired with
    // parameters.
    d->scratch.reset();
    d->params = {};
    if (!d->workspaceUsable())
        throw Error{QStringLiteral("storage"), QStringLiteral("Cannot create report workspace")};
    // The WAL and shared-memory files of an earlier scratch go too, so the new database starts
    // empty.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(d->scratchPath(suffix));

    Connection scratch = openDatabase(d->scratchPath(), false);
    // A throwaway file that any failure rebuilds: waiting for the disk buys nothing.
    execute(scratch, "PRAGMA synchronous=OFF");
    execute(scratch, scratchSchema);
    Connection source = openDatabase(d->databasePath, true);
    interruptWhenCancelled(source, d->cancelled);
    // One read transaction makes every printer's readings come from the same state of the source.
    execute(source, "BEGIN");

    LocalCalendar calendar(QTimeZone(params.value(QLatin1String("timezone")).toString().toUtf8()));
    const QDate from = isoDate(stringMember(params, QLatin1String("from")));
    const QDate to = isoDate(stringMember(params, QLatin1String("to")));
    // The window runs from local midnight of "from" to local midnight of the day after "to", in
    // UTC, so one chosen day spans 23 or 25 hours across a clock change.
    const QString windowStart = isoUtc(QDateTime::fromMSecsSinceEpoch(calendar.startOfDay(from), Qt::UTC));
    const QString windowEnd = isoUtc(QDateTime::fromMSecsSinceEpoch(calendar.startOfDay(to.addDays(1)), Qt::UTC));

    Statement printers = prepare(source, "SELECT config FROM printers ORDER BY rowid");
    execute(scratch, "BEGIN IMMEDIATE");
    Transaction transaction(scratch);
    while (step(printers)) {
        throwIfCancelled();
        const QJsonObject config = parseStoredObject(columnBytes(printers, 0));
        PrinterUsage printer(config, from, params.value(QLatin1String("group")) == QLatin1String("month"), calendar);
        Statement readings = prepare(source, usageReadingsSql);
        bindValue(readings, 1, config.value(QLatin1String("id")).toString());
        bindValue(readings, 2, windowStart);
        bindValue(readings, 3, windowEnd);
        while (step(readings)) {
            throwIfCancelled();
            printer.add(readings);
        }
        insertRows(scratch, printer.rows());
    }
    // A cancel that arrives after the last printer still discards the build before it is
    // committed.
    throwIfCancelled();
    execute(scratch, "COMMIT");
    transaction.committed = true;
    execute(source, "COMMIT");
    d->params = params;
    d->scratch = std::move(scratch);
}

Result<QJsonObject> Usage::page(const QJsonObject &filters, const QString &cursor, int limit)
{
    return resultOf(reportStorageError(), [&] {
        // The cursor and limit are checked before the cancel check and the build, so a bad page
        // costs nothing.
        const qint64 offset = parseCursor(cursor);
        if (limit < 1 || limit > maxPageRows)
            throw invalidPage();
        throwIfCancelled();
        build(filters);

        Statement statement = prepare(d->scratch, pageSql);
        // One row more than the limit is asked for; that extra row alone decides hasMore.
        bindValue(statement, 1, limit + 1);
        bindValue(statement, 2, offset);
        QJsonArray rows;
        while (rows.size() < limit && step(statement))
            rows.append(parseStoredObject(columnBytes(statement, 0)));
        // Offset 100 with limit 50 and 51 rows left gives 50 rows, nextCursor "150" and hasMore
        // true; with exactly 50 left, hasMore is false and nextCursor is "".
        const bool hasMore = rows.size() == limit && step(statement);
        return QJsonObject{{QStringLiteral("rows"), rows},
                           {QStringLiteral("nextCursor"), hasMore ? QString::number(offset + limit) : QString()},
                           {QStringLiteral("hasMore"), hasMore}};
    });
}

void Usage::scan(const QJsonObject &filters, const std::function<void(const QJsonObject &)> &visit)
{
    throwIfCancelled();
    build(filters);
    Statement statement = prepare(d->scratch, rowsSql);
    while (step(statement))
        visit(parseStoredObject(columnBytes(statement, 0)));
}

QJsonObject normalizeUsageParams(const QJsonObject &filters)
{
    const QString fromText = stringMember(filters, QLatin1String("from"));
    const QString toText = stringMember(filters, QLatin1String("to"));
    const QString group = stringMember(filters, QLatin1String("group"));
    const QJsonValue zoneValue = filters.value(QLatin1String("timezone"));
    // Only a missing or non-string time zone falls back to the system's; an empty string is a
    // string and fails isZoneName.
    const QString zone = zoneValue.isString() ? zoneValue.toString() : QString::fromUtf8(QTimeZone::systemTimeZoneId());

    const QDate from = isoDate(fromText);
    const QDate to = isoDate(toText);
    // From may equal to (zero days apart) and may be at most 366 days before it; a "to" before
    // "from" is rejected.
    if (!from.isValid() || !to.isValid() || from.daysTo(to) < 0 || from.daysTo(to) > maxSpanDays
        || (group != QLatin1String("day") && group != QLatin1String("month")) || !isZoneName(zone))
        throw invalidParams();
    return {{QStringLiteral("from"), fromText},
            {QStringLiteral("to"), toText},
            {QStringLiteral("group"), group},
            {QStringLiteral("timezone"), zone}};
}

void addUsageNote(QStringList &notes, const QString &text)
{
    // Notes keep the order of their first appearance; repeats are dropped.
    if (!notes.contains(text))
        notes.append(text);
}

} // namespace kvel
