#pragma once

#include "monitoring/PollingAdapter.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <utility>
#include <vector>

namespace kvel::test {

// A PollingAdapter that answers for made-up hosts from tables of OID values; it never
// sends a packet. Unknown hosts and wrong credentials get a time-out, as a real agent
// that stays silent would.
class FakePrinterNetwork : public PollingAdapter {
public:
    struct OidLess {
        bool operator()(const QString &a, const QString &b) const;
    };
    struct Host {
        QJsonObject credentials;                 // accepted ones; empty accepts any
        std::map<QString, QJsonValue, OidLess> values;
        QJsonObject snapshot;                    // full poll reply; empty fails the poll
    };
    struct Request {
        QJsonObject target;
        QJsonObject credentials;
        RequestKind kind;
    };
    // Queued: answers in a later turn of the event loop, as the real client does.
    // Immediate: inside request. Held: kept until releaseHeld().
    enum class Delivery { Queued, Immediate, Held };

    void addHost(const QString &address, Host host) { m_hosts[address] = std::move(host); }
    void setDelivery(Delivery delivery) { m_delivery = delivery; }
    // The next count requests are refused with "busy" inside request, as a full client does.
    void refuseNext(int count) { m_refusals = count; }
    void releaseHeld();
    int heldCount() const { return int(m_held.size()); }

    QList<Request> requestsFor(const QString &host) const;

    void request(const QJsonObject &target, const QJsonObject &credentials, Done done,
                 RequestKind kind = RequestKind::MonitorPoll) override;
    void cancel(const QString &id) override { cancelled << id; }
    void setConcurrency(int) override {}

    QList<Request> requests;
    QStringList cancelled;

private:
    Result<QJsonObject> answer(const QJsonObject &target, const QJsonObject &credentials) const;

    std::map<QString, Host> m_hosts;
    Delivery m_delivery = Delivery::Queued;
    int m_refusals = 0;
    std::vector<std::pair<Done, Result<QJsonObject>>> m_held;
};

} // namespace kvel::test
