// What a person waits for while the collector polls a large fleet that does not
// answer, and what the fleet waits for while a person scans a subnet: each offline
// poll holds one of the two polling slots for seconds, and so does each probe of a
// host that never answers.
//
// Three real collector programs run side by side inside a network namespace of the
// benchmark's own: one idle (no printers), one polling 1000 printers at addresses
// where nobody answers, and one with a small fleet whose round is over. Inside it a
// recorded printer answers on the standard SNMP port. Alternating which side goes
// first, each sample measures:
//   (a) a detection of the answering printer; goal: never a failure, and at most 5 s
//       (one offline poll's slot time) more than the idle collector's median;
//   (b) a discovery of a /28 around it; goal: median at most 2.1x the idle one;
//   (c) the polling round's own pace on the loaded collector, as the time a whole
//       round of the fleet would take, during the probes against an equally long
//       stretch without them (figures only);
//   (e) on the small fleet, a refresh of the answering printer until its reading is
//       recorded, asked at a random moment of a discovery of silent hosts, against
//       the same refresh without one; goal: median at most 3 s more. A refresh may
//       wait for a silent probe to end (up to 2 s with its retry) and for the round's
//       next ask, so a correct build lands near 2 s and the goal leaves it a margin,
//       while a refresh left to the next round is minutes late.
// Then, with samples of their own as each takes many minutes:
//   (d) a discovery of a /24 where no host answers, on the idle and the loaded
//       collector; goals: the round's pace during it at least 0.45 of its pace over an
//       equally long stretch right after, and the scan's median at most 2.1x the idle one.
// While the round has polls waiting, the round and a scan share the slots (one each
// of two, the only one in turns of equal time), so a correct build lands on a pace
// of 0.5 and a scan of 2x by design; the goals leave it a margin that noise never
// crosses, while a scan that starves the round, or is starved itself, misses them
// many times over.
// And last, with pressure samples of their own:
//   (f) the fleet saved again, then the answering printer saved and refreshed during
//       a discovery of silent hosts on the loaded collector, until its reading is
//       recorded, against the same refresh on the small fleet; goal: median at most
//       12 s (the offline polls already started, then the refresh), where a refresh
//       left behind the 1000 saves is half an hour late;
//   (g) under memory pressure (one slot; each collector reads a meminfo of the
//       benchmark's own), a discovery of a silent /26 on the idle and the loaded
//       collector; goals as (d);
//   (h) with KVEL_BENCH_BEFORE_COLLECTOR=<program>, a fourth collector of that build
//       polling the same fleet: a silent /26 discovery on each loaded collector,
//       alternated, with the collector's CPU seconds per minute of scan and the
//       secrets it opened per second (figures only).
// Prints min/median/max; exits 1 when a goal is missed, 2 when it cannot run.
//
// usage (root, Release build):
//   bench_probes_while_polling [samples] [scan samples] [pressure samples]
// defaults 5, 3 and 1, 0 skips that part; a sample of (d) takes about 20 minutes,
// one of (f) to (h) about 20.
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
#include <QHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QUuid>

#include <sys/inotify.h>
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
constexpr double DiscoveryRatioGoal = 2.1;
constexpr double PaceRatioGoal = 0.45;
constexpr double RefreshExtraGoalS = 3.0;
constexpr double RefreshAfterSavesGoalS = 12.0;
// A silent /24 takes about 256 s with both slots, twice that with one.
constexpr int LongScanLimitS = 1500;

// A meminfo that the collector reads as low memory, or as plenty.
bool writeMeminfo(const QString &path, bool low)
{
    QFile file(path);
    // Written in place: the collector sees this file's contents through a bind mount.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = QByteArrayLiteral("MemTotal:       8000000 kB\nMemAvailable:   ")
        + (low ? QByteArrayLiteral("80000") : QByteArrayLiteral("4000000")) + QByteArrayLiteral(" kB\n");
    return file.write(text) == text.size();
}

// Runs the rest of the command with meminfo in place of the system's /proc/meminfo.
QStringList meminfoPrefix(const QString &meminfo)
{
    return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /proc/meminfo && exec \"$@\"", meminfo};
}

