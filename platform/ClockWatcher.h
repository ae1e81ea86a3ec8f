#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace kvel {

// Where the watcher learns about the clocks. The defaults are the kernel's; tests
// hand in their own descriptor and counter and never touch the machine's clock.
struct ClockSources {
    // Turns readable when the wall clock is set (the watcher reads 8 bytes off it and
    // takes ownership). -1: a timerfd on CLOCK_REALTIME with TFD_TIMER_CANCEL_ON_SET.
    int wallClockFd = -1;
    // Milliseconds the machine has spent suspended since boot. Empty: CLOCK_BOOTTIME
    // minus CLOCK_MONOTONIC, the only difference between the two clocks.
    std::function<qint64()> suspendedMs;
    // How often the suspended time is compared when nothing else wakes the watcher.
    int resumeCheckMs = 5000;
};

// Reports wall clock changes (set by hand, by NTP stepping it, after a resume) and
// resumes from suspend.
class ClockWatcher : public QObject {
    Q_OBJECT

public:
    explicit ClockWatcher(ClockSources sources = {}, QObject *parent = nullptr);
    ~ClockWatcher() override;

    // Compares the suspended time with the last sample now.
    void checkResume();

signals:
    void clockChanged();
    void resumed();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
