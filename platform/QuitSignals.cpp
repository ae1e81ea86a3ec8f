/*
 * Routes the four quit signals through a self-pipe. The handler sets a process-wide flag and
 * writes the signal number as one byte, and a QSocketNotifier on the read end emits quitRequested
 * from the event loop. The globals tie the handler to the one live instance, whose destructor
 * restores the prior handlers and detaches the pipe.
 */
#include "platform/QuitSignals.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kvel {

namespace {

constexpr std::array<int, 4> watchedSignals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Write end of the self-pipe, read by the async-signal-safe handler.
std::atomic<int> g_writeFd{-1};
// Known at once, also to a program whose event loop has not run yet.
std::atomic<bool> g_arrived{false};

void onSignal(int signalNumber)
{
    // write may change errno while the interrupted code could be reading it, so errno is put back
    // before returning.
    const int savedErrno = errno;
    g_arrived.store(true);
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const int fd = g_writeFd.load();
    if (fd >= 0)
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    errno = savedErrno;
}

} // namespace

struct QuitSignals::Impl {
    int fds[2] = {-1, -1};
    std::array<struct sigaction, watchedSignals.size()> previous{};
    std::array<bool, watchedSignals.size()> caught{};
    bool installed = false;
    QSocketNotifier *notifier = nullptr;
};

QuitSignals::QuitSignals(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    // A second instance, or a failed pipe, leaves installed false, so isActive and arrived report
    // false for it.
    if (g_writeFd.load() >= 0 || ::pipe2(d->fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_arrived.store(false);
    g_writeFd.store(d->fds[1]);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < watchedSignals.size(); ++i) {
        // A handler of SIG_IGN is kept, and caught stays false, so the destructor leaves that
        // signal alone.
        if (::sigaction(watchedSignals[i], nullptr, &d->previous[i]) != 0 || d->previous[i].sa_handler == SIG_IGN)
            continue;
        d->caught[i] = ::sigaction(watchedSignals[i], &action, nullptr) == 0;
    }
    d->installed = true;

    d->notifier = new QSocketNotifier(d->fds[0], QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // The pipe is non-blocking, so the loop drains every pending byte and ends when read
        // returns -1.
        while (::read(d->fds[0], &byte, 1) == 1)
            emit quitRequested(byte);
    });
}

QuitSignals::~QuitSignals()
{
    if (!d->installed)
        return;
    for (std::size_t i = 0; i < watchedSignals.size(); ++i) {
        struct sigaction current {};
        if (d->caught[i] && ::sigaction(watchedSignals[i], nullptr, &current) == 0 && current.sa_handler == onSignal)
            ::sigaction(watchedSignals[i], &d->previous[i], nullptr);
    }
    // Cleared before the descriptors close, so a late handler never writes to a closed or reused
    // descriptor.
    g_writeFd.store(-1);
    delete d->notifier;
    ::close(d->fds[0]);
    ::close(d->fds[1]);
}

bool QuitSignals::isActive() const
{
    return d->installed;
}

bool QuitSignals::arrived() const
{
    return d->installed && g_arrived.load();
}

void ignoreQuitSignals()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signalNumber : watchedSignals)
        ::sigaction(signalNumber, &ignore, nullptr);
}

} // namespace kvel
