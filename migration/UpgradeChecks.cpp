/*
 * Detects changes before the migration is trusted. verifyInventory inventories the legacy
 * databases again and compares them with the manifest's source, and verifyBackups rehashes each
 * recorded backup. verifyCopies checks each working copy's integrity and compares it with its
 * backup table by table. Ordinary tables are compared by hash, while the cloud state and metadata
 * are compared more loosely because the secret import and the native store add members to them. A
 * mismatch throws source-changed or migration-verify.
 */
#include "migration/ChangeDetection.h"
#include "migration/MigrationFiles.h"
#include "migration/MigrationSql.h"
#include "migration/UpgradeImpl.h"
#include "migration/VerifiedCopy.h"

#include <QFileInfo>

#include <sqlite3.h>

namespace kvel {

namespace {

Error copyChanged(const char *message)
{
    return Error{QStringLiteral("migration-verify"), QString::fromLatin1(message)};
}

// The cloud state without the members the secret import writes. They are left out
// on both sides: a legacy state that already carried one could never match.
QJsonObject withoutImportedMembers(QJsonObject state)
{
    for (const char *member : {"credentialRef", "credentialMode", "generation"})
        state.remove(QLatin1String(member));
    return state;
}

// Every legacy row must be copied unchanged; the copy may add only the rows that the
// native store keeps of its own (its dropped count and its outbox's bytes).
void compareCloudMetadata(const Connection &backup, const Connection &working)
{
    Statement rows = prepare(backup, "SELECT key,value FROM cloud_metadata ORDER BY key");
    Statement lookup = prepare(working, "SELECT value FROM cloud_metadata WHERE key=?");
    qint64 counted = 0;
    while (stepRow(rows)) {
        const QByteArray key = columnBytes(rows, 0);
        // One lookup statement serves every key, so it is reset before the next key is bound.
        sqlite3_reset(lookup.get());
        bindValue(lookup, 1, key);
        if (!stepRow(lookup) || columnBytes(lookup, 0) != columnBytes(rows, 1))
            throw copyChanged("Cloud identity changed during migration");
        // Keys the native store keeps of its own must still match when the backup has them, but
        // they are not counted. Example: backup keys a, b and outboxBytes give counted 2, so the
        // working copy must hold exactly two other keys, and any extra key fails.
        if (key != "nativeDropped" && key != "outboxBytes")
            ++counted;
    }
    if (queryInt64(working, "SELECT count(*) FROM cloud_metadata WHERE key NOT IN('nativeDropped','outboxBytes')")
        != counted)
        throw copyChanged("Unexpected cloud metadata");
}

} // namespace

void Upgrade::Impl::verifyInventory() const
{
    const QJsonObject source = manifest.value(QStringLiteral("source")).toObject();
    for (const QString &fileName : databaseFiles) {
        const QString legacy = legacyDir + u'/' + fileName;
        // A file that appeared or disappeared since the inventory is a change in either direction.
        if (pathTaken(legacy) != source.contains(fileName))
            throw Error{QStringLiteral("source-changed"), QStringLiteral("Legacy database inventory changed")};
        // The fresh inventory must equal the recorded object exactly.
        if (source.contains(fileName)
            && inventoryDatabase(legacy, isCloudFile(fileName)) != source.value(fileName).toObject())
            throw Error{QStringLiteral("source-changed"),
                        QStringLiteral("Legacy data changed; preserve this migration and start a fresh copy")};
    }
}

void Upgrade::Impl::verifyBackups() const
{
    const QJsonObject recorded = manifest.value(QStringLiteral("backupHashes")).toObject();
    for (const QString &fileName : databaseFiles) {
        // Only files with a recorded hash are checked.
        if (recorded.contains(fileName)
            && QJsonValue(hashFile(upgradePath(QStringLiteral("backup"), fileName))) != recorded.value(fileName))
            throw copyChanged("Migration backup changed");
    }
}

void Upgrade::Impl::verifyCopies() const
{
    for (const QString &fileName : databaseFiles) {
        const QString backupPath = upgradePath(QStringLiteral("backup"), fileName);
        const QString workingPath = upgradePath(QStringLiteral("working"), fileName);
        // Every database file has a backup, cloud included, because makeCopies creates an empty
        // cloud backup when the legacy one is absent.
        const Connection backup = openDatabase(backupPath, true);
        const Connection working = openDatabase(workingPath, true);
        // Only the working copy is integrity-checked here; the backup's bytes are covered by
        // verifyBackups.
        checkIntegrity(working);
        for (const QString &table : tablesOf(isCloudFile(fileName))) {
            if (table == QLatin1String("cloud_state")) {
                // readCloudState reads through the path, not through the connections opened above.
                if (withoutImportedMembers(readCloudState(backupPath))
                    != withoutImportedMembers(readCloudState(workingPath)))
                    throw copyChanged("Cloud state changed during migration");
            } else if (table == QLatin1String("cloud_metadata")) {
                compareCloudMetadata(backup, working);
            } else if (hashTable(working, table) != hashTable(backup, table)) {
                throw copyChanged("Copied records changed during migration");
            }
        }
    }
}

} // namespace kvel
