// Copying and verifying a legacy printers.sqlite (the migration's backup step: online
// backup into a work file, integrity and reference checks, install; then the digest
// recorded for it) against the sqlite3 shell's ".backup" of the same file, alternated
// in one run; and the peak memory of ours, which must not grow with the file.
//
// bench_migration_copy [MB ...]   (default: 100 1000); files live under $TMPDIR.
#include "bench/MigrationBench.h"
#include "migration/VerifiedCopy.h"

#include <QDir>
#include <QProcess>

using namespace kvel;
using namespace kvel::bench;

namespace {

constexpr int Repeats = 5;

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

void measure(const QString &folder, int megabytes)
{
    const QString legacy = folder + "/legacy";
    writeLargeLegacy(legacy, megabytes);
    const QString source = legacy + "/printers.sqlite";
    const QString ours = folder + "/ours.sqlite";
    const QString peer = folder + "/peer.sqlite";

    Figures copy, digest, shell;
    long peakKb = 0;
    for (int round = 0; round < Repeats; ++round) {
        removeDatabase(ours);
        const long baseKb = statusKb("VmRSS:");
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        copyDatabase(source, ours);
        copy.add(timer);
        hashFile(ours);
        digest.add(timer);
        peakKb = std::max(peakKb, statusKb("VmHWM:") - baseKb);

        removeDatabase(peer);
        timer.restart();
        QProcess sqlite;
        sqlite.start("sqlite3", {source, ".backup '" + peer + "'"});
        if (!sqlite.waitForFinished(-1) || sqlite.exitCode() != 0) {
            std::fprintf(stderr, "sqlite3 .backup failed\n");
            std::exit(1);
        }
        shell.add(timer);
    }
    copy.print("copy and check (ours)");
    digest.print("... and its digest");
    shell.print("sqlite3 .backup");
    std::printf("  ratio of medians: copy and check %.2f (goal <= 1.5), with the digest %.2f; "
                "peak memory above start %.1f MB\n",
                copy.median() / shell.median(), digest.median() / shell.median(), peakKb / 1024.0);
    removeDatabase(ours);
    removeDatabase(peer);
    QDir(legacy).removeRecursively();
}

} // namespace

int main(int argc, char **argv)
{
    return runSizes(argc, argv, measure);
}
