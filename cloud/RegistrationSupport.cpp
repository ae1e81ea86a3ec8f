/*
 * Connects printer support to the stored registration and to the sign-in session.
 * updatePrinterSupport hands support the registration's origin and token reference, or resets
 * support when the collector is refused, not active, awaiting re-authentication or without a
 * credential; followRegistration does the same without throwing. preparePrinterSupport copies the
 * session token into the credential store as a support grant and asks support to prepare with that
 * fresh authentication. A reply reporting an update clears the stored new-signing-key error for
 * that server.
 */
#include "cloud/RegistrationManager.h"

#include "cloud/PrinterSupport.h"
#include "cloud/RegistrationManagerImpl.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/SupportCatalogStore.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/StoredJson.h"

#include <QPointer>
#include <QUuid>

namespace kvel {

void RegistrationManager::setPrinterSupport(PrinterSupport &support)
{
    // Only the address is kept, so support has to stay alive while the manager uses it.
    d->printerSupport = &support;
}

void RegistrationManager::updatePrinterSupport()
{
    d->updatePrinterSupport();
}

void RegistrationManager::Impl::resetPrinterSupport()
{
    if (printerSupport)
        printerSupport->reset();
}

void RegistrationManager::Impl::updatePrinterSupport()
{
    if (!printerSupport)
        return;
    const QJsonObject cloudState = unwrap(store.state());
    const QString reference = cloudState.value(QStringLiteral("credentialRef")).toString();
    // All four conditions must hold: for example, an active registration in reauth-required still
    // resets support.
    const bool usable = !accessDenied
        && cloudState.value(QStringLiteral("status")).toString() == QLatin1String("active")
        && cloudState.value(QStringLiteral("accessState")).toString() != QLatin1String("reauth-required")
        && !reference.isEmpty();
    if (!usable) {
        printerSupport->reset();
        return;
    }
    // This origin uses the stored registration's token reference and is marked as not a fresh
    // authentication. networkEnabled follows the cloud switch and is false when the switch is
    // absent.
    printerSupport->setOrigin(
        SupportOrigin{{QStringLiteral("origin"), cloudState.value(QStringLiteral("serverUrl"))},
                      {QStringLiteral("serverId"), cloudState.value(QStringLiteral("serverId"))},
                      {QStringLiteral("customerId"), cloudState.value(QStringLiteral("customerId"))},
                      {QStringLiteral("installationId"), unwrap(store.installationId())},
                      {QStringLiteral("generation"), cloudState.value(QStringLiteral("generation"))},
                      {QStringLiteral("tokenRef"), reference},
                      {QStringLiteral("freshAuthentication"), false},
                      {QStringLiteral("networkEnabled"), cloudState.value(QStringLiteral("enabled")).toBool(false)}});
}

void RegistrationManager::Impl::followRegistration() noexcept
{
    try {
        updatePrinterSupport();
    } catch (...) {
        // Any failure, including a failed store read, leaves support reset rather than holding a
        // stale origin.
        resetPrinterSupport();
    }
}

void RegistrationManager::preparePrinterSupport(const QJsonObject &params, Done done)
{
    d->exclusive(std::move(done), [this, params](const Done &complete) {
        if (!d->printerSupport) {
            // Missing support is an ordinary success that reports it as unavailable, not an error.
            complete(QJsonObject{{QStringLiteral("available"), false}});
            return;
        }
        const QString customerId = params.value(QStringLiteral("customerId")).toString();
        // Throws authentication-required or access-denied. The result is used only as a gate, and
        // the session is then taken directly.
        d->requireSession(customerId);
        SignInSession &session = *d->session;
        if (session.supportGrantRef.isEmpty()) {
            // The reference is kept only once the grant is stored, so a failed store
            // is tried again by the next preparation of this session.
            const QString reference = QStringLiteral("support_grant_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
            QByteArray token = session.token.toByteArray();
            // The token is wrapped as JSON, and both plain copies are wiped right after use.
            QByteArray secret = compactJson(QJsonObject{{QStringLiteral("token"), QString::fromUtf8(token)}});
            wipeBytes(token);
            Result<QString> stored = d->credentials.store(reference, SecureBytes(secret));
            wipeBytes(secret);
            // A failed store throws here, before supportGrantRef is set.
            unwrap(std::move(stored));
            session.supportGrantRef = reference;
        }
        const QJsonObject cloudState = unwrap(d->store.state());
        // This origin uses the session's server and grant, always enables the network, and carries
        // no serverId.
        const SupportOrigin origin{{QStringLiteral("origin"), session.serverUrl.toString()},
                                   {QStringLiteral("customerId"), customerId},
                                   {QStringLiteral("installationId"), unwrap(d->store.installationId())},
                                   {QStringLiteral("generation"), cloudState.value(QStringLiteral("generation"))},
                                   {QStringLiteral("tokenRef"), session.supportGrantRef},
                                   {QStringLiteral("freshAuthentication"), true},
                                   {QStringLiteral("networkEnabled"), true}};
        const QPointer<RegistrationManager> self(this);
        d->printerSupport->prepare(
            origin, [self, server = session.serverUrl.toString(), complete](Result<QJsonObject> result) {
                Impl::runGuarded(
                    [&] {
                        // Only a successful reply whose updated field is exactly true clears the
                        // refusal, and only while the manager lives. An Error from the clearing
                        // step reaches complete instead of the result, and the answered flag stops
                        // a second answer.
                        if (self && !isError(result)
                            && std::get<0>(result).value(QStringLiteral("updated")) == QJsonValue(true))
                            self->d->clearSigningKeyRefusal(server);
                        complete(std::move(result));
                    },
                    complete);
            });
    });
}

void RegistrationManager::Impl::clearSigningKeyRefusal(const QString &server)
{
    QJsonObject cloudState = unwrap(store.state());
    // Both must match: the registration is on this server and its stored error is exactly the
    // new-signing-key message. Any other error is kept.
    if (cloudState.value(QStringLiteral("serverUrl")).toString() != server
        || cloudState.value(QStringLiteral("error")).toString() != newSigningKeyError().message)
        return;
    cloudState.insert(QStringLiteral("error"), QJsonValue::Null);
    unwrap(store.saveState(cloudState));
}

} // namespace kvel
