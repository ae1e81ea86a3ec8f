// What a recorded snapshot costs the real collector program when the forwarding
// journal and the cloud outbox are at their shared 256 MiB budget, against the same
// far below it. A few printers (snmpsim on loopback) are bound to the cloud, whose
// server is unreachable; each run polls them one after the other and measures the
// program's main thread (its CPU time from /proc, in nanoseconds) from the first
// refresh until the thread is quiet again: the recording, the budget run after it
// and the queue step that seals the new row into the outbox, with its budget run.
//
// Three prepared data directories, copied afresh for every run:
// - below: nothing journalled or queued;
// - journal: 256 MiB of journal rows of an earlier queue (quarantined, so the queue
//   step leaves them) written over the last hour, each from a real recorded poll;
// - outbox: 256 MiB of sealed batches waiting for the unreachable server.
// The files are made by the earlier build when one is given (the layout it would
// have left), so this build also shows that it opens such files and keeps them.
//
// Goal: at the budget a snapshot costs at most 5 ms more main-thread CPU than far
// below it (medians). What it may cost more is the commits of what the budget trims
// (about 1 ms of the thread's CPU each, mostly the kernel's sync, on a loaded
// machine); the fault it guards against cost seconds. With KVEL_BENCH_BEFORE=<earlier collector> both builds run,
// alternated, and the earlier build's figures are printed beside this build's.
//
// Exits 1 when the goal is missed, 2 when nothing valid was measured (a program or
// agent did not run, a run did not record each snapshot once, or the budget did not
// trim in a run at the budget).
//
// usage: bench_storage_budget [snapshots per run, default 30] [runs, default 3]
// KVEL_BENCH_COLLECTOR=<program> measures another build of the collector.
#include "bench/EventWait.h"
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "cloud/RegistrationSecret.h"
#include "core/CredentialStore.h"
#include "core/Envelope.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StorageBudget.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

using namespace kvel;

namespace {

constexpr int PrinterCount = 4;
constexpr double QuietCpuMs = 2;
constexpr double GoalExtraMs = 5;
const QString Community = QStringLiteral("mono-laser");
const QString QueueId = QStringLiteral("queue-1");
const QString EarlierQueueId = QStringLiteral("queue-0");
const QStringList Scenarios{QStringLiteral("below"), QStringLiteral("journal"), QStringLiteral("outbox")};

QJsonObject identityTexts()
{
    return QJsonObject{{"version", 1},
                       {"serverId", "server-1"},
                       {"customerId", "customer-1"},
                       {"collectorId", "collector-1"},
                       {"keyId", "key-1"}};
}

const SecureBytes &sealingKey()
{
    static const SecureBytes key(QByteArray(registrationKeyBytes, '\x6b'));
    return key;
}

QString printerId(int i)
{
    return QStringLiteral("printer-%1").arg(i);
}

// Nanoseconds the program's main thread has run on a CPU, in milliseconds.
double mainThreadCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/task/%1/schedstat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    return stat.readAll().split(' ').value(0).toDouble() / 1e6;
}

void pause(int ms)
{
    waitFor([] { return false; }, ms);
}

// Until the main thread has used less than QuietCpuMs in each of two 250 ms spells:
// what a poll left it to do (the budget, the queue step) is done.
bool waitQuiet(qint64 pid)
{
    QElapsedTimer timer;
    timer.start();
    double last = mainThreadCpuMs(pid);
    for (int calm = 0; calm < 2;) {
        if (timer.elapsed() > 600000)
            return false;
        pause(250);
        const double now = mainThreadCpuMs(pid);
        calm = now - last < QuietCpuMs ? calm + 1 : 0;
        last = now;
    }
    return true;
}

qint64 numberIn(const QString &path, const char *sql)
{
    return queryInt64(openDatabase(path, true), sql);
}

bool copyTree(const QString &from, const QString &to)
{
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) == 0;
}

// A running collector with one window connection that counts recordings.
class Collector {
public:
    explicit Collector(const QString &program)
        : m_process(program)
    {
    }

    bool start(const QString &dataDir)
    {
        m_dataDir = dataDir;
        if (!m_process.start(dataDir) || !test::openCollectorWindow(m_window, dataDir)) {
            std::fprintf(stderr, "collector did not start: %s\n", qPrintable(m_process.log()));
            return false;
        }
        QObject::connect(&m_window, &IpcClient::notification, [this](const QString &event, const QJsonObject &) {
            if (event == QLatin1String("email.changed"))
                ++m_recorded;
        });
        return waitIdle();
    }

    QJsonObject request(const QString &method, const QJsonObject &params = {})
    {
        return test::callCollector(m_window, method, params, 600000);
    }

