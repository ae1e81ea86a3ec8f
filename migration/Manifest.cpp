/*
 * Reads, checks and saves the migration manifest upgrade.json and creates the private upgrade
 * folders. readManifest refuses the file unless its core members are well formed; writeManifest
 * replaces it whole through a temporary file.
 */
#include "migration/Manifest.h"

#include "base/Result.h"
#include "core/StoredJson.h"
#include "platform/PrivateDirectory.h"
#include "platform/PrivateFile.h"

#include <QSaveFile>
#include <QUuid>

namespace kvel {

namespace {

constexpr qsizetype ManifestLimit = 1024 * 1024;

Error invalidManifest()
{
    return Error{QStringLiteral("migration-manifest"), QStringLiteral("Invalid migration manifest")};
}

bool isMigrationId(const QJsonValue &value)
{
    const QUuid id = QUuid::fromString(value.toString());
    return !id.isNull();
}

} // namespace

QJsonObject readManifest(const QString &nativeDir)
{
    const QString path = nativeDir + QStringLiteral("/upgrade.json");
    unwrap(verifyPrivateFile(path));
    const std::optional<QByteArray> content = readBoundedFile(path, ManifestLimit);
    if (!content)
        throw Error{QStringLiteral("migration-manifest"), QStringLiteral("Cannot read migration manifest")};
    const QJsonObject manifest = parseStoredObject(*content);

    const QJsonValue version = manifest.value(QStringLiteral("version"));
    // The version must be the JSON number 1; the text "1" or the number 1.5 is refused.
    if (!version.isDouble() || version.toDouble() != 1.0)
        throw invalidManifest();
    if (!isMigrationId(manifest.value(QStringLiteral("id"))))
        throw invalidManifest();
    // A manifest copied from another native folder fails here, since its recorded nativeDir
    // differs.
    if (manifest.value(QStringLiteral("nativeDir")) != QJsonValue(nativeDir))
        throw invalidManifest();
    if (!manifest.value(QStringLiteral("legacyDir")).isString())
        throw invalidManifest();
    if (!migrationPhases.contains(manifest.value(QStringLiteral("phase")).toString()))
        throw invalidManifest();
    return manifest;
}

void writeManifest(const QString &path, const QJsonObject &manifest)
{
    unwrap(verifyPrivateFile(path));
    const QByteArray bytes = compactJson(manifest);
    QSaveFile file(path);
    // Without a direct-write fallback, QSaveFile only ever renames a complete temporary file over
    // the old one, so an interrupted save never leaves a half-written manifest.
    file.setDirectWriteFallback(false);
    const bool saved = file.open(QIODevice::WriteOnly)
                       && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                       && file.write(bytes) == bytes.size() && file.commit();
    if (!saved) {
        // Marks the save as abandoned, so the temporary file is discarded rather than committed.
        file.cancelWriting();
        throw Error{QStringLiteral("disk-full"), QStringLiteral("Cannot save migration checkpoint")};
    }
}

void ensureUpgradeDirectory(const QString &folder)
{
    unwrap(ensurePrivateDirectory(folder, true));
}

} // namespace kvel
