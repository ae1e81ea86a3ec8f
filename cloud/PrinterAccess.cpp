// Printer access grants: provisioning with a signed proof, the access cache and the
// collector's Ed25519 support identity.

#include "cloud/PrinterSupport.h"

#include "cloud/Ed25519.h"
#include "cloud/PrinterSupportImpl.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/JsonKeys.h"
#include "core/PrinterHost.h"
#include "core/Records.h"
#include "core/StoredJson.h"
#include "platform/PrivateFile.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

#include <cmath>

namespace kvel {

namespace {

// Limit, in bytes, on access.json for both reading and writing.
constexpr qsizetype accessFileLimit = 1024 * 1024;
// At most this many access entries per endpoint, checked both when a grant is stored and when it
// is read back.
constexpr qsizetype maxEntries = 4;
// At most this many endpoints in one access scope.
constexpr qsizetype maxEndpoints = 1000;
// A grant may expire at most this many milliseconds after the current clock time.
constexpr qint64 grantWindowMs = 301000;
constexpr double maxRevision = 9007199254740991.0;
const QString accessPath = QStringLiteral("/api/printer-support/access");

QString newHexId()
{
    // Id128 gives 32 hex digits with no braces or hyphens. These ids serve as operation ids and as
    // credential reference suffixes.
    return QUuid::createUuid().toString(QUuid::Id128);
}

Error storageError(const char *message)
{
    return Error{QStringLiteral("storage"), QString::fromLatin1(message)};
}

Error cancelledDetection()
{
    return Error{QStringLiteral("cancelled"), QStringLiteral("Printer detection cancelled")};
}

bool isWholeNumber(const QJsonValue &value, double minimum, double maximum)
{
    // The value has to be a JSON number as well as whole and in range. So 80 and 80.0 pass, while
    // 80.5 and the string "80" fail.
    const double number = value.toDouble();
    return value.isDouble() && std::floor(number) == number && number >= minimum && number <= maximum;
}

// Reads a stored secret as a JSON object and wipes the transient copy.
QJsonObject readSecretObject(const CredentialStore &credentials, const QString &reference)
{
    QByteArray secret = unwrap(credentials.read(reference)).toByteArray();
    const QJsonDocument document = QJsonDocument::fromJson(secret);
    // The copy is wiped before the object check, so it is also cleared when the stored record
    // turns out to be corrupt.
    wipeBytes(secret);
    if (!document.isObject())
        throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Invalid stored record")};
    return document.object();
}

} // namespace

QString accessScope(const QJsonObject &origin)
{
    // Only the four identifying fields that are present feed the hash. A change to any other
    // origin field, such as networkEnabled, keeps the same cache scope, and a missing field is
    // left out rather than hashed as null.
    QJsonObject identifying;
    for (const QString &key : {QStringLiteral("customerId"), QStringLiteral("installationId"),
                               QStringLiteral("origin"), QStringLiteral("serverId")}) {
        if (origin.contains(key))
            identifying.insert(key, origin.value(key));
    }
    // QJsonObject keeps its members in ascending order of name.
    return QString::fromLatin1(QCryptographicHash::hash(compactJson(identifying), QCryptographicHash::Sha256).toHex());
}

void PrinterSupport::Impl::cancel(const QString &id)
{
    // Only the running operation can be cancelled; any other id is ignored.
    if (operationId.isEmpty() || operationId != id)
        return;
    // Bumping sequence makes the reply callback of the cancelled request finish with "cancelled".
    // It also stops finish from clearing the state of a newer operation. Clearing busy lets a new
    // provision start at once.
    ++sequence;
    const QString kept = requestId;
    operationId.clear();
    requestId.clear();
    busy = false;
    // The transport matches by the request's requestId, not by the operation id.
    transport.cancel(kept);
}

void PrinterSupport::Impl::provision(const QJsonObject &request, Done done)
{
    // Without an origin, or with networking turned off, the call reports the cache as used and
    // sends nothing.
    if (origin.isEmpty() || !origin.value(QStringLiteral("networkEnabled")).toBool(true)) {
        done(QJsonObject{{QStringLiteral("cached"), true}});
        return;
    }
    if (busy) {
        done(supportBusy());
        return;
    }
    // finish resets busy and the ids only when neither generation nor sequence has moved since
    // this call started.
    const quint64 started = generation;
    const quint64 ours = ++sequence;
    operationId = request.value(QStringLiteral("operationId")).toString();
    // A caller that gives no operationId gets a generated one, so cancel still has something to
    // match.
    if (operationId.isEmpty())
        operationId = newHexId();
    busy = true;
    const QPointer<PrinterSupport> self(owner);
    const Done finish = once([self, started, ours, done = std::move(done)](Result<QJsonObject> result) {
        if (!self)
            return;
        Impl &d = *self->d;
        if (d.generation == started && d.sequence == ours) {
            d.busy = false;
            d.operationId.clear();
            d.requestId.clear();
        }
        done(std::move(result));
    });

    runGuarded(finish, [&] {
        const QString endpoint =
            unwrap(normalizePrinterHost(request.value(QStringLiteral("endpoint")).toString()));
        QJsonObject body{{QStringLiteral("customerId"), origin.value(QStringLiteral("customerId"))},
                         {QStringLiteral("installationId"), origin.value(QStringLiteral("installationId"))},
                         {QStringLiteral("endpoint"), endpoint},
                         {QStringLiteral("requestId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
        // The requestId is kept so that cancel can hand it to the transport.
        requestId = body.value(QStringLiteral("requestId")).toString();
        QJsonObject sent = body;
        // The proof is signed over body without itself. body, not sent, is what the grant's echoed
        // fields are later compared with.
        sent.insert(QStringLiteral("proof"), proof(body));
        this->request(HttpMethod::POST, accessPath, sent, [this, ours, body, finish](Result<QJsonObject> reply) {
            if (sequence != ours) {
                finish(cancelledDetection());
                return;
            }
            runGuarded(finish, [&] {
                // A 404 from the server is answered as a legacy server, not as an error.
                if (isError(reply) && errorOf(reply).code == QLatin1String("http-404")) {
                    finish(QJsonObject{{QStringLiteral("legacy"), true}});
                    return;
                }
                const QJsonObject grant = unwrap(std::move(reply));
                storeAccessGrant(grant, body);
                finish(QJsonObject{
                    {QStringLiteral("available"), !grant.value(QStringLiteral("entries")).toArray().isEmpty()}});
            });
        });
    });
}

void PrinterSupport::Impl::storeAccessGrant(const QJsonObject &grant, const QJsonObject &request)
{
    const QJsonValue entries = grant.value(QStringLiteral("entries"));
    const QDateTime expiresAt =
        QDateTime::fromString(grant.value(QStringLiteral("expiresAt")).toString(), Qt::ISODateWithMs);
    const QDateTime now = clock();
    // A grant is accepted only with exactly the listed keys, the origin's serverId and at most
    // four entries. Its expiry must fall in the future and within the window. For example, at
    // 12:00:00.000 expiresAt must be after that and no later than 12:05:01.000. Its customer,
    // installation, endpoint and requestId must also equal the request's.
    bool valid = hasOnlyKeys(grant, {u"customerId", u"installationId", u"endpoint", u"requestId", u"serverId",
                                     u"expiresAt", u"entries"})
        && grant.value(QStringLiteral("serverId")) == origin.value(QStringLiteral("serverId"))
        && entries.isArray() && entries.toArray().size() <= maxEntries && expiresAt.isValid() && now < expiresAt
        && expiresAt <= now.addMSecs(grantWindowMs);
    for (const QString &key : {QStringLiteral("customerId"), QStringLiteral("installationId"),
                               QStringLiteral("endpoint"), QStringLiteral("requestId")})
        valid = valid && grant.value(key) == request.value(key);
    if (!valid)
        throw unverifiedAccess();

    const QString endpoint = request.value(QStringLiteral("endpoint")).toString();
    QJsonObject cache = readAccess();
    const QString scopeKey = accessScope(origin);
    QJsonObject scope = cache.value(scopeKey).toObject();
    const QJsonArray old = scope.value(endpoint).toArray();
    // A new endpoint is refused once the scope holds 1000 of them; replacing an existing endpoint
    // is still allowed.
    if (!scope.contains(endpoint) && scope.size() >= maxEndpoints)
        throw storageError("Printer access cache is full");

    // Each entry's credentials get a new reference, and every reference created so far is removed
    // on any failure. The entries that were replaced are removed only after writeAccess has
    // succeeded.
    QStringList created;
    try {
        QJsonArray stored;
        for (const QJsonValue &value : entries.toArray()) {
            const QJsonObject entry = value.toObject();
            if (!value.isObject() || !hasOnlyKeys(entry, {u"accessId", u"revision", u"port", u"credentials"})
                || !isWholeNumber(entry.value(QStringLiteral("port")), 1, 65535)
                || !isWholeNumber(entry.value(QStringLiteral("revision")), 1, maxRevision))
                throw unverifiedAccess();
            unwrap(validateId(entry.value(QStringLiteral("accessId"))));
            const QJsonObject given = entry.value(QStringLiteral("credentials")).toObject();
            const QJsonObject normalised =
                unwrap(validateCredentials(given, given.value(QStringLiteral("version")).toString()));
            const QString reference = QStringLiteral("printer_access_") + newHexId();
            created << reference;
            QByteArray secret = compactJson(normalised);
            const QString mode = unwrap(credentials.store(reference, SecureBytes(secret)));
            wipeBytes(secret);
            // A secret that would not persist is refused, because the cache file outlives the
            // process.
            if (mode != QLatin1String("persistent"))
                throw Error{QStringLiteral("credentials-unavailable"),
                            QStringLiteral("Protected printer access could not be saved. Contact your administrator.")};
            stored.append(QJsonObject{{QStringLiteral("credentialRef"), reference},
                                      {QStringLiteral("port"), entry.value(QStringLiteral("port"))},
                                      {QStringLiteral("accessId"), entry.value(QStringLiteral("accessId"))},
                                      {QStringLiteral("revision"), entry.value(QStringLiteral("revision"))}});
        }
        scope.insert(endpoint, stored);
        cache.insert(scopeKey, scope);
        writeAccess(cache);
    } catch (...) {
        for (const QString &reference : std::as_const(created))
            credentials.remove(reference);
        throw;
    }
    // Secrets of the replaced entries go only after the new cache is on disk.
    for (const QJsonValue &entry : old)
        credentials.remove(entry.toObject().value(QStringLiteral("credentialRef")).toString());
}

QJsonObject PrinterSupport::Impl::readAccess() const
{
    // A file that readBoundedFile refuses, or one that is not a JSON object, reads as an empty
    // cache.
    const auto bytes = readBoundedFile(directory + QStringLiteral("/access.json"), accessFileLimit);
    const QJsonDocument document = bytes ? QJsonDocument::fromJson(*bytes) : QJsonDocument();
    return document.isObject() ? document.object() : QJsonObject();
}

void PrinterSupport::Impl::writeAccess(const QJsonObject &cache) const
{
    const QString path = directory + QStringLiteral("/access.json");
    // A symbolic link at either the directory or the file refuses the write.
    if (QFileInfo(directory).isSymLink() || QFileInfo(path).isSymLink())
        throw storageError("Could not store printer access");
    const QByteArray text = compactJson(cache);
    // The size limit is checked before writing, so an oversized cache never reaches disk.
    if (text.size() > accessFileLimit)
        throw storageError("Printer access cache is full");
    if (!writePrivateFile(path, text))
        throw storageError("Could not store printer access");
}

QJsonObject PrinterSupport::Impl::proof(const std::optional<QJsonObject> &request)
{
    // Without a request, the cached public part is returned whenever one exists, and the key store
    // is left alone.
    if (!request && !identity.isEmpty())
        return identity;
    const SecureBytes key = identityKey();
    const auto publicKey = ed25519PublicKey(key);
    if (!publicKey)
        throw unverifiedAccess();
    const QJsonObject publicPart{{QStringLiteral("publicKey"), QString::fromLatin1(publicKey->toBase64())}};
    QJsonObject result = publicPart;
    if (request) {
        const qint64 issuedAt = clock().toMSecsSinceEpoch();
        // The signature covers a compact JSON array of serverId, customerId, installationId,
        // endpoint, requestId and issuedAt, in that order. A verifier has to rebuild this exact
        // array.
        const QJsonArray message{origin.value(QStringLiteral("serverId")),
                                 request->value(QStringLiteral("customerId")),
                                 request->value(QStringLiteral("installationId")),
                                 request->value(QStringLiteral("endpoint")),
                                 request->value(QStringLiteral("requestId")),
                                 issuedAt};
        const auto signature = signEd25519(key, QJsonDocument(message).toJson(QJsonDocument::Compact));
        if (!signature)
            throw unverifiedAccess();
        result.insert(QStringLiteral("issuedAt"), issuedAt);
        result.insert(QStringLiteral("signature"), QString::fromLatin1(signature->toBase64()));
    }
    // Only the public key is cached. Signatures depend on each request and are never reused.
    identity = publicPart;
    return result;
}

SecureBytes PrinterSupport::Impl::identityKey()
{
    // There is one support identity per installation. An existing one is read back unless its mode
    // is "unavailable".
    const QString reference = QStringLiteral("support_identity_") + unwrap(cloudStore.installationId());
    if (credentials.mode(reference) != QLatin1String("unavailable"))
        return unwrap(credentials.read(reference));
    const auto key = generateEd25519PrivateKey();
    if (!key)
        throw unverifiedAccess();
    const QString mode = unwrap(credentials.store(reference, *key));
    // A key that cannot persist is removed and refused, so the identity never changes between
    // runs.
    if (mode != QLatin1String("persistent")) {
        credentials.remove(reference);
        throw Error{QStringLiteral("credentials-unavailable"),
                    QStringLiteral("Collector access identity could not be stored. Contact your administrator.")};
    }
    return *key;
}

void PrinterSupport::Impl::refreshEndpoints(const QStringList &endpoints, int index, quint64 startGeneration,
                                            Done done)
{
    // Each step checks the generation first, so a setup change stops the walk with setupChanged.
    if (generation != startGeneration) {
        done(setupChanged());
        return;
    }
    if (index >= endpoints.size()) {
        done(QJsonObject{{QStringLiteral("updated"), true}});
        return;
    }
    const QPointer<PrinterSupport> self(owner);
    provision(QJsonObject{{QStringLiteral("endpoint"), endpoints.at(index)}},
              [self, endpoints, index, startGeneration, done](Result<QJsonObject> result) {
                  if (!self)
                      return;
                  // The walk stops at the first failing endpoint; endpoints after it are not
                  // refreshed.
                  if (isError(result)) {
                      done(std::move(result));
                      return;
                  }
                  // The next endpoint on a later turn of the event loop.
                  QTimer::singleShot(0, self.data(), [self, endpoints, index, startGeneration, done] {
                      self->d->refreshEndpoints(endpoints, index + 1, startGeneration, done);
                  });
              });
}

void PrinterSupport::provision(const QJsonObject &request, Done done)
{
    d->provision(request, std::move(done));
}

void PrinterSupport::cancel(const QString &operationId)
{
    d->cancel(operationId);
}

void PrinterSupport::refresh(Done done)
{
    if (d->origin.isEmpty() || !d->origin.value(QStringLiteral("networkEnabled")).toBool(true)) {
        done(QJsonObject{{QStringLiteral("skipped"), true}});
        return;
    }
    QJsonObject origin = d->origin;
    // Refresh prepares without fresh authentication. After that it revisits every cached endpoint
    // of the current scope in sorted order.
    origin.insert(QStringLiteral("freshAuthentication"), false);
    const QPointer<PrinterSupport> self(this);
    d->prepare(origin, [self, done](Result<QJsonObject> prepared) {
        if (!self)
            return;
        if (isError(prepared)) {
            done(std::move(prepared));
            return;
        }
        QStringList endpoints = self->d->readAccess().value(accessScope(self->d->origin)).toObject().keys();
        endpoints.sort();
        self->d->refreshEndpoints(endpoints, 0, self->d->generation, done);
    });
}

Result<QJsonArray> PrinterSupport::storedAccess(const QString &host) const
{
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")}, [&] {
        QJsonArray access;
        if (d->origin.isEmpty())
            return access;
        const QString endpoint = unwrap(normalizePrinterHost(host));
        const QJsonArray entries =
            d->readAccess().value(accessScope(d->origin)).toObject().value(endpoint).toArray();
        // A stored list longer than four entries is treated as unverified, just as an incoming
        // grant would be.
        if (entries.size() > maxEntries)
            throw unverifiedAccess();
        for (const QJsonValue &value : entries) {
            const QJsonObject entry = value.toObject();
            const QJsonObject secret =
                readSecretObject(d->credentials, entry.value(QStringLiteral("credentialRef")).toString());
            // Callers get only the port and revalidated credentials; accessId, revision and the
            // reference stay in the cache.
            access.append(QJsonObject{
                {QStringLiteral("port"), entry.value(QStringLiteral("port"))},
                {QStringLiteral("credentials"),
                 unwrap(validateCredentials(secret, secret.value(QStringLiteral("version")).toString()))}});
        }
        return access;
    });
}

Result<QJsonObject> PrinterSupport::identity()
{
    // Returns only the public key, generating and storing the identity on first use.
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")},
                    [&] { return d->proof(std::nullopt); });
}

} // namespace kvel
