/*
 * Emits clockChanged when a wall-clock timerfd reports that its expiry was cancelled by a clock
 * set. Emits resumed when the suspended-time counter has grown by at least a second between two
 * samples. Samples come from a periodic timer and also right after every clock change, since a
 * resume sets the wall clock too.
 */
#include "platform/ClockWatcher.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kvel {

namespace {

// A suspend shorter than this cannot be told from scheduling noise.
constexpr qint64 resumeThresholdMs = 1000;

qint64 clockMs(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

qint64 kernelSuspendedMs()
{
    // Only CLOCK_BOOTTIME counts time spent suspended, so the difference grows only across
    // suspends.
    return clockMs(CLOCK_BOOTTIME) - clockMs(CLOCK_MONOTONIC);
}

// The timer never expires (2200-01-01); it exists to be cancelled by a clock change.
void armWallClockTimer(int fd)
{
    itimerspec expiry{};
    expiry.it_value.tv_sec = 7258118400;
    ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr);
}

} // namespace

struct ClockWatcher::Impl {
    int fd = -1;
    bool ownTimer = false;
    QSocketNotifier *notifier = nullptr;
    std::function<qint64()> suspendedMs;
    qint64 lastSuspendedMs = 0;
    QTimer resumeTimer;
};

ClockWatcher::ClockWatcher(ClockSources sources, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->suspendedMs = sources.suspendedMs ? std::move(sources.suspendedMs) : kernelSuspendedMs;
    // Taking a baseline now keeps suspends from before construction from being reported as a
    // resume.
    d->lastSuspendedMs = d->suspendedMs();
    d->fd = sources.wallClockFd;
    if (d->fd < 0) {
        d->fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        // Only a timer created here is re-armed after each change; a descriptor handed in is left
        // as given.
        d->ownTimer = d->fd >= 0;
        if (d->ownTimer)
            armWallClockTimer(d->fd);
    }
    if (d->fd >= 0) {
        d->notifier = new QSocketNotifier(d->fd, QSocketNotifier::Read, this);
        connect(d->notifier, &QSocketNotifier::activated, this, [this] {
            quint64 expirations = 0;
            // A read cancelled by a clock set fails with ECANCELED and counts as a change; a
            // successful read counts too. Either read clears the readable state.
            const ssize_t got = ::read(d->fd, &expirations, sizeof expirations);
            if (got < 0 && errno != ECANCELED)
                return;  // spurious wake-up
            if (d->ownTimer)
                armWallClockTimer(d->fd);
            emit clockChanged();
            // The kernel also sets the wall clock on resume: look at once.
            checkResume();
        });
    }

    d->resumeTimer.setInterval(sources.resumeCheckMs);
    connect(&d->resumeTimer, &QTimer::timeout, this, &ClockWatcher::checkResume);
    d->resumeTimer.start();
}

ClockWatcher::~ClockWatcher()
{
    // The notifier goes before its descriptor is closed.
    delete d->notifier;
    if (d->fd >= 0)
        ::close(d->fd);
}

void ClockWatcher::checkResume()
{
    const qint64 now = d->suspendedMs();
    // Example: last sample 3000 ms, now 4500 ms, so grown is 1500 and resumed fires. The baseline
    // moves on every call, so one suspend is reported once.
    const qint64 grown = now - d->lastSuspendedMs;
    d->lastSuspendedMs = now;
    if (grown >= resumeThresholdMs)
        emit resumed();
}

} // namespace kvel
