/*
 * Runs cloud syncs for a registered collector. The single-shot timer and start call runIfDue,
 * which begins a run once the stored retry or next sync time has passed, and syncNow begins one at
 * once. A run marks the registration busy and posts /api/collectors/check. It then stores the
 * server's status, schedule and settings, acknowledges the configuration, and either begins the
 * upload or finishes as deferred. Each reply and posted step carries the run's generation and is
 * dropped once stop or a newer run has moved that on. Exceptions in a step reach fail through
 * guard, and finish ends each run.
 */
#include "cloud/Sync.h"

#include "cloud/CloudTransport.h"
#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/SyncImpl.h"
#include "cloud/UploadSchedule.h"
#include "core/CloudStore.h"
#include "core/Time.h"

#include <QPointer>
#include <QTimeZone>

#include <algorithm>
#include <utility>

namespace kvel {
namespace {

// With nothing due or the state unreadable, the timer checks again after a minute. A due time
// already past still waits a second before the next check.
constexpr qint64 idleDelayMs = 60000;
constexpr qint64 shortestDelayMs = 1000;
// Rejection messages sent to the server are cut to this many characters.
constexpr int maxRejectionLength = 500;

const QString configurationRequired = QStringLiteral("configuration-required");

void answer(const Sync::Done &done, Result<QJsonObject> result)
{
    // done may be empty, since the timer calls runIfDue with {}, so every answer goes through this
    // check.
    if (done)
        done(std::move(result));
}

QJsonObject skipped()
{
    return QJsonObject{{QStringLiteral("skipped"), true}};
}

// Disabled, revoked or waiting for a new sign-in: nothing to do.
bool isIdle(const QJsonObject &cloudState)
{
    // A missing "enabled" counts as disabled.
    return !cloudState.value(QStringLiteral("enabled")).toBool()
        || cloudState.value(QStringLiteral("status")).toString() == QLatin1String("revoked")
        || cloudState.value(QStringLiteral("accessState")).toString() == QLatin1String("reauth-required");
}

// A pending retry comes before the next scheduled sync.
QDateTime dueTime(const QJsonObject &cloudState)
{
    const QJsonValue retryAt = cloudState.value(QStringLiteral("retryAt"));
    // A string retryAt is used even when it is later than nextSync. When storedTime gives an
    // invalid time, runIfDue skips and armTimer waits the idle minute.
    return storedTime(retryAt.isString() ? retryAt : cloudState.value(QStringLiteral("nextSync")));
}

std::optional<QDateTime> optionalTime(const QDateTime &time)
{
    // An invalid time becomes nullopt, which nextSyncText reads as "from now on".
    return time.isValid() ? std::optional(time) : std::nullopt;
}

} // namespace

Sync::Sync(CloudStore &store, Repository &repository, RegistrationManager &registration, CloudTransport &transport,
           Clock clock, RandomSource random, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, store, repository, registration, transport, std::move(clock),
                               randomSourceOrDefault(std::move(random))))
{
    // Single shot: each timeout runs the due check and then re-arms from the state as it is then,
    // so the delay follows the latest stored times.
    d->timer.setSingleShot(true);
    connect(&d->timer, &QTimer::timeout, this, [this] {
        runIfDue({});
        armTimer();
    });
}

Sync::~Sync()
{
    stop();
}

void Sync::start()
{
    d->started = true;
    runIfDue({});
    armTimer();
}

void Sync::stop()
{
    d->started = false;
    d->timer.stop();
    // Moving generation on before finish drops every reply and posted step still pending for the
    // running run. finish then answers its done with "cancelled", or does nothing when no run is
    // going. Its armTimer call finds started false and leaves the timer stopped.
    ++d->generation;
    d->finish(Error{QStringLiteral("cancelled"), QStringLiteral("Cloud sync stopped")});
}

void Sync::syncNow(Done done)
{
    d->begin(std::move(done));
}

bool Sync::isSyncing() const
{
    return d->syncing;
}

QString Sync::lastError() const
{
    return d->lastError;
}

void Sync::forgetLastError()
{
    d->lastError.clear();
    // Also drops a back-off that could not be stored, so later due checks follow only the stored
    // times.
    d->unsavedBackOff = {};
}

void Sync::setSettingsHandler(SettingsHandler handler)
{
    d->settingsHandler = std::move(handler);
}

void Sync::setSupportRefresh(SupportRefresh refresh)
{
    d->supportRefresh = std::move(refresh);
}

void Sync::armTimer()
{
    if (!d->started)
        return;
    qint64 delay = idleDelayMs;
    const Result<QJsonObject> cloudState = d->readState();
    // During a run or while idle, the one-minute delay is used, and finish re-arms when the run
    // ends.
    if (!isError(cloudState) && !d->syncing && !isIdle(std::get<0>(cloudState))) {
        const QDateTime due = dueTime(std::get<0>(cloudState));
        if (due.isValid())
            delay = std::clamp(d->clock().msecsTo(due), shortestDelayMs, idleDelayMs);
    }
    d->timer.start(int(delay));
}

