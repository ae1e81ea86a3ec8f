/*
 * Searches every QTimer below owner, grandchildren included, and names the timer type of the first
 * active one with the given interval, skipping inactive timers and other intervals.
 */
#include "tests/support/RunningTimers.h"

#include <QTimer>

namespace kvel::test {

QString runningTimerKind(const QObject &owner, int intervalMs)
{
    for (const QTimer *timer : owner.findChildren<QTimer *>()) {
        if (!timer->isActive() || timer->interval() != intervalMs)
            continue;
        switch (timer->timerType()) {
        case Qt::PreciseTimer:
            return QStringLiteral("precise");
        case Qt::CoarseTimer:
            return QStringLiteral("coarse");
        case Qt::VeryCoarseTimer:
            return QStringLiteral("very coarse");
        }
    }
    return QStringLiteral("none");
}

} // namespace kvel::test
