#pragma once

#include "core/SecureBytes.h"
#include "migration/LegacyTransaction.h"
#include "migration/Upgrade.h"
#include "platform/DataOwnership.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <vector>

namespace kvel {

// Every public operation of the engine: its own errors as they are, anything else
// as a storage failure.
template <typename F>
Result<QJsonObject> upgradeCall(F &&work)
{
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")},
                    std::forward<F>(work));
}

struct Upgrade::Impl {
    explicit Impl(CredentialStore &store) : credentials(store) {}

    CredentialStore &credentials;
    std::unique_ptr<DataOwnership> ownership;
    std::vector<LegacyTransaction> legacyTransactions;
    QString nativeDir;
    QString legacyDir;
    QJsonObject manifest;

    // Records a new phase: in memory first, then in the manifest file.
    void checkpoint(const QString &phase);
    // The "backup", "working" or "reconciliation" copy of a database file. While
    // activating, a working copy that is gone has been moved into place, and its
    // installed database stands in for it.
    QString upgradePath(const QString &kind, const QString &fileName) const;
    // Throws unless prepared describes the migration this engine prepared.
    void verifySession(const QJsonObject &prepared) const;

    // The legacy databases still hold what was inventoried.
    void verifyInventory() const;
    // The backups are still the files recorded in "backupHashes".
    void verifyBackups() const;
    // The working copies differ from their backups only where the migration writes.
    void verifyCopies() const;

    QJsonObject prepare(const QString &givenLegacyDir, const QString &givenNativeDir);
    // Locks each legacy database against writers and checks its schema.
    void holdLegacyDatabases();
    // Backups, working copies and their native schema, then the phase "importing".
    void makeCopies();

    // "migration_", the migration id, "_" and the SHA-256 of kind:id: the same name
    // for the same credential of the same migration.
    QString credentialReference(const QString &kind, const QString &id) const;
    // Checks one secret against the copy of copyKind; returns what is to be stored.
    QJsonObject validateCredential(const QString &kind, const QString &id, const SecureBytes &secret,
                                   const QString &copyKind) const;
    // Every printer and the preserved cloud registration have a complete import.
    void verifyCredentials(const QString &copyKind) const;
    QJsonObject importSecret(const QString &kind, const QString &id, SecureBytes secret);

    QJsonObject activate(const QJsonObject &prepared);
    // Moves the sealed working copies into place, never over an existing file.
    void install();
    QJsonObject rollback(const QJsonObject &prepared);
};

} // namespace kvel
