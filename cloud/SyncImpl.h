#pragma once

#include "cloud/Sync.h"

#include <QTimer>

#include <optional>

namespace kvel {

// Another cloud request holds the shared transport: the server heard nothing, so the
// run leaves no trace and the due check tries again.
inline bool isBusyRefusal(const Error &error)
{
    return error.code == QLatin1String("busy");
}

struct Sync::Impl {
    using Step = std::function<void()>;
    using ReplyHandler = std::function<void(const QJsonObject &reply)>;

    Impl(Sync *owner, CloudStore &store, Repository &repository, RegistrationManager &registration,
         CloudTransport &transport, Clock clock, RandomSource random)
        : owner(owner), store(store), repository(repository), registration(registration), transport(transport),
          clock(std::move(clock)), random(std::move(random)), timer(owner)
    {
    }

    Sync *owner;
    CloudStore &store;
    Repository &repository;
    RegistrationManager &registration;
    CloudTransport &transport;
    Clock clock;
    RandomSource random;
    QTimer timer;
    bool syncing = false;
    bool started = false;
    // Moves on with every run and stop; replies and posted steps of an older run are dropped.
    quint64 generation = 0;
    Done done;
    SupportRefresh supportRefresh;
    SettingsHandler settingsHandler;
    QString lastError;
    // lastError when the run began: a run refused as busy leaves it as it was.
    QString errorBeforeRun;
    // What printer support refused in this run; the run's error even when the upload succeeds.
    QString supportRefusal;
    // A back-off ("retryAt", "failures") that could not be stored: the due time follows
    // it until a save gets through, so a full disk does not mean a check every second.
    QJsonObject unsavedBackOff;
    qint64 pendingJournal = 0;
    qint64 pendingOutbox = 0;

    // The stored state as this object sees it: with a back-off it could not store.
    Result<QJsonObject> readState() const;
    QJsonObject state() const { return unwrap(readState()); }
    Result<QJsonObject> save(const QJsonObject &cloudState);

    // Run machinery.
    void begin(Done runDone);
    void request(const QString &path, const QJsonObject &body, ReplyHandler handler, const QByteArray &raw = {});
    void guard(const Step &step);
    void post(Step step);
    void finish(Result<QJsonObject> result);
    bool isCurrent(quint64 runGeneration) const { return syncing && generation == runGeneration; }

    // Server check and access.
    void onCheckReply(const QJsonObject &reply);
    void applyAccess(const QString &status, bool active, bool uploadsEnabled, bool inWindow);
    // The next scheduled sync after `after` (none: from now on), as stored text.
    QString nextSyncText(const QJsonObject &schedule, const std::optional<QDateTime> &after);

    // Upload phase.
    void beginUpload();
    void drain();
    void upload();
    void onUploadReceipt(const QString &batchId, const QJsonObject &reply);
    void succeed();
    void fail(const Error &error);
    void recordFailure(QJsonObject cloudState, const Error &error);
    void backOff(QJsonObject &cloudState);
};

} // namespace kvel
