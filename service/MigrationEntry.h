#pragma once

#include "core/Result.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QString>

namespace kvel {

// Where the collector meets the legacy migration: the start-up check of a data
// directory and the migration mode itself.

// {"migrationId"} after a finished migration, {} when there was none; Error
// "migration-incomplete" when the collector must not start.
Result<QJsonObject> verifyMigrationStartup(const QString &dataDir);

// The migration mode's exit code. Throws Error.
int runMigrationMode(QCoreApplication &application, const QString &legacyDir, const QString &nativeDir);

} // namespace kvel
