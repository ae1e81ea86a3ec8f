#pragma once

#include "base/Result.h"

#include <QDateTime>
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

// The shared budget kept after every write without measuring both files each time.
// A full run trims and then notes the bytes left; a write made through these two
// stores since then only adds to that figure, so while the figure fits, the files do.
// After a write the full run happens when the figure could pass the budget, or when
// the last one is older than the pace (writes of other programs, rows aged out).
class StorageBudget {
public:
    static constexpr qint64 DefaultPaceMs = 60000;

    StorageBudget(Repository &repository, CloudStore &cloudStore, qint64 budget = StorageBudgetBytes,
                  qint64 paceMs = DefaultPaceMs);

    // Trims now. {"outboxDropped", "journalDropped"}.
    Result<QJsonObject> enforce(const QDateTime &now);
    // Trims when the writes since the last full run may need it; {} when they cannot.
    Result<QJsonObject> enforceAfterWrite(const QDateTime &now);

private:
    qint64 writtenSince() const;

    Repository &m_repository;
    CloudStore &m_cloudStore;
    qint64 m_budget;
    qint64 m_paceMs;
    // From the last full run: the bytes it left, the stores' write counts then, its time.
    qint64 m_measuredBytes = 0;
    qint64 m_writtenAtMeasure = 0;
    QDateTime m_measuredAt;
};

} // namespace kvel