    // No poll running or queued, and the main thread quiet.
    bool waitIdle()
    {
        const bool idle = waitFor(
            [&] {
                const QJsonObject monitor = request("runtime.info").value("result")["monitor"].toObject();
                return monitor["active"].toInt(-1) == 0 && monitor["queued"].toInt(-1) == 0;
            },
            600000, 250);
        return idle && waitQuiet(pid());
    }

    // One printer polled and its snapshot recorded.
    bool poll(const QString &id)
    {
        const int before = m_recorded;
        return request("printers.refresh", {{"id", id}}).contains("result")
            && waitFor([&] { return m_recorded > before; }, 120000);
    }

    qint64 pid() const { return m_process.processId(); }
    qint64 snapshots() const { return numberIn(m_dataDir + "/printers.sqlite", "SELECT COUNT(*) FROM snapshots"); }

private:
    test::CollectorProcess m_process;
    IpcClient m_window;
    QString m_dataDir;
    int m_recorded = 0;
};

struct RunFigures {
    double cpuMs = 0;  // main-thread CPU per snapshot
    double wallMs = 0; // from one refresh to the next one's recording
};

// The data directory every scenario starts from: the printers saved by the given
// program (its layout), bound to the cloud, whose registration secret is stored.
bool prepareBase(const QString &program, const QString &dir, const QList<quint16> &ports)
{
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QJsonArray bindings;
    {
        Collector collector(program);
        if (!collector.start(dir))
            return false;
        for (int i = 0; i < PrinterCount; ++i) {
            const QJsonObject config{{"id", printerId(i)}, {"name", printerId(i)}, {"host", "127.0.0.1"},
                                     {"port", ports[i]}, {"version", "2c"}};
            const QJsonObject saved = collector.request(
                "printers.save",
                {{"generation", 0}, {"config", config}, {"credentials", QJsonObject{{"version", "2c"}, {"community", Community}}}});
            if (!saved.contains("result")) {
                std::fprintf(stderr, "printers.save: %s\n", qPrintable(QJsonDocument(saved).toJson()));
                return false;
            }
            bindings.append(QJsonObject{{"localPrinterId", printerId(i)},
                                        {"printerId", "srv-" + printerId(i)},
                                        {"identity", QStringLiteral("127.0.0.1:%1:2c").arg(ports[i])}});
        }
        if (!collector.waitIdle() || !collector.poll(printerId(0)) || !collector.waitIdle()) {
            std::fprintf(stderr, "the printers were not polled\n");
            return false;
        }
    }
    // Enrolled with a server that no longer answers (nothing is due, so no sync runs).
    const QString reference = registrationSecretReference(QueueId, "key-1");
    QJsonObject state{{"enabled", true},          {"status", "active"},
                      {"accessState", "allowed"}, {"credentialMode", "persistent"},
                      {"credentialRef", reference}, {"serverUrl", "https://127.0.0.1:9"},
                      {"queueId", QueueId},       {"bindings", bindings},
                      {"generation", 1}};
    QJsonObject secret{{"token", "bench-token"}, {"key", QString::fromLatin1(sealingKey().toByteArray().toBase64())}};
    const QJsonObject identity = identityTexts();
    for (const char *member : {"serverId", "customerId", "collectorId", "keyId"}) {
        state.insert(member, identity.value(member));
        secret.insert(member, identity.value(member));
    }
    run(openDatabase(dir + "/cloud.sqlite", false), "INSERT INTO cloud_state VALUES(1,?)", {compactJson(state)});
    CredentialStore credentials(dir + "/credentials");
    return !isError(credentials.store(reference, SecureBytes(compactJson(secret))));
}

// The journal row a real poll of the base directory makes, as {"identity", "payload"}.
QJsonObject realJournalRow(const QString &baseDir, const QString &scratch)
{
    const Connection base = openDatabase(baseDir + "/printers.sqlite", true);
    Statement latest = prepare(base, "SELECT data FROM snapshots ORDER BY id DESC LIMIT 1");
    if (!step(latest))
        return {};
    const QJsonObject snapshot = storedObject(latest, 0);
    Repository repository(scratch);
    unwrap(repository.savePrinter(test::samplePrinter(snapshot.value("printerId").toString(), "127.0.0.1"), {}));
    const QJsonObject registration{{"queueId", EarlierQueueId},
                                   {"serverPrinterId", "srv-" + snapshot.value("printerId").toString()},
                                   {"identity", identityTexts()}};
    unwrap(repository.recordSnapshot(snapshot, registration));
    return unwrap(repository.nextJournal());
}

