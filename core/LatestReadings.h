#pragma once

#include <QJsonObject>

namespace kvel {

// A failed reading keeps the last known value (marked failed); anything else replaces it.
QJsonObject mergeReading(const QJsonObject &current, const QJsonObject &previous);

// The recorded snapshot: the polled snapshot with each failed reading, and the print
// counts of an unchanged counter source, falling back to the previous latest readings.
QJsonObject mergeLatest(const QJsonObject &snapshot, const QJsonObject &previous);

} // namespace kvel
