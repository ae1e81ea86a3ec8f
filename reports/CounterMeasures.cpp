/*
 * Converts a counter measure between its stored JSON form and a struct, gathers a snapshot's
 * readings, and derives the colour, black-and-white and total measures from them. fromSnapshot
 * builds the readings that deriveCounterMeasures reads. fromJson and toJson keep a count object as
 * it was stored, empty or not.
 */
#include "reports/CounterMeasures.h"

#include <QJsonArray>

namespace kvel {
namespace {

const QLatin1String valueKey("value");
const QLatin1String unitKey("unit");
const QLatin1String availabilityKey("availability");
const QLatin1String observedAtKey("observedAt");
// Index order of every three-element array here: colour, black-and-white, total.
const char *const measureNames[] = {"color", "mono", "total"};

bool isNumber(const QJsonValue &value, double number)
{
    // Exact number match: 1.0 passes, while "1" and 1.5 do not.
    return value.isDouble() && value.toDouble() == number;
}

} // namespace

const QJsonValue &CounterMeasure::unsupported()
{
    static const QJsonValue value = QStringLiteral("unsupported");
    return value;
}

QJsonObject CounterMeasure::toJson() const
{
    QJsonObject value;
    // A count object with no members is stored as {} again.
    if (hasCount && !countEmpty) {
        value.insert(valueKey, count);
        value.insert(unitKey, unit);
    }
    // value is null when the stored value was not an object, so fromJson of this output gives back
    // the same hasCount and countEmpty.
    return {{valueKey, hasCount ? QJsonValue(value) : QJsonValue(QJsonValue::Null)},
            {availabilityKey, availability},
            {observedAtKey, observedAt}};
}

CounterMeasure CounterMeasure::fromJson(const QJsonObject &measure)
{
    const QJsonValue value = measure.value(valueKey);
    const QJsonObject count = value.toObject();
    // When value is not an object, count is empty, so countEmpty is true but unused, because
    // hasCount is false.
    return {measure.value(availabilityKey), measure.value(observedAtKey), value.isObject(), count.isEmpty(),
            count.value(valueKey), count.value(unitKey)};
}

std::array<std::optional<CounterMeasure>, 3> CounterReadings::givenCounts(const QJsonObject &printCounts)
{
    std::array<std::optional<CounterMeasure>, 3> given;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const QJsonValue member = printCounts.value(QLatin1String(measureNames[i]));
        // A member that is missing or not an object stays unset, so the derived measure is kept
        // for it.
        if (member.isObject())
            given[i] = CounterMeasure::fromJson(member.toObject());
    }
    return given;
}

CounterReadings CounterReadings::fromSnapshot(const QJsonObject &snapshot)
{
    return {snapshot.isEmpty(),
            snapshot.value(QLatin1String("model")).toObject().value(availabilityKey) == QLatin1String("failed"),
            snapshot.value(QLatin1String("counters")).toObject(),
            givenCounts(snapshot.value(QLatin1String("printCounts")).toObject())};
}

std::array<CounterMeasure, 3> deriveCounterMeasures(const CounterReadings &readings)
{
    std::array<CounterMeasure, 3> measures; // colour, black-and-white, total: unsupported
    auto &[color, mono, total] = measures;
    if (!readings.empty) {
        const QJsonValue countersAvailability = readings.counters.value(availabilityKey);
        const QString failed = QStringLiteral("failed");
        // A failed counters reading marks all three as failed, while a failed model reading marks
        // only colour and black-and-white.
        if (countersAvailability == failed)
            color.availability = mono.availability = total.availability = failed;
        if (readings.modelFailed)
            color.availability = mono.availability = failed;
        const QJsonArray entries = readings.counters.value(valueKey).toArray();
        // Only a counter list with exactly one entry is used; an empty list or several entries
        // leave the total as marked above.
        const QJsonObject entry = entries.size() == 1 ? entries.first().toObject() : QJsonObject();
        const QJsonValue unit = entry.value(unitKey);
        if (unit == QLatin1String("impressions") || unit == QLatin1String("sheets")) {
            total = CounterMeasure{countersAvailability, readings.counters.value(observedAtKey), true, false,
                                   entry.value(valueKey), unit};
            // With one process colorant and no spot colorant, black-and-white copies the total and
            // colour stays as marked above.
            if (isNumber(entry.value(QLatin1String("processColorants")), 1)
                && isNumber(entry.value(QLatin1String("spotColorants")), 0))
                mono = total;
        }
    }
    // A print count given as an object replaces the derived measure whole, failed marks included.
    for (std::size_t i = 0; i < measures.size(); ++i) {
        if (readings.printCounts[i])
            measures[i] = *readings.printCounts[i];
    }
    return measures;
}

} // namespace kvel
