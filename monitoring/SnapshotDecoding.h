#pragma once

#include "base/Result.h"
#include "monitoring/Reading.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

namespace kvel {

// Turns a raw poll (monitoring/RawPoll.h) into a complete Snapshot. Pure: missing or
// malformed answers become failed or unsupported readings, never an error.
Result<QJsonObject> decodeReadings(const QJsonObject &raw);

// One Reading from one stream entry: unsupported when marked so, available (decode of
// the entry's values) when complete and non-empty or allowEmpty, else failed.
QJsonObject streamReading(const QJsonObject &entry, const QString &attemptedAt,
                          const std::function<QJsonValue(const QJsonObject &)> &decode,
                          bool allowEmpty);

// One text per counter set-up (host, port, counter OIDs, reading profile); two snapshots
// whose texts are equal have counters from the same source.
QString counterProfileId(const QJsonObject &config);

// The compact JSON string literal of text, quotes included, as QJsonDocument writes it.
QString jsonQuoted(const QString &text);

} // namespace kvel
