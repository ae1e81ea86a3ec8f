#include "core/StorageBudget.h"

#include "core/CloudStore.h"
#include "core/Repository.h"
#include "core/StoreSql.h"
#include "core/Time.h"

#include <algorithm>

namespace kvel {

Result<QJsonObject> enforceStorageBudget(Repository &repository, CloudStore &cloudStore,
                                         const QString &now, qint64 budget)
{
    return resultOf(storageFailure(), [&] {
        const QJsonObject outbox = unwrap(cloudStore.trimOutbox(now, budget));
        const qint64 outboxBytes = qint64(unwrap(cloudStore.stats()).value(QStringLiteral("bytes")).toDouble());
        const QJsonObject journal = unwrap(repository.trimJournal(now, std::max<qint64>(0, budget - outboxBytes)));
        return QJsonObject{{QStringLiteral("outboxDropped"), outbox.value(QStringLiteral("dropped"))},
                           {QStringLiteral("journalDropped"), journal.value(QStringLiteral("dropped"))}};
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
    const auto trimmed = enforceStorageBudget(m_repository, m_cloudStore, isoUtc(now), m_budget);
    if (isError(trimmed))
        return trimmed;
    return resultOf(storageFailure(), [&] {
        m_measuredBytes = qint64(unwrap(m_cloudStore.stats()).value(QStringLiteral("bytes")).toDouble())
                        + qint64(unwrap(m_repository.journalStats()).value(QStringLiteral("bytes")).toDouble());
        m_writtenAtMeasure = written;
        m_measuredAt = now;
        return std::get<QJsonObject>(trimmed);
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
