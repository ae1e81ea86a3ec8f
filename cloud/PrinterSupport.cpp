/*
 * Implements the catalog-and-manifest half of PrinterSupport: the public methods forward to Impl,
 * which holds the origin, the effective catalog, a generation counter and a busy flag. Each origin
 * change bumps the generation and cancels the current operation. It then reloads the catalog from
 * the verified store, or falls back to the built-in profiles. prepare chains a manifest GET and,
 * when needed, a catalog POST, and each reply is checked against the generation captured when it
 * was sent. Completions are wrapped with once and runGuarded, so thrown errors reach done and only
 * the first result is passed on.
 */
#include "cloud/PrinterSupport.h"

#include "cloud/PrinterSupportImpl.h"
#include "cloud/ServerUrl.h"
#include "cloud/SupportCatalogStore.h"
#include "core/CredentialStore.h"
#include "core/Records.h"
#include "core/StoredJson.h"
#include "monitoring/PrinterProfiles.h"

#include <memory>

namespace kvel {

namespace {

// Upper bound, in bytes, on the bearer token accepted by token(); an empty token or a longer one
// throws credentials-unavailable.
constexpr qsizetype tokenLimit = 4096;
const QString manifestPath = QStringLiteral("/api/printer-support/manifest");
const QString catalogPath = QStringLiteral("/api/printer-support/catalog");

} // namespace

Error unverifiedAccess()
{
    return Error{QStringLiteral("invalid-response"), QStringLiteral("Printer access settings could not be verified")};
}

Error supportBusy()
{
    return Error{QStringLiteral("busy"), QStringLiteral("Printer support is updating")};
}

Error setupChanged()
{
    return Error{QStringLiteral("cancelled"), QStringLiteral("Printer setup changed")};
}

void runGuarded(const PrinterSupport::Done &done, const std::function<void()> &step)
{
    try {
        step();
    } catch (const Error &error) {
        done(error);
    } catch (...) {
        done(unverifiedAccess());
    }
}

PrinterSupport::Done once(PrinterSupport::Done done)
{
    // The flag sits in a shared_ptr because the returned function is copied into several lambdas
    // (finish is captured by value in onCatalog and onManifest); all copies share one flag, so a
    // later call from any copy is dropped.
    auto called = std::make_shared<bool>(false);
    return [called, done = std::move(done)](Result<QJsonObject> result) {
        if (*called)
            return;
        *called = true;
        done(std::move(result));
    };
}

PrinterSupport::Impl::Impl(PrinterSupport *ownerObject, CloudStore &cloudStoreRef, CredentialStore &credentialsRef,
                           CloudTransport &transportRef, const QString &directoryText, Clock clockFunction)
    : owner(ownerObject)
    , cloudStore(cloudStoreRef)
    , credentials(credentialsRef)
    , transport(transportRef)
    , directory(directoryText)
    , clock(std::move(clockFunction))
    , catalog(builtInProfiles())
{
}

QString PrinterSupport::Impl::originUrl() const
{
    return origin.value(QStringLiteral("origin")).toString();
}

void PrinterSupport::Impl::setOrigin(const QJsonObject &newOrigin)
{
    // Bumping the generation first makes every reply still in flight end as setupChanged, since
    // request compares against the generation it captured.
    ++generation;
    cancel(operationId);
    // busy must be cleared here: the running operation's finish only clears it when the generation
    // is unchanged, which is no longer true.
    busy = false;
    origin = newOrigin;
    const QJsonValue serverId = origin.value(QStringLiteral("serverId"));
    const QJsonObject trusted = readTrustedIdentity(directory, originUrl());
    // A stored trusted identity for this URL with a different serverId means the stored catalog
    // belongs to another server, so the built-in profiles are used; a missing or empty serverId
    // always takes the stored verified catalog.
    if (serverId.isString() && !serverId.toString().isEmpty() && !trusted.isEmpty()
        && trusted.value(QStringLiteral("serverId")) != serverId)
        catalog = builtInProfiles();
    else
        catalog = loadVerifiedCatalog(directory, originUrl());
}

void PrinterSupport::Impl::dropOrigin()
{
    // Same invalidation as setOrigin, but with an empty origin, so originUrl() becomes empty.
    ++generation;
    cancel(operationId);
    busy = false;
    origin = {};
    catalog = builtInProfiles();
}

void PrinterSupport::Impl::prepare(const QJsonObject &newOrigin, Done done)
{
    // A running prepare is refused before anything changes, so the current origin and catalog stay
    // as they are.
    if (busy) {
        done(supportBusy());
        return;
    }
    setOrigin(newOrigin);
    busy = true;
    const quint64 started = generation;
    const QPointer<PrinterSupport> self(owner);
    // The QPointer check drops the result once the owner is destroyed. busy is cleared only if no
    // newer origin was set meanwhile, because a later prepare may own the flag by then.
    const Done finish = once([self, started, done = std::move(done)](Result<QJsonObject> result) {
        if (!self)
            return;
        if (self->d->generation == started)
            self->d->busy = false;
        done(std::move(result));
    });

    const auto onCatalog = [this, finish](Result<QJsonObject> reply) {
        runGuarded(finish, [&] {
            const QJsonObject envelope = unwrap(std::move(reply));
            // A catalog request sent with revision 0 that comes back as "unchanged" is treated as
            // unverifiable rather than as up to date.
            if (envelope.value(QStringLiteral("unchanged")) == QJsonValue(true))
                throw unverifiedAccess();
            // storeVerifiedCatalog's result becomes the effective catalog; if it fails, unwrap
            // throws and runGuarded passes the error to finish.
            catalog = unwrap(
                storeVerifiedCatalog(directory, originUrl(), envelope.value(QStringLiteral("catalog")).toObject()));
            finish(QJsonObject{{QStringLiteral("updated"), true}});
        });
    };
    const auto onManifest = [this, finish, onCatalog](Result<QJsonObject> reply) {
        runGuarded(finish, [&] {
            // A 404 on the manifest marks a server without printer support; the result is
            // {"legacy": true} and the catalog loaded by setOrigin stays.
            if (isError(reply) && errorOf(reply).code == QLatin1String("http-404")) {
                finish(QJsonObject{{QStringLiteral("legacy"), true}});
                return;
            }
            const QJsonObject manifest = unwrap(std::move(reply));
            const QJsonValue serverId = origin.value(QStringLiteral("serverId"));
            // Only an origin that already names a serverId is checked against the manifest; a
            // first contact adopts the manifest's serverId below.
            if (serverId.isString() && !serverId.toString().isEmpty()
                && manifest.value(QStringLiteral("serverId")) != serverId)
                throw unverifiedAccess();
            unwrap(trustSigningIdentity(directory, originUrl(), manifest,
                                        origin.value(QStringLiteral("freshAuthentication")).toBool(false)));
            origin.insert(QStringLiteral("serverId"), manifest.value(QStringLiteral("serverId")));
            catalog = loadVerifiedCatalog(directory, originUrl());
            // An equal revision ends with {"updated": false} only if a verified catalog is
            // actually stored; otherwise the catalog is fetched again.
            if (manifest.value(QStringLiteral("revision")) == catalog.value(QStringLiteral("revision"))
                && hasVerifiedCatalog(directory, originUrl())) {
                finish(QJsonObject{{QStringLiteral("updated"), false}});
                return;
            }
            request(HttpMethod::POST, catalogPath, QJsonObject{{QStringLiteral("revision"), 0}}, onCatalog);
        });
    };
    // Validation runs before any network use. A failure thrown by unwrap, or by token() inside
    // request, ends the operation through finish.
    runGuarded(finish, [&] {
        unwrap(validateServerUrl(originUrl(), true));
        unwrap(validateId(origin.value(QStringLiteral("customerId"))));
        unwrap(validateId(origin.value(QStringLiteral("installationId"))));
        request(HttpMethod::GET, manifestPath, {}, onManifest);
    });
}

void PrinterSupport::Impl::request(HttpMethod method, const QString &path, const QJsonObject &body, Done done)
{
    const quint64 started = generation;
    // The token is read before sending, so missing credentials throw to the caller's runGuarded
    // instead of reaching the transport.
    const SecureBytes bearer = token();
    const QPointer<PrinterSupport> self(owner);
    transport.request(method, QUrl(originUrl(), QUrl::TolerantMode), path, bearer, body,
                      [self, started, done = std::move(done)](Result<QJsonObject> result) {
                          if (!self)
                              return;
                          // A reply arriving after the origin changed is replaced by setupChanged,
                          // so callbacks never act on a newer origin's state.
                          if (self->d->generation != started)
                              done(setupChanged());
                          else
                              done(std::move(result));
                      });
}

SecureBytes PrinterSupport::Impl::token() const
{
    QByteArray secret = unwrap(credentials.read(origin.value(QStringLiteral("tokenRef")).toString())).toByteArray();
    // The destructor wipes the secret's bytes on every exit from token(), including the throws
    // from unwrap, parsing and the size check.
    const struct Wipe {
        QByteArray &bytes;
        ~Wipe() { wipeBytes(bytes); }
    } wipeSecret{secret};
    QByteArray token = parseStoredObject(secret).value(QStringLiteral("token")).toString().toUtf8();
    const SecureBytes bearer(token);
    // The intermediate UTF-8 copy is wiped once the SecureBytes holds the token.
    wipeBytes(token);
    if (bearer.isEmpty() || bearer.size() > std::size_t(tokenLimit))
        throw Error{QStringLiteral("credentials-unavailable"), QStringLiteral("Sign in to configure printer access")};
    return bearer;
}

PrinterSupport::PrinterSupport(CloudStore &cloudStore, CredentialStore &credentials, CloudTransport &transport,
                               const QString &directory, Clock clock, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, cloudStore, credentials, transport, directory, std::move(clock)))
{
}

PrinterSupport::~PrinterSupport() = default;

void PrinterSupport::setOrigin(const SupportOrigin &origin)
{
    d->setOrigin(origin);
}

void PrinterSupport::reset()
{
    d->dropOrigin();
}

QJsonObject PrinterSupport::catalog() const
{
    return d->catalog;
}

qint64 PrinterSupport::generation() const
{
    return qint64(d->generation);
}

void PrinterSupport::prepare(const SupportOrigin &origin, Done done)
{
    d->prepare(origin, std::move(done));
}

} // namespace kvel
