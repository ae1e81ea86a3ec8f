#include "reports/PrinterUsage.h"

#include "reports/CounterMeasures.h"
#include "reports/LocalCalendar.h"
#include "reports/Usage.h"

#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <sqlite3.h>

#include <array>
#include <map>
#include <optional>
#include <utility>

namespace kvel {

// SQLite parses each snapshot once for all five members; "counters" is parsed here
// only when the print counts leave a measure to it.
const char *const usageReadingsSql =
    "SELECT observedAt,json_extract(data,'$.counterProfile'),json_extract(data,'$.model.value'),"
    "json_extract(data,'$.model.availability'),json_extract(data,'$.counters'),json_extract(data,'$.printCounts'),"
    "json_extract(data,'$.countSources') FROM snapshots WHERE printerId=? AND observedAt>=? AND observedAt<? "
    "ORDER BY observedAt,id";

namespace {

enum Column { AttemptedAt, CounterProfile, ModelValue, ModelAvailability, Counters, PrintCounts, CountSources };

constexpr qint64 hourMs = 3600000;
constexpr int maxStoredText = 8 * 1024 * 1024;

const QString firstReadingNote = QStringLiteral("Partial: first reading establishes baseline");
const QString sourceChangedNote = QStringLiteral("Counter source/unit changed; new baseline");
const QString resetNote = QStringLiteral("Counter reset; interval excluded");
const QString boundaryNote = QStringLiteral("Boundary interval excluded; partial period");
const QString gapNote = QStringLiteral("Readings over 1 hour apart; timing approximate");

const std::array<QString, 3> measureNames{QStringLiteral("color"), QStringLiteral("mono"), QStringLiteral("total")};

QString textOrEmpty(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// A text column in place, valid until the statement moves on. json_extract gives a
// string member as text; the members read as text here are never anything else.
QByteArrayView columnView(const Statement &statement, int column)
{
    if (sqlite3_column_type(statement.get(), column) != SQLITE_TEXT)
        return {};
    const int size = sqlite3_column_bytes(statement.get(), column);
    if (size > maxStoredText)
        throw Error{QStringLiteral("size-limit"), QStringLiteral("Stored record exceeds limit")};
    return QByteArrayView(reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), column)), size);
}

// A member that is a JSON object, else the empty object.
QJsonObject objectMember(QByteArrayView json)
{
    if (json.isEmpty())
        return {};
    return QJsonDocument::fromJson(QByteArray::fromRawData(json.data(), json.size())).object();
}

// The last usable reading of one measure of one printer.
struct Baseline {
    bool set = false;
    qint64 count = 0;
    QString unit;
    QString observedAt; // a non-empty text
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

} // namespace

struct PrinterUsage::Impl {
    Impl(const QJsonObject &config, const QDate &fromDate, bool monthly, LocalCalendar &zoneCalendar)
        : calendar(zoneCalendar)
        , from(fromDate)
        , byMonth(monthly)
        , printerId(config.value(QLatin1String("id")))
        , name(config.value(QLatin1String("name")).isString() ? config.value(QLatin1String("name"))
                                                               : QJsonValue(QJsonValue::Null))
    {
    }

    LocalCalendar &calendar;
    QDate from;
    bool byMonth;
    QJsonValue printerId;
    QJsonValue name;
    std::array<Baseline, 3> baselines;
    std::map<QString, Tally> tallies;
    Tally *lastTally = nullptr;
    QDate lastDate;
    QString lastPeriod;
    // Members that seldom change between readings, kept with the text they came from.
    QByteArray profileText;
    QByteArray modelText;
    QString identityPrefix;
    QByteArray sourcesText;
    std::array<QString, 3> countSources;
    // Each measure's identity with the source it was made for, while the prefix holds.
    std::array<QString, 3> identities;
    std::array<QString, 3> identitySources;
    // The measures of one reading mostly share their observation time.
    QString lastObservedAt;
    std::optional<qint64> lastObservedMs;

    std::pair<QDate, QString> periodOf(qint64 utcMs);
    void refreshPrefix(QByteArrayView profile, QByteArrayView model);
    const QString &identityFor(std::size_t index, const QString &source);
    const std::array<QString, 3> &sourcesFor(QByteArrayView json);
    Tally &tallyFor(const QString &period, const QString &unit);
    void addMeasure(std::size_t index, const CounterMeasure &measure, const QString &identity, const QString &period);
    std::optional<qint64> timeOf(const QString &observedAt);
};

std::optional<qint64> PrinterUsage::Impl::timeOf(const QString &observedAt)
{
    if (observedAt != lastObservedAt) {
        lastObservedAt = observedAt;
        lastObservedMs = parseStoredTime(observedAt);
    }
    return lastObservedMs;
}

std::pair<QDate, QString> PrinterUsage::Impl::periodOf(qint64 utcMs)
{
    const QDate date = calendar.localDate(utcMs);
    if (date != lastDate) {
        lastDate = date;
        const QString day = date.toString(Qt::ISODate);
        lastPeriod = byMonth ? day.left(7) : day;
    }
    return {date, lastPeriod};
}

void PrinterUsage::Impl::refreshPrefix(QByteArrayView profile, QByteArrayView model)
{
    if (identityPrefix.isNull() || profile != profileText || model != modelText) {
        profileText = profile.toByteArray();
        modelText = model.toByteArray();
        identityPrefix = QString::fromUtf8(profile) + QLatin1Char('|') + QString::fromUtf8(model) + QLatin1Char('|');
        identities = {};
    }
}

