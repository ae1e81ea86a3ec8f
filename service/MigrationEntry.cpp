#include "service/MigrationEntry.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <sys/stat.h>

// This build has no migration support yet: a directory without a migration
// record starts, and one with a record it cannot read is left alone.

namespace kvel {

Result<QJsonObject> verifyMigrationStartup(const QString &dataDir)
{
    struct stat info {};
    const QByteArray manifest = QFile::encodeName(QDir(dataDir).filePath(QStringLiteral("upgrade.json")));
    if (::lstat(manifest.constData(), &info) != 0 && errno == ENOENT)
        return QJsonObject{};
    return Error{QStringLiteral("migration-incomplete"),
                 QStringLiteral("Migration is incomplete or rolled back; resume the upgrade helper before collection")};
}

int runMigrationMode(QCoreApplication &, const QString &, const QString &)
{
    throw Error{QStringLiteral("migration-unavailable"),
                QStringLiteral("Legacy migration is not available in this build")};
}

} // namespace kvel
