// Copying and verifying a legacy printers.sqlite (the migration's backup step: online
// backup into a work file, integrity and reference checks, install; then the digest
// recorded for it) against the sqlite3 shell's
// ".backup" of the same file, alternated in one run; and the peak memory of ours,
// which must not grow with the file.
//
// bench_migration_copy [MB ...]   (default: 100 1000); files live under $TMPDIR.
#include "migration/VerifiedCopy.h"
#include "tests/support/LegacyInstallation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kvel;
using namespace kvel::test;

namespace {

constexpr int Repeats = 5;
constexpr int Printers = 50;
constexpr int Padding = 4000;
constexpr double RowBytes = 5600; // a padded snapshot row with its share of the pages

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

struct Figures {
    std::vector<double> ms;
    void print(const char *name) const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-22s min %8.0f  median %8.0f  max %8.0f ms\n", name, sorted.front(), sorted[sorted.size() / 2],
                    sorted.back());
    }
    double median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

void measure(const QString &folder, int megabytes)
{
    const QString legacy = folder + QString("/legacy-%1").arg(megabytes);
    LegacyLayout layout;
    layout.printers = Printers;
    layout.snapshotPadding = Padding;
    layout.snapshotsPerPrinter = int(megabytes * 1048576.0 / RowBytes / Printers);
    if (!writeLegacyInstallation(legacy, layout)) {
        std::fprintf(stderr, "cannot build the legacy installation in %s\n", qPrintable(legacy));
        std::exit(1);
    }
    const QString source = legacy + "/printers.sqlite";
    const QString ours = folder + "/ours.sqlite";
    const QString peer = folder + "/peer.sqlite";
    std::printf("%d MB target: legacy printers.sqlite %.1f MB\n", megabytes, QFileInfo(source).size() / 1048576.0);

    Figures copy, digest, shell;
    long peakKb = 0;
    for (int round = 0; round < Repeats; ++round) {
        removeDatabase(ours);
        const long baseKb = statusKb("VmRSS:");
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        copyDatabase(source, ours);
        copy.ms.push_back(timer.nsecsElapsed() / 1e6);
        hashFile(ours);
        digest.ms.push_back(timer.nsecsElapsed() / 1e6);
        peakKb = std::max(peakKb, statusKb("VmHWM:") - baseKb);

        removeDatabase(peer);
        timer.restart();
        QProcess sqlite;
        sqlite.start("sqlite3", {source, ".backup '" + peer + "'"});
        if (!sqlite.waitForFinished(-1) || sqlite.exitCode() != 0) {
            std::fprintf(stderr, "sqlite3 .backup failed\n");
            std::exit(1);
        }
        shell.ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    copy.print("copy and check (ours)");
    digest.print("... and its digest");
    shell.print("sqlite3 .backup");
    std::printf("  ratio of medians: copy and check %.2f (goal <= 1.5), with the digest %.2f; "
                "peak memory above start %.1f MB\n",
                copy.median() / shell.median(), digest.median() / shell.median(), peakKb / 1024.0);
    removeDatabase(ours);
    removeDatabase(peer);
    QFile::remove(source);
    QFile::remove(legacy + "/cloud.sqlite");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (const QString &argument : app.arguments().mid(1))
        sizes.append(argument.toInt());
    if (sizes.isEmpty())
        sizes = {100, 1000};
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (int megabytes : sizes)
        measure(folder.path(), megabytes);
    return 0;
}
