// Cost of choosing a printer's profile on every poll: matchProfile and
// resolveReaderProfile over the built-in catalog. Each thread validates a catalog once
// and then only compares what it is handed with it: at once for a copy of the same
// catalog, in full for an equal catalog parsed anew ("rebuilt" rows).
// Usage: bench_profiles [rounds]

#include "monitoring/PrinterProfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

void report(const char *name, int rounds, const std::function<bool()> &work)
{
    std::vector<double> times;
    times.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!work()) {
            std::fprintf(stderr, "%s failed\n", name);
            std::exit(2);
        }
        times.push_back(timer.nsecsElapsed() / 1000.0);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-34s %10.1f %10.1f %10.1f\n", name, times[times.size() / 2],
                times[times.size() * 99 / 100], times.back());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 500;
    QElapsedTimer first;
    first.start();
    const QJsonObject catalog = kvel::builtInProfiles();
    std::printf("first builtInProfiles: %.1f us\n", first.nsecsElapsed() / 1000.0);

    const QJsonObject printer{{"model", "Xerox AltaLink C8045; SS 100.002.057"},
                              {"objectId", "1.3.6.1.4.1.253.8.62.1.35.2.3.1.1"}};
    const QJsonObject config{{"id", "p1"}, {"name", "Office"}, {"host", "10.0.0.5"}, {"port", 161},
                             {"version", "2c"}, {"automaticSetup", true}, {"profileId", "x"},
                             {"profileRevision", 1}, {"detectedModel", "Pantum BP5100DN"}};

    std::printf("%-34s %10s %10s %10s\n", "operation", "median us", "p99 us", "max us");
    report("builtInProfiles", rounds, [] { return !kvel::builtInProfiles().isEmpty(); });
    report("validateProfileCatalog", rounds,
           [&] { return !kvel::isError(kvel::validateProfileCatalog(catalog, "0.1.0")); });
    report("matchProfile", rounds, [&] { return !kvel::isError(kvel::matchProfile(catalog, printer)); });
    report("resolveReaderProfile", rounds,
           [&] { return !kvel::isError(kvel::resolveReaderProfile(catalog, config)); });

    // Two equal catalogs that share no data, taken in turn so no call finds its own.
    const QByteArray text = QJsonDocument(catalog).toJson();
    const QJsonObject rebuilt[2] = {QJsonDocument::fromJson(text).object(),
                                    QJsonDocument::fromJson(text).object()};
    int turn = 0;
    report("matchProfile rebuilt", rounds,
           [&] { return !kvel::isError(kvel::matchProfile(rebuilt[++turn % 2], printer)); });
    return 0;
}
