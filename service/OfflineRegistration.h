#pragma once

#include "core/Result.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

// The cloud registration of a collector that never connected to a cloud service:
// no bindings, never busy, nothing forwarded. Stands where the cloud connection's
// registration goes until this build has one.
class OfflineRegistration {
public:
    // True while a cloud setup operation or a sync holds the registration.
    bool isBusy() const { return false; }
    // The forwarding registration of a printer; {} for one that is not forwarded.
    QJsonObject forwarding(const QString &) const { return {}; }
    // The registration secret with its envelope "key".
    Result<QJsonObject> credentials() const;
    // {} unless a binding names the printer with another connection identity.
    Result<QJsonObject> checkPrinterChange(const QString &, const QString &) const { return QJsonObject{}; }
};

} // namespace kvel
