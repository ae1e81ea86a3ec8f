#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <functional>

// Blocks in the event loop until done or timeoutMs. It never spins or sleeps, so the
// machine's CPU stays with what is measured and a reply is handled the moment it
// comes; a slow tick makes sure the deadline is seen.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs, int tickMs = 50)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(tickMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
