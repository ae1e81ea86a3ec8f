// Full polls of every recorded printer through SnmpClient, side by side with
// net-snmp's command-line walkers over the same subtrees on the same agent.
// Prints, per printer and version, milliseconds per poll for both, their ratio
// (goal: at most 1.25) and the request lines the agent logged per poll for
// each (one per PDU, or per looked-up row of a bulk request): a measure of round trips.
// Then a healthy v2c poll alone and with a poll of a silent SNMPv3 printer sent
// 100 ms before it on the same client (goal: the silent printer costs nothing).

#include "monitoring/SnmpClient.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace kvel;

namespace {

constexpr int kRounds = 5;
const QStringList walkedSubtrees{"1.3.6.1.2.1.43.11.1.1", "1.3.6.1.2.1.43.10.2.1",
                                 "1.3.6.1.2.1.25.3.5.1.1", "1.3.6.1.2.1.25.3.5.1.2",
                                 "1.3.6.1.2.1.43.18.1.1"};

void waitFor(const std::optional<bool> &done)
{
    const QDeadlineTimer deadline(30000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

bool poll(SnmpClient &client, quint16 port, const QString &version, const QString &community)
{
    std::optional<bool> ok;
    client.request({{"id", "bench"}, {"name", "Bench"}, {"host", "127.0.0.1"}, {"port", port},
                    {"version", version}},
                   {{"version", version}, {"community", community}},
                   [&ok](Result<QJsonObject> result) { ok = !isError(result); });
    waitFor(ok);
    return ok.value_or(false);
}

double pollMs(SnmpClient &client, quint16 port, const QString &community)
{
    QElapsedTimer timer;
    timer.start();
    if (!poll(client, port, "2c", community))
        std::fprintf(stderr, "healthy poll failed\n");
    return timer.nsecsElapsed() / 1e6;
}

void printSpread(const char *label, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%-48s min %8.1f  median %8.1f  max %8.1f ms\n", label, values.front(),
                values[values.size() / 2], values.back());
}

// The collector's one client with a silent SNMPv3 printer in its other slot: its
// engine discovery must not hold up the healthy printer's poll.
void silentV3Figures(SnmpClient &client, quint16 port, const QString &community)
{
    QUdpSocket silent;
    if (!silent.bind(QHostAddress::LocalHost, 0))
        return;
    const QJsonObject v3User{{"version", "3"}, {"username", "bench"}, {"securityLevel", "authPriv"},
                             {"authProtocol", "sha"}, {"authKey", "bench-auth"},
                             {"privProtocol", "aes"}, {"privKey", "bench-priv"}};
    std::vector<double> alone;
    std::vector<double> beside;
    for (int round = 0; round < kRounds; ++round) {
        alone.push_back(pollMs(client, port, community));
        std::optional<bool> silentDone;
        client.request({{"id", "silent"}, {"name", "Silent"}, {"host", "127.0.0.1"},
                        {"port", silent.localPort()}, {"version", "3"}},
                       v3User, [&silentDone](Result<QJsonObject>) { silentDone = true; });
        QDeadlineTimer pause(100);
        while (!pause.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        beside.push_back(pollMs(client, port, community));
        client.cancel("silent");
        waitFor(silentDone);
    }
    printSpread("healthy v2c poll alone", alone);
    printSpread("healthy v2c poll beside a silent v3 printer", beside);
}

void runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MIBS", "");
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    process.waitForFinished(30000);
}

void walkWithTools(quint16 port, const QString &version, const QString &community)
{
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(port);
    runTool("snmpget", {"-v" + version, "-c", community, "-On", peer, "1.3.6.1.2.1.1.1.0"});
    for (const QString &subtree : walkedSubtrees) {
        if (version == "1")
            runTool("snmpwalk", {"-v1", "-c", community, "-On", peer, subtree});
        else
            runTool("snmpbulkwalk", {"-v2c", "-Cr20", "-c", community, "-On", peer, subtree});
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = test::fixturesDir() + "/snmprec";
    const QStringList names = QDir(folder).entryList({"*.snmprec"}, QDir::Files, QDir::Name);
    QStringList paths;
    for (const QString &name : names)
        paths << folder + "/" + name;
    test::SnmpSim agent;
    if (names.isEmpty() || !agent.start(paths)) {
        std::fprintf(stderr, "cannot start snmpsimd with the recordings in %s\n", qPrintable(folder));
        return 1;
    }
    SnmpClient client;
    std::printf("%-28s %-4s %10s %10s %7s %10s %10s\n", "printer", "ver", "client ms",
                "tools ms", "ratio", "client lk", "tools lk");
    for (const QString &name : names) {
        const QString community = QFileInfo(name).completeBaseName();
        for (const QString &version : {QStringLiteral("2c"), QStringLiteral("1")}) {
            poll(client, agent.port(), version, community);  // warm the agent's index
            qint64 clientNs = 0;
            qint64 toolsNs = 0;
            int clientTrips = 0;
            int toolTrips = 0;
            for (int round = 0; round < kRounds; ++round) {
                int before = agent.answeredRequests();
                QElapsedTimer timer;
                timer.start();
                if (!poll(client, agent.port(), version, community))
                    std::fprintf(stderr, "poll of %s failed\n", qPrintable(name));
                clientNs += timer.nsecsElapsed();
                QThread::msleep(50);  // let the agent's log catch up
                clientTrips += agent.answeredRequests() - before;

                before = agent.answeredRequests();
                timer.restart();
                walkWithTools(agent.port(), version, community);
                toolsNs += timer.nsecsElapsed();
                QThread::msleep(50);
                toolTrips += agent.answeredRequests() - before;
            }
            const double clientMs = clientNs / 1e6 / kRounds;
            const double toolsMs = toolsNs / 1e6 / kRounds;
            std::printf("%-28s %-4s %10.1f %10.1f %7.2f %10.1f %10.1f\n", qPrintable(community),
                        qPrintable(version), clientMs, toolsMs, clientMs / toolsMs,
                        double(clientTrips) / kRounds, double(toolTrips) / kRounds);
        }
    }
    silentV3Figures(client, agent.port(), QFileInfo(names.first()).completeBaseName());
    return 0;
}
