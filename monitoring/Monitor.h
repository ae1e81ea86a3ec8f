#pragma once

#include "base/Error.h"
#include "base/Result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {

class CredentialStore;
class PollingAdapter;
class Repository;

// Polls the fleet: rounds on the interval timer (page by page through the
// repository), single printers on request, at most two polls in flight (one under
// memory pressure). Records every result and its alert keys.
class Monitor : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    using ForwardingProvider = std::function<QJsonObject(const QString &printerId)>;
    using ProfileResolver = std::function<Result<QJsonObject>(const QJsonObject &config)>;

    Monitor(Repository &repository, CredentialStore &credentials, PollingAdapter &polling,
            QObject *parent = nullptr, Clock clock = {});
    ~Monitor() override;

    void start();
    void stop();
    // A person's refresh: polls the printer in the running round, ahead of every
    // other waiting poll; an empty id asks for a whole-fleet round. False when the
    // monitor is stopped and nothing will be polled.
    bool refresh(const QString &id);
    // For a printer whose configuration or access changed: its running poll is
    // cancelled and the printer polled again, ahead of the round's own polls and
    // after the printers changed before it.
    void restart(const QString &id);
    void setInterval(int milliseconds);
    void setPressure(bool on);
    QJsonObject status() const;
    void setProfileResolver(ProfileResolver resolver);
    void setForwardingProvider(ForwardingProvider provider);

Q_SIGNALS:
    void snapshotRecorded(const kvel::Json &snapshot);
    void alertsRaised(const QString &title, const QString &message);
    void printerChanged(const QString &id);
    void storageError(const QString &code);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The snapshot recorded for a printer whose poll failed with cause.
QJsonObject failureSnapshot(const QString &printerId, const QDateTime &attemptedAt, const Error &cause = {});

} // namespace kvel
