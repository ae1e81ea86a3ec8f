// Cost of choosing a printer's profile on every poll: matchProfile and
// resolveReaderProfile over the built-in catalog. Each thread validates a catalog once
// and then only compares what it is handed with it: at once for a copy of the same
// catalog, in full for an equal catalog parsed anew ("rebuilt" rows). Prints the
// median, 99th percentile and maximum of each call in microseconds.
//
// Goal: every per-poll call (matchProfile, resolveReaderProfile, matchProfile
// rebuilt) costs at most a tenth of validating the catalog (medians, same run): the
// validation is what the thread keeps, and a call that paid it again would cost it
// whole. That goal does not judge speed; KVEL_BENCH_BEFORE=<an earlier build's
// bench_profiles> runs it and this program alternately (KVEL_BENCH_RUNS each,
// default 5) and judges the median of each per-poll call at most 1.1x the earlier
// build's; the earlier build's figures are the yardstick, not judged.
//
// Exits 1 when a goal is missed, 2 when nothing valid was measured (a call failed,
// or a run of either build).
//
// usage: bench_profiles [rounds]      default 500

#include "bench/BuildCompare.h"
#include "bench/Goal.h"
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

const std::vector<PrintedFigure> PerPollCalls{{"matchProfile"}, {"resolveReaderProfile"}, {"matchProfile rebuilt"}};

// The median of the call's time in microseconds.
double report(const char *name, int rounds, const std::function<bool()> &work)
{
    std::vector<double> times;
    times.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!work()) {
            std::fprintf(stderr, "nothing valid measured: %s failed\n", name);
            std::exit(2);
        }
        times.push_back(timer.nsecsElapsed() / 1000.0);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-34s %10.1f %10.1f %10.1f\n", name, times[times.size() / 2],
                times[times.size() * 99 / 100], times.back());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 500;
    const QString before = qEnvironmentVariable("KVEL_BENCH_BEFORE");
    if (!before.isEmpty()) {
        const std::optional<bool> met =
            compareWithEarlierBuild(before, {QString::number(rounds)}, PerPollCalls, 5, 1.1);
        return met ? goalExitCode(*met) : 2;
    }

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
    const double validation = report("validateProfileCatalog", rounds, [&] {
        return !kvel::isError(kvel::validateProfileCatalog(catalog, "0.1.0"));
    });
    std::vector<double> perPoll;
    perPoll.push_back(
        report("matchProfile", rounds, [&] { return !kvel::isError(kvel::matchProfile(catalog, printer)); }));
    perPoll.push_back(report("resolveReaderProfile", rounds,
                             [&] { return !kvel::isError(kvel::resolveReaderProfile(catalog, config)); }));

    // Two equal catalogs that share no data, taken in turn so no call finds its own.
    const QByteArray text = QJsonDocument(catalog).toJson();
    const QJsonObject rebuilt[2] = {QJsonDocument::fromJson(text).object(),
                                    QJsonDocument::fromJson(text).object()};
    int turn = 0;
    perPoll.push_back(report("matchProfile rebuilt", rounds,
                             [&] { return !kvel::isError(kvel::matchProfile(rebuilt[++turn % 2], printer)); }));
    std::printf("  (speed is judged only against an earlier build: KVEL_BENCH_BEFORE)\n");
    return goalExitCode(withinGoal("slowest per-poll call / validating the catalog (medians)",
                                   *std::max_element(perPoll.begin(), perPoll.end()) / validation, 0.1));
}
