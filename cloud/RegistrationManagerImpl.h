#pragma once

#include "cloud/CloudTransport.h"
#include "cloud/RegistrationManager.h"
#include "core/SecureBytes.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace kvel {

// The interactive sign-in; kept only in memory.
struct SignInSession {
    QUrl serverUrl;
    SecureBytes token;
    QDateTime expiresAt;
    QSet<QString> customerIds;
    // The token copy handed to printer support; empty until support is prepared.
    QString supportGrantRef;
};

struct RegistrationManager::Impl {
    using Operation = std::function<void(Done complete)>;
    using Success = std::function<void(const QJsonObject &reply)>;

    Impl(RegistrationManager *owner, CloudStore &store, CredentialStore &credentials, CloudTransport &transport,
         BindingCheck bindingCheck, Clock clock, RandomSource random, bool allowLoopbackHttp)
        : owner(owner), store(store), credentials(credentials), transport(transport),
          bindingCheck(std::move(bindingCheck)), clock(std::move(clock)), random(std::move(random)),
          allowLoopbackHttp(allowLoopbackHttp)
    {
    }

    RegistrationManager *owner;
    CloudStore &store;
    CredentialStore &credentials;
    CloudTransport &transport;
    BindingCheck bindingCheck;
    Clock clock;
    RandomSource random;
    bool allowLoopbackHttp;
    bool busy = false;
    bool accessDenied = false;
    std::optional<SignInSession> session;
    PrinterSupport *printerSupport = nullptr;

    // Runs operation as the one setup operation; busy is cleared only by its completion.
    void exclusive(Done done, Operation operation);
    // A request whose failure, or an Error thrown by success, goes to done.
    void request(HttpMethod method, const QUrl &server, const QString &path, const SecureBytes &token,
                 const QJsonObject &body, Done done, Success success);
    static void runGuarded(const std::function<void()> &step, const Done &done);
    // Wipes the token of a session found expired, which stays (and answers
    // "authentication-required") until the next sign-in drops it.
    const SignInSession &requireSession(const QString &customerId);
    // Installs a new session whose token is wiped when it expires.
    void installSession(SignInSession next);
    void dropSession();

    // Enrolment and recovery.
    void checkBindings(const QJsonArray &bindings) const;
    QJsonArray normalizeBindings(const QJsonValue &value) const;
    QJsonObject recoveryInput(const QString &collectorId) const;
    void submit(const QJsonObject &pending, const Done &done, int attempt);
    void onSubmitReply(const QJsonObject &pending, const QUrl &server, const SecureBytes &token, int attempt,
                       Result<QJsonObject> result, const Done &done);
    void onOperationStatus(const QJsonObject &pending, const QJsonObject &reply, const Done &done);
    void applyRegistration(const QJsonObject &pending, const QJsonObject &result, const Done &done);

    // The registration secret after its consistency check; throws Error.
    QJsonObject readCredentials() const;
    QJsonObject registrationState() const;
    // Hands the registration's origin to printer support, or resets it; throws Error.
    void updatePrinterSupport();
    void resetPrinterSupport();
    // After the session ended: printer support may still hold its grant, which is gone.
    void followRegistration() noexcept;
    // Printer support of server took its new signing key after a fresh sign-in: the
    // stored error that asked for that sign-in goes, when it is the registration's.
    void clearSigningKeyRefusal(const QString &server);
    bool printerAllowed(const QJsonObject &cloudState, const QString &localPrinterId) const;
};

// A non-empty JSON string of at most maximum UTF-16 code units.
bool isBoundedText(const QJsonObject &object, const QString &key, int maximum);
// Every byte of the UTF-8 text but the unreserved ones percent-encoded: a path segment.
QString percentEncoded(const QString &text);

} // namespace kvel
