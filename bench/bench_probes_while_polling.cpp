// What a person waits for while the collector polls a large fleet that does not
// answer: each offline poll holds one of the two polling slots for seconds.
//
// Two real collector programs run side by side inside a network namespace of the
// benchmark's own: one idle (no printers), one polling 1000 printers at addresses
// where nobody answers. Inside it a recorded printer answers on the standard SNMP port.
// Alternating which collector goes first, each sample measures on both:
//   (a) a detection of the answering printer; goal: never a failure, and at most 5 s
//       (one offline poll's slot time) more than the idle collector's median;
//   (b) a discovery of a /28 around it; goal: median at most 2x the idle one;
//   (c) the polling round's own pace on the loaded collector, as the time a whole
//       round of the fleet would take, during the probes against an equally long
//       stretch without them (figures only).
// Prints min/median/max; exits 1 when a goal is missed, 2 when it cannot run.
//
// usage (root, Release build): bench_probes_while_polling [samples]   default 5
// KVEL_BENCH_COLLECTOR=<program> runs another build of the collector.
#include "bench/EventWait.h"
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QUuid>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

using namespace kvel;

namespace {

constexpr int FleetSize = 1000;
constexpr double DetectionExtraGoalS = 5.0;
constexpr double DiscoveryRatioGoal = 2.0;

// One collector in the namespace with its window connection, counting the polls it
// records ("printer.changed").
struct Collector {
    explicit Collector(const QString &program) : process(program) {}

    bool start(const QString &dataDir, const QStringList &prefix)
    {
        QDir().mkpath(dataDir);
        QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        process.setCommandPrefix(prefix);
        if (!process.start(dataDir) || !test::openCollectorWindow(window, dataDir))
            return false;
        QObject::connect(&window, &IpcClient::notification, [this](const QString &event, const QJsonObject &) {
            if (event == QLatin1String("printer.changed"))
                ++polls;
        });
        return true;
    }

    // Seconds until the answer; empty when it failed.
    std::optional<double> detect(const QString &host)
    {
        QElapsedTimer clock;
        clock.start();
        const QJsonObject answer =
            test::callCollector(window, "printers.detect",
                                {{"generation", 0},
                                 {"host", host},
                                 {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}});
        if (!answer.contains("result")) {
            std::fprintf(stderr, "detection failed: %s\n",
                         qPrintable(answer.value("error").toObject().value("message").toString()));
            return std::nullopt;
        }
        return clock.elapsed() / 1000.0;
    }

    // Seconds until the scan ended; empty when it did not start or missed the printer.
    std::optional<double> discover(const QString &cidr, const QString &printerHost)
    {
        QElapsedTimer clock;
        clock.start();
        if (!test::callCollector(window, "discovery.start", {{"generation", 0}, {"cidr", cidr}}).contains("result"))
            return std::nullopt;
        QJsonObject state;
        if (!waitFor(
                [&] {
                    state = test::callCollector(window, "discovery.state").value("result").toObject();
                    return state.value("running") == QJsonValue(false);
                },
                300000, 100)) {
            std::fprintf(stderr, "discovery did not end within 300 s (%d of %d checked)\n",
                         state.value("checked").toInt(), state.value("total").toInt());
            test::callCollector(window, "discovery.cancel");
            return std::nullopt;
        }
        const double seconds = clock.elapsed() / 1000.0;
        const QJsonArray printers = state.value("printers").toArray();
        if (printers.size() != 1 || printers.first().toObject().value("host").toString() != printerHost) {
            std::fprintf(stderr, "discovery found %lld printers\n", qlonglong(printers.size()));
            return std::nullopt;
        }
        return seconds;
    }

    test::CollectorProcess process;
    IpcClient window;
    int polls = 0;
};

// Saves the fleet over the window connection, 8 requests in flight.
bool saveFleet(IpcClient &window, const QString &net)
{
    int next = 0;
    int answered = 0;
    bool ok = true;
    std::function<void()> sendNext = [&] {
        if (next >= FleetSize)
            return;
        const int i = next++;
        const QString host = net + QStringLiteral("%1.%2").arg(1 + i / 250).arg(1 + i % 250);
        const QJsonObject params{
            {"generation", 0},
            {"config", QJsonObject{{"id", QStringLiteral("offline%1").arg(i)}, {"name", host}, {"host", host},
                                   {"port", 161}, {"version", "2c"}}},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}};
        window.request("printers.save", params, [&](Result<QJsonObject> result) {
            ok = ok && !isError(result);
            ++answered;
            sendNext();
        });
    };
    for (int i = 0; i < 8; ++i)
        sendNext();
    return waitFor([&] { return answered == FleetSize; }, 600000) && ok;
}

struct Figures {
    std::vector<double> idleDetection, loadedDetection, idleDiscovery, loadedDiscovery;
    std::vector<double> roundWithProbes, roundWithout;
    int failures = 0;
};

void printSides(const std::vector<double> &idle, const std::vector<double> &loaded)
{
    for (const auto &[name, values] : {std::pair{"idle collector", &idle}, std::pair{"polling collector", &loaded}}) {
        if (values->empty())
            std::printf("  %s: no successful run\n", name);
        else
            printSpread(name, *values, " s");
    }
}

