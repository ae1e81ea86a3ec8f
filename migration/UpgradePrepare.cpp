/*
 * Starts or resumes a migration. prepare checks the legacy directory, takes the native one and
 * keeps the two apart, and returns a finished migration's manifest untouched. Otherwise it locks
 * the legacy databases; when resuming it rechecks inventory and backups, then completes an
 * interrupted install, keeps an import in progress, or makes the copies again. A fresh run needs a
 * native destination without databases and inventories the legacy files into a new manifest before
 * makeCopies builds backups, working copies and the native schema.
 */
#include "core/CloudStore.h"
#include "core/Repository.h"
#include "migration/ChangeDetection.h"
#include "migration/LegacySchema.h"
#include "migration/Manifest.h"
#include "migration/MigrationFiles.h"
#include "migration/UpgradeImpl.h"
#include "migration/VerifiedCopy.h"
#include "platform/PrivateDirectory.h"

#include <QFileInfo>
#include <QUuid>

namespace kvel {

namespace {

Error pathError(const char *message)
{
    return Error{QStringLiteral("migration-path"), QString::fromLatin1(message)};
}

// Phases for which prepare locks nothing and returns the manifest as it is.
bool isFinished(const QString &phase)
{
    return phase == QLatin1String("active") || phase == QLatin1String("rolling-back")
           || phase == QLatin1String("rolled-back");
}

} // namespace

QJsonObject Upgrade::Impl::prepare(const QString &givenLegacyDir, const QString &givenNativeDir)
{
    // ownership is set before any later check can throw, so a second call fails even when the
    // first one failed after this point.
    if (ownership)
        throw Error{QStringLiteral("migration-session"), QStringLiteral("Migration session is already prepared")};
    const QFileInfo legacy(givenLegacyDir);
    if (givenLegacyDir.isEmpty() || legacy.isSymLink() || !legacy.isDir())
        throw pathError("Select an existing legacy data directory");
    // Canonical path, so the separation test and the manifest comparison see one spelling of the
    // directory.
    legacyDir = legacy.canonicalFilePath();

    ownership = std::make_unique<DataOwnership>();
    nativeDir = unwrap(ownership->acquire(givenNativeDir)).value(QStringLiteral("directory")).toString();
    // Example: legacy /a/b with native /a/b/c fails, as does native /a; the appended slash keeps
    // /a/bc from counting as inside /a/b.
    if (nativeDir == legacyDir || nativeDir.startsWith(legacyDir + u'/') || legacyDir.startsWith(nativeDir + u'/'))
        throw pathError("Legacy and native profiles must be separate directories");

    // An existing manifest means this destination already holds a migration, which must belong to
    // the same legacy directory.
    if (pathTaken(nativeDir + QStringLiteral("/upgrade.json"))) {
        manifest = readManifest(nativeDir);
        if (manifest.value(QStringLiteral("legacyDir")) != QJsonValue(legacyDir))
            throw pathError("This migration belongs to another legacy profile");
        if (isFinished(manifest.value(QStringLiteral("phase")).toString()))
            return manifest;
    } else {
        // A fresh migration needs a destination with no database files.
        for (const QString &fileName : databaseFiles) {
            if (databaseTaken(nativeDir + u'/' + fileName))
                throw Error{QStringLiteral("migration-target"), QStringLiteral("Native destination already has data")};
        }
    }

    // The locks are taken before the checks below, so the legacy files are held unchanged from
    // verification through copying.
    holdLegacyDatabases();

    if (!manifest.isEmpty()) {
        verifyInventory();
        verifyBackups();
        const QString phase = manifest.value(QStringLiteral("phase")).toString();
        // An interrupted install is finished after the imported credentials are rechecked;
        // upgradePath maps working copies that were already moved to their installed files.
        if (phase == QLatin1String("activating")) {
            verifyCredentials(QStringLiteral("working"));
            install();
            return manifest;
        }
        // Resuming an import keeps the existing copies and every imported credential.
        if (phase == QLatin1String("importing"))
            return manifest;
    }
    // Reached for a new migration and for a recorded one in any other unfinished phase, such as
    // preparing; the copies are made again.
    makeCopies();
    return manifest;
}

void Upgrade::Impl::holdLegacyDatabases()
{
    for (const QString &fileName : databaseFiles) {
        const QString path = legacyDir + u'/' + fileName;
        const bool cloud = isCloudFile(fileName);
        // Only the cloud database may be absent; every other file goes on to the private-file
        // check, the lock and the schema check.
        if (cloud && !pathTaken(path))
            continue;
        unwrap(verifyPrivateFile(path));
        // Kept in the engine so the lock lasts as long as the engine does.
        legacyTransactions.push_back(LegacyTransaction::hold(path));
        validateLegacySchema(path, cloud);
    }
}

void Upgrade::Impl::makeCopies()
{
    for (const char *folder : {"/upgrade", "/upgrade/backup", "/upgrade/working"})
        ensureUpgradeDirectory(nativeDir + QLatin1String(folder));

    // A resumed run keeps its manifest, id and source inventory; only a new run takes an inventory
    // and a fresh id.
    if (manifest.isEmpty()) {
        QJsonObject source;
        for (const QString &fileName : databaseFiles) {
            const QString legacy = legacyDir + u'/' + fileName;
            if (pathTaken(legacy))
                source.insert(fileName, inventoryDatabase(legacy, isCloudFile(fileName)));
        }
        manifest = QJsonObject{{QStringLiteral("version"), 1},
                               {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                               {QStringLiteral("legacyDir"), legacyDir},
                               {QStringLiteral("nativeDir"), nativeDir},
                               {QStringLiteral("source"), source}};
        // Written before any copy, so an interruption leaves a manifest that prepare resumes by
        // copying again.
        checkpoint(QStringLiteral("preparing"));
    }

    QJsonObject backupHashes;
    for (const QString &fileName : databaseFiles) {
        const QString legacy = legacyDir + u'/' + fileName;
        const QString backup = upgradePath(QStringLiteral("backup"), fileName);
        if (pathTaken(legacy))
            copyDatabase(legacy, backup);
        else if (!pathTaken(backup))
            CloudStore{backup}; // an empty native cloud database with an identity of its own
        // The backup's hash as made, checked again by verifyBackups; the working copy starts as a
        // byte copy of it.
        backupHashes.insert(fileName, hashFile(backup));
        copyFile(backup, upgradePath(QStringLiteral("working"), fileName));
    }
    manifest.insert(QStringLiteral("backupHashes"), backupHashes);
    // The hashes are on disk before the working copies are altered, while the phase is still
    // preparing.
    writeManifest(nativeDir + QStringLiteral("/upgrade.json"), manifest);

    // The legacy layout carries version 1, which the repository refuses as a legacy
    // file; version 0 makes it add the native schema and keep the legacy rows.
    const QString workingPrinters = upgradePath(QStringLiteral("working"), QStringLiteral("printers.sqlite"));
    execute(openDatabase(workingPrinters, false), "PRAGMA user_version=0");
    // Constructing the stores applies the native schema to the working copies; the objects
    // themselves are discarded.
    Repository{workingPrinters};
    CloudStore{upgradePath(QStringLiteral("working"), QStringLiteral("cloud.sqlite"))};

    // Only from this phase may secrets be imported.
    checkpoint(QStringLiteral("importing"));
}

} // namespace kvel
