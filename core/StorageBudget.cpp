#include "core/StorageBudget.h"

#include "core/CloudStore.h"
#include "core/Repository.h"

#include <algorithm>

namespace kvel {

Result<QJsonObject> enforceStorageBudget(Repository &repository, CloudStore &cloudStore,
                                         const QString &now, qint64 budget)
{
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")},
                    [&] {
                        const QJsonObject outbox = unwrap(cloudStore.trimOutbox(now, budget));
                        const qint64 outboxBytes =
                            qint64(unwrap(cloudStore.stats()).value(QStringLiteral("bytes")).toDouble());
                        const QJsonObject journal = unwrap(
                            repository.trimJournal(now, std::max<qint64>(0, budget - outboxBytes)));
                        return QJsonObject{
                            {QStringLiteral("outboxDropped"), outbox.value(QStringLiteral("dropped"))},
                            {QStringLiteral("journalDropped"), journal.value(QStringLiteral("dropped"))}};
                    });
}

} // namespace kvel
