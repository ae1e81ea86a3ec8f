#pragma once

#include <QJsonObject>
#include <QString>

namespace kvel {

// A reading with no value: {"value": null, "observedAt": null, "availability": availability},
// where availability is "failed" or "unsupported".
QJsonObject emptyReading(const QString &availability);

} // namespace kvel
