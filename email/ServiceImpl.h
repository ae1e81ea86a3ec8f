#pragma once

#include "email/Service.h"
#include "email/Store.h"
#include "ipc/IpcServer.h"

#include <QByteArray>
#include <QTimer>

namespace kvel::email {

struct Service::Impl {
    Impl(Service *owner, Repository &repository, CredentialStore &credentials, IpcServer &server, Clock clock,
         const ServiceOptions &options);

    // Method registration: the handler answers "stopped" once the service is gone and
    // "email" for anything thrown that is not an Error.
    void method(const QString &name, IpcServer::Handler handler);
    void simple(const QString &name, std::function<QJsonObject(const QJsonObject &)> handler);
    void bind();
    void changed() { server.notify(QStringLiteral("email.changed"), {}); }

    // The seven methods.
    QJsonObject get();
    QJsonObject save(const QJsonObject &params);
    QJsonObject history(const QJsonObject &params);
    QJsonObject test();
    QJsonObject retry(const QJsonObject &params);
    void preview(Reply reply);
    QJsonObject readPreview(const QJsonObject &params);
    void changeSettings(const QJsonObject &params, qint64 generation, const QString &action, SecureBytes password);
    // The snapshot intake through intake (payload, now), the store's on some connection.
    using Intake = std::function<Result<bool>(const QJsonObject &payload, const QDateTime &now)>;
    Result<bool> takeSnapshot(const QJsonObject &snapshot, const Intake &intake);

    Service *owner;
    Repository &repository;
    IpcServer &server;
    Clock clock;
    std::unique_ptr<Store> store;
    CredentialStore &credentials;
    Renderer renderer;
    SmtpClient smtp;
    Dispatcher dispatcher;
    bool running = false;
    bool recoveryPending = false; // the restart recovery failed; retried by the next save
    QByteArray previewBytes;
    QString previewId;
    QTimer previewTimer{owner};
};

} // namespace kvel::email
