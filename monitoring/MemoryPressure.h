#pragma once

#include "platform/MemoryStatus.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace kvel {

// Reports when the machine has been short of memory for a while: on after 10 s of
// low memory, off after 60 s without it, sampled once a second.
class MemoryPressure : public QObject {
    Q_OBJECT
public:
    // Where a sample comes from; empty when the state cannot be read this time.
    using Source = std::function<std::optional<MemoryState>()>;
    // Monotonic milliseconds.
    using ElapsedClock = std::function<qint64()>;

    explicit MemoryPressure(QObject *parent = nullptr);
    // `available` false stands for a system without memory notifications: the
    // object then never samples.
    MemoryPressure(Source source, ElapsedClock clock, bool available, QObject *parent = nullptr);
    ~MemoryPressure() override;

    // One sampling tick; the timer calls it every second.
    void sample();
    bool isSampling() const;

Q_SIGNALS:
    void sustainedChanged(bool on);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
