// A whole legacy migration of a large installation through the engine the migration
// mode runs: preparation (before the channel opens), the secret imports and the
// activation, each a synchronous call on the main thread. The longest of the calls
// made inside a request is the longest time the main thread is blocked, to hold
// against the helper's 30 s request limit (goal: within it). For scale, the sqlite3 shell's ".backup"
// of the same printers.sqlite in the same run.
//
// bench_migration_run [MB ...]   (default: 100 1000); files live under $TMPDIR.
#include "bench/MigrationBench.h"
#include "core/CredentialStore.h"
#include "core/StoredJson.h"
#include "migration/Upgrade.h"

#include <QDir>
#include <QProcess>

using namespace kvel;
using namespace kvel::bench;
using namespace kvel::test;

namespace {

constexpr int Repeats = 3;
constexpr int Printers = 50;
constexpr double RequestLimitS = 30;

void check(const Result<QJsonObject> &result, const char *step)
{
    if (isError(result)) {
        std::fprintf(stderr, "%s failed: %s\n", step, qPrintable(errorOf(result).message));
        std::exit(2);
    }
}

SecureBytes secretOf(int printer)
{
    return SecureBytes(compactJson(printer < Printers ? legacyPrinterCredentials(printer) : legacyCloudSecret()));
}

bool measure(const QString &folder, int megabytes)
{
    const QString legacy = folder + "/legacy";
    writeLargeLegacy(legacy, megabytes);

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
            Figures each;
            for (int i = 0; i <= Printers; ++i) {
                timer.restart();
                const bool cloud = i == Printers;
                check(upgrade.importSecret(cloud ? "cloud" : "printer", cloud ? "1" : legacyPrinterId(i), secretOf(i)),
                      "import");
                each.add(timer);
            }
            import.add(all);
            slowestImport.ms.push_back(*std::max_element(each.ms.begin(), each.ms.end()));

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
    import.print("all 51 imports");
    slowestImport.print("slowest single import");
    activate.print("activate (one request)");
    shell.print("sqlite3 .backup, for scale");
    QDir(legacy).removeRecursively();
    return withinGoal("longest call inside a request (s)", std::max(slowestImport.max(), activate.max()) / 1000.0,
                      RequestLimitS);
}

} // namespace

int main(int argc, char **argv)
{
    return runSizes(argc, argv, measure);
}
