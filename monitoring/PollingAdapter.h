#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace kvel {

// Whom a request serves; it decides how the request gets a slot.
enum class RequestKind {
    MonitorPoll,  // the monitor's poll of a stored printer, for its round or a person's
                  // refresh: waits for a free slot
    Detection,    // one query of a person's printer detection: waits for the next free
                  // slot, ahead of all else
    ScanProbe,    // one of a scan's hundreds: waits behind a detection's queries, and
                  // shares the slots with the round while the round has polls waiting
};

// What a request asks and with which credentials.
struct PreparedRequest {
    QJsonObject target;
    QJsonObject credentials;
};

// The one way into printer access. Monitor, printer setup and discovery talk to
// printers only through this, so tests can put a double underneath them.
class PollingAdapter {
public:
    using Done = std::function<void(Result<QJsonObject>)>;
    // Makes a request ready; its error ends the request without asking the printer.
    using Prepare = std::function<Result<PreparedRequest>()>;

    virtual ~PollingAdapter() = default;
    // done runs exactly once on the owner's thread (possibly inside this call,
    // for an immediate "busy"), unless the adapter is destroyed first. "busy" means
    // a request with the target's id is already active or waiting.
    virtual void request(const QJsonObject &target, const QJsonObject &credentials, Done done,
                         RequestKind kind = RequestKind::MonitorPoll) = 0;
    // As request, for a request named id that is made ready only once it has its
    // slot: one that waits reads no printer record or secret meanwhile.
    virtual void requestPreparedAtStart(const QString &id, Prepare prepare, Done done, RequestKind kind)
    {
        (void)id;
        Result<PreparedRequest> prepared = prepare();
        if (isError(prepared))
            return done(errorOf(prepared));
        request(std::get<0>(prepared).target, std::get<0>(prepared).credentials, std::move(done), kind);
    }
    virtual void cancel(const QString &id) = 0;
    virtual void setConcurrency(int n) = 0;
    // The round tells whether it has polls to start that are not yet asked for; while
    // it has, a scan shares the slots with it. An adapter without a scan may ignore it.
    virtual void setRoundWaiting(bool waiting) { (void)waiting; }
};

} // namespace kvel
