#include "cloud/Sync.h"

#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/SyncImpl.h"
#include "cloud/UploadSchedule.h"
#include "core/CloudStore.h"
#include "core/Repository.h"
#include "core/StorageBudget.h"
#include "core/Time.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace kvel {
namespace {

constexpr qint64 jitterMs = 30000;
constexpr qint64 baseDelayMs = 60000;
constexpr int maxDoublings = 6;
constexpr qint64 maxDelayMs = 3600000;
constexpr qint64 maxCountedFailures = 1000;

QString queueOf(const QJsonObject &cloudState)
{
    return cloudState.value(QStringLiteral("queueId")).toString();
}

// The stored registration is no longer accepted or usable: sign in again.
bool needsReauthentication(const QString &code)
{
    return code == QLatin1String("http-401") || code == QLatin1String("credentials-unavailable");
}

// The server refuses this collector: no retries until its next scheduled check.
bool isRefused(const QString &code)
{
    return code == QLatin1String("http-403") || code == QLatin1String("configuration-required");
}

// Printer support would not take what the server sent: a signing key that needs a
// new sign-in, or a catalog that fails its signature, revision or shape.
bool isSupportRefusal(const QString &code)
{
    return code == QLatin1String("authentication-required") || code == QLatin1String("invalid-profile")
        || code == QLatin1String("catalog-rollback") || code == QLatin1String("invalid-response");
}

} // namespace

// The budget first, so the outbox and the journal fit before anything is sealed.
void Sync::Impl::beginUpload()
{
    const QString now = isoUtc(clock());
    unwrap(store.trimOutbox(now, StorageBudgetBytes));
    const qint64 outboxBytes = unwrap(store.outboxBytes());
    unwrap(repository.trimJournal(now, std::max<qint64>(0, StorageBudgetBytes - outboxBytes)));
    pendingJournal = unwrap(repository.journalStats()).value(QStringLiteral("pending")).toInteger();
    supportRefusal.clear();
    if (!supportRefresh) {
        post([this] { drain(); });
        return;
    }
    const QPointer<Sync> self(owner);
    const quint64 runGeneration = generation;
    supportRefresh([self, runGeneration](Result<QJsonObject> result) {
        if (!self || !self->d->isCurrent(runGeneration))
            return;
        // Printer support failing for any other reason does not hold the upload back,
        // but a refusal stays the run's error: the user has to act on it.
        const QString code = isError(result) ? errorOf(result).code : QString();
        if (code == QLatin1String("http-401") || code == QLatin1String("http-403")) {
            self->d->fail(errorOf(result));
            return;
        }
        if (isSupportRefusal(code))
            self->d->supportRefusal = errorOf(result).message;
        self->d->post([d = self->d.get()] { d->drain(); });
    });
}

// One journal row per step; then the queue is counted once.
void Sync::Impl::drain()
{
    if (pendingJournal > 0) {
        const SecureBytes key = registrationKey(unwrap(registration.credentials()));
        unwrap(repository.forward(store, key, queueOf(state())));
        --pendingJournal;
        post([this] { drain(); });
        return;
    }
    const QJsonObject cloudState = state();
    unwrap(store.trimOutbox(isoUtc(clock()), StorageBudgetBytes));
    pendingOutbox = unwrap(store.outboxStats(queueOf(cloudState))).value(QStringLiteral("pending")).toInteger();
    post([this] { upload(); });
}

void Sync::Impl::upload()
{
    if (pendingOutbox <= 0) {
        succeed();
        return;
    }
    const OutboxEntry entry = unwrap(store.nextOutbox(queueOf(state())));
    if (entry.batchId.isEmpty()) {
        succeed();
        return;
    }
    request(
        QStringLiteral("/api/telemetry"), {},
        [this, batchId = entry.batchId](const QJsonObject &reply) { onUploadReceipt(batchId, reply); },
        entry.envelope);
}

// A batch leaves the outbox only when the server names it.
void Sync::Impl::onUploadReceipt(const QString &batchId, const QJsonObject &reply)
{
    const QJsonValue receipt = reply.value(QStringLiteral("batchId"));
    if (!receipt.isString() || receipt.toString() != batchId)
        throw Error{QStringLiteral("invalid-receipt"), QStringLiteral("Server did not acknowledge the uploaded batch")};
    unwrap(store.removeOutbox(batchId));
    --pendingOutbox;
    post([this] { upload(); });
}

