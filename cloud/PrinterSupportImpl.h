#pragma once

// Shared by the two halves of PrinterSupport: catalog and manifest, and printer access.

#include "cloud/PrinterSupport.h"

#include "core/SecureBytes.h"

#include <QPointer>
#include <QStringList>

#include <optional>

namespace kvel {

struct PrinterSupport::Impl {
    Impl(PrinterSupport *owner, CloudStore &cloudStore, CredentialStore &credentials, CloudTransport &transport,
         const QString &directory, Clock clock);

    // catalog and manifest
    void setOrigin(const QJsonObject &newOrigin);
    void dropOrigin();
    void prepare(const QJsonObject &newOrigin, Done done);
    void request(HttpMethod method, const QString &path, const QJsonObject &body, Done done);
    SecureBytes token() const;
    QString originUrl() const;

    // printer access
    void cancel(const QString &id);
    void provision(const QJsonObject &request, Done done);
    void refreshEndpoints(const QStringList &endpoints, int index, quint64 startGeneration, Done done);
    QJsonObject proof(const std::optional<QJsonObject> &request);
    SecureBytes identityKey();
    QJsonObject readAccess() const;
    void writeAccess(const QJsonObject &cache) const;
    void storeAccessGrant(const QJsonObject &grant, const QJsonObject &request);

    PrinterSupport *owner;
    CloudStore &cloudStore;
    CredentialStore &credentials;
    CloudTransport &transport;
    const QString directory;
    Clock clock;
    QJsonObject origin;
    QJsonObject catalog;
    quint64 generation = 0;
    bool busy = false;
    quint64 sequence = 0;
    QString operationId;
    QString requestId;
    QJsonObject identity;
};

// Runs one step of an operation: an Error thrown inside goes to done, anything else
// as "invalid-response", so every path ends in the completion.
void runGuarded(const PrinterSupport::Done &done, const std::function<void()> &step);
// A completion that passes on its first result only.
PrinterSupport::Done once(PrinterSupport::Done done);
Error unverifiedAccess();
Error supportBusy();
// A reply or step of work started under an origin that has changed since.
Error setupChanged();
// The access cache's key of an origin: SHA-256 of its sorted identifying members.
QString accessScope(const QJsonObject &origin);

} // namespace kvel
