// A polling round of the real collector program over a fleet of simulated printers:
// the printer recordings (the project's own, then the real walks when present)
// repeated under distinct communities, spread over several quiet snmpsim agents on
// loopback (one agent answers one request at a time, so one agent for the whole
// fleet would measure the agent). The program runs as it does for a
// user: headless, its own data directory, printers saved over the local channel.
//
// Prints, per fleet size: the single poll's time (in the idle program, half before
// and half after the round), the round's wall time against its ideal (printers / 2
// polls in flight x the median single poll; printed only, as a busy machine moves
// it), the polls in flight during the round (the program's own count, asked every
// 100 ms), CPU time per poll for each busy thread of the program, and its peak
// resident memory.
//
// Goals of a run alone: peak memory <= 100 MB, and the round keeps two polls in
// flight: on average at least 1.5 (one poll at a time gives 1). Neither judges
// speed. Speed is judged only against an earlier build: KVEL_BENCH_BEFORE=<its
// kvel-collector> runs it and this build alternately per fleet size
// (KVEL_BENCH_RUNS each, default 3; which goes first alternates), prints
// min/median/max of both, and judges this build's figures alone: CPU per poll
// (median) and the single poll (median of all samples) each at most 1.1x the
// earlier build's, its polls in flight (median) and its peak memory as above. The
// earlier build's own figures are the yardstick and are not judged.
//
// Polls are timed by their recording, which the program announces at once with
// "email.changed" (sent for every recorded snapshot, e-mail off too), not by the
// "printer.changed" announcements that it holds back for a batch: a single poll runs
// from its refresh request to its recording, a round from its request to the last
// recording. The round still waits for every printer's "printer.changed". The
// program's own rounds are set an hour apart so that they keep out of the samples;
// a single poll that another poll still overlaps is sampled again.
//
// Exits 1 when a goal is missed, 2 when nothing valid was measured: the program or
// its peers did not run, a round did not record each printer exactly once, or
// background polls kept breaking the single polls (it says which, and what to do).
//
// usage: bench_fleet_round [printers...]      default 100 1000 5000
// KVEL_BENCH_COLLECTOR=<program> runs another build of the collector.
#include "bench/BuildCompare.h"
#include "bench/EventWait.h"
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"
#include "platform/LocalEndpoint.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QMap>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

using namespace kvel;

