#include "monitoring/SnmpClient.h"

#include "monitoring/NetSnmp.h"
#include "monitoring/SlotPolicy.h"
#include "monitoring/SnmpRequest.h"

#include <QNetworkAccessManager>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <map>

namespace kvel {

namespace {

using Completion = std::function<void(const QString &, const Result<QJsonObject> &)>;

// Lives on the client's thread of work and owns every request in progress.
// A 20 ms timer drives retransmissions, deadlines and late streams; an answer
// arriving on a session's socket is taken at once, so a walk does not wait a
// timer tick per round trip. No net-snmp call waits on the network.
class Worker : public QObject {
public:
    explicit Worker(Completion completion) : m_completion(std::move(completion))
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { pump(); });
    }

    void start(const QJsonObject &target, const QJsonObject &credentials)
    {
        const QString id = target.value(QLatin1String("id")).toString();
        auto state = std::make_unique<snmp::RequestState>();
        const Result<bool> opened = snmp::openRequest(*state, target, credentials);
        if (isError(opened)) {
            state.reset();
            m_completion(id, errorOf(opened));
            return;
        }
        const int socket = snmp::sessionSocket(*state);
        m_requests[id] = std::move(state);
        if (socket >= 0) {
            auto notifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, this,
                             [this, id] { step(id); });
            m_notifiers[id] = std::move(notifier);
        }
        m_timer.start();
    }

    void cancel(const QString &id)
    {
        if (m_requests.contains(id))
            finish(id, Error{"cancelled", "Printer request cancelled"});
    }

    void stop()
    {
        m_timer.stop();
        m_notifiers.clear();
        m_requests.clear();
    }

private:
    void pump()
    {
        QStringList ids;
        for (const auto &entry : m_requests)
            ids.append(entry.first);
        for (const QString &id : std::as_const(ids))
            step(id);
    }

    void step(const QString &id)
    {
        const auto found = m_requests.find(id);
        if (found == m_requests.end())
            return;
        snmp::RequestState &state = *found->second;
        if (!state.finished && !state.snmpDone)
            snmp::snmpStep(state);
        if (!state.finished && state.snmpDone) {
            // Late SNMP answers are no longer read in the web phase; a readable
            // socket would wake this loop over and over.
            if (const auto notifier = m_notifiers.find(id); notifier != m_notifiers.end())
                notifier->second->setEnabled(false);
            snmp::vendorStep(state, [this]() -> QNetworkAccessManager & { return network(); },
                             snmp::kRequestDeadlineMs);
        }
        if (state.finished)
            finish(id, state.result);
    }

    QNetworkAccessManager &network()
    {
        if (m_network == nullptr)
            m_network = new QNetworkAccessManager(this);
        return *m_network;
    }

    void finish(const QString &id, Result<QJsonObject> result)
    {
        m_notifiers.erase(id);  // before its socket closes with the session
        m_requests.erase(id);
        m_completion(id, result);
        if (m_requests.empty())
            m_timer.stop();
    }

    Completion m_completion;
    QTimer m_timer{this};
    QNetworkAccessManager *m_network = nullptr;  // vendor web pages; made at the first one
    std::map<QString, std::unique_ptr<snmp::RequestState>> m_requests;
    std::map<QString, std::unique_ptr<QSocketNotifier>> m_notifiers;
};

struct WaitingRequest {
    PollingAdapter::Prepare prepare;
    PollingAdapter::Done done;
};

const Error Busy{QStringLiteral("busy"), QStringLiteral("Printer request already active or waiting")};

} // namespace

struct SnmpClient::WorkerHandle {
    QThread thread;
    Worker *worker = nullptr;
    SlotPolicy policy;
    std::map<QString, PollingAdapter::Done> active;
    std::map<QString, WaitingRequest> waiting;

