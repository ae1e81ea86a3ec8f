#include "reports/Usage.h"

#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "reports/LocalCalendar.h"
#include "reports/ReportRows.h"
#include "reports/ReportSource.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sqlite3.h>

#include <array>
#include <map>
#include <optional>

namespace kvel {
namespace {

constexpr qint64 maxCursor = 1000000;
constexpr int maxPageRows = 50;
constexpr qint64 maxSpanDays = 366;
constexpr int maxZoneLength = 100;
constexpr qint64 hourMs = 3600000;

constexpr const char *scratchSchema =
    "CREATE TABLE usage(period TEXT,name TEXT,printerId TEXT,unit TEXT,data TEXT);"
    "CREATE INDEX usage_order ON usage(period DESC,name,printerId,unit)";
constexpr const char *readingsSql =
    "SELECT json_object('printerId',printerId,'attemptedAt',observedAt,'model',json_extract(data,'$.model'),"
    "'counters',json_extract(data,'$.counters'),'printCounts',json_extract(data,'$.printCounts'),"
    "'counterProfile',json_extract(data,'$.counterProfile'),'countSources',json_extract(data,'$.countSources')) "
    "FROM snapshots WHERE printerId=? AND observedAt>=? AND observedAt<? ORDER BY observedAt,id";
constexpr const char *rowsSql = "SELECT data FROM usage ORDER BY period DESC,name,printerId,unit";
constexpr const char *pageSql = "SELECT data FROM usage ORDER BY period DESC,name,printerId,unit LIMIT ? OFFSET ?";

const QString firstReadingNote = QStringLiteral("Partial: first reading establishes baseline");
const QString sourceChangedNote = QStringLiteral("Counter source/unit changed; new baseline");
const QString resetNote = QStringLiteral("Counter reset; interval excluded");
const QString boundaryNote = QStringLiteral("Boundary interval excluded; partial period");
const QString gapNote = QStringLiteral("Readings over 1 hour apart; timing approximate");

const std::array<QString, 3> measureNames{QStringLiteral("color"), QStringLiteral("mono"), QStringLiteral("total")};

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

QString textOrEmpty(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// The last usable reading of one measure of one printer.
struct Baseline {
    bool set = false;
    qint64 count = 0;
    QString unit;
    QString observedAt;
    QString identity;
    qint64 observedMs = 0;
    QDate date;
    QString period;
};

// One row while its printer is being read: counts stay null until an interval of
// their measure is counted.
struct Tally {
    QString period;
    QString unit;
    std::array<std::optional<qint64>, 3> counts;
    QStringList notes;
};

// The delta rules over the readings of one printer, in time order.
class PrinterUsage {
public:
    PrinterUsage(const QJsonObject &config, const QJsonObject &params, LocalCalendar &calendar)
        : m_calendar(calendar)
        , m_from(isoDate(stringMember(params, QLatin1String("from"))))
        , m_byMonth(params.value(QLatin1String("group")) == QLatin1String("month"))
        , m_printerId(config.value(QLatin1String("id")))
        , m_name(config.value(QLatin1String("name")).isString() ? config.value(QLatin1String("name"))
                                                                 : QJsonValue(QJsonValue::Null))
    {
    }

    void add(const QJsonObject &reading)
    {
        const std::optional<qint64> attempted = parseStoredTime(stringMember(reading, QLatin1String("attemptedAt")));
        if (!attempted)
            return; // a reading that cannot be placed in a period counts nowhere
        const QString period = periodOf(*attempted).second;
        const QJsonObject measures = counterMeasures(reading);
        const QString identityPrefix = textOrEmpty(reading.value(QLatin1String("counterProfile"))) + QLatin1Char('|')
            + textOrEmpty(reading.value(QLatin1String("model")).toObject().value(QLatin1String("value")))
            + QLatin1Char('|');
        for (std::size_t i = 0; i < measureNames.size(); ++i)
            addMeasure(reading, i, measures.value(measureNames[i]).toObject(), identityPrefix, period);
    }

    // The printer's rows in ascending order of their key (period and unit).
    QList<QJsonObject> rows() const
    {
        QList<QJsonObject> rows;
        for (const auto &[key, tally] : m_tallies) {
            QJsonObject row{{QStringLiteral("printerId"), m_printerId},
                            {QStringLiteral("name"), m_name},
                            {QStringLiteral("period"), tally.period},
                            {QStringLiteral("unit"), tally.unit},
                            {QStringLiteral("notes"), QJsonArray::fromStringList(tally.notes)}};
            for (std::size_t i = 0; i < measureNames.size(); ++i)
                row.insert(measureNames[i], tally.counts[i] ? QJsonValue(*tally.counts[i]) : QJsonValue(QJsonValue::Null));
            rows.append(row);
        }
        return rows;
    }

private:
    std::pair<QDate, QString> periodOf(qint64 utcMs)
    {
        const QDate date = m_calendar.localDate(utcMs);
        if (date != m_lastDate) {
            m_lastDate = date;
            const QString day = date.toString(Qt::ISODate);
            m_lastPeriod = m_byMonth ? day.left(7) : day;
        }
        return {date, m_lastPeriod};
    }

    QString source(const QJsonObject &reading, const QString &measure) const
    {
        const QJsonValue named = reading.value(QLatin1String("countSources")).toObject().value(measure);
        if (named.isString() && !named.toString().isEmpty())
            return named.toString();
        const QJsonArray counters =
            reading.value(QLatin1String("counters")).toObject().value(QLatin1String("value")).toArray();
        if (counters.size() == 1)
            return QStringLiteral("marker:") + textOrEmpty(counters.first().toObject().value(QLatin1String("index")));
        return QStringLiteral("legacy");
    }

    // Readings of one printer mostly land in the row of the reading before.
    Tally &tallyFor(const QString &period, const QString &unit)
    {
        if (m_last && m_last->period == period && m_last->unit == unit)
            return *m_last;
        const auto [it, inserted] = m_tallies.try_emplace(period + QLatin1Char('|') + unit);
        if (inserted) {
            it->second.period = period;
            it->second.unit = unit;
        }
        m_last = &it->second;
        return it->second;
    }

    void addMeasure(const QJsonObject &reading, std::size_t index, const QJsonObject &measure,
                    const QString &identityPrefix, const QString &period)
    {
        const QJsonObject value = measure.value(QLatin1String("value")).toObject();
        const QString observedAt = textOrEmpty(measure.value(QLatin1String("observedAt")));
        if (measure.value(QLatin1String("availability")) != QLatin1String("available") || value.isEmpty()
            || observedAt.isEmpty())
            return;
        Baseline &baseline = m_baselines[index];
        if (baseline.set && baseline.observedAt == observedAt)
            return; // the same reading seen again
        const std::optional<qint64> observedMs = parseStoredTime(observedAt);
        if (!observedMs)
            return;

        const Baseline previous = baseline;
        const auto [observedDate, observedPeriod] = periodOf(*observedMs);
        baseline = Baseline{true,
                            value.value(QLatin1String("value")).toInteger(0),
                            textOrEmpty(value.value(QLatin1String("unit"))),
                            observedAt,
                            identityPrefix + source(reading, measureNames[index]),
                            *observedMs,
                            observedDate,
                            observedPeriod};

        Tally &tally = tallyFor(period, baseline.unit);
        if (!previous.set) {
            addUsageNote(tally.notes, firstReadingNote);
        } else if (baseline.unit != previous.unit || baseline.identity != previous.identity) {
            addUsageNote(tally.notes, sourceChangedNote);
        } else if (baseline.count < previous.count) {
            addUsageNote(tally.notes, resetNote);
        } else if (previous.date < m_from || previous.period != period) {
            addUsageNote(tally.notes, boundaryNote);
        } else {
            if (baseline.observedMs - previous.observedMs > hourMs)
                addUsageNote(tally.notes, gapNote);
            tally.counts[index] = tally.counts[index].value_or(0) + baseline.count - previous.count;
        }
    }

    LocalCalendar &m_calendar;
    const QDate m_from;
    const bool m_byMonth;
    const QJsonValue m_printerId;
    const QJsonValue m_name;
    std::array<Baseline, 3> m_baselines;
    std::map<QString, Tally> m_tallies;
    Tally *m_last = nullptr;
    QDate m_lastDate;
    QString m_lastPeriod;
};

void insertRows(const Connection &scratch, const QList<QJsonObject> &rows)
{
    Statement insert = prepare(scratch, "INSERT INTO usage VALUES(?,?,?,?,?)");
    for (const QJsonObject &row : rows) {
        sqlite3_reset(insert.get());
        bindValue(insert, 1, textOrEmpty(row.value(QLatin1String("period"))));
        bindValue(insert, 2, textOrEmpty(row.value(QLatin1String("name"))));
        bindValue(insert, 3, textOrEmpty(row.value(QLatin1String("printerId"))));
        bindValue(insert, 4, textOrEmpty(row.value(QLatin1String("unit"))));
        bindValue(insert, 5, compactJson(row));
        step(insert);
    }
}

} // namespace

struct Usage::Impl {
    QString databasePath;
    CancelCheck cancelled;
    QTemporaryDir workspace{QDir::tempPath() + QStringLiteral("/kvel-usage-XXXXXX")};
    Connection scratch;
    QJsonObject params;