void Sync::runIfDue(Done done)
{
    const Result<QJsonObject> read = d->readState();
    if (isError(read)) {
        answer(done, errorOf(read));
        return;
    }
    QJsonObject cloudState = std::get<0>(read);
    const QDateTime now = d->clock();
    const QDateTime due = dueTime(cloudState);
    // Not due yet, or no valid due time: skipped, and the state is left alone.
    if (!due.isValid() || due > now) {
        answer(done, skipped());
        return;
    }
    // A true result means run now. A failure inside the lambda, such as a save that unwrap
    // refuses, reaches done instead of starting a run.
    const auto outcome = resultOf(Error{QStringLiteral("cloud-sync"), QStringLiteral("Cloud sync failed")}, [&] {
        const QJsonObject schedule = cloudState.value(QStringLiteral("schedule")).toObject();
        const QTimeZone zone(schedule.value(QStringLiteral("timezone")).toString().toUtf8());
        const QDateTime lastSync = storedTime(cloudState.value(QStringLiteral("lastSync")));
        // A pending retry, or no successful sync yet, always runs.
        if (cloudState.value(QStringLiteral("retryAt")).isString() || !lastSync.isValid())
            return true;
        // One scheduled sync a day: a run already succeeded today.
        if (lastSync.toTimeZone(zone).date() >= now.toTimeZone(zone).date()) {
            // Moves nextSync on from lastSync and saves it, so today's slot no longer counts as
            // due.
            cloudState.insert(QStringLiteral("nextSync"), d->nextSyncText(schedule, lastSync));
            unwrap(d->save(cloudState));
            return false;
        }
        return true;
    });
    if (isError(outcome))
        answer(done, errorOf(outcome));
    else if (std::get<0>(outcome))
        d->begin(std::move(done));
    else
        answer(done, skipped());
}

void Sync::Impl::begin(Done runDone)
{
    // Checked before anything changes, so every refusal in begin leaves lastError and the
    // registration's busy flag as they were.
    if (syncing) {
        answer(runDone, Error{QStringLiteral("busy"), QStringLiteral("Cloud sync is running")});
        return;
    }
    const Result<QJsonObject> cloudState = readState();
    if (isError(cloudState)) {
        answer(runDone, errorOf(cloudState));
        return;
    }
    if (isIdle(std::get<0>(cloudState))) {
        answer(runDone, skipped());
        return;
    }
    // The busy flag is shared with cloud setup. Only finish clears it, and finish acts only while
    // syncing, which is set straight after the flag.
    if (!registration.tryMarkBusy()) {
        answer(runDone, Error{QStringLiteral("busy"), QStringLiteral("Cloud setup is running")});
        return;
    }
    syncing = true;
    // lastError is cleared for the run but kept in errorBeforeRun, which finish restores if the
    // run ends in a busy refusal.
    errorBeforeRun = std::exchange(lastError, QString());
    ++generation;
    done = std::move(runDone);
    // The first request runs under guard, so a throw such as missing credentials reaches fail
    // after syncing is set, rather than leaving syncNow.
    guard([this] {
        request(QStringLiteral("/api/collectors/check"), {},
                [this](const QJsonObject &reply) { onCheckReply(reply); });
    });
}

void Sync::Impl::request(const QString &path, const QJsonObject &body, ReplyHandler handler, const QByteArray &raw)
{
    const QJsonObject cloudState = state();
    // The token is read again for each request. An empty one throws "credentials-unavailable",
    // which guard turns into a failed run.
    const SecureBytes token =
        secretBytes(unwrap(registration.credentials()).value(QStringLiteral("token")).toString());
    if (token.isEmpty())
        throw Error{QStringLiteral("credentials-unavailable"),
                    QStringLiteral("Cloud credentials unavailable. Authenticate again.")};
    const QUrl server(cloudState.value(QStringLiteral("serverUrl")).toString(), QUrl::TolerantMode);
    const QPointer<Sync> self(owner);
    const quint64 runGeneration = generation;
    // The callback holds only a QPointer and the generation. After the Sync is destroyed or
    // stopped, or a newer run has begun, the reply is dropped without calling handler.
    auto reply = [self, runGeneration, handler = std::move(handler)](Result<QJsonObject> result) {
        if (!self || !self->d->isCurrent(runGeneration))
            return;
        // unwrap throws on an error reply, so transport failures reach fail through guard, never
        // the handler.
        self->d->guard([&] { handler(unwrap(std::move(result))); });
    };
    // An empty raw means a JSON POST of body; otherwise raw is posted as it is.
    if (raw.isEmpty())
        transport.request(HttpMethod::POST, server, path, token, body, std::move(reply));
    else
        transport.postBytes(server, path, token, raw, std::move(reply));
}

