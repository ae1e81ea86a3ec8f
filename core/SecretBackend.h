#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"

#include <QString>

namespace kvel {

// Where CredentialStore keeps the protected copy of a secret. Every failure is
// "secure-store-unavailable" / "OS credential storage unavailable".
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    virtual Result<bool> write(const QString &reference, const SecureBytes &secret) = 0;
    virtual Result<SecureBytes> read(const QString &reference) = 0;
    // A secret that is not there counts as removed.
    virtual Result<bool> remove(const QString &reference) = 0;
};

} // namespace kvel
