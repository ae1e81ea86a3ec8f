#pragma once

#include "base/Result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>

namespace kvel {

class CloudStore;
class CloudTransport;
class CredentialStore;
class IpcServer;
class Lifecycle;
class PollingAdapter;
class Repository;

// The collector's coordination layer in server mode: owns the monitoring, setup
// and discovery objects, wires their callbacks to each other and to the stores it
// borrows, serves the local method table, turns their signals into local events
// and keeps the storage budget, the hourly maintenance and the cloud queue step.
// Its background work never throws; the last failure's code is kept for
// "runtime.info".
class CollectorService : public QObject {
public:
    using Clock = std::function<QDateTime()>;

    CollectorService(Repository &repository, CloudStore &cloudStore, CredentialStore &credentials,
                     PollingAdapter &polling, CloudTransport &transport, IpcServer &server, Clock clock,
                     QObject *parent = nullptr);
    // Runs the steps of stop first; the local methods answer "stopped" afterwards.
    ~CollectorService() override;

    // {"initialized": true} or the first Error; runs once, before start.
    Result<QJsonObject> initialize();
    void attach(Lifecycle &lifecycle);
    // Does nothing while running.
    void start();
    // Harmless when repeated.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace kvel
