#include "monitoring/SnmpClient.h"

#include "monitoring/NetSnmp.h"
#include "monitoring/SnmpRequest.h"

#include <QNetworkAccessManager>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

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

// Whom a request serves decides how it gets a slot.
enum class Kind {
    Poll,       // the round's: refused with "busy" when no slot is free
    Person,     // a person's single query: the next free slot, ahead of all else
    ScanProbe,  // one of a scan's many: after a person's queries, and never the
                // round's last slot while its polls wait
};

Kind kindOf(const QJsonObject &target)
{
    if (!target.value(InteractiveKey).toBool())
        return Kind::Poll;
    return target.value(ScanProbeKey).toBool() ? Kind::ScanProbe : Kind::Person;
}

struct WaitingRequest {
    QJsonObject target;
    QJsonObject credentials;
    PollingAdapter::Done done;
    Kind kind;
};

struct ActiveRequest {
    PollingAdapter::Done done;
    Kind kind;
};

// The monitor asks again every 100 ms for a slot it was refused, so a round not
// heard from for longer than this has stopped waiting.
constexpr int RoundWaitingMs = 500;

} // namespace

struct SnmpClient::WorkerHandle {
    QThread thread;
    Worker *worker = nullptr;
    std::map<QString, ActiveRequest> active;
    std::deque<WaitingRequest> waiting;  // first come, first served within a kind
    // Slots freed by a person's request or a scan's probe, held for one event-loop
    // turn so that its owner's next step is not beaten to the slot by a poll.
    std::deque<quint64> reserved;
    quint64 reservations = 0;
    int capacity = 2;
    // Runs while the round has polls waiting: restarted by every refused poll.
    QTimer roundWaiting;

    bool hasFreeSlot() const { return int(active.size()) < capacity; }

    int scanProbesActive() const
    {
        return int(std::count_if(active.begin(), active.end(),
                                 [](const auto &entry) { return entry.second.kind == Kind::ScanProbe; }));
    }

    bool mayStart(Kind kind) const
    {
        switch (kind) {
        case Kind::Poll:
            return int(active.size() + reserved.size()) < capacity;
        case Kind::Person:
            return hasFreeSlot();
        case Kind::ScanProbe:
            // While polls wait the scan keeps one slot fewer than there are, so the
            // round holds at least one; a slot the round leaves between two polls
            // stays its own while it keeps asking.
            return hasFreeSlot() && scanProbesActive() < capacity - (roundWaiting.isActive() ? 1 : 0);
        }
        return false;
    }

    std::deque<WaitingRequest>::iterator findWaiting(const QString &id)
    {
        return std::find_if(waiting.begin(), waiting.end(), [&](const WaitingRequest &w) {
            return w.target.value(QLatin1String("id")).toString() == id;
        });
    }

    bool isKnown(const QString &id) { return active.contains(id) || findWaiting(id) != waiting.end(); }

    void admit(const QJsonObject &target, const QJsonObject &credentials, Done done, Kind kind)
    {
        if (kind != Kind::Poll && !reserved.empty())
            reserved.pop_front();
        active.emplace(target.value(QLatin1String("id")).toString(), ActiveRequest{std::move(done), kind});
        Worker *w = worker;
        QMetaObject::invokeMethod(
            w, [w, target, credentials] { w->start(target, credentials); }, Qt::QueuedConnection);
    }

    // A person's queries first, then the scan's probes, each kind in arrival order.
    void admitWaiting()
    {
        for (const Kind kind : {Kind::Person, Kind::ScanProbe}) {
            for (auto next = waiting.begin(); next != waiting.end() && mayStart(kind);) {
                if (next->kind != kind) {
                    ++next;
                    continue;
                }
                WaitingRequest taken = std::move(*next);
                next = waiting.erase(next);
                admit(taken.target, taken.credentials, std::move(taken.done), kind);
            }
        }
    }
};

SnmpClient::SnmpClient(QObject *parent) : QObject(parent)
{
    snmp::initializeNetSnmp();
    m_handle = std::make_unique<WorkerHandle>();
    m_handle->worker = new Worker([this](const QString &id, const Result<QJsonObject> &result) {
        QMetaObject::invokeMethod(this, [this, id, result] { handOff(id, result); }, Qt::QueuedConnection);
    });
    m_handle->roundWaiting.setSingleShot(true);
    m_handle->roundWaiting.setInterval(RoundWaitingMs);
    // A scan may take the slot it left to the round once the round has stopped asking.
    connect(&m_handle->roundWaiting, &QTimer::timeout, this, [this] { m_handle->admitWaiting(); });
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

void SnmpClient::request(const QJsonObject &target, const QJsonObject &credentials, Done done)
{
    WorkerHandle &handle = *m_handle;
    const QString id = target.value(QLatin1String("id")).toString();
    const Kind kind = kindOf(target);
    if (handle.isKnown(id)) {
        done(Error{"busy", "Printer request already active or capacity reached"});
    } else if (handle.mayStart(kind)) {
        handle.admit(target, credentials, std::move(done), kind);
    } else if (kind == Kind::Poll) {
        handle.roundWaiting.start();
        done(Error{"busy", "Printer request already active or capacity reached"});
    } else {
        handle.waiting.push_back(WaitingRequest{target, credentials, std::move(done), kind});
    }
}

// A waiting request takes the slot before the ended request's owner hears of it, so
// a poll round that refills slots on every reply never wins it from a person.
void SnmpClient::handOff(const QString &id, const Result<QJsonObject> &result)
{
    WorkerHandle &handle = *m_handle;
    const auto found = handle.active.find(id);
    if (found == handle.active.end())
        return;
    ActiveRequest ended = std::move(found->second);
    handle.active.erase(found);
    handle.admitWaiting();
    std::optional<quint64> held;
    if (ended.kind != Kind::Poll && handle.mayStart(ended.kind)) {
        held = ++handle.reservations;
        handle.reserved.push_back(*held);
    }
    ended.done(result);
    // The owner's next request comes from a queued call that done posted, so it
    // runs before this release.
    if (held) {
        QMetaObject::invokeMethod(
            this, [this, token = *held] { std::erase(m_handle->reserved, token); }, Qt::QueuedConnection);
    }
}

void SnmpClient::cancel(const QString &id)
{
    const auto found = m_handle->findWaiting(id);
    if (found != m_handle->waiting.end()) {
        Done done = std::move(found->done);
        m_handle->waiting.erase(found);
        QMetaObject::invokeMethod(
            this, [done] { done(Error{"cancelled", "Printer request cancelled"}); }, Qt::QueuedConnection);
        return;
    }
    Worker *worker = m_handle->worker;
    QMetaObject::invokeMethod(worker, [worker, id] { worker->cancel(id); }, Qt::QueuedConnection);
}

void SnmpClient::setConcurrency(int n)
{
    m_handle->capacity = n < 2 ? 1 : 2;
    m_handle->admitWaiting();
}

} // namespace kvel