namespace {

constexpr int AgentCount = 8;
constexpr int SinglePolls = 48;
constexpr int SampleAttempts = 5;
constexpr int QuietIntervalSeconds = 3600;

constexpr double MemoryLimitMb = 100;
constexpr double InFlightFloor = 1.5;
constexpr int InFlightSampleMs = 100;
constexpr double SlowerLimit = 1.1;

enum class Outcome { Met, Missed, Invalid };

// One run over a fleet.
struct Figures {
    double cpuPerPollMs = 0;
    double roundMs = 0;
    double overlap = 0;  // the round against its ideal
    double inFlight = 0;  // polls in flight during the round, on average
    double peakMb = 0;
    std::vector<double> singles;
};

struct Cpu {
    double user = 0;    // in clock ticks of 10 ms
    double system = 0;
    double exact = 0;   // both, to the nanosecond
};

// CPU seconds per thread of a process, by thread name ("comm"), summed over
// threads of the same name.
QMap<QString, Cpu> threadCpu(qint64 pid)
{
    QMap<QString, Cpu> seconds;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + "/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        if (tid == QString::number(pid))
            name = QStringLiteral("main");
        if (fields.size() > 12) {
            seconds[name].user += fields[11].toLongLong() / ticks;
            seconds[name].system += fields[12].toLongLong() / ticks;
        }
        QFile schedstat(tasks.filePath(tid + "/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            seconds[name].exact += schedstat.readAll().split(' ').value(0).toLongLong() / 1e9;
    }
    return seconds;
}

long peakResidentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The program's local client: sends requests (at most 8 in flight), counts the
// recordings ("email.changed") and each printer's "printer.changed".
class Channel : public QObject {
public:
    bool open(const QString &dataDir)
    {
        auto key = loadInstallationKey(dataDir, false);
        if (key.index() != 0)
            return false;
        QObject::connect(&m_client, &IpcClient::notification, this, [this](const QString &event, const QJsonObject &params) {
            if (event == QLatin1String("printer.changed"))
                ++m_changed[params.value("id").toString()];
            else if (event == QLatin1String("email.changed"))
                ++m_recorded;
        });
        bool ready = false;
        QObject::connect(&m_client, &IpcClient::ready, this, [&ready] { ready = true; });
        if (isError(m_client.open(dataDir, std::move(std::get<SecureBytes>(key)))))
            return false;
        return waitFor([&] { return ready; }, 20000);
    }

    // Sends every request, keeping 8 in flight; true when all were answered without error.
    bool requestAll(const QString &method, const QList<QJsonObject> &params)
    {
        int next = 0;
        int answered = 0;
        bool ok = true;
        std::function<void()> sendNext = [&] {
            if (next >= params.size())
                return;
            m_client.request(method, params[next++], [&](Result<QJsonObject> result) {
                if (isError(result) && ok)
                    std::fprintf(stderr, "%s: %s\n", qPrintable(method), qPrintable(errorOf(result).code));
                ok = ok && !isError(result);
                ++answered;
                sendNext();
            });
        };
        for (int i = 0; i < 8; ++i)
            sendNext();
        return waitFor([&] { return answered == params.size(); }, 600000) && ok;
    }

    QJsonObject request(const QString &method, const QJsonObject &params = {})
    {
        std::optional<Result<QJsonObject>> reply;
        m_client.request(method, params, [&](Result<QJsonObject> result) { reply = std::move(result); });
        waitFor([&] { return reply.has_value(); }, 60000);
        return reply && !isError(*reply) ? std::get<0>(*reply) : QJsonObject();
    }

    // Asks how many polls are in flight without waiting; the answers collect in
    // inFlightSamples().
    void sampleInFlight()
    {
        m_client.request("runtime.info", {}, [this](Result<QJsonObject> result) {
            if (!isError(result))
                m_inFlight.push_back(std::get<0>(result).value("monitor").toObject().value("active").toInt());
        });
    }

    std::vector<int> takeInFlightSamples() { return std::exchange(m_inFlight, {}); }

    int recorded() const { return m_recorded; }
    int changed(const QString &id) const { return m_changed.value(id); }
    QMap<QString, int> changedAll() const { return m_changed; }

    // Until the program's monitor has nothing running or queued.
    bool waitIdle()
    {
        return waitFor([&] {
            const QJsonObject monitor = request("runtime.info").value("monitor").toObject();
            return monitor.value("active").toInt() == 0 && monitor.value("queued").toInt() == 0;
        }, 1800000, 500);
    }

private:
    IpcClient m_client;
    QMap<QString, int> m_changed;
    int m_recorded = 0;
    std::vector<int> m_inFlight;
};

// The program's own rounds an hour apart, so that none starts during the samples.
bool quietSchedule(Channel &channel)
{
    QJsonObject settings = channel.request("settings.get");
    if (settings.isEmpty())
        return false;
    settings.insert("intervalSeconds", QuietIntervalSeconds);
    const QJsonValue generation = channel.request("runtime.info").value("generation");
    return !channel.request("settings.save", {{"generation", generation}, {"settings", settings}}).isEmpty();
}

// A poll of one printer alone, from its request to its recording; nothing when no
// recording came, or another poll's recording came with it and voided the sample.
std::optional<double> singlePoll(Channel &channel, const QString &id)
{
    const int recorded = channel.recorded();
    const int announced = channel.changed(id);
    QElapsedTimer timer;
    timer.start();
    channel.request("printers.refresh", {{"id", id}});
    const bool polled = waitFor([&] { return channel.recorded() > recorded; }, 60000);
    const double ms = timer.nsecsElapsed() / 1e6;
    // The recording was this printer's, and its batch is out before the next poll.
    const bool ownPoll = polled && waitFor([&] { return channel.changed(id) > announced; }, 60000);
    if (ownPoll && channel.recorded() == recorded + 1)
        return ms;
    std::fprintf(stderr, "a single poll of %s: %d recordings, %s\n", qPrintable(id), channel.recorded() - recorded,
                 ownPoll ? "announced" : "not announced");
    return std::nullopt;
}

QJsonObject printerSave(const QString &id, const QString &host, quint16 port)
{
    return {{"generation", 0},
            {"config", QJsonObject{{"id", id}, {"name", id}, {"host", host}, {"port", port}, {"version", "2c"}}},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", id}}}};
}

std::optional<Figures> runFleet(const QString &program, int printers, const QStringList &sources)
{
    Figures figures;
    QTemporaryDir fleetDir;
    std::vector<QStringList> perAgent(AgentCount);
    QStringList ids;
    for (int i = 0; i < printers; ++i) {
        const QString id = QStringLiteral("fleet%1").arg(i, 5, 10, QLatin1Char('0'));
        const QString path = fleetDir.filePath(id + ".snmprec");
        QFile::copy(sources[i % sources.size()], path);
        perAgent[i % AgentCount] << path;
        ids << id;
    }
    // Every printer has its own port; each agent serves all its printers' recordings
    // on each of its ports.
    std::vector<std::unique_ptr<test::SnmpSim>> agents;
    for (const QStringList &files : perAgent) {
        agents.push_back(std::make_unique<test::SnmpSim>());
        agents.back()->setAddress(QHostAddress(QStringLiteral("127.0.%1.1").arg(agents.size())));
        agents.back()->setQuiet(true);
        // A session of its own, as a printer is a device of its own: with the kernel's
        // session groups, agents in ours would share the collector's part of a loaded
        // machine, and two polls in flight would take as long as one after the other.
        agents.back()->setCommandPrefix({QStringLiteral("setsid")});
        agents.back()->setEndpointCount(int(files.size()));
        if (!agents.back()->start(files)) {
            std::fprintf(stderr, "snmpsim did not start\n");
            return std::nullopt;
        }
    }

    test::TempDataDir home;
    if (!test::isolateUserFolders(home.path()))
        return std::nullopt;
    const QString dataDir = home.filePath("data");
    test::CollectorProcess collector(program);
    if (!collector.start(dataDir)) {
        std::fprintf(stderr, "collector did not start: %s\n", qPrintable(collector.log()));
        return std::nullopt;
    }
    const QString canonical = QFileInfo(dataDir).canonicalFilePath();
    const qint64 pid = collector.processId();
    Channel channel;
    if (!channel.open(canonical)) {
        std::fprintf(stderr, "cannot reach the collector\n");
        return std::nullopt;
    }
    QList<QJsonObject> saves;
    for (int i = 0; i < printers; ++i)
        saves << printerSave(ids[i], QStringLiteral("127.0.%1.1").arg(i % AgentCount + 1),
                             agents[i % AgentCount]->ports().at(i / AgentCount));
    std::fprintf(stderr, "saving %d printers...\n", printers);
    if (!channel.requestAll("printers.save", saves) || !quietSchedule(channel) || !channel.waitIdle()) {
        std::fprintf(stderr, "saving the fleet failed\n");
        return std::nullopt;
    }

    // Single polls, one printer at a time in the idle program, half before and half
    // after the round: the machine's load drifts, and the ideal is their median.
    std::vector<double> singles;
    const auto singlePolls = [&](int first) {
        for (int i = first; i < std::min(printers, first + SinglePolls / 2); ++i) {
            const QString id = ids[(i * 37) % printers];
            std::optional<double> sample;
            for (int attempt = 0; !sample && attempt < SampleAttempts; ++attempt) {
                if (attempt > 0 && !channel.waitIdle())
                    break;
                sample = singlePoll(channel, id);
            }
            if (!sample) {
                std::fprintf(stderr,
                             "nothing valid measured: %d single polls of %s in a row were not that poll alone.\n"
                             "Polls nobody asked for (a retry, a round of the program's own) or a busy machine "
                             "broke them; run the benchmark again when the machine is quieter, or with fewer "
                             "printers.\n",
                             SampleAttempts, qPrintable(id));
                return false;
            }
            singles.push_back(*sample);
        }
        return true;
    };
    if (!singlePolls(0))
        return std::nullopt;

    std::fprintf(stderr, "round...\n");
    const QMap<QString, Cpu> cpuBefore = threadCpu(pid);
    const int recordedBefore = channel.recorded();
    const QMap<QString, int> announcedBefore = channel.changedAll();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &channel, [&channel] { channel.sampleInFlight(); });
    sampler.start(InFlightSampleMs);
    QElapsedTimer round;
    round.start();
    channel.request("printers.refresh");
    if (!waitFor([&] { return channel.recorded() - recordedBefore >= printers; }, 3600000)) {
        std::fprintf(stderr, "the round did not finish\n");
        return std::nullopt;
    }
    const double wall = round.nsecsElapsed() / 1e6;
    sampler.stop();
    const std::vector<int> inFlight = channel.takeInFlightSamples();
    if (inFlight.empty()) {
        std::fprintf(stderr, "nothing valid measured: the round was too short to count its polls in flight; "
                             "run it with more printers\n");
        return std::nullopt;
    }
    const QMap<QString, Cpu> cpuAfter = threadCpu(pid);
    const auto allAnnounced = [&] {
        return std::all_of(ids.begin(), ids.end(),
                           [&](const QString &id) { return channel.changed(id) > announcedBefore.value(id); });
    };
    if (!waitFor(allAnnounced, 60000) || !channel.waitIdle())
        return std::nullopt;
    // Every printer announced and as many recordings as printers: one each.
    const int recordings = channel.recorded() - recordedBefore;
    if (recordings != printers) {
        std::fprintf(stderr,
                     "nothing valid measured: the round recorded %d snapshots for %d printers (polls nobody asked "
                     "for ran during it); run the benchmark again when the machine is quieter\n",
                     recordings, printers);
        return std::nullopt;
    }
    if (!singlePolls(SinglePolls / 2))
        return std::nullopt;
    const double typical = median(singles);

    const double ideal = printers / 2.0 * typical;
    const double peakMb = peakResidentKb(pid) / 1024.0;
    std::printf("%5d printers on %d agents: single poll to its recording, median %.2f ms (min %.2f, max %.2f)\n",
                printers, AgentCount, typical, *std::min_element(singles.begin(), singles.end()),
                *std::max_element(singles.begin(), singles.end()));
    figures.inFlight = std::accumulate(inFlight.begin(), inFlight.end(), 0.0) / double(inFlight.size());
    std::printf("      round %.0f ms, ideal %.0f ms, ratio %.2f (printed only); polls in flight %.2f on average\n",
                wall, ideal, wall / ideal, figures.inFlight);
    Cpu total;
    for (auto it = cpuAfter.begin(); it != cpuAfter.end(); ++it) {
        const Cpu before = cpuBefore.value(it.key());
        const Cpu used{(it.value().user - before.user) * 1000.0 / printers,
                       (it.value().system - before.system) * 1000.0 / printers,
                       (it.value().exact - before.exact) * 1000.0 / printers};
        total.user += used.user;
        total.system += used.system;
        total.exact += used.exact;
        if (used.exact >= 0.01)
            std::printf("      CPU per poll, thread %-16s %.3f ms (user %.2f, system %.2f)\n", qPrintable(it.key()),
                        used.exact, used.user, used.system);
    }
    std::printf("      CPU per poll, whole program  %.3f ms (user %.2f, system %.2f)\n", total.exact, total.user,
                total.system);
    std::printf("      peak resident memory %.1f MB\n", peakMb);
    figures.cpuPerPollMs = total.exact;
    figures.roundMs = wall;
    figures.overlap = wall / ideal;
    figures.peakMb = peakMb;
    figures.singles = std::move(singles);
    return figures;
}

// The goals that speak of this build alone: its memory, and two polls in flight.
bool meetsOwnGoals(double peakMb, double inFlight)
{
    const bool small = withinGoal("peak resident memory (MB)", peakMb, MemoryLimitMb);
    const bool overlapped = reachesGoal("polls in flight during the round, on average", inFlight, InFlightFloor);
    return small && overlapped;
}

// The program against an earlier build over one fleet size, alternated. The earlier
// build's figures are the yardstick; only this build's are judged.
Outcome compareBuilds(const QString &program, const QString &before, int printers, int runs,
                      const QStringList &sources)
{
    std::vector<double> cpu[2];
    std::vector<double> round[2];
    std::vector<double> singles[2];
    std::vector<double> overlap[2];
    std::vector<double> inFlight[2];
    std::vector<double> peakMb[2];
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            // Which build goes first alternates, so a drift of the machine's load hits both.
            const int side = (run + k) % 2;
            std::printf("%s build, run %d:\n", side == 0 ? "earlier" : "this", run + 1);
            const std::optional<Figures> figures = runFleet(side == 0 ? before : program, printers, sources);
            if (!figures)
                return Outcome::Invalid;
            cpu[side].push_back(figures->cpuPerPollMs);
            round[side].push_back(figures->roundMs);
            singles[side].insert(singles[side].end(), figures->singles.begin(), figures->singles.end());
            overlap[side].push_back(figures->overlap);
            inFlight[side].push_back(figures->inFlight);
            peakMb[side].push_back(figures->peakMb);
        }
    }
    std::printf("%d printers, %d runs a build, alternated:\n", printers, runs);
    const char *builds[2] = {"earlier build", "this build   "};
    for (int side = 0; side < 2; ++side) {
        std::printf(" %s\n", builds[side]);
        printSpread("CPU per poll          ", cpu[side], " ms");
        printSpread("single poll (samples) ", singles[side], " ms");
        printSpread("round                 ", round[side], " ms");
        printSpread("round / its ideal     ", overlap[side], " (printed only)");
        printSpread("polls in flight       ", inFlight[side], "");
        printSpread("peak resident memory  ", peakMb[side], " MB");
    }
    bool met = withinGoal("median CPU per poll / the earlier build's", median(cpu[1]) / median(cpu[0]), SlowerLimit);
    met = withinGoal("median single poll / the earlier build's", median(singles[1]) / median(singles[0]),
                     SlowerLimit)
       && met;
    met = meetsOwnGoals(*std::max_element(peakMb[1].begin(), peakMb[1].end()), median(inFlight[1])) && met;
    return met ? Outcome::Met : Outcome::Missed;
}

Outcome runAlone(const QString &program, int printers, const QStringList &sources)
{
    const std::optional<Figures> figures = runFleet(program, printers, sources);
    if (!figures)
        return Outcome::Invalid;
    std::printf("  (speed is judged only against an earlier build: KVEL_BENCH_BEFORE)\n");
    return meetsOwnGoals(figures->peakMb, figures->inFlight) ? Outcome::Met : Outcome::Missed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList sources = test::printerRecordings();
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QByteArray(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {100, 1000, 5000};
    const QString program = qEnvironmentVariable("KVEL_BENCH_COLLECTOR", QStringLiteral(KVEL_COLLECTOR_PATH));
    const QString before = qEnvironmentVariable("KVEL_BENCH_BEFORE");
    const int runs = benchRuns(3);
    bool met = true;
    for (const int printers : sizes) {
        Outcome outcome = Outcome::Invalid;
        if (printers > 0)
            outcome = before.isEmpty() ? runAlone(program, printers, sources)
                                       : compareBuilds(program, before, printers, runs, sources);
        if (outcome == Outcome::Invalid)
            return 2;
        met = met && outcome == Outcome::Met;
    }
    return goalExitCode(met);
}