// Counts the files opened in a folder (the collector's secrets).
class OpenCounter {
public:
    explicit OpenCounter(const QString &folder)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
        , m_notifier(m_fd, QSocketNotifier::Read)
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN);
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { drain(); });
    }
    ~OpenCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool valid() const { return m_fd >= 0; }
    int opens()
    {
        drain();
        return m_opens;
    }

private:
    void drain()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                m_opens += int(!(event->mask & IN_ISDIR));
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    int m_fd;
    QSocketNotifier m_notifier;
    int m_opens = 0;
};

// One collector in the namespace with its window connection, counting the polls it
// records ("printer.changed").
struct Collector {
    explicit Collector(const QString &program) : process(program) {}

    bool start(const QString &dataDir, const QStringList &prefix)
    {
        folder = dataDir;
        QDir().mkpath(dataDir);
        QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        process.setCommandPrefix(prefix);
        if (!process.start(dataDir) || !test::openCollectorWindow(window, dataDir))
            return false;
        QObject::connect(&window, &IpcClient::notification, [this](const QString &event, const QJsonObject &params) {
            // A save's own announcement says "added"; only polls count.
            if (event == QLatin1String("printer.changed") && !params.contains("added")) {
                ++polls;
                ++changes[params.value("id").toString()];
            }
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

    bool startScan(const QString &cidr)
    {
        return test::callCollector(window, "discovery.start", {{"generation", 0}, {"cidr", cidr}}).contains("result");
    }

    QJsonObject scanState() { return test::callCollector(window, "discovery.state").value("result").toObject(); }

    // Seconds until the scan ended; empty when it did not start, did not end within
    // the limit or found other printers than expected.
    std::optional<double> discover(const QString &cidr, const QStringList &expected, int limitS = 300)
    {
        QElapsedTimer clock;
        clock.start();
        if (!startScan(cidr))
            return std::nullopt;
        QJsonObject state;
        if (!waitFor(
                [&] {
                    state = scanState();
                    return state.value("running") == QJsonValue(false);
                },
                limitS * 1000, 100)) {
            std::fprintf(stderr, "discovery did not end within %d s (%d of %d checked)\n", limitS,
                         state.value("checked").toInt(), state.value("total").toInt());
            test::callCollector(window, "discovery.cancel");
            return std::nullopt;
        }
        const double seconds = clock.elapsed() / 1000.0;
        QStringList found;
        for (const QJsonValue &printer : state.value("printers").toArray())
            found << printer.toObject().value("host").toString();
        if (found != expected) {
            std::fprintf(stderr, "discovery found %lld printers\n", qlonglong(found.size()));
            return std::nullopt;
        }
        return seconds;
    }

    // Seconds from "printers.refresh" until the printer's new reading is recorded;
    // empty when it did not come.
    std::optional<double> refresh(const QString &id)
    {
        const int before = changes.value(id);
        QElapsedTimer clock;
        clock.start();
        if (!test::callCollector(window, "printers.refresh", {{"id", id}}).contains("result")
            || !waitFor([&] { return changes.value(id) > before; }, 300000, 20)) {
            std::fprintf(stderr, "refresh of %s not recorded\n", qPrintable(id));
            return std::nullopt;
        }
        return clock.elapsed() / 1000.0;
    }

    // Seconds from "printers.refresh" during a scan of silent hosts, asked once the
    // probes are under way at a random moment of a silent probe's two seconds, until
    // the reading is recorded; empty when it did not come or came after the scan.
    std::optional<double> refreshDuringScan(const QString &id, const QString &silentCidr)
    {
        if (!startScan(silentCidr)
            || !waitFor([&] { return scanState().value("checked").toInt() >= 2; }, 60000, 100)) {
            std::fprintf(stderr, "the scan did not start\n");
            return std::nullopt;
        }
        const int pauseMs = QRandomGenerator::global()->bounded(2000);
        QElapsedTimer pause;
        pause.start();
        waitFor([&] { return pause.elapsed() >= pauseMs; }, pauseMs + 1000, 10);
        const std::optional<double> seconds = refresh(id);
        const bool scanning = scanState().value("running").toBool();
        test::callCollector(window, "discovery.cancel");
        // The cancelled probes leave their slots.
        pause.restart();
        waitFor([&] { return pause.elapsed() >= 1000; }, 2000, 50);
        if (seconds && !scanning)
            std::fprintf(stderr, "refresh of %s recorded after the scan, in %.3f s\n", qPrintable(id), *seconds);
        return scanning ? seconds : std::nullopt;
    }

    test::CollectorProcess process;
    IpcClient window;
    QString folder;
    int polls = 0;
    QHash<QString, int> changes;  // readings recorded per printer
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

// The small fleet: the answering printer and two offline ones.
bool saveSmallFleet(IpcClient &window, const QString &net, const QString &printerHost)
{
    const QStringList hosts{printerHost, net + "5.1", net + "5.2"};
    for (int i = 0; i < hosts.size(); ++i) {
        const QJsonObject params{
            {"generation", 0},
            {"config", QJsonObject{{"id", i == 0 ? QStringLiteral("answering") : QStringLiteral("offline%1").arg(i)},
                                   {"name", hosts[i]}, {"host", hosts[i]}, {"port", 161}, {"version", "2c"}}},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}};
        if (!test::callCollector(window, "printers.save", params).contains("result"))
            return false;
    }
    return true;
}

QJsonObject monitorStatus(IpcClient &window)
{
    return test::callCollector(window, "runtime.info").value("result").toObject().value("monitor").toObject();
}

// Discoveries of silent hosts on the idle and the loaded collector, with the loaded
// round's pace during each against an equally long stretch right after.
struct SilentScans {
    std::vector<double> idle, loaded, paceDuring, paceAfter, paceRatio;
};

// The secrets a loaded collector opened and the CPU it used while it scanned.
struct ScanCost {
    std::vector<double> seconds, cpuPerMinute, opensPerSecond;
};

struct Figures {
    std::vector<double> idleDetection, loadedDetection, idleDiscovery, loadedDiscovery;
    std::vector<double> roundWithProbes, roundWithout;
    std::vector<double> quietRefresh, scanRefresh;
    SilentScans longScans, pressureScans;
    std::vector<double> refreshAfterSaves, smallFleetRefresh;
    ScanCost cost, costBefore;
    int failures = 0;
};

void printSides(const std::vector<double> &first, const std::vector<double> &second,
                const char *firstName = "idle collector", const char *secondName = "polling collector")
{
    for (const auto &[name, values] : {std::pair{firstName, &first}, std::pair{secondName, &second}}) {
        if (values->empty())
            std::printf("  %s: no successful run\n", name);
        else
            printSpread(name, *values, " s");
    }
}

// A discovery's times on the idle and the polling collector, and whether the polling
// one's median stays within the goal's multiple of the idle one's.
bool discoveryWithinGoal(const char *figure, const std::vector<double> &idle, const std::vector<double> &loaded)
{
    printSides(idle, loaded);
    if (idle.empty() || loaded.empty())
        return true;
    return withinGoal(figure, median(loaded) / median(idle), DiscoveryRatioGoal);
}

bool silentScansWithinGoals(const SilentScans &scans)
{
    bool met = discoveryWithinGoal("discovery time ratio", scans.idle, scans.loaded);
    if (scans.paceRatio.empty())
        return met;
    printSpread("polls recorded during the scan", scans.paceDuring, " per minute");
    printSpread("polls recorded right after it", scans.paceAfter, " per minute");
    printSpread("pace during against after", scans.paceRatio, "");
    return reachesGoal("round's pace during the discovery, against after it", median(scans.paceRatio),
                       PaceRatioGoal)
        && met;
}

// The whole round's time at the pace of polls recorded over a stretch.
double roundSeconds(int polls, double seconds)
{
    return polls > 0 ? FleetSize * seconds / polls : 0.0;
}

// One sample of a silent discovery on each collector, in the given order.
void scanSilentHosts(Collector &idle, Collector &loaded, const QString &cidr, bool idleFirst, SilentScans &scans,
                     int &failures)
{
    const auto scanIdle = [&] {
        const std::optional<double> seconds = idle.discover(cidr, {}, LongScanLimitS);
        failures += int(!seconds);
        if (seconds)
            scans.idle.push_back(*seconds);
    };
    const auto scanLoaded = [&] {
        const int before = loaded.polls;
        QElapsedTimer clock;
        clock.start();
        const std::optional<double> seconds = loaded.discover(cidr, {}, LongScanLimitS);
        const double during = (loaded.polls - before) / (clock.elapsed() / 1000.0);
        failures += int(!seconds);
        if (!seconds)
            return;
        scans.loaded.push_back(*seconds);
        // As long again with no scan.
        const int quietBefore = loaded.polls;
        clock.restart();
        waitFor([&] { return clock.elapsed() >= qint64(*seconds * 1000); }, int(*seconds * 1000) + 1000, 100);
        const double after = (loaded.polls - quietBefore) / (clock.elapsed() / 1000.0);
        scans.paceDuring.push_back(during * 60);
        scans.paceAfter.push_back(after * 60);
        scans.paceRatio.push_back(after > 0 ? during / after : 0.0);
    };
    if (idleFirst) {
        scanIdle();
        scanLoaded();
    } else {
        scanLoaded();
        scanIdle();
    }
}

// CPU seconds of a running process from /proc; -1 when it cannot be read.
double cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command's closing parenthesis; utime and stime are the
    // 12th and 13th of them.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// A silent discovery on a loaded collector, with what it cost the collector.
void measureScanCost(Collector &collector, const QString &cidr, ScanCost &cost, int &failures)
{
    OpenCounter secrets(collector.folder + "/credentials");
    const double cpuBefore = cpuSecondsOf(collector.process.processId());
    const int opensBefore = secrets.opens();
    const std::optional<double> seconds = collector.discover(cidr, {}, LongScanLimitS);
    const double cpu = cpuSecondsOf(collector.process.processId()) - cpuBefore;
    failures += int(!seconds || !secrets.valid() || cpuBefore < 0);
    if (!seconds || !secrets.valid() || cpuBefore < 0)
        return;
    cost.seconds.push_back(*seconds);
    cost.cpuPerMinute.push_back(cpu * 60 / *seconds);
    cost.opensPerSecond.push_back((secrets.opens() - opensBefore) / *seconds);
}

void printScanCost(const char *build, const ScanCost &cost)
{
    if (cost.seconds.empty()) {
        std::printf("  %s: no successful run\n", build);
        return;
    }
    std::printf("  %s\n", build);
    printSpread("  scan", cost.seconds, " s");
    printSpread("  collector CPU", cost.cpuPerMinute, " s per minute of scan");
    printSpread("  secrets opened", cost.opensPerSecond, " per second");
}

bool setPressure(const std::vector<std::pair<Collector *, QString>> &collectors, bool on)
{
    for (const auto &[collector, meminfo] : collectors) {
        if (!writeMeminfo(meminfo, on))
            return false;
    }
    // On after 10 s of low memory, off after 60 s without it.
    return waitFor(
        [&] {
            return std::all_of(collectors.begin(), collectors.end(), [&](const auto &entry) {
                return monitorStatus(entry.first->window).value("pressure").toBool() == on;
            });
        },
        120000, 1000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto count = [&](int index, int fallback) {
        return argc > index ? std::max(0, QString::fromLocal8Bit(argv[index]).toInt()) : fallback;
    };
    const int samples = count(1, 5);
    const int scanSamples = count(2, 3);
    const int pressureSamples = count(3, 1);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root for its network namespace\n");
        return 2;
    }
    test::TempDataDir root;
    if (!test::isolateUserFolders(root.filePath("user")))
        return 2;

    // 10.N.0.1 is the collectors' address, 10.N.0.2 the printer; the fleets live at
    // 10.N.1.1 to 10.N.5.2, and 10.N.9.0/24 is scanned, on the namespace's own link
    // where nobody answers.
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

    // The idle and the loaded collector read a meminfo of their own, plenty until (g).
    const QString idleMeminfo = root.filePath("idle-meminfo");
    const QString loadedMeminfo = root.filePath("loaded-meminfo");
    if (!writeMeminfo(idleMeminfo, false) || !writeMeminfo(loadedMeminfo, false))
        return 2;
    const QString program = qEnvironmentVariable("KVEL_BENCH_COLLECTOR", QStringLiteral(KVEL_COLLECTOR_PATH));
    const QString beforeProgram = qEnvironmentVariable("KVEL_BENCH_BEFORE_COLLECTOR");
    Collector idle(program);
    Collector loaded(program);
    Collector small(program);
    Collector before(beforeProgram);
    if (!idle.start(root.filePath("idle"), meminfoPrefix(idleMeminfo) + space.commandPrefix())
        || !loaded.start(root.filePath("loaded"), meminfoPrefix(loadedMeminfo) + space.commandPrefix())
        || !small.start(root.filePath("small"), space.commandPrefix())
        || (!beforeProgram.isEmpty() && !before.start(root.filePath("before"), space.commandPrefix()))) {
        std::fprintf(stderr, "collector did not start\n");
        return 2;
    }
    if (!saveFleet(loaded.window, net) || !saveSmallFleet(small.window, net, printerHost)
        || (!beforeProgram.isEmpty() && !saveFleet(before.window, net))) {
        std::fprintf(stderr, "the fleets could not be saved\n");
        return 2;
    }
    // Both slots busy with offline polls before anything is measured.
    if (!waitFor([&] { return monitorStatus(loaded.window).value("active").toInt() == 2; }, 60000, 200)) {
        std::fprintf(stderr, "the fleet is not being polled\n");
        return 2;
    }
    // The small fleet's first round is over: its refreshes wait for nothing of its own.
    if (!waitFor(
            [&] {
                const QJsonObject status = monitorStatus(small.window);
                return small.changes.size() == 3 && status.value("active").toInt() == 0
                    && status.value("queued").toInt() == 0;
            },
            60000, 200)) {
        std::fprintf(stderr, "the small fleet's round did not end\n");
        return 2;
    }

    std::printf("Probes while polling %d unreachable printers, %d samples; /24 scans, %d samples; "
                "under memory pressure, %d samples\n",
                FleetSize, samples, scanSamples, pressureSamples);
    Figures figures;
    const QString cidr = net + "0.0/28";
    const QString silentCidr = net + "9.0/24";
    const QString silentQuarter = net + "9.0/26";
    const auto refreshQuiet = [&] {
        const std::optional<double> seconds = small.refresh("answering");
        figures.failures += int(!seconds);
        if (seconds)
            figures.quietRefresh.push_back(*seconds);
    };
    const auto refreshDuringScan = [&](Collector &collector, std::vector<double> &times) {
        const std::optional<double> seconds = collector.refreshDuringScan("answering", silentCidr);
        figures.failures += int(!seconds);
        if (seconds)
            times.push_back(*seconds);
    };
    for (int sample = 0; sample < samples; ++sample) {
        const auto measure = [&](Collector &collector, std::vector<double> &detections,
                                 std::vector<double> &discoveries) {
            const std::optional<double> detected = collector.detect(printerHost);
            const std::optional<double> discovered = collector.discover(cidr, {printerHost});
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
            refreshQuiet();
            refreshDuringScan(small, figures.scanRefresh);
        } else {
            measureLoaded();
            measure(idle, figures.idleDetection, figures.idleDiscovery);
            refreshDuringScan(small, figures.scanRefresh);
            refreshQuiet();
        }
    }

    for (int sample = 0; sample < scanSamples; ++sample)
        scanSilentHosts(idle, loaded, silentCidr, sample % 2 == 0, figures.longScans, figures.failures);

    const QJsonObject answering{{"generation", 0},
                                {"config", QJsonObject{{"id", "answering"}, {"name", printerHost},
                                                       {"host", printerHost}, {"port", 161}, {"version", "2c"}}},
                                {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}};
    for (int sample = 0; sample < pressureSamples; ++sample) {
        // (f): the saves queue the whole fleet's polls again, the answering printer last.
        if (!saveFleet(loaded.window, net)
            || !test::callCollector(loaded.window, "printers.save", answering).contains("result")) {
            std::fprintf(stderr, "the fleet could not be saved again\n");
            return 2;
        }
        if (sample % 2 == 0) {
            refreshDuringScan(loaded, figures.refreshAfterSaves);
            refreshDuringScan(small, figures.smallFleetRefresh);
        } else {
            refreshDuringScan(small, figures.smallFleetRefresh);
            refreshDuringScan(loaded, figures.refreshAfterSaves);
        }

        // (g)
        const std::vector<std::pair<Collector *, QString>> pressed{{&idle, idleMeminfo}, {&loaded, loadedMeminfo}};
        if (!setPressure(pressed, true)) {
            std::fprintf(stderr, "the collectors did not come under memory pressure\n");
            return 2;
        }
        scanSilentHosts(idle, loaded, silentQuarter, sample % 2 == 0, figures.pressureScans, figures.failures);
        if (!setPressure(pressed, false)) {
            std::fprintf(stderr, "the memory pressure did not end\n");
            return 2;
        }

        // (h)
        if (beforeProgram.isEmpty())
            continue;
        if (sample % 2 == 0) {
            measureScanCost(loaded, silentQuarter, figures.cost, figures.failures);
            measureScanCost(before, silentQuarter, figures.costBefore, figures.failures);
        } else {
            measureScanCost(before, silentQuarter, figures.costBefore, figures.failures);
            measureScanCost(loaded, silentQuarter, figures.cost, figures.failures);
        }
    }

    bool met = true;
    if (samples > 0) {
        std::printf("(a) detection of an answering printer\n");
        printSides(figures.idleDetection, figures.loadedDetection);
        if (!figures.idleDetection.empty() && !figures.loadedDetection.empty()) {
            const double extra = *std::max_element(figures.loadedDetection.begin(), figures.loadedDetection.end())
                - median(figures.idleDetection);
            met = withinGoal("worst extra detection wait (s)", extra, DetectionExtraGoalS) && met;
        }
        std::printf("(b) discovery of a /28\n");
        met = discoveryWithinGoal("discovery time ratio", figures.idleDiscovery, figures.loadedDiscovery) && met;
        std::printf("(c) the round's own time for %d printers, at the pace of each stretch\n", FleetSize);
        printSpread("with probes", figures.roundWithProbes, " s");
        printSpread("without", figures.roundWithout, " s");
    }
    if (scanSamples > 0) {
        std::printf("(d) discovery of a /24 where no host answers\n");
        met = silentScansWithinGoals(figures.longScans) && met;
    }
    if (samples > 0) {
        std::printf("(e) refresh of an answering printer on a small fleet\n");
        printSides(figures.quietRefresh, figures.scanRefresh, "without a scan", "during a scan");
        if (!figures.quietRefresh.empty() && !figures.scanRefresh.empty()) {
            const double extra = median(figures.scanRefresh) - median(figures.quietRefresh);
            const double worst = *std::max_element(figures.scanRefresh.begin(), figures.scanRefresh.end())
                - median(figures.quietRefresh);
            std::printf("  worst extra wait %.3f s\n", worst);
            met = withinGoal("median extra refresh wait during a scan (s)", extra, RefreshExtraGoalS) && met;
        }
    }
    if (pressureSamples > 0) {
        std::printf("(f) refresh during a scan, right after %d printers were saved\n", FleetSize);
        printSides(figures.smallFleetRefresh, figures.refreshAfterSaves, "small fleet", "after the saves");
        if (!figures.refreshAfterSaves.empty())
            met = withinGoal("median refresh after the saves (s)", median(figures.refreshAfterSaves),
                             RefreshAfterSavesGoalS)
                && met;
        std::printf("(g) discovery of a /26 where no host answers, under memory pressure (one slot)\n");
        met = silentScansWithinGoals(figures.pressureScans) && met;
        if (!beforeProgram.isEmpty()) {
            std::printf("(h) discovery of a /26 where no host answers, beside the fleet, per build\n");
            printScanCost("this build", figures.cost);
            printScanCost("build before", figures.costBefore);
        }
    }
    std::printf("failed probes, scans or refreshes: %d\n", figures.failures);
    met = meetsGoal("no failed probe, scan or refresh", figures.failures == 0) && met;

    idle.process.stop();
    loaded.process.stop();
    small.process.stop();
    before.process.stop();
    printer.stop();
    space.remove();
    return goalExitCode(met);
}
