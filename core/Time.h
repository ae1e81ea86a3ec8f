#pragma once

#include <QDateTime>
#include <QString>

namespace kvel {

// The one stored form of a time: UTC ISO 8601 with milliseconds and "Z". Stores
// compare times as text, so everything they write goes through this.
QString isoUtc(const QDateTime &time);

// Any ISO 8601 text the validators accept (with or without milliseconds, any offset)
// in the stored form; empty when it is no valid time.
QString canonicalIsoUtc(const QString &text);

} // namespace kvel