void Sync::Impl::guard(const Step &step)
{
    // A thrown Error keeps its code and message; anything else becomes the generic "cloud-sync"
    // failure.
    try {
        step();
    } catch (const Error &error) {
        fail(error);
    } catch (...) {
        fail(Error{QStringLiteral("cloud-sync"), QStringLiteral("Cloud sync failed")});
    }
}

// Long runs go back to the event loop between steps and never recurse.
void Sync::Impl::post(Step step)
{
    const QPointer<Sync> self(owner);
    const quint64 runGeneration = generation;
    // A zero-delay timer on owner runs step from the event loop. The step is dropped if the owner
    // is gone or the run is no longer current.
    QTimer::singleShot(0, owner, [self, runGeneration, step = std::move(step)] {
        if (self && self->d->isCurrent(runGeneration))
            self->d->guard(step);
    });
}

void Sync::Impl::finish(Result<QJsonObject> result)
{
    // Only the first finish of a run acts, so a fail arriving after stop does nothing.
    if (!syncing)
        return;
    syncing = false;
    // Success clears lastError. A busy refusal brings back the error from before the run. Any
    // other failure records its message.
    if (!isError(result))
        lastError.clear();
    else if (isBusyRefusal(errorOf(result)))
        lastError = errorBeforeRun;
    else
        lastError = errorOf(result).message;
    registration.clearBusy();
    // State is reset and the timer re-armed before done runs, so done may start another run at
    // once.
    const Done runDone = std::move(done);
    done = nullptr;
    Q_EMIT owner->stateChanged();
    owner->armTimer();
    answer(runDone, std::move(result));
}

Result<QJsonObject> Sync::Impl::readState() const
{
    Result<QJsonObject> read = store.state();
    if (!isError(read)) {
        // Unstored back-off keys override the stored values: with a stored null retryAt and an
        // unstored retryAt string, dueTime follows the unstored one.
        for (auto it = unsavedBackOff.begin(); it != unsavedBackOff.end(); ++it)
            std::get<0>(read).insert(it.key(), it.value());
    }
    return read;
}

// What this object could not store goes with the first state that it can.
Result<QJsonObject> Sync::Impl::save(const QJsonObject &cloudState)
{
    // Callers build cloudState from readState, so a successful save has also stored the overlay,
    // which can then be dropped.
    Result<QJsonObject> saved = store.saveState(cloudState);
    if (!isError(saved))
        unsavedBackOff = {};
    return saved;
}

QString Sync::Impl::nextSyncText(const QJsonObject &schedule, const std::optional<QDateTime> &after)
{
    // Each computed time gets its own random draw, passed to nextSyncTime.
    const double r = random();
    return isoUtc(unwrap(nextSyncTime(clock(), schedule, after, r)));
}

