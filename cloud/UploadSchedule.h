#pragma once

#include "base/Result.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace kvel {

// The weekly upload window {"start", "end" ("HH:mm", start before end on one day),
// "timezone", optional "weekdays" (ISO 1..7) and "revision"}: the normalised copy
// with only those members, or "invalid-schedule".
Result<QJsonObject> validateSchedule(const QJsonObject &schedule);

// The next sync moment (UTC): a point at random (in [0, 1)) through the window of the
// first allowed day whose point lies after now, or after `after` when that is later.
// The day of `after` itself is never used again: one scheduled sync a day.
Result<QDateTime> nextSyncTime(const QDateTime &now, const QJsonObject &schedule,
                               const std::optional<QDateTime> &after, double random);

// Milliseconds since the epoch at which the clocks of zone show day and hhmm;
// "clock-transition" when that wall time does not exist on that day.
Result<qint64> wallTimeInZone(const QDate &day, const QString &hhmm, const QTimeZone &zone);

// Whether now lies inside the window: from the start minute up to, not including, the
// end minute, on a listed weekday (every day when the schedule lists none).
// Takes a schedule that validateSchedule returned.
bool inUploadWindow(const QDateTime &now, const QJsonObject &schedule);

} // namespace kvel
