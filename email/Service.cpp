/*
 * Wires the e-mail store, card renderer, SMTP client and delivery loop into one object and runs
 * their lifecycle and the snapshot intake. start recovers the queue and activates the dispatcher;
 * stop halts it, cancels any render and drops the kept preview. Both snapshot entry points share
 * takeSnapshot and differ only in where the incident is recorded: on the store's own connection,
 * or inside the caller's open transaction.
 */
#include "email/Service.h"

#include "core/CredentialStore.h"
#include "core/CredentialsUnavailable.h"
#include "core/Repository.h"
#include "email/ServiceImpl.h"

#include <QPointer>

namespace kvel::email {
namespace {

// Only these snapshot members reach the incident payload, and only when present, so an absent one
// stays absent instead of becoming null.
const QStringList copiedSnapshotMembers{
    QStringLiteral("printerId"), QStringLiteral("attemptedAt"), QStringLiteral("reachable"),
    QStringLiteral("model"),     QStringLiteral("serial"),      QStringLiteral("supplies"),
    QStringLiteral("counters"),  QStringLiteral("printCounts"), QStringLiteral("status"),
    QStringLiteral("errors"),    QString(CredentialsUnavailableKey)};

// The snapshot as an incident keeps it: its readings, the printer's name and address,
// and the poll time in the collector's time zone for the card.
QJsonObject incidentPayload(const QJsonObject &snapshot, const QJsonObject &config)
{
    QJsonObject payload;
    for (const QString &member : copiedSnapshotMembers) {
        if (snapshot.contains(member))
            payload.insert(member, snapshot.value(member));
    }
    payload.insert(QStringLiteral("name"), config.value(QStringLiteral("name")));
    payload.insert(QStringLiteral("host"), config.value(QStringLiteral("host")));
    // An absent or unparsable attemptedAt gives an invalid time and so an empty displayTime;
    // otherwise the text ends with the local zone's abbreviation, from the "t" in the format.
    const QDateTime attempted =
        QDateTime::fromString(snapshot.value(QStringLiteral("attemptedAt")).toString(), Qt::ISODateWithMs);
    payload.insert(QStringLiteral("displayTime"),
                   attempted.isValid() ? attempted.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"))
                                       : QString());
    return payload;
}

} // namespace

// Members are built in the order ServiceImpl.h declares them, so store and renderer already exist
// when the dispatcher is given *store and renderer.
Service::Impl::Impl(Service *service, Repository &repositoryRef, CredentialStore &credentialsRef,
                    IpcServer &serverRef, Clock clockFunction, const ServiceOptions &options)
    : owner(service)
    , repository(repositoryRef)
    , server(serverRef)
    , clock(std::move(clockFunction))
    , store(Store::open(repository.path()))
    , credentials(credentialsRef)
    , renderer(nullptr, options.renderer)
    , smtp(options.smtp)
    , dispatcher(*store, credentials, renderer, smtp, clock, nullptr, options.dispatcher)
{
    previewTimer.setSingleShot(true);
    previewTimer.setTimerType(Qt::PreciseTimer);
    previewTimer.setInterval(options.previewMs);
    // When the preview's time runs out its bytes and id are dropped, so a later email.preview.read
    // answers "preview-expired".
    QObject::connect(&previewTimer, &QTimer::timeout, owner, [this] {
        previewBytes.clear();
        previewId.clear();
    });
    QObject::connect(&dispatcher, &Dispatcher::changed, owner, [this] { changed(); });
    // Registered last, once every member the handlers reach has been built.
    bind();
}

Service::Service(Repository &repository, CredentialStore &credentials, IpcServer &server, Clock clock,
                 QObject *parent, ServiceOptions options)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, repository, credentials, server, std::move(clock), options))
{
}

Service::~Service()
{
    stop();
}

void Service::start()
{
    d->running = true;
    // A failed recovery is remembered; each later save retries it before releasing deliveries.
    d->recoveryPending = isError(d->store->recoverAfterRestart(d->clock()));
    if (d->recoveryPending) {
        // Held until an "email.save" succeeds; active, so that its release resumes.
        d->dispatcher.hold();
        d->dispatcher.setActive(true);
        return;
    }
    d->dispatcher.setActive(true);
}

void Service::stop()
{
    d->running = false;
    d->dispatcher.stop();
    d->renderer.cancel();
    d->previewTimer.stop();
    d->previewBytes.clear();
    d->previewId.clear();
}

Result<bool> Service::Impl::takeSnapshot(const QJsonObject &snapshot, const Intake &intake)
{
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")}, [&] {
        if (!running)
            return false;
        const QJsonObject config =
            unwrap(repository.printer(snapshot.value(QStringLiteral("printerId")).toString()));
        if (config.isEmpty())
            return false;
        const Result<bool> recorded = intake(incidentPayload(snapshot, config), clock());
        // Only a new incident gives the loop something to send now; a snapshot that queued
        // nothing (always so with e-mail off) leaves the claim, the purge and whatever falls
        // due later to the loop's tick. The kick runs from the event loop, after the caller's
        // transaction.
        if (!isError(recorded) && std::get<0>(recorded))
            dispatcher.kick();
        // Announced for every snapshot that reaches the intake, even one that recorded nothing or
        // failed.
        changed();
        // A failed intake leaves here as a thrown Error, after the announcement.
        return unwrap(Result<bool>(recorded));
    });
}

Result<bool> Service::recordSnapshot(const QJsonObject &snapshot, int lowTonerPercent)
{
    return d->takeSnapshot(snapshot, [&](const QJsonObject &payload, const QDateTime &now) {
        return d->store->recordSnapshot(payload, lowTonerPercent, now);
    });
}

Result<bool> Service::recordSnapshotIn(const Connection &connection, const QJsonObject &snapshot,
                                       int lowTonerPercent)
{
    return d->takeSnapshot(snapshot, [&](const QJsonObject &payload, const QDateTime &now) {
        // Records on the caller's connection, so the incident commits or rolls back with the
        // caller's transaction.
        return Store::recordSnapshotIn(connection, payload, lowTonerPercent, now);
    });
}

void Service::forgetPrinter(const QString &printerId)
{
    d->dispatcher.forgetPrinter(printerId);
}

void Service::refreshAccess()
{
    // Keeps a stopped service inactive; a started one becomes active again.
    d->dispatcher.setActive(d->running);
}

} // namespace kvel::email
