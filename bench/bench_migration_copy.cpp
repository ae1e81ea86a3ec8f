// Copying and verifying a legacy printers.sqlite (the migration's backup step: online
// backup into a work file, integrity and reference checks, install; then the digest
// recorded for it) against the sqlite3 shell's ".backup" followed by the same checks
// ("PRAGMA quick_check" and "PRAGMA foreign_key_check" on the copy), both in this
// process (the same calls, without a process start) and as the shell itself, in an
// order that alternates from round to round; and the peak memory of ours, which must
// not grow with the file. Judged on this thread's CPU time, ours against the
// in-process peer's, measured alike: wall time rides on a disk that other programs
// share and swung a round's ratio from 0.7 to 1.7; wall times and the shell's CPU
// time are shown beside it.
// Goal: median CPU ratio of the rounds <= 1.1 at every size (about 1.0 unchanged
// beside busy loops, 1.2 with a fifth more CPU spent in the copy).
//
// bench_migration_copy [MB ...]   (default: 100 1000); files live under $TMPDIR.
#include "bench/MigrationBench.h"
#include "bench/ProcessCpu.h"
#include "bench/Spread.h"
#include "migration/VerifiedCopy.h"

#include <QDir>
#include <QProcess>

#include <sqlite3.h>

using namespace kvel;
using namespace kvel::bench;

namespace {

constexpr int Repeats = 9;
constexpr double CpuRatioLimit = 1.1;

long statusKb(const char *field)
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

// Starts a new high-water mark of the resident set at the current size.
void resetPeak()
{
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

void removeDatabase(const QString &path)
{
    for (const char *suffix : {"", "-wal", "-shm", "-journal", ".partial"})
        QFile::remove(path + suffix);
}

// The shell's ".backup" (the destination opened with the defaults, 100 pages a step),
// then the checks.
void shellBackupInProcess(const QString &source, const QString &destination)
{
    sqlite3 *from = nullptr;
    sqlite3 *to = nullptr;
    bool done = sqlite3_open_v2(QFile::encodeName(source).constData(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
                && sqlite3_open_v2(QFile::encodeName(destination).constData(), &to,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (sqlite3_backup *backup = done ? sqlite3_backup_init(to, "main", from, "main") : nullptr) {
        while (sqlite3_backup_step(backup, 100) == SQLITE_OK) {
        }
        done = sqlite3_backup_finish(backup) == SQLITE_OK
               && sqlite3_exec(to, "PRAGMA quick_check;PRAGMA foreign_key_check;", nullptr, nullptr, nullptr)
                      == SQLITE_OK;
    } else {
        done = false;
    }
    sqlite3_close(to);
    sqlite3_close(from);
    if (!done) {
        std::fprintf(stderr, "in-process backup failed\n");
        std::exit(2);
    }
}

void shellBackup(const QString &source, const QString &destination)
{
    QProcess sqlite;
    sqlite.start("sqlite3", {source, ".backup '" + destination + "'", ".open '" + destination + "'",
                             "PRAGMA quick_check", "PRAGMA foreign_key_check"});
    if (!sqlite.waitForFinished(-1) || sqlite.exitCode() != 0 || sqlite.readAllStandardOutput() != "ok\n") {
        std::fprintf(stderr, "sqlite3 .backup and checks failed\n");
        std::exit(2);
    }
}

bool measure(const QString &folder, int megabytes)
{
    const QString legacy = folder + "/legacy";
    writeLargeLegacy(legacy, megabytes);
    const QString source = legacy + "/printers.sqlite";
    const QString ours = folder + "/ours.sqlite";
    const QString peer = folder + "/peer.sqlite";

    Figures copy, inProcess, shell;
    std::vector<double> copyCpu, digestCpu, inProcessCpu, shellCpu;
    long peakKb = 0;
    const std::function<void()> contenders[] = {
        [&] {
            removeDatabase(ours);
            const long baseKb = statusKb("VmRSS:");
            resetPeak();
            QElapsedTimer timer;
            timer.start();
            const double cpu = threadCpuMs();
            copyDatabase(source, ours);
            copyCpu.push_back(threadCpuMs() - cpu);
            copy.add(timer);
            hashFile(ours);
            digestCpu.push_back(threadCpuMs() - cpu);
            peakKb = std::max(peakKb, statusKb("VmHWM:") - baseKb);
        },
        [&] {
            removeDatabase(peer);
            QElapsedTimer timer;
            timer.start();
            const double cpu = threadCpuMs();
            shellBackupInProcess(source, peer);
            inProcessCpu.push_back(threadCpuMs() - cpu);
            inProcess.add(timer);
        },
        [&] {
            removeDatabase(peer);
            QElapsedTimer timer;
            timer.start();
            const double cpu = processTreeCpuSeconds();
            shellBackup(source, peer);
            shellCpu.push_back((processTreeCpuSeconds() - cpu) * 1e3);
            shell.add(timer);
        },
    };
    std::vector<double> ratios;
    std::vector<double> digestRatios;
    for (int round = 0; round < Repeats; ++round) {
        for (int turn = 0; turn < 3; ++turn)
            contenders[round % 2 ? 2 - turn : turn]();
        ratios.push_back(copyCpu.back() / inProcessCpu.back());
        digestRatios.push_back(digestCpu.back() / inProcessCpu.back());
    }
    copy.print("copy and check (ours), wall");
    inProcess.print("the shell's calls, wall");
    shell.print("sqlite3 .backup, wall");
    printSpread("copy and check (ours), CPU", copyCpu, " ms");
    printSpread("... and its digest, CPU", digestCpu, " ms");
    printSpread("the shell's .backup calls and checks in this process, CPU", inProcessCpu, " ms");
    printSpread("sqlite3 .backup and checks, CPU with the shell's", shellCpu, " ms");
    printSpread("CPU ratio to the in-process peer, copy and check", ratios, "");
    printSpread("the same with the digest", digestRatios, "");
    std::printf("  peak memory above start %.1f MB\n", peakKb / 1024.0);
    removeDatabase(ours);
    removeDatabase(peer);
    QDir(legacy).removeRecursively();
    return withinGoal("median CPU ratio of the rounds to the in-process peer, copy and check", median(ratios),
                      CpuRatioLimit);
}

} // namespace

int main(int argc, char **argv)
{
    return runSizes(argc, argv, measure);
}
