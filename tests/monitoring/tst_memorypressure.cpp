/*
 * Exercises MemoryPressure with a scripted memory reading and a hand-advanced clock, and checks
 * how memoryStateFromMeminfo bands meminfo text. The Driver's lambdas read its own fields. Each
 * run() first sets the state, then takes one sample per simulated second and moves the clock 1000
 * ms after each. The spy collects every sustainedChanged value in order.
 */
#include "monitoring/MemoryPressure.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kvel;

namespace {

// Drives the object one simulated second at a time.
struct Driver {
    std::optional<MemoryState> state = MemoryState::High;
    qint64 now = 0;
    // The lambdas capture this, so a Driver must stay where it was built. The last argument true
    // is what lets the object sample; unavailableNeverSamples shows that false leaves it idle.
    MemoryPressure pressure{[this] { return state; }, [this] { return now; }, true};

    void run(std::optional<MemoryState> s, int seconds)
    {
        state = s;
        for (int i = 0; i < seconds; ++i) {
            pressure.sample();
            now += 1000;
        }
    }
};

QList<bool> emissions(const QSignalSpy &spy)
{
    QList<bool> values;
    for (const QList<QVariant> &args : spy)
        values << args.at(0).toBool();
    return values;
}

} // namespace

class TestMemoryPressure : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void hysteresis()
    {
        Driver d;
        QSignalSpy spy(&d.pressure, &MemoryPressure::sustainedChanged);
        d.run(MemoryState::Low, 10); // samples at 0..9 s: not yet 10 s
        d.run(MemoryState::High, 1);
        QVERIFY(spy.isEmpty());

        // The first low sample is at 11000 ms and the eleventh at 21000 ms, exactly 10 s later, so
        // true is emitted. The ten samples at 0..9000 ms spanned only 9 s.
        d.run(MemoryState::Low, 11); // 10 s after the first low sample
        QCOMPARE(emissions(spy), (QList<bool>{true}));

        d.run(MemoryState::High, 59);
        d.run(MemoryState::Low, 1);
        QCOMPARE(spy.size(), 1);

        // Going back takes 60 s of High. The 59 samples span 58 s, and the Low sample restarts the
        // count. These 61 samples span 60 s and emit false.
        d.run(MemoryState::High, 61);
        QCOMPARE(emissions(spy), (QList<bool>{true, false}));
    }

    // Between the thresholds, or when the state cannot be read, the last state holds.
    void inBetweenKeepsState()
    {
        Driver d;
        QSignalSpy spy(&d.pressure, &MemoryPressure::sustainedChanged);
        d.run(MemoryState::Low, 1);
        d.run(MemoryState::Between, 5);
        d.run(std::nullopt, 5);
        QCOMPARE(emissions(spy), (QList<bool>{true}));
    }

    void unavailableNeverSamples()
    {
        MemoryPressure pressure([] { return MemoryState::Low; }, [] { return 0; }, false);
        QVERIFY(!pressure.isSampling());
    }

    void meminfoBands_data()
    {
        QTest::addColumn<QByteArray>("meminfo");
        QTest::addColumn<int>("state");
        QTest::addRow("low") << QByteArray("MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 40 kB\n") << int(MemoryState::Low);
        QTest::addRow("between") << QByteArray("MemTotal: 1000 kB\nMemAvailable: 100 kB\n") << int(MemoryState::Between);
        QTest::addRow("high") << QByteArray("MemTotal: 1000 kB\nMemAvailable: 500 kB\n") << int(MemoryState::High);
        QTest::addRow("missing") << QByteArray("MemTotal: 1000 kB\n") << -1;
    }
    void meminfoBands()
    {
        QFETCH(QByteArray, meminfo);
        QFETCH(int, state);
        const std::optional<MemoryState> parsed = memoryStateFromMeminfo(meminfo);
        QCOMPARE(parsed ? int(*parsed) : -1, state);
    }
};

QTEST_GUILESS_MAIN(TestMemoryPressure)
#include "tst_memorypressure.moc"
