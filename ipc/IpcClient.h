#pragma once

#include "base/Error.h"
#include "base/Result.h"
#include "core/SecureBytes.h"
#include "ipc/LocalProtocol.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

namespace kvel {

// The canonical data directory of the collector a client may connect to: an existing
// owner-only folder ("local-ownership" otherwise). A folder that does not exist has no
// collector: "disconnected" / "No collector runs for <folder>: the folder does not exist."
Result<QString> collectorDirectory(const QString &dataDir);

// The client end of the local protocol: connects to the collector of one data
// directory, authenticates with the installation key, then carries requests,
// replies and events. A reply callback or slot may destroy the client.
class IpcClient : public QObject {
    Q_OBJECT

public:
    struct Timeouts {
        int connectMs = local::defaultTimeoutMs; // connection plus handshake
        int requestMs = local::defaultTimeoutMs;
        // close(): how long requests already sent may take to leave for a collector
        // that does not read.
        int closeMs = 1000;
    };

    explicit IpcClient(QObject *parent = nullptr);
    explicit IpcClient(Timeouts timeouts, QObject *parent = nullptr);
    ~IpcClient() override;

    // {"connecting": true} once the attempt has started; ready() or disconnected()
    // follows. The key is consumed: kept until the handshake ends, wiped on failure.
    Result<QJsonObject> open(const QString &dataDir, SecureBytes key);
    // The reply is called exactly once, possibly before this returns.
    void request(const QString &method, const QJsonObject &params, Reply reply);
    bool isReady() const;
    // Ends the connection like any failure does, after the requests already sent
    // left for the collector (a closing window's stop and cancel requests).
    void close();

Q_SIGNALS:
    void ready();
    void disconnected();
    void notification(const QString &event, const kvel::Json &params);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
