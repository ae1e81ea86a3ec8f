/*
 * Classifies memory pressure from /proc/meminfo text by the share of MemTotal that MemAvailable
 * reports. Under 0.05 is Low, over 0.15 is High, and anything else is Between.
 */
#include "platform/MemoryStatus.h"

#include <QFile>
#include <QList>

namespace kvel {

namespace {

constexpr double LowFraction = 0.05;
constexpr double HighFraction = 0.15;

// The kB value of one "Name:   12345 kB" line, or -1.
qint64 meminfoField(const QByteArray &meminfo, const QByteArray &name)
{
    for (const QByteArray &line : meminfo.split('\n')) {
        // The colon is part of the match, so "MemTotal" never picks up a longer field name that
        // starts the same way.
        if (!line.startsWith(name + ':'))
            continue;
        // "MemAvailable:   812344 kB" leaves "812344 kB" after the colon, and simplified plus
        // split give "812344" as the first part.
        const QList<QByteArray> parts = line.mid(name.size() + 1).simplified().split(' ');
        bool ok = false;
        const qint64 value = parts.value(0).toLongLong(&ok);
        return ok ? value : -1;
    }
    return -1;
}

} // namespace

std::optional<MemoryState> memoryStateFromMeminfo(const QByteArray &meminfo)
{
    const qint64 total = meminfoField(meminfo, "MemTotal");
    const qint64 available = meminfoField(meminfo, "MemAvailable");
    if (total <= 0 || available < 0)
        return std::nullopt;
    const double fraction = double(available) / double(total);
    // Both bounds are exclusive: 800000 of 16000000 is exactly 0.05 and counts as Between.
    if (fraction < LowFraction)
        return MemoryState::Low;
    if (fraction > HighFraction)
        return MemoryState::High;
    return MemoryState::Between;
}

std::optional<MemoryState> systemMemoryState()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return memoryStateFromMeminfo(file.readAll());
}

} // namespace kvel
