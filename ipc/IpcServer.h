#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"
#include "ipc/LocalProtocol.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <variant>

namespace kvel {

// The collector's end of the local protocol: owns the data directory, opens its
// endpoint, authenticates every client and dispatches its requests to the
// registered handlers, answering each request exactly once.
class IpcServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const QJsonObject &params, Reply reply)>;
    using SessionHandler = std::function<void(quint64 session, const QJsonObject &params, Reply reply)>;
    using KeyLoader = std::function<std::variant<SecureBytes, Error>(const QString &ownedDir)>;

    struct Timeouts {
        int authenticationMs = local::defaultTimeoutMs;
        int requestMs = local::defaultTimeoutMs;
    };

    explicit IpcServer(QObject *parent = nullptr);
    explicit IpcServer(Timeouts timeouts, QObject *parent = nullptr);
    ~IpcServer() override;

    // {"directory": canonical data directory, "endpoint": endpoint name}.
    Result<QJsonObject> listen(const QString &dataDir, const KeyLoader &keyLoader);
    // The key is consumed: kept on success, wiped on failure.
    Result<QJsonObject> listen(const QString &dataDir, SecureBytes key);

    void handle(const QString &method, Handler handler);
    void handleSession(const QString &method, SessionHandler handler);
    // One event frame to every authenticated peer.
    void notify(const QString &event, const QJsonObject &params);
    QString directory() const;
    // How long a request may wait for its reply before the peer hears "timeout".
    int requestTimeoutMs() const;
    // Stops serving and lets the data directory go; the handlers stay registered.
    void close();

Q_SIGNALS:
    void peerClosed(qulonglong session);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
