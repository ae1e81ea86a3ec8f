#pragma once

#include "base/Result.h"
#include "cloud/RandomSource.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {

class CloudStore;
class CloudTransport;
class RegistrationManager;
class Repository;

// Keeps a registered collector in step with the cloud service: a run checks the
// collector's standing, takes over the server's schedule and remote settings,
// records the access decision and, inside the upload window, seals the forwarding
// journal into the outbox and uploads its batches in order, each deleted only after
// the server's receipt. Failed runs back off. Runs start on "cloud.sync" and from a
// timer; one at a time, never together with a cloud setup operation. Main thread only.
class Sync : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    using Done = std::function<void(Result<QJsonObject>)>;
    // Applies the server's remote settings; its error message goes back as the rejection.
    using SettingsHandler = std::function<Result<QJsonObject>(const QJsonObject &settings)>;
    // Refreshes printer support and calls done once.
    using SupportRefresh = std::function<void(Done done)>;

    Sync(CloudStore &store, Repository &repository, RegistrationManager &registration, CloudTransport &transport,
         Clock clock, RandomSource random, QObject *parent = nullptr);
    // Stops first: a running run ends with "cancelled".
    ~Sync() override;

    void start();
    void stop();
    // Begins a run now. done runs exactly once: inside this call when the run is
    // refused, skipped or fails at once, else when it finishes.
    void syncNow(Done done);
    // Begins a run when a retry or the next scheduled sync is due; done may be empty.
    void runIfDue(Done done);
    // Re-arms the timer from the stored retry or next sync time (1 s to 60 s).
    void armTimer();

    bool isSyncing() const;
    // The message of the last failed run; empty after a good one.
    QString lastError() const;
    // A committed registration answers what the last run failed on (a refused token,
    // say): its message no longer describes the connection.
    void forgetLastError();

    void setSettingsHandler(SettingsHandler handler);
    void setSupportRefresh(SupportRefresh refresh);

Q_SIGNALS:
    // The effective access (allowed with uploads enabled) changed, or the server
    // refused this collector's credentials or access.
    void accessChanged();
    // A run finished, whatever its result.
    void stateChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
