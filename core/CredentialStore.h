#pragma once

#include "base/Result.h"
#include "core/SecretBackend.h"
#include "core/SecureBytes.h"

#include <QString>

#include <memory>

namespace kvel {

// Secrets under short reference names (1 to 200 UTF-16 code units), each protected for
// the current user in a file of its own inside one folder, next to a marker that says
// whether the protected copy is complete. A secret whose protected copy cannot be
// written is kept in memory for the life of the store ("session"). Not thread-safe:
// used on the thread that owns it; other processes may read the same folder.
class CredentialStore {
public:
    // Over folder with the protected-file backend of that folder.
    explicit CredentialStore(const QString &folder);
    CredentialStore(const QString &folder, std::shared_ptr<SecretBackend> backend);
    CredentialStore(const CredentialStore &) = delete;
    CredentialStore &operator=(const CredentialStore &) = delete;
    ~CredentialStore();

    // "persistent" or "session"; the secret (1 to 524288 bytes) is consumed.
    Result<QString> store(const QString &reference, SecureBytes secret);
    // A copy the caller owns; never creates anything.
    Result<SecureBytes> read(const QString &reference) const;
    Result<bool> remove(const QString &reference);
    // "session", "persistent" (the protected copy opens) or "unavailable".
    QString mode(const QString &reference) const;
    // Removes what is left behind in the folder: the files of every secret whose
    // marker says it was removed (a file the removal could not delete, and the
    // marker itself) and the temporary files of writes a crash interrupted. Only for
    // the folder's one writer, at its start. Returns how many were cleared away.
    int sweepLeftovers();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Protected files in folder, sealed under the current user's master key.
std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString &folder);
// The same with the master key kept in masterKeyFolder instead of the user's default.
std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString &folder,
                                                        const QString &masterKeyFolder);

} // namespace kvel
