#pragma once

#include "cloud/CloudTransport.h"
#include "monitoring/PrinterSupportSource.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {

class CloudStore;
class CredentialStore;

// Which cloud server, customer and installation printer support belongs to, handed
// over by the registration:
//   "origin"              server URL text
//   "serverId"            the server's identity (may be empty before the first manifest)
//   "customerId", "installationId"
//   "generation"          the cloud state's generation, carried along
//   "tokenRef"            credential reference of a JSON secret whose "token" is the
//                         bearer token of printer-support requests
//   "freshAuthentication" true only right after an interactive sign-in: a changed
//                         signing identity of the server may then be accepted
//   "networkEnabled"      false keeps provisioning and refresh local
using SupportOrigin = QJsonObject;

// Printer support of the cloud connection: the effective profile catalog (the
// server's verified catalog or the built-in one), the server's manifest and catalog
// exchange, and printer access that the server grants on a proof signed with the
// collector's Ed25519 support identity, cached in "access.json" with the credentials
// in the credential store. One operation (prepare or provisioning) runs at a time;
// replies to work started under an older origin end as "cancelled". Completions run
// exactly once, never after the object is gone. Main thread only.
class PrinterSupport : public QObject, public PrinterSupportSource {
public:
    using Clock = std::function<QDateTime()>;

    // directory is the data directory's "printer-support" folder.
    PrinterSupport(CloudStore &cloudStore, CredentialStore &credentials, CloudTransport &transport,
                   const QString &directory, Clock clock, QObject *parent = nullptr);
    ~PrinterSupport() override;

    void setOrigin(const SupportOrigin &origin);
    // Drops the origin and any running operation; back to the built-in catalog.
    void reset();

    QJsonObject catalog() const override;
    qint64 generation() const override;

    // Adopts origin, fetches the manifest and, when newer, the signed catalog:
    // {"legacy": true}, {"updated": false} or {"updated": true}.
    void prepare(const SupportOrigin &origin, Done done);
    // Asks for access to {"endpoint", "operationId"}: {"cached": true} without a
    // usable origin, {"legacy": true}, or {"available": bool}.
    void provision(const QJsonObject &request, Done done) override;
    void cancel(const QString &operationId) override;
    // Prepares again and renews the access of every cached endpoint:
    // {"skipped": true} or {"updated": true}.
    void refresh(Done done);
    // At most 4 cached grants {"port", "credentials"} of the current origin for host.
    Result<QJsonArray> storedAccess(const QString &host) const override;
    // {"publicKey"} of the support identity, made and stored on first use.
    Result<QJsonObject> identity();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace kvel
