#pragma once

#include "base/Result.h"
#include "core/Sqlite.h"
#include "email/Dispatcher.h"
#include "email/Renderer.h"
#include "email/SmtpClient.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>

namespace kvel {
class CredentialStore;
class IpcServer;
class Repository;
} // namespace kvel

namespace kvel::email {

// Durations and the renderer's program; the defaults are the collector's own.
struct ServiceOptions {
    RendererOptions renderer;
    SmtpClient::Timeouts smtp;
    DispatcherTimeouts dispatcher;
    int previewMs = 60000;
};

// The e-mail notifications inside the collector: owns the e-mail store, the card
// renderer, the SMTP client and the delivery loop, serves the "email." local methods
// and announces "email.changed". Takes every recorded snapshot from the collector
// service, which also starts and stops it.
class Service : public QObject {
public:
    using Clock = std::function<QDateTime()>;

    // Opens the e-mail store on the Repository's file (throws Error when it cannot) and
    // registers the seven methods with the server.
    Service(Repository &repository, CredentialStore &credentials, IpcServer &server, Clock clock,
            QObject *parent = nullptr, ServiceOptions options = {});
    ~Service() override;

    // Recovers the queue after a restart and lets deliveries run (held when the
    // recovery fails, until the e-mail settings are saved).
    void start();
    void stop();
    // Turns changed conditions of a recorded snapshot into an incident; false while
    // not running, for an unknown printer or when nothing is to be notified.
    Result<bool> recordSnapshot(const QJsonObject &snapshot, int lowTonerPercent);
    // The same inside the transaction that records the snapshot, open on connection (the
    // Repository's): the incident commits with the snapshot, and a failed intake undoes
    // only its own writes.
    Result<bool> recordSnapshotIn(const Connection &connection, const QJsonObject &snapshot, int lowTonerPercent);
    void forgetPrinter(const QString &printerId);
    // The collector's server access changed: deliveries run again while started.
    void refreshAccess();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace kvel::email
