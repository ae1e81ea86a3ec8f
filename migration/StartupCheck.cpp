/*
 * Decides at collector start whether a recorded migration allows running. Without upgrade.json
 * there is nothing to check; otherwise the manifest must be in phase "active" and every database
 * file must pass the private-file check and exist.
 */
#include "migration/Manifest.h"
#include "migration/MigrationFiles.h"
#include "migration/UpgradeImpl.h"
#include "platform/PrivateDirectory.h"

#include <QFileInfo>

namespace kvel {

Result<QJsonObject> Upgrade::verifyStartup(const QString &dataDir)
{
    return upgradeCall([&] {
        const QFileInfo manifestFile(dataDir + QStringLiteral("/upgrade.json"));
        // A dangling symlink still counts as a manifest, so it is not mistaken for a directory
        // that never had a migration.
        if (!manifestFile.exists() && !manifestFile.isSymLink())
            return QJsonObject();
        const QString directory =
            unwrap(ensurePrivateDirectory(dataDir, false)).value(QStringLiteral("directory")).toString();
        const QJsonObject manifest = readManifest(directory);
        if (manifest.value(QStringLiteral("phase")).toString() != QLatin1String("active"))
            throw Error{QStringLiteral("migration-incomplete"),
                        QStringLiteral("Migration is incomplete or rolled back; resume the upgrade helper before collection")};
        for (const QString &fileName : databaseFiles) {
            const QString path = directory + u'/' + fileName;
            unwrap(verifyPrivateFile(path));
            // An activated database that is absent makes startup refuse rather than start without
            // it.
            if (!QFileInfo::exists(path))
                throw Error{QStringLiteral("migration-incomplete"), QStringLiteral("An activated migration database is missing")};
        }
        return QJsonObject{{QStringLiteral("migrationId"), manifest.value(QStringLiteral("id"))}};
    });
}

} // namespace kvel
