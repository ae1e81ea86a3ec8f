#include "ipc/InstallationKey.h"

#include "core/CredentialStore.h"
#include "ipc/LocalAuth.h"

namespace kvel {

namespace {

Error keyError(const QString &message)
{
    return {QStringLiteral("secure-store-unavailable"), message};
}

} // namespace

std::variant<SecureBytes, Error> loadInstallationKey(const QString &dataDir, bool create)
{
    const QString reference = QStringLiteral("installation-ipc");
    CredentialStore store(dataDir + QStringLiteral("/ipc-credentials"));
    auto stored = store.read(reference);
    if (!isError(stored)) {
        SecureBytes key = std::move(std::get<SecureBytes>(stored));
        if (key.size() != 32)
            return keyError(QStringLiteral("Invalid secure local connection key"));
        return key;
    }
    if (!create)
        return keyError(QStringLiteral("Inkrow cannot access its secure local connection key"));

    // A key that no longer opens (its master key was lost) is worthless: it goes,
    // so that it does not keep the protection layer from making a new master key.
    (void)store.remove(reference);
    auto made = makeRandomKey();
    if (isError(made))
        return errorOf(made);
    SecureBytes key = std::move(std::get<SecureBytes>(made));
    const auto mode = store.store(reference, key);
    // A key kept for this session only would lock out every later client.
    if (isError(mode) || std::get<QString>(mode) != QLatin1String("persistent"))
        return keyError(QStringLiteral("Unlock secure storage before starting Inkrow"));
    return key;
}

} // namespace kvel
