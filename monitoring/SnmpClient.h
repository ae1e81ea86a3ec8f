#pragma once

#include "monitoring/PollingAdapter.h"

#include <QObject>

#include <memory>

namespace kvel {

// All printer access, run on a worker thread of its own. Replies come back by a
// queued call to the thread that owns the client. At most two requests (one
// under memory pressure) are active at a time, and never two with one id; the
// others wait here, as a network stack queues a send, and who gets a freed slot is
// SlotPolicy's to say.
class SnmpClient : public QObject, public PollingAdapter {
    Q_OBJECT
public:
    // Throws Error "snmp" when the SNMP library cannot be initialised.
    explicit SnmpClient(QObject *parent = nullptr);
    // Stops the worker and waits for its thread; pending callbacks never run.
    ~SnmpClient() override;

    void request(const QJsonObject &target, const QJsonObject &credentials, Done done,
                 RequestKind kind = RequestKind::MonitorPoll) override;
    void requestPreparedAtStart(const QString &id, Prepare prepare, Done done, RequestKind kind) override;
    void cancel(const QString &id) override;
    void setConcurrency(int n) override;
    void setRoundWaiting(bool waiting) override;

private:
    void handOff(const QString &id, const Result<QJsonObject> &result);

    struct WorkerHandle;
    std::unique_ptr<WorkerHandle> m_handle;
};

} // namespace kvel