// Rows written over the last hour until one more would pass the budget; returns how
// many. write(created, identity) stores one row and returns its bytes.
template <typename Write>
qint64 fillToBudget(const Connection &connection, const Write &write)
{
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-3600);
    qint64 rows = 0;
    qint64 total = 0;
    qint64 last = 0;
    inTransaction(connection, [&] {
        while (total + last <= StorageBudgetBytes) {
            QJsonObject identity = identityTexts();
            identity.insert("batchId", QUuid::createUuid().toString(QUuid::WithoutBraces));
            last = write(isoUtc(start.addMSecs(rows * 10)), identity);
            total += last;
            ++rows;
        }
    });
    return rows;
}

bool prepareScenario(const QString &scenario, const QString &baseDir, const QString &dir, const QJsonObject &row)
{
    if (!copyTree(baseDir, dir))
        return false;
    const QJsonObject payload = row.value("payload").toObject();
    const QByteArray payloadText = compactJson(payload);
    if (scenario == "journal") {
        const Connection connection = openDatabase(dir + "/printers.sqlite", false);
        const qint64 rows = fillToBudget(connection, [&](const QString &created, const QJsonObject &identity) {
            const QByteArray identityText = compactJson(identity);
            run(connection,
                "INSERT INTO forwarding_journal(batchId,queueId,created,identity,payload,status) "
                "VALUES(?,?,?,?,?,'quarantined')",
                {identity.value("batchId").toString(), EarlierQueueId, created, identityText, payloadText});
            return qint64(identityText.size() + payloadText.size());
        });
        std::printf("  journal: %lld rows of %lld bytes\n", rows,
                    qlonglong(compactJson(row.value("identity").toObject()).size() + payloadText.size()));
    } else if (scenario == "outbox") {
        const Connection connection = openDatabase(dir + "/cloud.sqlite", false);
        const qint64 rows = fillToBudget(connection, [&](const QString &created, const QJsonObject &identity) {
            const QByteArray envelope = compactJson(unwrap(sealEnvelope(sealingKey(), identity, payload)));
            run(connection, "INSERT INTO cloud_outbox VALUES(?,?,?,?)",
                {identity.value("batchId").toString(), QueueId, created, envelope});
            return qint64(envelope.size());
        });
        std::printf("  outbox: %lld sealed batches\n", rows);
    }
    return true;
}

qint64 droppedSoFar(const QString &dir)
{
    return numberIn(dir + "/printers.sqlite", "SELECT value FROM native_metadata WHERE key='forwardingDropped'")
         + numberIn(dir + "/cloud.sqlite", "SELECT CAST(value AS INTEGER) FROM cloud_metadata WHERE key='nativeDropped'");
}

qint64 storedBytes(const QString &dir)
{
    return numberIn(dir + "/printers.sqlite", "SELECT COALESCE(SUM(length(CAST(payload AS BLOB))+length(CAST(identity "
                                              "AS BLOB))),0) FROM forwarding_journal")
         + numberIn(dir + "/cloud.sqlite", "SELECT COALESCE(SUM(length(CAST(envelope AS BLOB))),0) FROM cloud_outbox");
}

