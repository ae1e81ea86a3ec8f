/*
 * Handles collector registration: enrolment, recovery of an existing collector, and resumption of
 * an unfinished setup. Each entry point runs under exclusive. It validates its input and saves a
 * "pending" record before submit posts that record's input. When the first attempt gets a
 * conflict, onSubmitReply asks the server for the operation's status. onOperationStatus may then
 * turn the setup into a recovery and submit it once more. A successful reply goes to
 * applyRegistration, which checks it, stores the new secret, commits the new cloud state, removes
 * the old secret and drops the sign-in session.
 */
#include "cloud/RegistrationManager.h"

#include "cloud/RegistrationManagerImpl.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/UploadSchedule.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/StoredJson.h"
#include "core/Time.h"

#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QUuid>

namespace kvel {
namespace {

// Limits passed to normalizeBindings and isBoundedText for bindings and for the fields of a
// registration reply.
constexpr int maxBindings = 1000;
constexpr int maxLocalPrinterId = 100;
constexpr int maxPrinterId = 200;
constexpr int maxIdentity = 500;
constexpr int maxRegistrationId = 200;
constexpr int maxToken = 4096;

const QString collectorName = QStringLiteral("Kvel Inkrow collector");

Error invalidBindings(const char *message)
{
    return Error{QStringLiteral("invalid-bindings"), QString::fromLatin1(message)};
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Yields an empty string when the record has no input object or that object has no requestId.
QString requestIdOf(const QJsonObject &pending)
{
    return pending.value(QStringLiteral("input")).toObject().value(QStringLiteral("requestId")).toString();
}

// Same local printers with the same connections (and, unless the server created the
// printers, the same server printers), in any order.
bool sameBindings(const QJsonArray &requested, const QJsonArray &registered, bool machines)
{
    // Equal sizes plus a match for every requested entry make this a one-to-one comparison only
    // because normalizeBindings has already made localPrinterId distinct within each array. For
    // example, requested [{A, x, p1}] against registered [{A, x, p9}] is false for plain bindings
    // and true when machines is set, because printerId is then ignored.
    if (requested.size() != registered.size())
        return false;
    for (const QJsonValue &wanted : requested) {
        const QJsonObject a = wanted.toObject();
        bool found = false;
        for (const QJsonValue &candidate : registered) {
            const QJsonObject b = candidate.toObject();
            if (a.value(QStringLiteral("localPrinterId")) == b.value(QStringLiteral("localPrinterId"))
                && a.value(QStringLiteral("identity")) == b.value(QStringLiteral("identity"))
                && (machines || a.value(QStringLiteral("printerId")) == b.value(QStringLiteral("printerId")))) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

// Machines: the server creates or picks the printers, so their ids are the server's.
// A recovery that replaced such an enrolment after a conflict keeps that.
bool createsPrinters(const QJsonObject &pending)
{
    // True when the original input listed machines, or when onOperationStatus carried that fact
    // into a recovery with the fromMachines flag.
    return pending.value(QStringLiteral("input")).toObject().value(QStringLiteral("machines")).isArray()
        || pending.value(QStringLiteral("fromMachines")).toBool();
}

bool isValidRegistration(const QJsonObject &pending, const QJsonObject &result)
{
    // A reply must name the same customer as the pending setup and report status "active". Its ids
    // and token must fit their limits, and its key must pass isRegistrationKeyText.
    return result.value(QStringLiteral("customerId")) == pending.value(QStringLiteral("customerId"))
        && result.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("active"))
        && isBoundedText(result, QStringLiteral("collectorId"), maxRegistrationId)
        && isBoundedText(result, QStringLiteral("serverId"), maxRegistrationId)
        && isBoundedText(result, QStringLiteral("keyId"), maxRegistrationId)
        && isBoundedText(result, QStringLiteral("token"), maxToken)
        && isRegistrationKeyText(result.value(QStringLiteral("key")));
}

} // namespace

// Throws invalid-bindings when the value is not an array, has more than 1000 entries, has a field
// that fails isBoundedText, or repeats a localPrinterId or printerId. For example, [{local "1",
// printer "a"}, {local "2", printer "a"}] is rejected at the second entry. On success it returns
// copies that carry only the three binding fields, after checkBindings has accepted them.
QJsonArray RegistrationManager::Impl::normalizeBindings(const QJsonValue &value) const
{
    if (!value.isArray() || value.toArray().size() > maxBindings)
        throw invalidBindings("Select distinct local and server printers");
    QSet<QString> localIds;
    QSet<QString> printerIds;
    QJsonArray normalised;
    for (const QJsonValue &entry : value.toArray()) {
        const QJsonObject binding = entry.toObject();
        if (!isBoundedText(binding, QStringLiteral("localPrinterId"), maxLocalPrinterId)
            || !isBoundedText(binding, QStringLiteral("printerId"), maxPrinterId)
            || !isBoundedText(binding, QStringLiteral("identity"), maxIdentity))
            throw invalidBindings("Select distinct local and server printers");
        const QString localId = binding.value(QStringLiteral("localPrinterId")).toString();
        const QString printerId = binding.value(QStringLiteral("printerId")).toString();
        if (localIds.contains(localId) || printerIds.contains(printerId))
            throw invalidBindings("Select distinct local and server printers");
        localIds.insert(localId);
        printerIds.insert(printerId);
        // Rebuilding each object drops any other keys that the caller or the server sent.
        normalised.append(QJsonObject{{QStringLiteral("localPrinterId"), localId},
                                      {QStringLiteral("printerId"), printerId},
                                      {QStringLiteral("identity"), binding.value(QStringLiteral("identity"))}});
    }
    checkBindings(normalised);
    return normalised;
}

QJsonObject RegistrationManager::Impl::recoveryInput(const QString &collectorId) const
{
    // Each call mints a new requestId, so a recovery never reuses the id of the operation it
    // follows.
    return QJsonObject{{QStringLiteral("requestId"), newUuid()},
                       {QStringLiteral("collectorId"), collectorId},
                       {QStringLiteral("installationId"), unwrap(store.installationId())}};
}

void RegistrationManager::enroll(const QJsonObject &params, Done done)
{
    d->exclusive(std::move(done), [this, params](const Done &complete) {
        const QString customerId = params.value(QStringLiteral("customerId")).toString();
        const SignInSession &session = d->requireSession(customerId);
        // A saved pending setup has to be resumed first; a new selection would otherwise overwrite
        // it.
        if (!unwrap(d->store.pending()).isEmpty())
            throw Error{QStringLiteral("pending-setup"), QStringLiteral("Retry pending setup before changing selection")};

        // Machine entries are mapped into the binding shape, with uniqueId in the printerId slot,
        // so that the same distinctness and length checks apply. The input still sends the
        // original machines array.
        const bool machines = params.value(QStringLiteral("machines")).isArray();
        QJsonValue candidates = params.value(QStringLiteral("bindings"));
        if (machines) {
            QJsonArray mapped;
            for (const QJsonValue &value : params.value(QStringLiteral("machines")).toArray()) {
                const QJsonObject machine = value.toObject();
                mapped.append(QJsonObject{{QStringLiteral("localPrinterId"), machine.value(QStringLiteral("localPrinterId"))},
                                          {QStringLiteral("printerId"), machine.value(QStringLiteral("uniqueId"))},
                                          {QStringLiteral("identity"), machine.value(QStringLiteral("identity"))}});
            }
            candidates = mapped;
        }
        const QJsonArray bindings = d->normalizeBindings(candidates);

        const QJsonObject cloudState = unwrap(d->store.state());
        const QString url = session.serverUrl.toString();
        const QString collectorId = cloudState.value(QStringLiteral("collectorId")).toString();
        // An existing collector on the same server is replaced rather than duplicated, and only in
        // that case may the selection be empty.
        const bool replaces =
            cloudState.value(QStringLiteral("serverUrl")).toString() == url && !collectorId.isEmpty();
        if (bindings.isEmpty() && !replaces)
            throw invalidBindings("Select printers before enrollment");

        QJsonObject input{{QStringLiteral("requestId"), newUuid()},
                          {QStringLiteral("installationId"), unwrap(d->store.installationId())},
                          {QStringLiteral("customerId"), customerId},
                          {QStringLiteral("name"), collectorName}};
        if (machines)
            input.insert(QStringLiteral("machines"), params.value(QStringLiteral("machines")));
        else
            input.insert(QStringLiteral("bindings"), bindings);
        if (replaces) {
            // The stored credentials are read before savePending, so a failure there leaves no
            // pending setup behind.
            d->readCredentials();
            input.insert(QStringLiteral("replacesCollectorId"), collectorId);
        }
        const QJsonObject pending{{QStringLiteral("kind"), QStringLiteral("enroll")},
                                  {QStringLiteral("url"), url},
                                  {QStringLiteral("customerId"), customerId},
                                  {QStringLiteral("bindings"), bindings},
                                  {QStringLiteral("input"), input}};
        // The pending record is saved before sending, so that resume can later resend the
        // identical input, requestId included.
        unwrap(d->store.savePending(pending));
        d->submit(pending, complete, 0);
    });
}

void RegistrationManager::recover(const QJsonObject &, Done done)
{
    d->exclusive(std::move(done), [this](const Done &complete) {
        if (!unwrap(d->store.pending()).isEmpty())
            throw Error{QStringLiteral("pending-setup"), QStringLiteral("Retry pending setup first")};
        const QJsonObject cloudState = unwrap(d->store.state());
        const SignInSession &session = d->requireSession(cloudState.value(QStringLiteral("customerId")).toString());
        const QString collectorId = cloudState.value(QStringLiteral("collectorId")).toString();
        // Recovery needs a stored collector and a sign-in to the server that collector belongs to.
        if (collectorId.isEmpty()
            || cloudState.value(QStringLiteral("serverUrl")).toString() != session.serverUrl.toString())
            throw Error{QStringLiteral("wrong-server"), QStringLiteral("Sign in to the existing server to recover")};
        const QJsonObject pending{{QStringLiteral("kind"), QStringLiteral("recover")},
                                  {QStringLiteral("url"), cloudState.value(QStringLiteral("serverUrl"))},
                                  {QStringLiteral("customerId"), cloudState.value(QStringLiteral("customerId"))},
                                  {QStringLiteral("bindings"), cloudState.value(QStringLiteral("bindings"))},
                                  {QStringLiteral("input"), d->recoveryInput(collectorId)}};
        unwrap(d->store.savePending(pending));
        d->submit(pending, complete, 0);
    });
}

void RegistrationManager::resume(const QJsonObject &, Done done)
{
    d->exclusive(std::move(done), [this](const Done &complete) {
        const QJsonObject pending = unwrap(d->store.pending());
        if (pending.isEmpty())
            throw Error{QStringLiteral("no-pending"), QStringLiteral("No pending setup")};
        d->submit(pending, complete, 0);
    });
}

void RegistrationManager::Impl::submit(const QJsonObject &pending, const Done &done, int attempt)
{
    // These checks run again on every submit because a pending setup read back from storage, or a
    // recovery, may be sent after the session has changed.
    checkBindings(pending.value(QStringLiteral("bindings")).toArray());
    const SignInSession &session = requireSession(pending.value(QStringLiteral("customerId")).toString());
    if (session.serverUrl.toString() != pending.value(QStringLiteral("url")).toString())
        throw Error{QStringLiteral("wrong-server"), QStringLiteral("Sign in to the pending setup server")};

    const bool recovery = pending.value(QStringLiteral("kind")).toString() == QLatin1String("recover");
    QJsonObject body = pending.value(QStringLiteral("input")).toObject();
    const QString replaced = body.value(QStringLiteral("replacesCollectorId")).toString();
    // For a replacing enrolment, the stored secret must still belong to the collector being
    // replaced. Its token then proves the right to replace it.
    if (!recovery && !replaced.isEmpty()) {
        const QJsonObject secret = readCredentials();
        if (secret.value(QStringLiteral("collectorId")).toString() != replaced)
            throw Error{QStringLiteral("stale-registration"), QStringLiteral("Previous registration changed")};
        // Only the request carries the old token; the stored pending setup never does.
        body.insert(QStringLiteral("previousToken"), secret.value(QStringLiteral("token")));
    }
    const QUrl server = session.serverUrl;
    const SecureBytes token = session.token;
    // When the manager is destroyed before the reply arrives, the callback returns without calling
    // done.
    const QPointer<RegistrationManager> self(owner);
    transport.request(HttpMethod::POST, server,
                      recovery ? QStringLiteral("/api/collectors/recover") : QStringLiteral("/api/collectors/enroll"),
                      token, body, [self, pending, server, token, attempt, done](Result<QJsonObject> result) {
                          if (!self)
                              return;
                          runGuarded(
                              [&] { self->d->onSubmitReply(pending, server, token, attempt, std::move(result), done); },
                              done);
                      });
}

void RegistrationManager::Impl::onSubmitReply(const QJsonObject &pending, const QUrl &server,
                                              const SecureBytes &token, int attempt, Result<QJsonObject> result,
                                              const Done &done)
{
    if (isError(result)) {
        // A conflict on the first attempt: the server may have finished the operation.
        if (errorOf(result).code == QLatin1String("http-409") && attempt == 0) {
            request(HttpMethod::GET, server,
                    QStringLiteral("/api/collectors/operations/") + percentEncoded(requestIdOf(pending)), token, {},
                    done, [this, pending, done](const QJsonObject &reply) { onOperationStatus(pending, reply, done); });
            return;
        }
        done(errorOf(result));
        return;
    }
    applyRegistration(pending, std::get<0>(result), done);
}

void RegistrationManager::Impl::onOperationStatus(const QJsonObject &pending, const QJsonObject &reply,
                                                  const Done &done)
{
    // Finished, but its result is gone: recover the collector the server made.
    if (reply.value(QStringLiteral("receiptAvailable")) != QJsonValue(false)
        || !isBoundedText(reply, QStringLiteral("collectorId"), maxRegistrationId))
        throw Error{QStringLiteral("http-409"), QStringLiteral("Pending setup requires fresh authentication")};
    QJsonObject recovery = pending;
    recovery.insert(QStringLiteral("kind"), QStringLiteral("recover"));
    recovery.insert(QStringLiteral("input"),
                    recoveryInput(reply.value(QStringLiteral("collectorId")).toString()));
    // Printers the enrolment had the server create come back with the server's ids.
    if (createsPrinters(pending))
        recovery.insert(QStringLiteral("fromMachines"), true);
    // The recovery replaces the saved pending setup before it is sent, so a later resume continues
    // the recovery rather than the enrolment.
    unwrap(store.savePending(recovery));
    submit(recovery, done, 1);
}

void RegistrationManager::Impl::applyRegistration(const QJsonObject &pending, const QJsonObject &result,
                                                  const Done &done)
{
    // Both sides are normalised again, so a malformed server binding list fails with
    // invalid-bindings before any state changes.
    const QJsonArray requested = normalizeBindings(pending.value(QStringLiteral("bindings")));
    const QJsonArray registered = normalizeBindings(result.value(QStringLiteral("bindings")));
    const bool machines = createsPrinters(pending);
    // With machines the server's bindings are kept, because they carry the printer ids the server
    // assigned.
    const QJsonArray accepted = machines ? registered : requested;

    QJsonObject cloudState = unwrap(store.state());
    if (!sameBindings(requested, registered, machines) || !isValidRegistration(pending, result))
        throw Error{QStringLiteral("invalid-registration"),
                    QStringLiteral("Invalid collector registration response. Authenticate again.")};

    const QString url = pending.value(QStringLiteral("url")).toString();
    const bool sameServer = url == cloudState.value(QStringLiteral("serverUrl")).toString();
    const QJsonValue storedServerId = cloudState.value(QStringLiteral("serverId"));
    // A serverId already stored for the same server URL must not change. An empty or missing
    // stored id skips this check.
    if (sameServer && storedServerId.isString() && !storedServerId.toString().isEmpty()
        && storedServerId != result.value(QStringLiteral("serverId")))
        throw Error{QStringLiteral("server-identity"), QStringLiteral("Cloud server identity changed")};
    const bool sameCollector =
        sameServer && result.value(QStringLiteral("collectorId")) == cloudState.value(QStringLiteral("collectorId"));
    // The same collector keeps its queue. Any other result gets a new queueId, and with it a new
    // credential reference.
    const QString queueId = sameCollector ? cloudState.value(QStringLiteral("queueId")).toString() : newUuid();

    // The secret goes in before the state that names it.
    const QString previousRef = cloudState.value(QStringLiteral("credentialRef")).toString();
    const QString credentialRef =
        registrationSecretReference(queueId, result.value(QStringLiteral("keyId")).toString());
    // The whole reply, token included, becomes the stored secret.
    QByteArray secret = compactJson(result);
    Result<QString> stored = credentials.store(credentialRef, SecureBytes(secret));
    wipeBytes(secret);
    // unwrap runs only after the plaintext copy has been wiped, so the copy is cleared even when
    // storing failed.
    const QString credentialMode = unwrap(std::move(stored));
    // A failure from here on leaves no orphaned secret behind (the stored one stays
    // when it is the current registration's own).
    const auto dropNewSecret = [&] {
        if (credentialRef != previousRef)
            credentials.remove(credentialRef);
    };

    QJsonObject next = cloudState;
    try {
        checkBindings(accepted);
        // The last sync time carries over only on the same server; on a new server it becomes
        // null.
        const QJsonValue lastSync = sameServer ? cloudState.value(QStringLiteral("lastSync")) : QJsonValue();
        next.insert(QStringLiteral("enabled"), true);
        next.insert(QStringLiteral("serverUrl"), url);
        for (const char *key : {"customerId", "collectorId", "serverId", "keyId"})
            next.insert(QString::fromLatin1(key), result.value(QString::fromLatin1(key)));
        next.insert(QStringLiteral("queueId"), queueId);
        next.insert(QStringLiteral("status"), QStringLiteral("active"));
        next.insert(QStringLiteral("accessState"), QStringLiteral("allowed"));
        next.insert(QStringLiteral("bindings"), accepted);
        next.insert(QStringLiteral("credentialRef"), credentialRef);
        next.insert(QStringLiteral("credentialMode"), credentialMode);
        next.insert(QStringLiteral("lastSync"), sameServer ? lastSync : QJsonValue(QJsonValue::Null));
        // The next sync is scheduled again only for a different collector, starting from the last
        // sync when that time is valid.
        if (!sameCollector) {
            const QDateTime last = storedTime(lastSync);
            const QDateTime nextSync = unwrap(nextSyncTime(clock(), cloudState.value(QStringLiteral("schedule")).toObject(),
                                                           last.isValid() ? std::optional(last) : std::nullopt,
                                                           random()));
            next.insert(QStringLiteral("nextSync"), isoUtc(nextSync));
        }
        next.insert(QStringLiteral("retryAt"), QJsonValue::Null);
        next.insert(QStringLiteral("failures"), 0);
        next.insert(QStringLiteral("error"), QJsonValue::Null);
        // The generation rises by one on every committed registration.
        next.insert(QStringLiteral("generation"), cloudState.value(QStringLiteral("generation")).toInteger() + 1);
        unwrap(store.commitRegistration(next, requestIdOf(pending)));
    } catch (...) {
        dropNewSecret();
        throw;
    }
    // The previous secret is removed only after the commit has succeeded, so a failed commit still
    // leaves the old registration usable.
    if (!previousRef.isEmpty() && previousRef != credentialRef)
        credentials.remove(previousRef);

    // After success the sign-in session is dropped and printer support is updated before done
    // receives an empty object.
    accessDenied = false;
    dropSession();
    updatePrinterSupport();
    done(QJsonObject{});
}

} // namespace kvel