    QString scratchPath(const char *suffix = "") const
    {
        return workspace.filePath(QStringLiteral("usage.sqlite") + QLatin1String(suffix));
    }
};

Usage::Usage(QString databasePath, CancelCheck cancelled)
    : d(std::make_unique<Impl>())
{
    d->databasePath = std::move(databasePath);
    d->cancelled = std::move(cancelled);
}

Usage::~Usage()
{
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
    if (d->scratch && params == d->params)
        return;

    d->scratch.reset();
    d->params = {};
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(d->scratchPath(suffix));
    if (!d->workspace.isValid() || !QDir(d->workspace.path()).exists())
        throw Error{QStringLiteral("storage"), QStringLiteral("Cannot create report workspace")};

    Connection scratch = openDatabase(d->scratchPath(), false);
    execute(scratch, scratchSchema);
    Connection source = openDatabase(d->databasePath, true);
    interruptWhenCancelled(source, d->cancelled);
    execute(source, "BEGIN");

    LocalCalendar calendar(QTimeZone(params.value(QLatin1String("timezone")).toString().toUtf8()));
    const QDate from = isoDate(stringMember(params, QLatin1String("from")));
    const QDate to = isoDate(stringMember(params, QLatin1String("to")));
    const QString windowStart = isoUtc(QDateTime::fromMSecsSinceEpoch(calendar.startOfDay(from), Qt::UTC));
    const QString windowEnd = isoUtc(QDateTime::fromMSecsSinceEpoch(calendar.startOfDay(to.addDays(1)), Qt::UTC));

    Statement printers = prepare(source, "SELECT config FROM printers ORDER BY rowid");
    execute(scratch, "BEGIN IMMEDIATE");
    Transaction transaction(scratch);
    while (step(printers)) {
        throwIfCancelled();
        const QJsonObject config = parseStoredObject(columnBytes(printers, 0));
        PrinterUsage printer(config, params, calendar);
        Statement readings = prepare(source, readingsSql);
        bindValue(readings, 1, config.value(QLatin1String("id")).toString());
        bindValue(readings, 2, windowStart);
        bindValue(readings, 3, windowEnd);
        while (step(readings)) {
            throwIfCancelled();
            printer.add(parseStoredObject(columnBytes(readings, 0)));
        }
        insertRows(scratch, printer.rows());
    }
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
        const qint64 offset = parseCursor(cursor);
        if (limit < 1 || limit > maxPageRows)
            throw invalidPage();
        throwIfCancelled();
        build(filters);

        Statement statement = prepare(d->scratch, pageSql);
        bindValue(statement, 1, limit + 1);
        bindValue(statement, 2, offset);
        QJsonArray rows;
        while (rows.size() < limit && step(statement))
            rows.append(parseStoredObject(columnBytes(statement, 0)));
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
    const QString zone = zoneValue.isString() ? zoneValue.toString() : QString::fromUtf8(QTimeZone::systemTimeZoneId());

    const QDate from = isoDate(fromText);
    const QDate to = isoDate(toText);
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
    if (!notes.contains(text))
        notes.append(text);
}

} // namespace kvel
