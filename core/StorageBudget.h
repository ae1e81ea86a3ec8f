#pragma once

#include "base/Result.h"

#include <QDateTime>
#include <QJsonObject>

namespace kvel {

class CloudStore;
class Repository;

// What the cloud outbox and the forwarding journal may hold together.
constexpr qint64 StorageBudgetBytes = 268435456;

// The budget that the cloud outbox and the forwarding journal share: the outbox is
// trimmed first (7 days, then the budget), then the journal (7 days, then what the
// outbox left of the budget). Both files keep their bytes and index their rows by
// age, so a run reads a few rows and deletes only what has to go: it costs the same
// however full the files are, and runs in full after every write.
class StorageBudget {
public:
    StorageBudget(Repository &repository, CloudStore &cloudStore, qint64 budget = StorageBudgetBytes);

    // Trims now. {"outboxDropped", "journalDropped"}.
    Result<QJsonObject> enforce(const QDateTime &now);

private:
    Repository &m_repository;
    CloudStore &m_cloudStore;
    qint64 m_budget;
};

} // namespace kvel
