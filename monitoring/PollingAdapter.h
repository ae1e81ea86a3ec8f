#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace kvel {

// A target key: true for a request that a person started and waits on (detection,
// discovery). Such a request is queued for the next free slot rather than refused.
inline const QString InteractiveKey = QStringLiteral("interactive");
// A target key set beside InteractiveKey: true for one probe of a subnet scan, which
// sends hundreds in a row. It waits behind a person's single queries, and while the
// round has polls waiting it leaves them a slot.
inline const QString ScanProbeKey = QStringLiteral("scanProbe");

// The one way into printer access. Monitor, printer setup and discovery talk to
// printers only through this, so tests can put a double underneath them.
class PollingAdapter {
public:
    using Done = std::function<void(Result<QJsonObject>)>;

    virtual ~PollingAdapter() = default;
    // done runs exactly once on the owner's thread (possibly inside this call,
    // for an immediate "busy"), unless the adapter is destroyed first.
    virtual void request(const QJsonObject &target, const QJsonObject &credentials, Done done) = 0;
    virtual void cancel(const QString &id) = 0;
    virtual void setConcurrency(int n) = 0;
};

} // namespace kvel
