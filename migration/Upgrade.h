#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace kvel {

class CredentialStore;

// The legacy migration engine, one per run of the migration mode. From a successful
// preparation until it is destroyed it holds the native data directory and a write
// lock on each legacy database, so the legacy files end every run unchanged.
class Upgrade {
public:
    // Imported secrets go into credentials, which must outlive the engine.
    explicit Upgrade(CredentialStore &credentials);
    ~Upgrade();
    Upgrade(const Upgrade &) = delete;
    Upgrade &operator=(const Upgrade &) = delete;

    // Validates and locks the legacy installation, takes the native data directory and
    // makes verified backups and working copies with the native schema, or resumes
    // the migration recorded in its manifest. Succeeds once per engine. Result: the
    // manifest.
    Result<QJsonObject> prepare(const QString &legacyDir, const QString &nativeDir);
    // Stores one legacy secret ("printer" with a printer id, or "cloud" with "1") in
    // the credential store and references it from the working copy. The secret is
    // wiped whatever happens. Result: {"imported": true}.
    Result<QJsonObject> importSecret(const QString &kind, const QString &id, SecureBytes secret);
    // Proves the migration unchanged and complete, then moves the working copies into
    // place. prepared is the manifest the session was given. Result: the manifest.
    Result<QJsonObject> activate(const QJsonObject &prepared);
    // Withdraws an activated migration, keeping reconciliation copies of the installed
    // databases. Result: the manifest.
    Result<QJsonObject> rollback(const QJsonObject &prepared);

    // Whether the collector may start on dataDir: {} without a recorded migration,
    // {"migrationId"} after a completed one; "migration-incomplete" when a migration
    // is unfinished or withdrawn, or an activated database is missing.
    static Result<QJsonObject> verifyStartup(const QString &dataDir);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace kvel
