/*
 * Carries out the sign-in and the setup requests that need a session. Each public call runs under
 * exclusive and ends through complete. login validates the input, posts the credentials and
 * installs a session from a checked reply. The other calls require that session for the named
 * customer, send its token and validate the reply before completing. cancelPending ties the stored
 * pending setup to the session's server, asks the server to cancel, clears the setup and ends the
 * session.
 */
#include "cloud/RegistrationManager.h"

#include "cloud/ServerUrl.h"
#include "cloud/RegistrationManagerImpl.h"
#include "cloud/RegistrationSecret.h"
#include "core/CloudStore.h"

#include <QJsonArray>

namespace kvel {
namespace {

// Limits in UTF-16 code units, applied through isBoundedText to both user input and server
// replies.
constexpr int maxUsername = 200;
constexpr int maxPassword = 4096;
constexpr int maxToken = 4096;
constexpr int maxCustomerId = 200;
constexpr int maxCustomerName = 500;

Error invalidResponse(const char *message)
{
    return Error{QStringLiteral("invalid-response"), QString::fromLatin1(message)};
}

} // namespace

void RegistrationManager::login(const QJsonObject &params, Done done)
{
    d->exclusive(std::move(done), [this, params](const Done &complete) {
        // Signed out before any check: even a refused sign-in ends the old session.
        d->dropSession();
        // Support may still hold the old session's grant, which dropSession has just removed.
        d->resetPrinterSupport();
        const QUrl server =
            unwrap(validateServerUrl(params.value(QStringLiteral("serverUrl")).toString(), d->allowLoopbackHttp));
        if (!isBoundedText(params, QStringLiteral("username"), maxUsername)
            || !isBoundedText(params, QStringLiteral("password"), maxPassword))
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Enter username and password")};
        const QJsonObject body{{QStringLiteral("username"), params.value(QStringLiteral("username"))},
                               {QStringLiteral("password"), params.value(QStringLiteral("password"))}};
        // An empty token, so the login request carries no bearer.
        d->request(HttpMethod::POST, server, QStringLiteral("/api/login"), SecureBytes(), body, complete,
                   [this, server, complete](const QJsonObject &reply) {
                       const QDateTime expiresAt = storedTime(reply.value(QStringLiteral("expiresAt")));
                       // The same strict rule as requireSession, so a session never starts out
                       // expired.
                       if (!isBoundedText(reply, QStringLiteral("token"), maxToken)
                           || !reply.value(QStringLiteral("customers")).isArray() || !expiresAt.isValid()
                           || !(expiresAt > d->clock()))
                           throw invalidResponse("Invalid login response");
                       // A bad customer entry later throws before installSession, and this local
                       // session with its token is discarded.
                       SignInSession session{server, secretBytes(reply.value(QStringLiteral("token")).toString()),
                                             expiresAt, {}, {}};
                       QJsonArray customers;
                       // An empty customers array still succeeds, giving a session that refuses
                       // every customerId.
                       for (const QJsonValue &value : reply.value(QStringLiteral("customers")).toArray()) {
                           const QJsonObject customer = value.toObject();
                           // One malformed entry rejects the whole reply. Duplicate ids collapse
                           // in customerIds but appear twice in the list, and only id and name are
                           // passed on.
                           if (!value.isObject() || !isBoundedText(customer, QStringLiteral("id"), maxCustomerId)
                               || !isBoundedText(customer, QStringLiteral("name"), maxCustomerName))
                               throw invalidResponse("Invalid customer response");
                           session.customerIds.insert(customer.value(QStringLiteral("id")).toString());
                           customers.append(QJsonObject{{QStringLiteral("id"), customer.value(QStringLiteral("id"))},
                                                        {QStringLiteral("name"), customer.value(QStringLiteral("name"))}});
                       }
                       d->installSession(std::move(session));
                       complete(QJsonObject{{QStringLiteral("customers"), customers}});
                   });
    });
}

void RegistrationManager::printers(const QJsonObject &params, Done done)
{
    d->exclusive(std::move(done), [this, params](const Done &complete) {
        const QString customerId = params.value(QStringLiteral("customerId")).toString();
        const SignInSession &session = d->requireSession(customerId);
        d->request(HttpMethod::GET, session.serverUrl,
                   QStringLiteral("/api/customers/") + percentEncoded(customerId) + QStringLiteral("/printers"),
                   session.token, {}, complete, [complete](const QJsonObject &reply) {
                       if (!reply.value(QStringLiteral("items")).isArray())
                           throw invalidResponse("Invalid printer list");
                       complete(reply);
                   });
    });
}

void RegistrationManager::lookup(const QJsonObject &params, Done done)
{
    d->exclusive(std::move(done), [this, params](const Done &complete) {
        const SignInSession &session = d->requireSession(params.value(QStringLiteral("customerId")).toString());
        // The caller's params are sent unchanged as the body, customerId included, and the reply
        // is passed through without checks.
        d->request(HttpMethod::POST, session.serverUrl, QStringLiteral("/api/printers/lookup"), session.token,
                   params, complete, [complete](const QJsonObject &reply) { complete(reply); });
    });
}

void RegistrationManager::cancelPending(const QJsonObject &, Done done)
{
    d->exclusive(std::move(done), [this](const Done &complete) {
        const QJsonObject pending = unwrap(d->store.pending());
        // An empty pending object gives an empty customerId, which requireSession refuses.
        const SignInSession &session = d->requireSession(pending.value(QStringLiteral("customerId")).toString());
        // Compared as text, so the stored url must equal the string form of the session's
        // validated URL, which has no path or default port.
        if (session.serverUrl.toString() != pending.value(QStringLiteral("url")).toString())
            throw Error{QStringLiteral("wrong-server"), QStringLiteral("Sign in to cancel pending setup")};
        const QString requestId = pending.value(QStringLiteral("input"))
                                      .toObject()
                                      .value(QStringLiteral("requestId"))
                                      .toString();
        d->request(HttpMethod::POST, session.serverUrl,
                   QStringLiteral("/api/collectors/operations/") + percentEncoded(requestId)
                       + QStringLiteral("/cancel"),
                   session.token, {}, complete, [this, requestId, complete](const QJsonObject &reply) {
                       // Anything but a literal true, such as a missing field or the text "true",
                       // is refused and the pending setup stays.
                       if (reply.value(QStringLiteral("cancelled")) != QJsonValue(true))
                           throw invalidResponse("Invalid cancellation response");
                       unwrap(d->store.clearPending(requestId));
                       // The user signs in again before the next setup.
                       d->dropSession();
                       // The grant dropped with the session may still be held by printer support,
                       // so support follows the stored registration again.
                       d->followRegistration();
                       complete(QJsonObject{});
                   });
    });
}

} // namespace kvel
