// Decoding time of one snapshot for each printer recording (goal: median under 1 ms
// for every recording).
// Usage: bench_decoding [rounds]; the project's printer recordings, then the real
// walks when present (KVEL_FIXTURES_DIR).

#include "bench/Goal.h"
#include "monitoring/SnapshotDecoding.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A first argument that is not a number reads as 0 and so runs one round; without an argument,
    // 2000 rounds.
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 2000;
    const QJsonObject config{{"id", "bench"}, {"host", "127.0.0.1"}, {"port", 161}, {"version", "2c"}};
    std::printf("%-28s %7s %10s %10s %10s\n", "recording", "values", "median us", "p99 us", "max us");
    int slow = 0;
    for (const QString &path : kvel::test::printerRecordings()) {
        QString error;
        const auto rec = kvel::test::SnmpRec::load(path, &error);
        // A recording that cannot load ends the run with exit 2: nothing valid was measured, which
        // is not a missed goal.
        if (!rec) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(error));
            return 2;
        }
        const QJsonObject raw = rec->rawPoll(config);
        // The count of values across every stream only fills the table's values column.
        qsizetype values = 0;
        for (const QJsonValue &stream : raw.value(QLatin1String("streams")).toObject())
            values += stream.toObject().value(QLatin1String("values")).toObject().size();
        std::vector<double> times;
        times.reserve(size_t(rounds));
        QElapsedTimer timer;
        for (int i = 0; i < rounds; ++i) {
            // Each round times decodeReadings alone on the same raw poll, in microseconds.
            timer.start();
            const auto snapshot = kvel::decodeReadings(raw);
            times.push_back(double(timer.nsecsElapsed()) / 1000.0);
            // A decoding error means a broken sample, so the whole run exits 2.
            if (kvel::isError(snapshot))
                return 2;
        }
        std::sort(times.begin(), times.end());
        // The upper middle of the sorted times: with 2000 rounds, index 1000; the p99 printed
        // below is index 1980.
        const double median = times[times.size() / 2];
        // A median of exactly 1000 us counts as slow, so the goal is strictly under 1 ms.
        slow += median >= 1000.0;
        std::printf("%-28s %7lld %10.1f %10.1f %10.1f\n", qPrintable(QFileInfo(path).completeBaseName()),
                    static_cast<long long>(values), median, times[times.size() * 99 / 100], times.back());
    }
    std::printf("%d recording(s) at or above 1 ms median\n", slow);
    return goalExitCode(meetsGoal("every recording's median decoding under 1 ms", slow == 0));
}
