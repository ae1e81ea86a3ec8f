/*
 * Turns one-second memory samples into a sustained-pressure signal with hysteresis. sample keeps a
 * low flag that only Low sets and only High clears, and measures how long that flag has held on a
 * monotonic clock. sustained turns on after 10 s of low memory and off after 60 s without it, and
 * sustainedChanged is emitted only when that value differs from the last one emitted.
 */
#include "monitoring/MemoryPressure.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

namespace kvel {

namespace {
constexpr qint64 OnAfterMs = 10000;
constexpr qint64 OffAfterMs = 60000;
constexpr int SampleIntervalMs = 1000;
} // namespace

struct MemoryPressure::Impl {
    MemoryPressure *owner = nullptr;
    Source source;
    ElapsedClock clock;
    QTimer sampleTimer;
    bool sustained = false;
    bool lastObserved = false;
    // The clock time at which low last changed.
    qint64 since = 0;
    bool observed = false;
    bool low = false;
    // The last value signalled, so a state reached again is not emitted twice.
    bool emitted = false;
};

MemoryPressure::MemoryPressure(QObject *parent)
    : MemoryPressure(&systemMemoryState, nullptr, QFile::exists(QStringLiteral("/proc/meminfo")), parent)
{
}

MemoryPressure::MemoryPressure(Source source, ElapsedClock clock, bool available, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->owner = this;
    d->source = std::move(source);
    if (clock) {
        d->clock = std::move(clock);
    } else {
        // The timer is held in a shared_ptr so the lambda stays copyable for std::function;
        // elapsed time counts from construction.
        auto elapsed = std::make_shared<QElapsedTimer>();
        elapsed->start();
        d->clock = [elapsed] { return elapsed->elapsed(); };
    }
    d->sampleTimer.setInterval(SampleIntervalMs);
    connect(&d->sampleTimer, &QTimer::timeout, this, &MemoryPressure::sample);
    if (available)
        d->sampleTimer.start();
}

MemoryPressure::~MemoryPressure()
{
    d->sampleTimer.stop();
}

bool MemoryPressure::isSampling() const
{
    return d->sampleTimer.isActive();
}

void MemoryPressure::sample()
{
    // An empty source or an empty reading leaves low as it was, but the timing below still runs.
    if (const std::optional<MemoryState> state = d->source ? d->source() : std::nullopt) {
        if (*state == MemoryState::Low)
            d->low = true;
        else if (*state == MemoryState::High)
            d->low = false;
        // Between the two thresholds the last state holds.
    }

    const qint64 t = d->clock();
    // The first sample, a change of low, or a clock that went backwards restarts the timing.
    if (!d->observed || d->low != d->lastObserved || t < d->since) {
        d->observed = true;
        d->lastObserved = d->low;
        d->since = t;
    }
    // Example: low seen from t = 2000 turns sustained on at the first sample with t of at least
    // 12000; a High reading before then restarts the count.
    if (d->low && !d->sustained && t - d->since >= OnAfterMs)
        d->sustained = true;
    else if (!d->low && d->sustained && t - d->since >= OffAfterMs)
        d->sustained = false;

    if (d->sustained != d->emitted) {
        d->emitted = d->sustained;
        Q_EMIT sustainedChanged(d->sustained);
    }
}

} // namespace kvel
