#include "core/StorageBudget.h"

#include "core/CloudStore.h"
#include "core/Repository.h"
#include "core/StoreSql.h"
#include "core/Time.h"

#include <algorithm>
#include <utility>

namespace kvel {

namespace {

qint64 bytesOf(Result<QJsonObject> stats)
{
    return qint64(unwrap(std::move(stats)).value(QStringLiteral("bytes")).toDouble());
}

// The outbox first, then the journal within what the outbox left; throws. outboxBytes
// is what the outbox holds afterwards.
QJsonObject trimToBudget(Repository &repository, CloudStore &cloudStore, const QString &now, qint64 budget,
                         qint64 &outboxBytes)
{
    const QJsonObject outbox = unwrap(cloudStore.trimOutbox(now, budget));
    outboxBytes = bytesOf(cloudStore.stats());
    const QJsonObject journal = unwrap(repository.trimJournal(now, std::max<qint64>(0, budget - outboxBytes)));
    return QJsonObject{{QStringLiteral("outboxDropped"), outbox.value(QStringLiteral("dropped"))},
                       {QStringLiteral("journalDropped"), journal.value(QStringLiteral("dropped"))}};
}

} // namespace

Result<QJsonObject> enforceStorageBudget(Repository &repository, CloudStore &cloudStore,
                                         const QString &now, qint64 budget)
{
    return resultOf(storageFailure(), [&] {
        qint64 outboxBytes = 0;
        return trimToBudget(repository, cloudStore, now, budget, outboxBytes);
    });
}

StorageBudget::StorageBudget(Repository &repository, CloudStore &cloudStore, qint64 budget, qint64 paceMs)
    : m_repository(repository)
    , m_cloudStore(cloudStore)
    , m_budget(budget)
    , m_paceMs(paceMs)
{
}

qint64 StorageBudget::writtenSince() const
{
    return m_repository.journalBytesWritten() + m_cloudStore.outboxBytesWritten() - m_writtenAtMeasure;
}

Result<QJsonObject> StorageBudget::enforce(const QDateTime &now)
{
    // Counted before trimming: a write the run does not see is still counted after it.
    const qint64 written = m_repository.journalBytesWritten() + m_cloudStore.outboxBytesWritten();
    m_measuredAt = QDateTime();
    return resultOf(storageFailure(), [&] {
        qint64 outboxBytes = 0;
        const QJsonObject dropped = trimToBudget(m_repository, m_cloudStore, isoUtc(now), m_budget, outboxBytes);
        m_measuredBytes = outboxBytes + bytesOf(m_repository.journalStats());
        m_writtenAtMeasure = written;
        m_measuredAt = now;
        return dropped;
    });
}

Result<QJsonObject> StorageBudget::enforceAfterWrite(const QDateTime &now)
{
    // A clock set back counts as the pace gone by.
    const bool due = !m_measuredAt.isValid() || now < m_measuredAt || m_measuredAt.msecsTo(now) >= m_paceMs;
    if (due || m_measuredBytes + writtenSince() > m_budget)
        return enforce(now);
    return QJsonObject();
}

} // namespace kvel
