#pragma once

#include "email/Event.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>

namespace kvel::email {

// The conditions of one printer after one snapshot.
struct ConditionUpdate {
    QList<Event> active;   // all active conditions, in key order
    QList<Event> resolved; // earlier conditions that ended, in their earlier order
    QList<Event> opened;   // active conditions that were not active before, in key order
};

// Compares a snapshot with the conditions active before it. A condition ends only on a
// fresh reading of its own source (for toner: a fresh valid level of the same supply
// above the threshold); stale or failed readings and an unreachable printer end nothing.
ConditionUpdate evaluateConditions(const QList<Event> &previous, const QJsonObject &snapshot,
                                   int lowTonerPercent);

// True when the reading is available and was observed at exactly observedAt (to the
// millisecond), so a value carried over from an earlier poll never counts.
bool isFreshReading(const QJsonObject &reading, const QDateTime &observedAt);

// A JSON string as it is, a number in its shortest form, anything else empty.
QString jsonText(const QJsonValue &value);

} // namespace kvel::email