// One run of one program over a fresh copy of a scenario's directory.
std::optional<RunFigures> measureRun(const QString &program, const QString &templateDir, const QString &dir,
                                     bool atBudget, int snapshots)
{
    if (!copyTree(templateDir, dir))
        return std::nullopt;
    std::optional<RunFigures> figures;
    {
        QElapsedTimer startup;
        startup.start();
        Collector collector(program);
        if (!collector.start(dir))
            return std::nullopt;
        const double startMs = startup.nsecsElapsed() / 1e6;
        const qint64 recordedBefore = collector.snapshots();
        const qint64 droppedBefore = droppedSoFar(dir);
        const qint64 queuedBefore = numberIn(dir + "/cloud.sqlite", "SELECT COUNT(*) FROM cloud_outbox");
        const double cpuBefore = mainThreadCpuMs(collector.pid());
        QElapsedTimer wall;
        wall.start();
        for (int i = 0; i < snapshots; ++i) {
            if (!collector.poll(printerId(i % PrinterCount))) {
                std::fprintf(stderr, "a poll was not recorded\n");
                return std::nullopt;
            }
        }
        const double wallMs = wall.nsecsElapsed() / 1e6;
        if (!collector.waitIdle())
            return std::nullopt;
        const double cpuMs = mainThreadCpuMs(collector.pid()) - cpuBefore;
        const qint64 recorded = collector.snapshots() - recordedBefore;
        const qint64 dropped = droppedSoFar(dir) - droppedBefore;
        const qint64 queued = numberIn(dir + "/cloud.sqlite", "SELECT COUNT(*) FROM cloud_outbox") - queuedBefore;
        std::printf("    start-up %.0f ms; %lld snapshots, %lld sealed, %lld rows dropped; main thread %.2f ms "
                    "CPU a snapshot, %.1f ms wall\n",
                    startMs, qlonglong(recorded), qlonglong(queued), qlonglong(dropped), cpuMs / snapshots,
                    wallMs / snapshots);
        // Far below the budget every row is sealed into the outbox; at the budget rows
        // go for every snapshot (at most one may find room left).
        const bool valid = recorded == snapshots && (atBudget ? dropped >= snapshots - 1 : queued == snapshots);
        if (!valid) {
            std::fprintf(stderr, "nothing valid measured: %lld recordings for %d polls, %lld sealed, %lld dropped\n",
                         qlonglong(recorded), snapshots, qlonglong(queued), qlonglong(dropped));
            return std::nullopt;
        }
        figures = RunFigures{cpuMs / snapshots, wallMs / snapshots};
    }
    if (storedBytes(dir) > StorageBudgetBytes) {
        std::fprintf(stderr, "nothing valid measured: the files hold more than the budget\n");
        return std::nullopt;
    }
    QDir(dir).removeRecursively();
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int snapshots = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 30;
    const int runs = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3;
    const QString program = qEnvironmentVariable("KVEL_BENCH_COLLECTOR", QStringLiteral(KVEL_COLLECTOR_PATH));
    const QString before = qEnvironmentVariable("KVEL_BENCH_BEFORE");
    QStringList builds{program};
    if (!before.isEmpty())
        builds.prepend(before);

    test::TempDataDir root;
    if (!test::isolateUserFolders(root.filePath("user")))
        return 2;
    test::SnmpSim agent;
    agent.setQuiet(true);
    agent.setEndpointCount(PrinterCount);
    if (!agent.start({test::recordingPath(Community)})) {
        std::fprintf(stderr, "snmpsim did not start: %s\n", qPrintable(agent.log()));
        return 2;
    }
    std::printf("preparing the data directories with %s\n", qPrintable(builds.first()));
    const QString base = root.filePath("base");
    if (!prepareBase(builds.first(), base, agent.ports()))
        return 2;
    const QJsonObject row = realJournalRow(base, root.filePath("scratch.sqlite"));
    if (row.isEmpty())
        return 2;
    for (const QString &scenario : Scenarios) {
        if (!prepareScenario(scenario, base, root.filePath("template-" + scenario), row))
            return 2;
    }

    // figures[build][scenario]
    std::map<int, std::map<QString, std::vector<double>>> cpu;
    std::map<int, std::map<QString, std::vector<double>>> wall;
    int runNumber = 0;
    for (int round = 0; round < runs; ++round) {
        for (int k = 0; k < builds.size(); ++k) {
            // Which build goes first alternates, so a drift of the machine's load hits both.
            const int side = (round + k) % builds.size();
            for (int s = 0; s < Scenarios.size(); ++s) {
                const QString &scenario = Scenarios[(round + s) % Scenarios.size()];
                std::printf("%s build, %s, run %d:\n", side + 1 < builds.size() ? "earlier" : "this",
                            qPrintable(scenario), round + 1);
                const auto figures = measureRun(builds[side], root.filePath("template-" + scenario),
                                                root.filePath(QStringLiteral("run-%1").arg(++runNumber)),
                                                scenario != "below", snapshots);
                if (!figures)
                    return 2;
                cpu[side][scenario].push_back(figures->cpuMs);
                wall[side][scenario].push_back(figures->wallMs);
            }
        }
    }

    std::printf("%d snapshots a run, %d runs a build and scenario, alternated:\n", snapshots, runs);
    for (int side = 0; side < builds.size(); ++side) {
        const char *name = side + 1 < builds.size() ? "earlier build" : "this build";
        for (const QString &scenario : Scenarios) {
            printSpread(qPrintable(QStringLiteral("%1, %2: main-thread CPU a snapshot").arg(name, scenario)),
                        cpu[side][scenario], " ms");
            printSpread(qPrintable(QStringLiteral("%1, %2: wall a snapshot").arg(name, scenario)),
                        wall[side][scenario], " ms");
        }
    }
    const int self = int(builds.size()) - 1;
    const double below = median(cpu[self]["below"]);
    bool met = withinGoal("extra main-thread CPU a snapshot, journal at the budget (ms)",
                          median(cpu[self]["journal"]) - below, GoalExtraMs);
    met = withinGoal("extra main-thread CPU a snapshot, outbox at the budget (ms)", median(cpu[self]["outbox"]) - below,
                     GoalExtraMs)
       && met;
    return goalExitCode(met);
}
