#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <array>
#include <optional>

namespace kvel {

// One counter measure (colour, black-and-white or total): its availability, when it
// was observed and, when it has one, its count {"value", "unit"}.
struct CounterMeasure {
    QJsonValue availability = unsupported();
    QJsonValue observedAt = QJsonValue::Null;
    bool hasCount = false;   // "value" is an object
    bool countEmpty = false; // ... without members
    QJsonValue count;        // its "value"
    QJsonValue unit;         // its "unit"

    // The stored form {"value", "availability", "observedAt"}.
    QJsonObject toJson() const;
    static CounterMeasure fromJson(const QJsonObject &measure);
    // One shared value: a measure is made for every stored reading a usage report reads.
    static const QJsonValue &unsupported();
};

// What the measures of a snapshot are derived from. The usage report fills it from
// stored columns and leaves "counters" empty when the print counts give all three.
struct CounterReadings {
    bool empty = false;       // the snapshot is empty
    bool modelFailed = false; // the "model" reading failed
    QJsonObject counters;     // the "counters" reading
    std::array<std::optional<CounterMeasure>, 3> printCounts; // colour, black-and-white, total given as objects

    static CounterReadings fromSnapshot(const QJsonObject &snapshot);
    // The "printCounts" members given as objects.
    static std::array<std::optional<CounterMeasure>, 3> givenCounts(const QJsonObject &printCounts);
};

// The one rule for colour, black-and-white and total: print counts given by the
// printer win; else a single impressions or sheets counter is the total (and the
// black-and-white count of a one-colorant printer); failed readings mark the measures
// they feed as failed.
std::array<CounterMeasure, 3> deriveCounterMeasures(const CounterReadings &readings);

} // namespace kvel
