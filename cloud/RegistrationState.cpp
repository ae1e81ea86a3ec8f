/*
 * Reads the registration back out of the stores. readCredentials follows the cloud state's
 * credentialRef into the credential store and requires the stored identity to match. initialize
 * uses that check to mark an unreadable registration as needing a new sign-in, refreshes printer
 * support and returns registrationState, the summary built from the cloud state, the pending setup
 * and the outbox counts.
 */
#include "cloud/RegistrationManager.h"

#include "cloud/RegistrationManagerImpl.h"
#include "cloud/RegistrationSecret.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/StorageBudget.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "core/Time.h"

namespace kvel {

QJsonObject RegistrationManager::Impl::readCredentials() const
{
    const QJsonObject cloudState = unwrap(store.state());
    const QString reference = cloudState.value(QStringLiteral("credentialRef")).toString();
    if (reference.isEmpty())
        throw Error{QStringLiteral("credentials-unavailable"), QStringLiteral("Cloud credentials unavailable")};
    QByteArray bytes = unwrap(credentials.read(reference)).toByteArray();
    QJsonObject secret;
    try {
        secret = parseStoredObject(bytes);
    } catch (...) {
        // The raw stored bytes are wiped on the parse-failure path as well as after success.
        wipeBytes(bytes);
        throw;
    }
    wipeBytes(bytes);
    for (const char *key : {"collectorId", "customerId", "keyId", "serverId"}) {
        const QString name = QString::fromLatin1(key);
        // A key missing on both sides compares equal, since both values are undefined, so only a
        // difference between the two sides throws.
        if (secret.value(name) != cloudState.value(name))
            throw Error{QStringLiteral("credentials-unavailable"),
                        QStringLiteral("Stored registration does not match cloud state")};
    }
    return secret;
}

QJsonObject RegistrationManager::Impl::registrationState() const
{
    const QJsonObject cloudState = unwrap(store.state());
    const QJsonObject pending = unwrap(store.pending());
    const QJsonObject outbox = unwrap(store.outboxStats(cloudState.value(QStringLiteral("queueId")).toString()));

    QJsonObject result;
    for (const char *key : {"enabled", "serverUrl", "customerId", "status", "schedule", "nextSync", "lastSync",
                            "error", "bindings", "credentialMode", "accessState", "customerScheduleManaged",
                            "settingsRevision", "remoteUploadsEnabled"}) {
        const QString name = QString::fromLatin1(key);
        // Missing fields become null, so the reply always carries every listed key.
        result.insert(name, cloudState.contains(name) ? cloudState.value(name) : QJsonValue(QJsonValue::Null));
    }
    result.insert(QStringLiteral("pending"), outbox.value(QStringLiteral("pending")));
    result.insert(QStringLiteral("quarantined"), outbox.value(QStringLiteral("quarantined")));
    // The outbox's dropped count is added to the one kept in the cloud state; an absent value
    // counts as 0, so 3 and missing gives 3.
    result.insert(QStringLiteral("dropped"), outbox.value(QStringLiteral("dropped")).toInteger()
                                                 + cloudState.value(QStringLiteral("dropped")).toInteger());
    result.insert(QStringLiteral("pendingSetup"), !pending.isEmpty());
    if (!pending.isEmpty())
        result.insert(QStringLiteral("setupServerUrl"), pending.value(QStringLiteral("url")));
    const QDateTime lastSync = storedTime(cloudState.value(QStringLiteral("lastSync")));
    // A last sync later than now means the clock went back. The message replaces the error only in
    // this reply, not in the store.
    if (lastSync.isValid() && lastSync > clock())
        result.insert(QStringLiteral("error"), QStringLiteral("Device clock is earlier than the last successful sync."));
    return result;
}

Result<QJsonObject> RegistrationManager::credentials() const
{
    return resultOf(storageFailure(), [&] { return d->readCredentials(); });
}

Result<QJsonObject> RegistrationManager::initialize()
{
    return resultOf(storageFailure(), [&] {
        QJsonObject cloudState = unwrap(d->store.state());
        unwrap(d->store.trimOutbox(isoUtc(d->clock()), StorageBudgetBytes));
        // Only a registered collector is checked. Any credentials failure (no reference, an
        // unreadable secret or a mismatched identity) marks reauth-required and clears retryAt.
        if (!cloudState.value(QStringLiteral("collectorId")).toString().isEmpty() && isError(credentials())) {
            cloudState.insert(QStringLiteral("credentialMode"), QStringLiteral("unavailable"));
            cloudState.insert(QStringLiteral("accessState"), QStringLiteral("reauth-required"));
            cloudState.insert(QStringLiteral("retryAt"), QJsonValue::Null);
            cloudState.insert(QStringLiteral("error"),
                              QStringLiteral("Cloud credentials unavailable. Authenticate again to recover."));
            unwrap(d->store.saveState(cloudState));
        }
        // Runs after the save, so a registration just marked reauth-required resets printer
        // support.
        d->updatePrinterSupport();
        return d->registrationState();
    });
}

QJsonObject RegistrationManager::state() const
{
    return d->registrationState();
}

} // namespace kvel
