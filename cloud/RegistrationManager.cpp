/*
 * Provides the shared machinery of the registration manager. A single busy flag admits one setup
 * operation or sync run at a time. Requests route transport replies, and any Error thrown while
 * handling them, into one completion. The sign-in session lives only in memory and has a timed
 * expiry. exclusive takes the flag and wraps the caller's done so that the first answer clears it,
 * request feeds replies through runGuarded to a success step, and requireSession and
 * installSession read and set the session that the operation files rely on.
 */
#include "cloud/RegistrationManager.h"

#include "cloud/RegistrationManagerImpl.h"
#include "core/CredentialStore.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>

namespace kvel {

bool isBoundedText(const QJsonObject &object, const QString &key, int maximum)
{
    const QJsonValue value = object.value(key);
    // A missing key, a non-string and empty text all fail. size counts UTF-16 code units, so a
    // limit of 200 admits only 100 characters from outside the basic plane.
    return value.isString() && !value.toString().isEmpty() && value.toString().size() <= maximum;
}

QString percentEncoded(const QString &text)
{
    // Encoding works on UTF-8 bytes and leaves only unreserved characters, so "a/b" becomes
    // "a%2Fb" and stays a single path segment.
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

RegistrationManager::RegistrationManager(CloudStore &store, CredentialStore &credentials,
                                         CloudTransport &transport, BindingCheck bindingCheck, Clock clock,
                                         RandomSource random, bool allowLoopbackHttp, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, store, credentials, transport, std::move(bindingCheck), std::move(clock),
                               randomSourceOrDefault(std::move(random)), allowLoopbackHttp))
{
}

RegistrationManager::~RegistrationManager()
{
    // Removes the support grant from the credential store before forgetting the session. Replies
    // arriving later find the QPointer null and are dropped.
    d->dropSession();
}

bool RegistrationManager::isBusy() const
{
    return d->busy;
}

bool RegistrationManager::tryMarkBusy()
{
    // Test-and-set for a sync run: false leaves the flag with its current holder, and a true
    // result pairs with a later clearBusy.
    if (d->busy)
        return false;
    d->busy = true;
    return true;
}

void RegistrationManager::clearBusy()
{
    // Clears the flag unconditionally, whichever holder set it.
    d->busy = false;
}

void RegistrationManager::Impl::exclusive(Done done, Operation operation)
{
    if (busy) {
        // done runs before exclusive returns, and the running holder keeps the flag.
        done(Error{QStringLiteral("busy"), QStringLiteral("Another cloud setup operation is running")});
        return;
    }
    busy = true;
    // Answered once: a body that completes and then throws cannot clear the busy
    // flag of an operation started from inside its completion.
    auto answered = std::make_shared<bool>(false);
    // With the manager destroyed, complete does nothing, so done is never called after
    // destruction.
    const QPointer<RegistrationManager> self(owner);
    const Done complete = [self, answered, done = std::move(done)](Result<QJsonObject> result) {
        if (!self || *answered)
            return;
        *answered = true;
        // busy is cleared before done runs, so done may start the next operation straight away.
        self->d->busy = false;
        done(std::move(result));
    };
    // An Error thrown synchronously by operation reaches complete through runGuarded. If the
    // operation had already completed, answered turns this second call into a no-op.
    runGuarded([&] { operation(complete); }, complete);
}

void RegistrationManager::Impl::request(HttpMethod method, const QUrl &server, const QString &path,
                                        const SecureBytes &token, const QJsonObject &body, Done done,
                                        Success success)
{
    const QPointer<RegistrationManager> self(owner);
    transport.request(method, server, path, token, body,
                      [self, done = std::move(done), success = std::move(success)](Result<QJsonObject> result) {
                          if (!self)
                              return;
                          // unwrap throws the Error of a failed result, so a failed request and an
                          // Error thrown by success both end in done.
                          runGuarded([&] { success(unwrap(std::move(result))); }, done);
                      });
}

void RegistrationManager::Impl::runGuarded(const std::function<void()> &step, const Done &done)
{
    try {
        step();
    } catch (const Error &error) {
        done(error);
    } catch (...) {
        // Any other exception still produces exactly one answer, as a generic cloud-operation
        // error.
        done(Error{QStringLiteral("cloud-operation"), QStringLiteral("Cloud operation failed")});
    }
}

const SignInSession &RegistrationManager::Impl::requireSession(const QString &customerId)
{
    // Only a strictly later expiry keeps the session alive: an expiresAt equal to now counts as
    // expired.
    const bool expired = session && !(session->expiresAt > clock());
    if (expired)
        session->token.clear();
    if (!session || expired)
        throw Error{QStringLiteral("authentication-required"),
                    QStringLiteral("Authenticate again before selecting printers")};
    // An empty customerId is always refused here, because login admits only non-empty ids.
    if (!session->customerIds.contains(customerId))
        throw Error{QStringLiteral("access-denied"), QStringLiteral("Customer access denied")};
    return *session;
}

void RegistrationManager::Impl::checkBindings(const QJsonArray &bindings) const
{
    // With no check installed, every binding set passes. A failed check throws its Error through
    // unwrap.
    if (bindingCheck)
        unwrap(bindingCheck(bindings));
}

void RegistrationManager::Impl::installSession(SignInSession next)
{
    const QDateTime expiresAt = next.expiresAt;
    session = std::move(next);
    // A second late, so that the clock agrees the session is over when it fires.
    const qint64 delay = std::clamp<qint64>(clock().msecsTo(expiresAt) + 1000, 0, std::numeric_limits<int>::max());
    // With owner as context, the timer dies with the manager. Matching expiresAt keeps a timer
    // from a replaced session from wiping the new token.
    QTimer::singleShot(int(delay), owner, [this, expiresAt] {
        if (session && session->expiresAt == expiresAt && !(expiresAt > clock()))
            session->token.clear();
    });
}

void RegistrationManager::Impl::dropSession()
{
    if (session && !session->supportGrantRef.isEmpty())
        credentials.remove(session->supportGrantRef);
    session.reset();
}

} // namespace kvel
