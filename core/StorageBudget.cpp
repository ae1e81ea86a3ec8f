/*
 * Trims the cloud outbox and the forwarding journal to one shared byte budget in a fixed order,
 * the outbox first and then the journal against what the outbox still holds, and reports how much
 * each trim dropped.
 */
#include "core/StorageBudget.h"

#include "core/CloudStore.h"
#include "core/Repository.h"
#include "core/StoreSql.h"
#include "core/Time.h"

#include <algorithm>

namespace kvel {

StorageBudget::StorageBudget(Repository &repository, CloudStore &cloudStore, qint64 budget)
    : m_repository(repository)
    , m_cloudStore(cloudStore)
    , m_budget(budget)
{
}

Result<QJsonObject> StorageBudget::enforce(const QDateTime &now)
{
    return resultOf(storageFailure(), [&] {
        const QString time = isoUtc(now);
        const QJsonObject outbox = unwrap(m_cloudStore.trimOutbox(time, m_budget));
        const qint64 outboxBytes = unwrap(m_cloudStore.outboxBytes());
        // The journal gets the budget less the outbox's size after its trim, floored at 0: a
        // 100-byte budget with 70 outbox bytes leaves 30 for the journal.
        const QJsonObject journal =
            unwrap(m_repository.trimJournal(time, std::max<qint64>(0, m_budget - outboxBytes)));
        return QJsonObject{{QStringLiteral("outboxDropped"), outbox.value(QStringLiteral("dropped"))},
                           {QStringLiteral("journalDropped"), journal.value(QStringLiteral("dropped"))}};
    });
}

} // namespace kvel
