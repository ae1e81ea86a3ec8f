#pragma once

#include "cloud/CloudTransport.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace kvel {

// The collector's one HTTPS client of the cloud service (see CloudTransport). Server
// certificates are always verified against the default TLS configuration; redirects
// are never followed; each reply is capped by its path (256 KiB for the signed
// catalog, 16 KiB for other printer-support paths, 2 MiB otherwise) and each request
// by limit from sending to its end.
class CloudClient : public QObject, public CloudTransport {
public:
    explicit CloudClient(bool allowLoopbackHttp, QObject *parent = nullptr,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // A request in flight is dropped; its completion is never called.
    ~CloudClient() override;

    void request(HttpMethod method, const QUrl &server, const QString &path, const SecureBytes &token,
                 const QJsonObject &body, Done done) override;
    void cancel(const QString &supportRequestId) override;
    void postBytes(const QUrl &server, const QString &path, const SecureBytes &token,
                   const QByteArray &body, Done done) override;

private:
    void requestBytes(HttpMethod method, const QUrl &server, const QString &path, const SecureBytes &token,
                      const QByteArray &body, Done done);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
