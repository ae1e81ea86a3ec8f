// One Monitor round over a fleet of simulated printers (recorded walks repeated
// under distinct communities, served by snmpsim on loopback) with the real client
// and stores. Prints the round's wall time against the ideal (printers / capacity x
// median single-poll time measured in the same run), peak resident memory and CPU
// time per poll.
//
// Real printers answer independently; one snmpsim process answers one request at a
// time, so the fleet is spread over several agents to keep the agent from being
// what is measured.
//
// usage: bench_monitor_round [printers=1000] [agents=4]
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "monitoring/Monitor.h"
#include "monitoring/PrinterProfiles.h"
#include "monitoring/SnmpClient.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace kvel;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakResidentKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Polls one printer through the client and returns the milliseconds it took.
qint64 timeOnePoll(SnmpClient &client, const QJsonObject &target, const QJsonObject &credentials)
{
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    client.request(target, credentials, [&](Result<QJsonObject>) { loop.quit(); });
    loop.exec();
    return timer.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int printers = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int agentCount = std::max(1, argc > 2 ? QByteArray(argv[2]).toInt() : 4);
    const QString fixtures = test::fixturesDir();
    if (fixtures.isEmpty()) {
        std::fprintf(stderr, "shared fixtures not found (set KVEL_FIXTURES_DIR)\n");
        return 2;
    }
    const QDir recordings(fixtures + "/snmprec");
    const QStringList sources = recordings.entryList({"*.snmprec"}, QDir::Files, QDir::Name);

    QTemporaryDir fleetDir;
    QStringList fleet;
    QList<QStringList> perAgent(agentCount);
    for (int i = 0; i < printers; ++i) {
        const QString path = fleetDir.filePath(QStringLiteral("fleet%1.snmprec").arg(i, 4, 10, QLatin1Char('0')));
        QFile::copy(recordings.filePath(sources[i % sources.size()]), path);
        fleet << path;
        perAgent[i % agentCount] << path;
    }
    std::vector<std::unique_ptr<test::SnmpSim>> agents;
    for (const QStringList &files : perAgent) {
        agents.push_back(std::make_unique<test::SnmpSim>());
        if (!agents.back()->start(files)) {
            std::fprintf(stderr, "snmpsim did not start:\n%s\n", qPrintable(agents.back()->log()));
            return 2;
        }
    }

    test::TempDataDir dir;
    Repository repository(dir.filePath("printers.sqlite"));
    CredentialStore credentials(dir.filePath("credentials"),
                                makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key")));
    for (int i = 0; i < printers; ++i) {
        const QString id = QFileInfo(fleet[i]).completeBaseName();
        const int port = agents[i % agentCount]->port();
        repository.savePrinter({{"id", id}, {"name", id}, {"host", "127.0.0.1"}, {"port", port}, {"version", "2c"}}, id);
        const QJsonObject secret{{"version", "2c"}, {"community", id}};
        credentials.store(id, SecureBytes(QJsonDocument(secret).toJson(QJsonDocument::Compact)));
    }

    SnmpClient client;
    const QJsonObject catalog = builtInProfiles();

    // Median single poll, one at a time, over the first recordings.
    QList<qint64> singles;
    for (int i = 0; i < std::min(printers, 24); ++i) {
        const QString id = QFileInfo(fleet[i]).completeBaseName();
        QJsonObject target = std::get<0>(resolveReaderProfile(catalog, std::get<0>(repository.printer(id))));
        singles << timeOnePoll(client, target, {{"version", "2c"}, {"community", id}});
    }
    std::sort(singles.begin(), singles.end());
    const double median = singles[singles.size() / 2];

    Monitor monitor(repository, credentials, client);
    monitor.setProfileResolver([catalog](const QJsonObject &config) { return resolveReaderProfile(catalog, config); });
    int recorded = 0;
    QEventLoop loop;
    QObject::connect(&monitor, &Monitor::snapshotRecorded, [&] {
        if (++recorded == printers)
            loop.quit();
    });
    const double cpuBefore = cpuSeconds();
    QElapsedTimer round;
    round.start();
    monitor.start();
    loop.exec();
    const double wall = round.elapsed();
    const double cpu = cpuSeconds() - cpuBefore;

    const double ideal = printers / 2.0 * median;
    std::printf("printers %d on %d agents, median single poll %.0f ms\n", printers, agentCount, median);
    std::printf("round %.0f ms, ideal %.0f ms, ratio %.2f (goal <= 1.2)\n", wall, ideal, wall / ideal);
    std::printf("peak resident memory %.1f MB (goal < 100 MB)\n", peakResidentKb() / 1024.0);
    std::printf("CPU time per poll %.2f ms\n", cpu * 1000.0 / printers);
    return 0;
}
