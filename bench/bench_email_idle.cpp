// What a recorded snapshot costs the e-mail notifications while they are switched off
// (the default): the collector runs their intake inside the snapshot's own transaction,
// so snapshots recorded with that step are timed against snapshots recorded without it,
// alternated one by one in the same run. Both use the collector's real objects on real
// SQLite files, and each includes the calls it queues on the event loop. Each snapshot
// is timed on the clock and on this thread's CPU clock; a round's figure is the
// difference of the two kinds' medians, which the disk's slow syncs do not move.
//
// Goal: the step adds at most half of what a recording without it takes (medians,
// wall time): an intake that committed on its own would cost about a recording. That
// goal does not judge speed; KVEL_BENCH_BEFORE=<an earlier build's bench_email_idle>
// runs it and this program alternately (KVEL_BENCH_RUNS each, default 5) and judges
// the step's CPU time at most 1.1x the earlier build's (medians); the earlier build's
// figures are the yardstick, not judged.
//
// Exits 1 when a goal is missed, 2 when nothing valid was measured (the store or the
// channel could not be set up, a recording failed, or a run of either build).
//
// usage: bench_email_idle [rounds]      default 7
#include "bench/BuildCompare.h"
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "email/Service.h"
#include "ipc/IpcServer.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <time.h>

#include <cstdio>
#include <vector>

using namespace kvel;
using namespace kvel::test;

namespace {

constexpr int Snapshots = 1000;
const PrintedFigure StepCpu{"what the e-mail step adds, CPU us per snapshot", true};

double threadCpuMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 7;
    const QString before = qEnvironmentVariable("KVEL_BENCH_BEFORE");
    if (!before.isEmpty()) {
        const std::optional<bool> met = compareWithEarlierBuild(before, {QString::number(rounds)}, {StepCpu}, 5, 1.1);
        return met ? goalExitCode(*met) : 2;
    }

    TempDataDir dir;
    if (!isolateUserFolders(dir.filePath("user")))
        return 2;
    IpcServer server;
    if (isError(server.listen(dir.path(), SecureBytes(QByteArray(32, 'k')))))
        return 2;
    Repository repository(dir.filePath("printers.sqlite"));
    CredentialStore credentials(dir.filePath("credentials"),
                                makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys")));
    email::Service service(repository, credentials, server, [] { return QDateTime::currentDateTimeUtc(); });
    if (isError(repository.savePrinter(samplePrinter("p1", "192.0.2.30"), {})))
        return 2;
    service.start();
    QCoreApplication::processEvents();

    const Repository::RecordingStep intake = [&service](const Connection &connection, const QJsonObject &recorded) {
        service.recordSnapshotIn(connection, recorded, 20);
    };
    std::vector<double> storeMicros, emailMicros, emailCpuMicros, share;
    QDateTime at = QDateTime::currentDateTimeUtc();
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> wall[2];  // without the e-mail step, with it
        std::vector<double> cpu[2];
        for (int i = 0; i < Snapshots; ++i) {
            const bool withEmail = i % 2 == 1;
            repository.setRecordingStep(withEmail ? intake : Repository::RecordingStep{});
            at = at.addSecs(60);
            QElapsedTimer timer;
            timer.start();
            const double cpuStart = threadCpuMicros();
            const Result<QJsonObject> recorded =
                repository.recordSnapshot(sampleSnapshot("p1", at.toString(Qt::ISODateWithMs), 1000 + i), {});
            QCoreApplication::processEvents();
            cpu[withEmail].push_back(threadCpuMicros() - cpuStart);
            wall[withEmail].push_back(timer.nsecsElapsed() / 1e3);
            if (isError(recorded)) {
                std::fprintf(stderr, "nothing valid measured: a recording failed: %s\n",
                             qPrintable(errorOf(recorded).message));
                return 2;
            }
        }
        storeMicros.push_back(median(wall[0]));
        emailMicros.push_back(median(wall[1]) - median(wall[0]));
        emailCpuMicros.push_back(median(cpu[1]) - median(cpu[0]));
        share.push_back(emailMicros.back() / storeMicros.back());
    }
    std::printf("%d snapshots of one printer per round, alternately with and without the e-mail step "
                "(e-mail off), %d rounds; medians of each round\n", Snapshots, rounds);
    printSpread("recording without the step, us per snapshot", storeMicros, "");
    printSpread("what the e-mail step adds, us per snapshot", emailMicros, "");
    printSpread(StepCpu.label, emailCpuMicros, "");
    printSpread("e-mail cost / store cost", share, "");
    std::printf("  (speed is judged only against an earlier build: KVEL_BENCH_BEFORE)\n");
    return goalExitCode(withinGoal("what the e-mail step adds / a recording without it (median)", median(share), 0.5));
}
