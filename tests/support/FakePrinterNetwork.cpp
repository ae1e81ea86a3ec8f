/*
 * Answers polling requests from in-memory host tables. request records every call and may refuse
 * it. Otherwise it works out the reply through answer and hands it to the callback at once, on a
 * later event-loop turn, or when releaseHeld runs, as setDelivery chose.
 */
#include "tests/support/FakePrinterNetwork.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace kvel::test {

bool FakePrinterNetwork::OidLess::operator()(const QString &a, const QString &b) const
{
    // Compares OIDs number by number, so "1.3.6.1.2" sorts before "1.3.6.1.10", which plain text
    // order would reverse; when one OID is a prefix of the other, the shorter comes first, as
    // "1.3" before "1.3.1".
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < left.size() && i < right.size(); ++i) {
        const quint64 x = left.at(i).toULongLong();
        const quint64 y = right.at(i).toULongLong();
        if (x != y)
            return x < y;
    }
    return left.size() < right.size();
}

Result<QJsonObject> FakePrinterNetwork::answer(const QJsonObject &target, const QJsonObject &credentials) const
{
    const Error silent{QStringLiteral("timeout"), QStringLiteral("Printer request timed out")};
    const auto found = m_hosts.find(target.value(QLatin1String("host")).toString());
    if (found == m_hosts.end())
        return silent;
    const Host &host = found->second;
    // Credentials must equal the stored object exactly, unless the host's stored credentials are
    // empty.
    if (!host.credentials.isEmpty() && host.credentials != credentials)
        return silent;
    if (!target.contains(QLatin1String("queryOids"))) {
        if (host.snapshot.isEmpty())
            return Error{QStringLiteral("printer-unavailable"), QStringLiteral("Printer request failed")};
        return host.snapshot;
    }
    const Error unsupported{QStringLiteral("unsupported"), QStringLiteral("SNMP value unsupported")};
    const bool next = target.value(QLatin1String("queryNext")).toBool();
    QJsonObject reply;
    for (const QJsonValue &oid : target.value(QLatin1String("queryOids")).toArray()) {
        // With queryNext each OID is replaced by the next stored OID after it, and the reply is
        // keyed by that OID; without it only an exact match counts. One missing OID fails the
        // whole reply.
        const auto it = next ? host.values.upper_bound(oid.toString()) : host.values.find(oid.toString());
        if (it == host.values.end())
            return unsupported;
        reply.insert(it->first, it->second);
    }
    return reply;
}

void FakePrinterNetwork::request(const QJsonObject &target, const QJsonObject &credentials, Done done,
                                 RequestKind kind)
{
    // Recorded before any refusal, so refused requests also appear in requests.
    requests.append({target, credentials, kind});
    if (m_refusals > 0) {
        --m_refusals;
        done(Error{QStringLiteral("busy"), QStringLiteral("Printer polling is busy")});
        return;
    }
    Result<QJsonObject> result = answer(target, credentials);
    switch (m_delivery) {
    case Delivery::Immediate:
        done(std::move(result));
        break;
    case Delivery::Held:
        m_held.emplace_back(std::move(done), std::move(result));
        break;
    case Delivery::Queued:
        // The result is copied into a callback that runs on a later turn of the application's
        // event loop.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done = std::move(done), result] { done(result); },
            Qt::QueuedConnection);
        break;
    }
}

void FakePrinterNetwork::releaseHeld()
{
    // The list is emptied before the callbacks run, so any held requests they make wait for the
    // next releaseHeld.
    auto held = std::exchange(m_held, {});
    for (auto &[done, result] : held)
        done(result);
}

QList<FakePrinterNetwork::Request> FakePrinterNetwork::requestsFor(const QString &host) const
{
    QList<Request> found;
    for (const Request &request : requests) {
        if (request.target.value(QLatin1String("host")).toString() == host)
            found.append(request);
    }
    return found;
}

} // namespace kvel::test
