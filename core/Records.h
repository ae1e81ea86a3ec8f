#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kvel {

// Checks of the data model's documents. None of them throws or changes its input:
// each returns a normalised copy (or the input, for snapshots) or an Error.
Result<QJsonObject> validatePrinterConfig(const QJsonObject &config);
Result<QJsonObject> validateCredentials(const QJsonObject &credentials, const QString &version);
Result<QJsonObject> validateSettings(const QJsonObject &settings);
Result<QJsonObject> validateSnapshot(const QJsonObject &snapshot);
bool validateReading(const QJsonValue &reading);
Result<QString> validateId(const QJsonValue &id);

} // namespace kvel