void Sync::Impl::succeed()
{
    QJsonObject cloudState = state();
    QDateTime synced = clock();
    // The last sync never moves backwards, also when the clock was set back.
    const QDateTime stored = storedTime(cloudState.value(QStringLiteral("lastSync")));
    if (stored.isValid() && stored > synced)
        synced = stored;
    cloudState.insert(QStringLiteral("lastSync"), isoUtc(synced));
    cloudState.insert(QStringLiteral("nextSync"),
                      nextSyncText(cloudState.value(QStringLiteral("schedule")).toObject(), synced));
    cloudState.insert(QStringLiteral("retryAt"), QJsonValue::Null);
    cloudState.insert(QStringLiteral("failures"), 0);
    cloudState.insert(QStringLiteral("error"),
                      supportRefusal.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(supportRefusal));
    unwrap(save(cloudState));
    finish(QJsonObject{{QStringLiteral("synced"), true}});
}

void Sync::Impl::fail(const Error &error)
{
    if (!syncing)
        return;
    if (isBusyRefusal(error)) {
        finish(error);
        return;
    }
    const Result<QJsonObject> cloudState = readState();
    if (isError(cloudState)) {
        finish(errorOf(cloudState));
        return;
    }
    Error outcome = error;
    try {
        recordFailure(std::get<0>(cloudState), error);
    } catch (const Error &recordError) {
        outcome = recordError;
    } catch (...) {
        outcome = Error{QStringLiteral("storage"), QStringLiteral("Could not persist cloud sync state")};
    }
    finish(outcome);
}

// One more failure, retried after 60 s doubled per earlier failure (at most an hour)
// plus jitter that spreads collectors which failed together.
void Sync::Impl::backOff(QJsonObject &cloudState)
{
    const qint64 failures =
        std::clamp<qint64>(cloudState.value(QStringLiteral("failures")).toInteger(), 0, maxCountedFailures);
    cloudState.insert(QStringLiteral("failures"), failures + 1);
    const qint64 jitter = qint64(std::floor(random() * double(jitterMs)));
    const qint64 delay = std::min(baseDelayMs << std::min<qint64>(failures, maxDoublings), maxDelayMs);
    cloudState.insert(QStringLiteral("retryAt"), isoUtc(clock().addMSecs(jitter + delay)));
}

void Sync::Impl::recordFailure(QJsonObject cloudState, const Error &error)
{
    const QJsonObject before = cloudState;
    if (needsReauthentication(error.code) || isRefused(error.code)) {
        registration.setAccessDenied(true);
        Q_EMIT owner->accessChanged();
        cloudState.insert(QStringLiteral("accessState"),
                          isRefused(error.code) ? QStringLiteral("denied") : QStringLiteral("reauth-required"));
        const double r = random();
        const Result<QDateTime> next =
            nextSyncTime(clock(), cloudState.value(QStringLiteral("schedule")).toObject(), clock(), r);
        if (isError(next)) {
            // No later allowed day (its window falls in a clock change): storing nothing
            // would leave the due time behind and send a check every second, so the
            // refusal is recorded and retried with back-off.
            backOff(cloudState);
        } else {
            cloudState.insert(QStringLiteral("retryAt"), QJsonValue::Null);
            cloudState.insert(QStringLiteral("failures"), 0);
            cloudState.insert(QStringLiteral("nextSync"), isoUtc(std::get<0>(next)));
        }
    } else {
        backOff(cloudState);
    }
    cloudState.insert(QStringLiteral("error"), error.message);
    const Result<QJsonObject> saved = save(cloudState);
    if (!isError(saved))
        return;
    // Not stored (a full disk, say): the due time would stay behind. The back-off is
    // kept here instead, so the next check waits for it like any other retry.
    if (!cloudState.value(QStringLiteral("retryAt")).isString()) {
        cloudState = before;
        backOff(cloudState);
    }
    unsavedBackOff = QJsonObject{{QStringLiteral("retryAt"), cloudState.value(QStringLiteral("retryAt"))},
                                 {QStringLiteral("failures"), cloudState.value(QStringLiteral("failures"))}};
    throw errorOf(saved);
}

} // namespace kvel
