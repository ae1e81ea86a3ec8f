#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

class CloudStore;
class Repository;

// What the cloud outbox and the forwarding journal may hold together.
constexpr qint64 StorageBudgetBytes = 268435456;

// Trims the outbox (7 days, then the budget) and then the journal (7 days, then what
// the outbox left of the budget). Returns {"outboxDropped", "journalDropped"}.
Result<QJsonObject> enforceStorageBudget(Repository &repository, CloudStore &cloudStore,
                                         const QString &now, qint64 budget = StorageBudgetBytes);

} // namespace kvel