// The counter identity of a measure: counter profile, model and source.
const QString &PrinterUsage::Impl::identityFor(std::size_t index, const QString &source)
{
    if (identities[index].isNull() || identitySources[index] != source) {
        identitySources[index] = source;
        identities[index] = identityPrefix + source;
    }
    return identities[index];
}

const std::array<QString, 3> &PrinterUsage::Impl::sourcesFor(QByteArrayView json)
{
    if (sourcesText.isNull() || json != sourcesText) {
        sourcesText = json.toByteArray();
        if (sourcesText.isNull())
            sourcesText = QByteArray(""); // remembers an absent member too
        const QJsonObject sources = objectMember(json);
        for (std::size_t i = 0; i < countSources.size(); ++i)
            countSources[i] = textOrEmpty(sources.value(measureNames[i]));
    }
    return countSources;
}

// Readings of one printer mostly land in the row of the reading before.
Tally &PrinterUsage::Impl::tallyFor(const QString &period, const QString &unit)
{
    if (lastTally && lastTally->period == period && lastTally->unit == unit)
        return *lastTally;
    const auto [it, inserted] = tallies.try_emplace(period + QLatin1Char('|') + unit);
    if (inserted) {
        it->second.period = period;
        it->second.unit = unit;
    }
    lastTally = &it->second;
    return it->second;
}

void PrinterUsage::Impl::addMeasure(std::size_t index, const CounterMeasure &measure, const QString &identity,
                                    const QString &period)
{
    // Every comparison of JSON strings makes QString copies of both sides, so each
    // member is converted once here; this runs for every measure of every reading.
    if (!measure.hasCount || measure.countEmpty || !measure.observedAt.isString()
        || measure.availability.toString() != QLatin1String("available"))
        return;
    const QString observedAt = measure.observedAt.toString();
    Baseline &baseline = baselines[index];
    if (baseline.set && baseline.observedAt == observedAt)
        return; // the same reading seen again
    const std::optional<qint64> observedMs = timeOf(observedAt);
    if (!observedMs)
        return; // also an empty text: no usable observation time

    const auto [observedDate, observedPeriod] = periodOf(*observedMs);
    const Baseline previous =
        std::exchange(baseline, Baseline{true, measure.count.toInteger(0), textOrEmpty(measure.unit), observedAt,
                                         identity, *observedMs, observedDate, observedPeriod});

    Tally &tally = tallyFor(period, baseline.unit);
    if (!previous.set) {
        addUsageNote(tally.notes, firstReadingNote);
    } else if (baseline.unit != previous.unit || baseline.identity != previous.identity) {
        addUsageNote(tally.notes, sourceChangedNote);
    } else if (baseline.count < previous.count) {
        addUsageNote(tally.notes, resetNote);
    } else if (previous.date < from || previous.period != period) {
        addUsageNote(tally.notes, boundaryNote);
    } else {
        if (baseline.observedMs - previous.observedMs > hourMs)
            addUsageNote(tally.notes, gapNote);
        tally.counts[index] = tally.counts[index].value_or(0) + baseline.count - previous.count;
    }
}

PrinterUsage::PrinterUsage(const QJsonObject &config, const QDate &from, bool byMonth, LocalCalendar &calendar)
    : d(std::make_unique<Impl>(config, from, byMonth, calendar))
{
}

PrinterUsage::~PrinterUsage() = default;

void PrinterUsage::add(const Statement &reading)
{
    const std::optional<qint64> attempted = parseStoredTime(columnView(reading, AttemptedAt));
    if (!attempted)
        return; // a reading that cannot be placed in a period counts nowhere
    const QString period = d->periodOf(*attempted).second;

    CounterReadings readings;
    readings.modelFailed = columnView(reading, ModelAvailability) == QByteArrayView("failed");
    readings.printCounts = CounterReadings::givenCounts(objectMember(columnView(reading, PrintCounts)));
    const std::array<QString, 3> &sources = d->sourcesFor(columnView(reading, CountSources));
    const bool countsGiven = readings.printCounts[0] && readings.printCounts[1] && readings.printCounts[2];
    const bool sourcesGiven = !sources[0].isEmpty() && !sources[1].isEmpty() && !sources[2].isEmpty();
    if (!countsGiven || !sourcesGiven)
        readings.counters = objectMember(columnView(reading, Counters));
    const std::array<CounterMeasure, 3> measures = deriveCounterMeasures(readings);

    d->refreshPrefix(columnView(reading, CounterProfile), columnView(reading, ModelValue));
    const QJsonArray entries = readings.counters.value(QLatin1String("value")).toArray();
    for (std::size_t i = 0; i < measures.size(); ++i) {
        // Where the measure's count comes from: its named source, else the one marker.
        QString source = sources[i];
        if (source.isEmpty())
            source = entries.size() == 1
                ? QStringLiteral("marker:") + textOrEmpty(entries.first().toObject().value(QLatin1String("index")))
                : QStringLiteral("legacy");
        d->addMeasure(i, measures[i], d->identityFor(i, source), period);
    }
}

QList<QJsonObject> PrinterUsage::rows() const
{
    QList<QJsonObject> rows;
    for (const auto &[key, tally] : d->tallies) {
        QJsonObject row{{QStringLiteral("printerId"), d->printerId},
                        {QStringLiteral("name"), d->name},
                        {QStringLiteral("period"), tally.period},
                        {QStringLiteral("unit"), tally.unit},
                        {QStringLiteral("notes"), QJsonArray::fromStringList(tally.notes)}};
        for (std::size_t i = 0; i < measureNames.size(); ++i)
            row.insert(measureNames[i], tally.counts[i] ? QJsonValue(*tally.counts[i]) : QJsonValue(QJsonValue::Null));
        rows.append(row);
    }
    return rows;
}

} // namespace kvel