    // Made ready in the slot it was given; a request that cannot be gives the slot
    // up at once.
    void start(const QString &id, WaitingRequest request)
    {
        Result<PreparedRequest> prepared = request.prepare();
        if (isError(prepared)) {
            const SlotPolicy::Freed freed = policy.finish(id);
            startWaiting(freed.started);
            if (freed.hold)
                startWaiting(policy.releaseHold(*freed.hold));
            request.done(errorOf(prepared));
            return;
        }
        active.emplace(id, std::move(request.done));
        Worker *w = worker;
        QMetaObject::invokeMethod(
            w, [w, prepared = std::get<0>(std::move(prepared))] { w->start(prepared.target, prepared.credentials); },
            Qt::QueuedConnection);
    }

    void startWaiting(const QStringList &ids)
    {
        for (const QString &id : ids)
            start(id, std::move(waiting.extract(id).mapped()));
    }
};

SnmpClient::SnmpClient(QObject *parent) : QObject(parent)
{
    snmp::initializeNetSnmp();
    m_handle = std::make_unique<WorkerHandle>();
    m_handle->worker = new Worker([this](const QString &id, const Result<QJsonObject> &result) {
        QMetaObject::invokeMethod(this, [this, id, result] { handOff(id, result); }, Qt::QueuedConnection);
    });
    m_handle->worker->moveToThread(&m_handle->thread);
    connect(&m_handle->thread, &QThread::finished, m_handle->worker, &QObject::deleteLater);
    m_handle->thread.start();
}

SnmpClient::~SnmpClient()
{
    Worker *worker = m_handle->worker;
    QMetaObject::invokeMethod(worker, [worker] { worker->stop(); }, Qt::BlockingQueuedConnection);
    m_handle->thread.quit();
    m_handle->thread.wait();
}

void SnmpClient::request(const QJsonObject &target, const QJsonObject &credentials, Done done, RequestKind kind)
{
    requestPreparedAtStart(
        target.value(QLatin1String("id")).toString(),
        [target, credentials]() -> Result<PreparedRequest> { return PreparedRequest{target, credentials}; },
        std::move(done), kind);
}

void SnmpClient::requestPreparedAtStart(const QString &id, Prepare prepare, Done done, RequestKind kind)
{
    WorkerHandle &handle = *m_handle;
    switch (handle.policy.request(id, kind)) {
    case SlotPolicy::Admission::Started:
        handle.start(id, WaitingRequest{std::move(prepare), std::move(done)});
        break;
    case SlotPolicy::Admission::Waiting:
        handle.waiting.emplace(id, WaitingRequest{std::move(prepare), std::move(done)});
        break;
    case SlotPolicy::Admission::Refused:
        done(Busy);
        break;
    }
}

// A waiting request takes the slot before the ended request's owner hears of it, so
// a poll round that refills slots on every reply never wins it from a person.
void SnmpClient::handOff(const QString &id, const Result<QJsonObject> &result)
{
    WorkerHandle &handle = *m_handle;
    auto ended = handle.active.extract(id);
    if (ended.empty())
        return;
    const SlotPolicy::Freed freed = handle.policy.finish(id);
    handle.startWaiting(freed.started);
    ended.mapped()(result);
    // The owner's next request comes from a queued call that done posted, so it
    // runs before this release.
    if (freed.hold) {
        QMetaObject::invokeMethod(
            this, [this, hold = *freed.hold] { m_handle->startWaiting(m_handle->policy.releaseHold(hold)); },
            Qt::QueuedConnection);
    }
}

void SnmpClient::cancel(const QString &id)
{
    if (m_handle->policy.cancelWaiting(id)) {
        Done done = std::move(m_handle->waiting.extract(id).mapped().done);
        QMetaObject::invokeMethod(
            this, [done] { done(Error{"cancelled", "Printer request cancelled"}); }, Qt::QueuedConnection);
        return;
    }
    Worker *worker = m_handle->worker;
    QMetaObject::invokeMethod(worker, [worker, id] { worker->cancel(id); }, Qt::QueuedConnection);
}

void SnmpClient::setConcurrency(int n)
{
    m_handle->startWaiting(m_handle->policy.setCapacity(n));
}

void SnmpClient::setRoundWaiting(bool waiting)
{
    m_handle->startWaiting(m_handle->policy.setRoundWaiting(waiting));
}

} // namespace kvel
