// A whole legacy migration of a large installation through the engine the migration
// mode runs: preparation (before the channel opens), the secret imports and the
// activation, each a synchronous call on the main thread. The longest of the calls
// made inside a request is the longest time the main thread is blocked, to hold
// against the helper's 30 s request limit. For scale, the sqlite3 shell's ".backup"
// of the same printers.sqlite in the same run.
//
// bench_migration_run [MB ...]   (default: 100 1000); files live under $TMPDIR.
#include "core/CredentialStore.h"
#include "core/StoredJson.h"
#include "migration/Upgrade.h"
#include "tests/support/LegacyInstallation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kvel;
using namespace kvel::test;

namespace {

constexpr int Repeats = 3;
constexpr int Printers = 50;
constexpr int Padding = 4000;
constexpr double RowBytes = 5600;

struct Figures {
    std::vector<double> ms;
    void add(const QElapsedTimer &timer) { ms.push_back(timer.nsecsElapsed() / 1e6); }
    void print(const char *name) const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-26s min %8.0f  median %8.0f  max %8.0f ms\n", name, sorted.front(), sorted[sorted.size() / 2],
                    sorted.back());
    }
};

void check(const Result<QJsonObject> &result, const char *step)
{
    if (isError(result)) {
        std::fprintf(stderr, "%s failed: %s\n", step, qPrintable(errorOf(result).message));
        std::exit(1);
    }
}

void measure(const QString &folder, int megabytes)
{
    const QString legacy = folder + "/legacy";
    LegacyLayout layout;
    layout.printers = Printers;
    layout.snapshotPadding = Padding;
    layout.snapshotsPerPrinter = int(megabytes * 1048576.0 / RowBytes / Printers);
    if (!writeLegacyInstallation(legacy, layout)) {
        std::fprintf(stderr, "cannot build the legacy installation\n");
        std::exit(1);
    }
    std::printf("%d MB target: legacy printers.sqlite %.1f MB\n", megabytes,
                QFileInfo(legacy + "/printers.sqlite").size() / 1048576.0);

    Figures prepare, import, slowestImport, activate, shell;
    for (int round = 0; round < Repeats; ++round) {
        const QString native = folder + "/native";
        {
            CredentialStore store(native + "/credentials",
                                  makeProtectedFileBackend(native + "/credentials", folder + "/keys"));
            Upgrade upgrade(store);
            QElapsedTimer timer;
            timer.start();
            const Result<QJsonObject> prepared = upgrade.prepare(legacy, native);
            check(prepared, "prepare");
            prepare.add(timer);

            QElapsedTimer all;
            all.start();
            double slowest = 0;
            for (int i = 0; i <= Printers; ++i) {
                timer.restart();
                const bool cloud = i == Printers;
                check(upgrade.importSecret(cloud ? "cloud" : "printer", cloud ? "1" : legacyPrinterId(i),
                                           SecureBytes(compactJson(cloud ? legacyCloudSecret()
                                                                         : legacyPrinterCredentials(i)))),
                      "import");
                slowest = std::max(slowest, timer.nsecsElapsed() / 1e6);
            }
            import.add(all);
            slowestImport.ms.push_back(slowest);

            timer.restart();
            check(upgrade.activate(std::get<0>(prepared)), "activate");
            activate.add(timer);
        }
        QDir(native).removeRecursively();

        QElapsedTimer timer;
        timer.start();
        QProcess sqlite;
        sqlite.start("sqlite3", {legacy + "/printers.sqlite", ".backup '" + folder + "/peer.sqlite'"});
        sqlite.waitForFinished(-1);
        shell.add(timer);
        QFile::remove(folder + "/peer.sqlite");
    }
    prepare.print("prepare (before the channel)");
    import.print(QString("all %1 imports").arg(Printers + 1).toLatin1().constData());
    slowestImport.print("slowest single import");
    activate.print("activate (one request)");
    shell.print("sqlite3 .backup, for scale");
    QDir(legacy).removeRecursively();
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
    const QString canonical = QFileInfo(folder.path()).canonicalFilePath();
    for (int megabytes : sizes)
        measure(canonical, megabytes);
    return 0;
}
