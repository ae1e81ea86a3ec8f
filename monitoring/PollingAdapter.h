#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace kvel {

// Whom a request serves; it decides how the request gets a slot.
enum class RequestKind {
    MonitorPoll,  // the monitor's poll of a stored printer, for its round or a person's
                  // refresh: refused with "busy" when no slot is free
    Detection,    // one query of a person's printer detection: waits for the next free
                  // slot, ahead of all else
    ScanProbe,    // one of a scan's hundreds: waits behind a detection's queries, and never
                  // takes the round's last slot while the round has polls waiting
};

// The one way into printer access. Monitor, printer setup and discovery talk to
// printers only through this, so tests can put a double underneath them.
class PollingAdapter {
public:
    using Done = std::function<void(Result<QJsonObject>)>;

    virtual ~PollingAdapter() = default;
    // done runs exactly once on the owner's thread (possibly inside this call,
    // for an immediate "busy"), unless the adapter is destroyed first.
    virtual void request(const QJsonObject &target, const QJsonObject &credentials, Done done,
                         RequestKind kind = RequestKind::MonitorPoll) = 0;
    virtual void cancel(const QString &id) = 0;
    virtual void setConcurrency(int n) = 0;
    // The round tells whether it has polls to start that wait for a slot; while it
    // has, a scan leaves it one. An adapter without a scan may ignore it.
    virtual void setRoundWaiting(bool waiting) { (void)waiting; }
};

} // namespace kvel
