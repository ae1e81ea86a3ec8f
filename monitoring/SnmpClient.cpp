#include "monitoring/SnmpClient.h"

#include "monitoring/NetSnmp.h"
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

} // namespace

struct SnmpClient::WorkerHandle {
    QThread thread;
    Worker *worker = nullptr;
    std::map<QString, Done> active;
    int capacity = 2;
};

SnmpClient::SnmpClient(QObject *parent) : QObject(parent)
{
    snmp::initializeNetSnmp();
    m_handle = std::make_unique<WorkerHandle>();
    m_handle->worker = new Worker([this](const QString &id, const Result<QJsonObject> &result) {
        QMetaObject::invokeMethod(
            this,
            [this, id, result] {
                const auto found = m_handle->active.find(id);
                if (found == m_handle->active.end())
                    return;
                Done done = std::move(found->second);
                m_handle->active.erase(found);
                done(result);
            },
            Qt::QueuedConnection);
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

void SnmpClient::request(const QJsonObject &target, const QJsonObject &credentials, Done done)
{
    const QString id = target.value(QLatin1String("id")).toString();
    if (int(m_handle->active.size()) >= m_handle->capacity || m_handle->active.contains(id)) {
        done(Error{"busy", "Printer request already active or capacity reached"});
        return;
    }
    m_handle->active.emplace(id, std::move(done));
    Worker *worker = m_handle->worker;
    QMetaObject::invokeMethod(
        worker, [worker, target, credentials] { worker->start(target, credentials); },
        Qt::QueuedConnection);
}

void SnmpClient::cancel(const QString &id)
{
    Worker *worker = m_handle->worker;
    QMetaObject::invokeMethod(worker, [worker, id] { worker->cancel(id); }, Qt::QueuedConnection);
}

void SnmpClient::setConcurrency(int n)
{
    m_handle->capacity = n < 2 ? 1 : 2;
}

} // namespace kvel