void Sync::Impl::onCheckReply(const QJsonObject &reply)
{
    const QString status = reply.value(QStringLiteral("status")).toString();
    // Any other status, including a missing one, is a malformed reply and fails the run.
    if (status != QLatin1String("active") && status != QLatin1String("suspended")
        && status != QLatin1String("revoked"))
        throw Error{QStringLiteral("invalid-response"), QStringLiteral("Invalid collector status response")};
    // Suspended and revoked skip the configuration and go straight to applyAccess as inactive.
    if (status != QLatin1String("active")) {
        applyAccess(status, false, false, false);
        return;
    }
    const QJsonValue configuration = reply.value(QStringLiteral("configuration"));
    if (!configuration.isObject())
        throw Error{configurationRequired, QStringLiteral("Signed collector configuration is required")};

    QJsonObject cloudState = state();
    // An invalid schedule throws through unwrap before anything is stored.
    const QJsonObject schedule =
        unwrap(validateSchedule(configuration.toObject().value(QStringLiteral("schedule")).toObject()));
    const QJsonObject settings = configuration.toObject().value(QStringLiteral("settings")).toObject();

    const qint64 revision = settings.value(QStringLiteral("revision")).toInteger();
    // Settings apply only when their revision is newer than the stored one, and a missing revision
    // reads as 0. With 4 stored, revision 5 applies, while 4 or none is ignored.
    if (revision > cloudState.value(QStringLiteral("settingsRevision")).toInteger()) {
        const Result<QJsonObject> applied =
            settingsHandler ? settingsHandler(settings)
                            : Result<QJsonObject>(Error{QStringLiteral("unsupported"),
                                                        QStringLiteral("Remote settings are unsupported by this collector")});
        // A refusal is acknowledged with the message and revisions, then the run fails with the
        // handler's error. The state with the new schedule is not saved.
        if (isError(applied)) {
            const Error refused = errorOf(applied);
            QJsonObject rejection{{QStringLiteral("settingsRevision"), settings.value(QStringLiteral("revision"))},
                                  {QStringLiteral("rejection"), refused.message.left(maxRejectionLength)}};
            // scheduleRevision goes with the rejection only when the schedule has one.
            if (schedule.contains(QStringLiteral("revision")))
                rejection.insert(QStringLiteral("scheduleRevision"), schedule.value(QStringLiteral("revision")));
            request(QStringLiteral("/api/collectors/configuration/ack"), rejection,
                    [this, refused](const QJsonObject &) { fail(refused); });
            return;
        }
        cloudState.insert(QStringLiteral("settingsRevision"), revision);
    }

    cloudState.insert(QStringLiteral("schedule"), schedule);
    cloudState.insert(QStringLiteral("customerScheduleManaged"), true);
    cloudState.insert(QStringLiteral("nextSync"),
                      nextSyncText(schedule, optionalTime(storedTime(cloudState.value(QStringLiteral("lastSync"))))));
    // The schedule and next sync are saved before the acknowledgement, so they stay in force even
    // if that request fails.
    unwrap(save(cloudState));

    // A missing "enabled" means uploads are on.
    const bool uploadsEnabled = settings.value(QStringLiteral("enabled")).toBool(true);
    const bool inWindow = inUploadWindow(clock(), schedule);
    const QJsonObject accepted{
        {QStringLiteral("settingsRevision"), cloudState.value(QStringLiteral("settingsRevision")).toInteger()},
        {QStringLiteral("scheduleRevision"), schedule.value(QStringLiteral("revision")).toInteger()}};
    // applyAccess waits for the acknowledgement, using inWindow as it was taken before the round
    // trip.
    request(QStringLiteral("/api/collectors/configuration/ack"), accepted,
            [this, status, uploadsEnabled, inWindow](const QJsonObject &) {
                applyAccess(status, true, uploadsEnabled, inWindow);
            });
}

void Sync::Impl::applyAccess(const QString &status, bool active, bool uploadsEnabled, bool inWindow)
{
    QJsonObject cloudState = state();
    // Uses the same rule as allowed below, taken from the stored state, so accessChanged fires
    // only on a change. A missing remoteUploadsEnabled counts as enabled.
    const bool wasAllowed = cloudState.value(QStringLiteral("accessState")).toString() == QLatin1String("allowed")
        && cloudState.value(QStringLiteral("remoteUploadsEnabled")).toBool(true);
    const bool allowed = active && uploadsEnabled;
    const bool uploading = allowed && inWindow;

    cloudState.insert(QStringLiteral("status"), status);
    cloudState.insert(QStringLiteral("accessState"), active ? QStringLiteral("allowed") : QStringLiteral("denied"));
    cloudState.insert(QStringLiteral("remoteUploadsEnabled"), uploadsEnabled);
    if (!active)
        cloudState.insert(QStringLiteral("error"), QStringLiteral("Cloud collection is disabled by the server"));
    else if (!uploadsEnabled)
        cloudState.insert(QStringLiteral("error"), QStringLiteral("Collection paused remotely"));
    else if (!inWindow)
        cloudState.insert(QStringLiteral("error"),
                          QStringLiteral("Collected data waits for the customer's next upload window"));
    else
        cloudState.insert(QStringLiteral("error"), QJsonValue::Null);
    // Nothing to upload now: no pending retry. An allowed collector syncs in the next
    // window, today's when it is still to come (unless a sync already succeeded
    // today); a refused or paused one is checked again on a later allowed day. A
    // collector paused inside its window counts too, or a past retry would start a
    // check every second until the window closes.
    if (!uploading) {
        const std::optional<QDateTime> after =
            allowed ? optionalTime(storedTime(cloudState.value(QStringLiteral("lastSync")))) : std::optional(clock());
        cloudState.insert(QStringLiteral("retryAt"), QJsonValue::Null);
        cloudState.insert(QStringLiteral("failures"), 0);
        cloudState.insert(QStringLiteral("nextSync"),
                          nextSyncText(cloudState.value(QStringLiteral("schedule")).toObject(), after));
    }
    unwrap(save(cloudState));
    // The registration is told the access state on every run, not only when it changes.
    registration.setAccessDenied(!allowed);
    if (wasAllowed != allowed)
        Q_EMIT owner->accessChanged();
    // Only an active, enabled collector inside its window goes on to upload; every other outcome
    // ends the run here as deferred.
    if (uploading)
        beginUpload();
    else
        finish(QJsonObject{{QStringLiteral("deferred"), true}});
}

} // namespace kvel
