#include "monitoring/SlotPolicy.h"

#include <QElapsedTimer>

#include <algorithm>

namespace kvel {

SlotPolicy::SlotPolicy(Clock clock) : m_clock(std::move(clock))
{
    if (!m_clock) {
        m_clock = [started = QElapsedTimer()]() mutable {
            if (!started.isValid())
                started.start();
            return started.elapsed();
        };
    }
}

SlotPolicy::Admission SlotPolicy::request(const QString &id, RequestKind kind)
{
    const bool known = m_active.contains(id)
        || std::any_of(m_waiting.begin(), m_waiting.end(), [&](const auto &waiting) { return waiting.first == id; });
    if (known)
        return Admission::Refused;
    if (mayStart(kind)) {
        take(id, kind);
        return Admission::Started;
    }
    m_waiting.emplace_back(id, kind);
    return Admission::Waiting;
}

SlotPolicy::Freed SlotPolicy::finish(const QString &id)
{
    const auto found = m_active.find(id);
    if (found == m_active.end())
        return {};
    const RequestKind kind = found->second.kind;
    const qint64 held = m_clock() - found->second.since;
    m_active.erase(found);
    if (kind == RequestKind::ScanProbe)
        m_scanLeadMs += held;
    else if (kind == RequestKind::MonitorPoll)
        m_scanLeadMs -= held;
    // Kept before anything waiting starts: a waiting detection or probe may take it,
    // a waiting poll may not.
    std::optional<quint64> hold;
    if (kind != RequestKind::MonitorPoll && mayStart(kind)) {
        hold = ++m_lastHold;
        m_holds.push_back(*hold);
    }
    Freed freed{startWaiting(), std::nullopt};
    if (hold && std::find(m_holds.begin(), m_holds.end(), *hold) != m_holds.end())
        freed.hold = hold;
    return freed;
}

QStringList SlotPolicy::releaseHold(quint64 hold)
{
    std::erase(m_holds, hold);
    return startWaiting();
}

bool SlotPolicy::cancelWaiting(const QString &id)
{
    return std::erase_if(m_waiting, [&](const auto &waiting) { return waiting.first == id; }) > 0;
}

QStringList SlotPolicy::setCapacity(int n)
{
    m_capacity = n < 2 ? 1 : 2;
    return startWaiting();
}

QStringList SlotPolicy::setRoundWaiting(bool waiting)
{
    m_roundWaiting = waiting;
    return startWaiting();
}

bool SlotPolicy::mayStart(RequestKind kind) const
{
    const int active = int(m_active.size());
    switch (kind) {
    case RequestKind::MonitorPoll:
        return active + int(m_holds.size()) < m_capacity;
    case RequestKind::Detection:
        return active < m_capacity;
    case RequestKind::ScanProbe: {
        const auto probes = std::count_if(m_active.begin(), m_active.end(),
                                          [](const auto &entry) { return entry.second.kind == RequestKind::ScanProbe; });
        // Beside a round with polls waiting, the scan holds half the slots; an odd
        // slot goes to whichever of the two has held it for less time.
        const auto half = m_capacity / 2;
        return active < m_capacity
            && (!roundWants() || probes < half || (m_capacity % 2 == 1 && probes == half && m_scanLeadMs < 0));
    }
    }
    return false;
}

bool SlotPolicy::roundWants() const
{
    return m_roundWaiting || std::any_of(m_waiting.begin(), m_waiting.end(), [](const auto &waiting) {
               return waiting.second == RequestKind::MonitorPoll;
           });
}

void SlotPolicy::take(const QString &id, RequestKind kind)
{
    if (kind != RequestKind::MonitorPoll && !m_holds.empty())
        m_holds.pop_front();
    // Turns count from when the two begin to want the slot together.
    const bool scanWants = std::any_of(m_waiting.begin(), m_waiting.end(), [](const auto &waiting) {
        return waiting.second == RequestKind::ScanProbe;
    });
    if ((kind == RequestKind::ScanProbe && !roundWants()) || (kind == RequestKind::MonitorPoll && !scanWants))
        m_scanLeadMs = 0;
    m_active.emplace(id, Active{kind, m_clock()});
}

// A detection's queries first, then the scan's probes as far as their share goes,
// then the round's polls, each in arrival order.
QStringList SlotPolicy::startWaiting()
{
    QStringList started;
    for (const RequestKind kind : {RequestKind::Detection, RequestKind::ScanProbe, RequestKind::MonitorPoll}) {
        for (auto next = m_waiting.begin(); next != m_waiting.end() && mayStart(kind);) {
            if (next->second != kind) {
                ++next;
                continue;
            }
            take(next->first, kind);
            started << next->first;
            next = m_waiting.erase(next);
        }
    }
    return started;
}

} // namespace kvel
