/*
 * Moves a verified migration into place and can mark it rolled back, with the manifest's phase
 * steering each step. activate checks the session, the "importing" phase and every earlier
 * verification, folds each working database's write-ahead log into its main file, records the
 * hashes under "installedHashes" and checkpoints "activating" before install moves anything.
 * install moves each working file into the native folder only where nothing stands, checks each
 * result against its recorded hash and checkpoints "active". rollback, allowed from "active" or a
 * repeated "rolling-back", copies the native databases into a reconciliation folder, records their
 * hashes and ends at "rolled-back".
 */
#include "core/Repository.h"
#include "migration/Manifest.h"
#include "migration/MigrationFiles.h"
#include "migration/UpgradeImpl.h"
#include "migration/VerifiedCopy.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kvel {

namespace {

Error sessionError(const char *message)
{
    return Error{QStringLiteral("migration-session"), QString::fromLatin1(message)};
}

Error activationConflict()
{
    return Error{QStringLiteral("migration-verify"), QStringLiteral("Migration activation files conflict")};
}

// Moves source to target without ever replacing a file at target, and makes the move
// durable before the manifest can say it happened.
void moveIntoPlace(const QString &source, const QString &target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST instead of overwriting, so a database
    // that appears at target between the checks and the move is reported as a conflict, not lost.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            throw activationConflict();
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot activate migrated database")};
    }
    // Syncing the target's folder makes the new directory entry itself survive a crash; without
    // it, the manifest's later "active" could outlive the rename.
    FileDescriptor folder(::open(QFile::encodeName(QFileInfo(target).path()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid() || ::fsync(folder.get()) != 0)
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot activate migrated database")};
}

} // namespace

QJsonObject Upgrade::Impl::activate(const QJsonObject &prepared)
{
    verifySession(prepared);
    if (manifest.value(QStringLiteral("phase")).toString() != QLatin1String("importing"))
        throw sessionError("Migration cannot activate in this phase");
    verifyInventory();
    verifyBackups();
    verifyCopies();
    verifyCredentials(QStringLiteral("working"));

    const QString workingPrinters = upgradePath(QStringLiteral("working"), QStringLiteral("printers.sqlite"));
    const QJsonObject settings = unwrap(Repository(workingPrinters).settings());
    if (settings.value(QStringLiteral("webEnabled")).toBool())
        throw Error{QStringLiteral("dashboard-unavailable"),
                    QStringLiteral("The enabled legacy LAN dashboard must be supported before migration can complete")};

    QJsonObject installedHashes;
    for (const QString &fileName : databaseFiles) {
        const QString working = upgradePath(QStringLiteral("working"), fileName);
        // TRUNCATE folds the write-ahead log into the main file and empties it, so the hash covers
        // all content and the single file that install moves carries it.
        execute(openDatabase(working, false), "PRAGMA wal_checkpoint(TRUNCATE)");
        installedHashes.insert(fileName, hashFile(working));
    }
    manifest.insert(QStringLiteral("installedHashes"), installedHashes);
    // Saved before any move, so after an interruption install can be run again against these
    // hashes.
    checkpoint(QStringLiteral("activating"));
    install();
    return manifest;
}

void Upgrade::Impl::install()
{
    const QJsonObject installedHashes = manifest.value(QStringLiteral("installedHashes")).toObject();
    for (const QString &fileName : databaseFiles) {
        const QString source = nativeDir + QStringLiteral("/upgrade/working/") + fileName;
        const QString target = nativeDir + u'/' + fileName;
        const QJsonValue recorded = installedHashes.value(fileName);
        // A missing source means an earlier run already moved it; then only the target's hash
        // below is checked, which lets install resume.
        if (pathTaken(source)) {
            if (QJsonValue(hashFile(source)) != recorded || databaseTaken(target))
                throw activationConflict();
            unwrap(verifyPrivateFile(target));
            moveIntoPlace(source, target);
        }
        if (QJsonValue(hashFile(target)) != recorded)
            throw Error{QStringLiteral("migration-verify"),
                        QStringLiteral("Activated database does not match the verified copy")};
    }
    checkpoint(QStringLiteral("active"));
}

QJsonObject Upgrade::Impl::rollback(const QJsonObject &prepared)
{
    verifySession(prepared);
    const QString phase = manifest.value(QStringLiteral("phase")).toString();
    if (phase == QLatin1String("rolled-back"))
        return manifest;
    if (phase != QLatin1String("active") && phase != QLatin1String("rolling-back"))
        throw sessionError("Only an activated migration can be rolled back");
    checkpoint(QStringLiteral("rolling-back"));
    ensureUpgradeDirectory(nativeDir + QStringLiteral("/upgrade/reconciliation"));
    QJsonObject reconciliationHashes;
    for (const QString &fileName : databaseFiles) {
        const QString copy = upgradePath(QStringLiteral("reconciliation"), fileName);
        copyDatabase(nativeDir + u'/' + fileName, copy);
        reconciliationHashes.insert(fileName, hashFile(copy));
    }
    manifest.insert(QStringLiteral("reconciliationHashes"), reconciliationHashes);
    checkpoint(QStringLiteral("rolled-back"));
    return manifest;
}

} // namespace kvel
