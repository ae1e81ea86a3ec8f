#pragma once

#include "monitoring/PollingAdapter.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace kvel {

// Who gets a printer slot. At most two requests run (one under memory pressure),
// never two with one id; a second request with an id is refused. The others wait:
// a detection's queries take the next free slot; while the round has polls waiting,
// the round and a scan share the slots, one each of two and the only one in turns
// of about equal time, so neither stops the other.
// A waiting request is never dropped: it starts or is cancelled. Keeps only ids;
// the caller starts what it is told to.
class SlotPolicy {
public:
    enum class Admission { Started, Waiting, Refused };
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    struct Freed {
        QStringList started;          // waiting ids that took a slot, in order
        std::optional<quint64> hold;  // a slot kept for the ended request's owner
    };

    explicit SlotPolicy(Clock clock = {});

    Admission request(const QString &id, RequestKind kind);
    // The request with id has ended (it must have started).
    Freed finish(const QString &id);
    // A held slot goes to whoever waits for it, or else to whoever asks first.
    QStringList releaseHold(quint64 hold);
    // True when id was waiting; it is then forgotten.
    bool cancelWaiting(const QString &id);
    QStringList setCapacity(int n);
    QStringList setRoundWaiting(bool waiting);

private:
    bool mayStart(RequestKind kind) const;
    // The round has a poll waiting here or about to be asked for.
    bool roundWants() const;
    void take(const QString &id, RequestKind kind);
    QStringList startWaiting();

    struct Active {
        RequestKind kind;
        qint64 since;
    };

    Clock m_clock;
    std::map<QString, Active> m_active;
    std::deque<std::pair<QString, RequestKind>> m_waiting;  // in arrival order
    // Slots freed by a detection's query or a probe, kept until the owner's next step
    // has had its turn, so a round that refills at once does not beat it to them.
    std::deque<quint64> m_holds;
    quint64 m_lastHold = 0;
    int m_capacity = 2;
    bool m_roundWaiting = false;
    // How much longer the scan than the round has held the slot they take in turns:
    // the next turn goes to the one behind.
    qint64 m_scanLeadMs = 0;
};

} // namespace kvel