// The whole round's time at the pace of polls recorded over a stretch.
double roundSeconds(int polls, double seconds)
{
    return polls > 0 ? FleetSize * seconds / polls : 0.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root for its network namespace\n");
        return 2;
    }
    test::TempDataDir root;
    if (!test::isolateUserFolders(root.filePath("user")))
        return 2;

    // 10.N.0.1 is both collectors' address, 10.N.0.2 the printer; the fleet lives at
    // 10.N.1.1 and up, on the namespace's own link where nobody answers.
    const QString net = QStringLiteral("10.%1.").arg(100 + QRandomGenerator::global()->bounded(150));
    const QString printerHost = net + "0.2";
    test::NetworkNamespace space;
    const QString failure = space.create({net + "0.1/16", printerHost + "/16"});
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "no network namespace: %s\n", qPrintable(failure));
        return 2;
    }
    const QString recording = root.filePath("public.snmprec");
    QFile::copy(test::testDataDir() + "/snmp/pantum-bm5100.snmprec", recording);
    test::SnmpSim printer;
    printer.setAddress(QHostAddress(printerHost));
    printer.setPort(161);
    printer.setCommandPrefix(space.commandPrefix());
    if (!printer.start({recording})) {
        std::fprintf(stderr, "snmpsim did not start\n");
        return 2;
    }

    const QString program = qEnvironmentVariable("KVEL_BENCH_COLLECTOR", QStringLiteral(KVEL_COLLECTOR_PATH));
    Collector idle(program);
    Collector loaded(program);
    if (!idle.start(root.filePath("idle"), space.commandPrefix())
        || !loaded.start(root.filePath("loaded"), space.commandPrefix())) {
        std::fprintf(stderr, "collector did not start\n");
        return 2;
    }
    if (!saveFleet(loaded.window, net)) {
        std::fprintf(stderr, "the fleet could not be saved\n");
        return 2;
    }
    // Both slots busy with offline polls before anything is measured.
    if (!waitFor(
            [&] {
                return test::callCollector(loaded.window, "runtime.info")
                           .value("result").toObject().value("monitor").toObject().value("active").toInt()
                    == 2;
            },
            60000, 200)) {
        std::fprintf(stderr, "the fleet is not being polled\n");
        return 2;
    }

    std::printf("Probes while polling %d unreachable printers, %d samples\n", FleetSize, samples);
    Figures figures;
    const QString cidr = net + "0.0/28";
    for (int sample = 0; sample < samples; ++sample) {
        const auto measure = [&](Collector &collector, std::vector<double> &detections,
                                 std::vector<double> &discoveries) {
            const std::optional<double> detected = collector.detect(printerHost);
            const std::optional<double> discovered = collector.discover(cidr, printerHost);
            figures.failures += int(!detected) + int(!discovered);
            if (detected)
                detections.push_back(*detected);
            if (discovered)
                discoveries.push_back(*discovered);
        };
        const auto measureLoaded = [&] {
            const int before = loaded.polls;
            QElapsedTimer clock;
            clock.start();
            measure(loaded, figures.loadedDetection, figures.loadedDiscovery);
            const double seconds = clock.elapsed() / 1000.0;
            figures.roundWithProbes.push_back(roundSeconds(loaded.polls - before, seconds));
            // As long again with no probe.
            const int quietBefore = loaded.polls;
            clock.restart();
            waitFor([&] { return clock.elapsed() >= qint64(seconds * 1000); }, int(seconds * 1000) + 1000, 100);
            figures.roundWithout.push_back(roundSeconds(loaded.polls - quietBefore, clock.elapsed() / 1000.0));
        };
        if (sample % 2 == 0) {
            measure(idle, figures.idleDetection, figures.idleDiscovery);
            measureLoaded();
        } else {
            measureLoaded();
            measure(idle, figures.idleDetection, figures.idleDiscovery);
        }
    }

    bool met = figures.failures == 0;
    std::printf("(a) detection of an answering printer\n");
    printSides(figures.idleDetection, figures.loadedDetection);
    if (!figures.idleDetection.empty() && !figures.loadedDetection.empty()) {
        const double extra = *std::max_element(figures.loadedDetection.begin(), figures.loadedDetection.end())
            - median(figures.idleDetection);
        std::printf("  worst extra wait %.3f s (goal <= %.1f s)\n", extra, DetectionExtraGoalS);
        met = withinGoal("worst extra detection wait (s)", extra, DetectionExtraGoalS) && met;
    }
    std::printf("(b) discovery of a /28\n");
    printSides(figures.idleDiscovery, figures.loadedDiscovery);
    if (!figures.idleDiscovery.empty() && !figures.loadedDiscovery.empty()) {
        const double ratio = median(figures.loadedDiscovery) / median(figures.idleDiscovery);
        std::printf("  median ratio %.2fx (goal <= %.1fx)\n", ratio, DiscoveryRatioGoal);
        met = withinGoal("discovery time ratio", ratio, DiscoveryRatioGoal) && met;
    }
    std::printf("(c) the round's own time for %d printers, at the pace of each stretch\n", FleetSize);
    printSpread("with probes", figures.roundWithProbes, " s");
    printSpread("without", figures.roundWithout, " s");
    std::printf("failed probes: %d\n", figures.failures);
    std::printf("%s\n", met ? "goals met" : "GOALS MISSED");

    idle.process.stop();
    loaded.process.stop();
    printer.stop();
    space.remove();
    return met ? 0 : 1;
}
