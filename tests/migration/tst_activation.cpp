/*
 * Tests activation of a migration: a clean activation, refusals that leave the session importing,
 * target files that block activation, rollback, and a migration killed at every durable step. The
 * program replaces rename, renameat, renameat2 and linkat with wrappers that forward to the C
 * library and count each successful call. The test re-runs its own executable with --child so that
 * each run can die at a chosen count. killedAnywhereResumes first runs the whole migration to
 * learn the total count. It then kills a fresh installation after each count in turn and checks
 * that a second run finishes the migration.
 */
#include "core/Repository.h"
#include "migration/Manifest.h"
#include "migration/MigrationFiles.h"
#include "migration/VerifiedCopy.h"
#include "tests/migration/MigrationTestSupport.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QtTest>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace kvel;
using namespace kvel::test;

// Every file this program commits ends with a rename or, for a QSaveFile that creates
// its target, a link of its unnamed temporary file: the manifest and the copies, the
// credential store's files, the database installs. A child run counts them and kills itself with SIGKILL right after the n-th, so a
// test can stop a migration at each point where something became durable.
namespace {

// Successful calls counted so far in this process; the child prints it as the second word of its
// output.
int renamesDone = 0;
// Zero never triggers a kill, because the count reaches 1 at its first increment; the parent
// process leaves it at zero.
int killAfterRename = 0;

void renamed()
{
    // The pre-increment makes the first success count 1, so a value of 3 kills right after the
    // third commit. SIGKILL cannot be caught, so no destructors, atexit handlers or stdio flushes
    // run after it.
    if (++renamesDone == killAfterRename)
        ::kill(::getpid(), SIGKILL);
}

template <typename Fn>
Fn realFunction(const char *name)
{
    // RTLD_NEXT looks up the next definition after this executable, the C library's, so each
    // wrapper forwards the call instead of calling itself.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// The executable comes first in dynamic symbol lookup, so calls that Qt and other shared libraries
// make to these functions resolve to these wrappers.
extern "C" int rename(const char *from, const char *to) noexcept
{
    // The static local is resolved once, on the first call, and reused afterwards.
    static const auto real = realFunction<int (*)(const char *, const char *)>("rename");
    const int result = real(from, to);
    // Only a call that succeeded made something durable, so a failed rename neither counts nor
    // kills.
    if (result == 0)
        renamed();
    return result;
}

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept
{
    static const auto real = realFunction<int (*)(int, const char *, int, const char *)>("renameat");
    const int result = real(fromDir, from, toDir, to);
    if (result == 0)
        renamed();
    return result;
}

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) noexcept
{
    static const auto real = realFunction<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0)
        renamed();
    return result;
}

extern "C" int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) noexcept
{
    // The flags are passed through unchanged; a successful link counts the same as a rename.
    static const auto real = realFunction<int (*)(int, const char *, int, const char *, int)>("linkat");
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0)
        renamed();
    return result;
}

namespace {

// Child mode: drives a migration to its end as the helper would (prepare, import
// every secret, activate) and prints the phase and the renames it made.
// Arguments: --child LEGACY NATIVE KEYS KILL-AFTER.
int migrateInChild(char **argv)
{
    // argv[1] is "--child", already checked by main; atoi gives 0 for the "0" that means run to
    // the end.
    killAfterRename = std::atoi(argv[5]);
    const QString native = QString::fromLocal8Bit(argv[3]);
    CredentialStore store(native + "/credentials",
                          makeProtectedFileBackend(native + "/credentials", QString::fromLocal8Bit(argv[4])));
    Upgrade upgrade(store);
    Result<QJsonObject> result = upgrade.prepare(QString::fromLocal8Bit(argv[2]), native);
    // A resumed run whose prepare already reports another phase, such as "active", skips the
    // imports and only prints that phase.
    if (phaseIn(result) == "importing") {
        // The prepared manifest is kept so that activate receives it after the imports have
        // replaced result.
        const QJsonObject prepared = std::get<0>(result);
        // Two printer secrets and then the cloud secret are imported; the loop and each later step
        // stop at the first error.
        for (int i = 0; i < 2 && !isError(result); ++i)
            result = upgrade.importSecret("printer", legacyPrinterId(i), SecureBytes(compactJson(legacyPrinterCredentials(i))));
        if (!isError(result))
            result = upgrade.importSecret("cloud", "1", SecureBytes(compactJson(legacyCloudSecret())));
        if (!isError(result))
            result = upgrade.activate(prepared);
    }
    // The child prints either the error code or the phase, then the count. It exits with 0 even on
    // error, so only a kill makes the parent see CrashExit.
    std::printf("%s %d\n", isError(result) ? qPrintable(errorOf(result).code) : qPrintable(phaseIn(result)), renamesDone);
    return 0;
}

QString sha256Of(const QString &path)
{
    // Hex SHA-256 of the whole file, the form compared against the manifest's installedHashes.
    return QString::fromLatin1(QCryptographicHash::hash(readText(path), QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestActivation : public QObject {
    Q_OBJECT

    std::unique_ptr<MigrationDirs> m_dirs;
    // A snapshot of the legacy files taken before any migration runs, used to prove that no run
    // alters them.
    LegacyContent m_legacyBefore;

    QString native(const QString &path) const { return m_dirs->native + "/" + path; }

    // Replaces m_dirs, so each call starts from a newly written legacy installation and a new
    // snapshot.
    void freshInstallation()
    {
        m_dirs = std::make_unique<MigrationDirs>();
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        m_legacyBefore = legacyContent(m_dirs->legacy);
    }

    // The phase and the renames of one child run; the phase is "killed" when it died.
    QPair<QString, int> runChild(int killAfter)
    {
        QProcess child;
        // Runs this same executable in child mode against the current directories and key folder.
        child.start(QCoreApplication::applicationFilePath(),
                    {"--child", m_dirs->legacy, m_dirs->native, MigrationRun::keyFolder(*m_dirs), QString::number(killAfter)});
        // Two minutes without exit is reported as "hung" rather than blocking the test.
        if (!child.waitForFinished(120000))
            return {"hung", 0};
        // A crash exit can only be the self-kill here, so its count is unknown and reported as 0.
        if (child.exitStatus() == QProcess::CrashExit)
            return {"killed", 0};
        const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
        // Missing words become an empty phase and a count of 0.
        return {QString::fromLatin1(words.value(0)), words.value(1).toInt()};
    }

    // The installed databases hold the legacy data and the imported references, and
    // the legacy files are as they were.
    void verifyInstalled()
    {
        QCOMPARE(legacyContent(m_dirs->legacy), m_legacyBefore);
        for (const QString &file : databaseFiles) {
            const auto legacy = m_legacyBefore.value(file);
            const auto installed = tableDigests(native(file));
            // cloud_state and cloud_metadata are left out; every other table's digest must equal
            // the legacy one exactly.
            for (const QString &table : tablesOf(isCloudFile(file)))
                if (table != "cloud_state" && table != "cloud_metadata")
                    QVERIFY2(installed.value(table) == legacy.value(table), qPrintable(table));
        }
        Repository repository(native("printers.sqlite"));
        for (int i = 0; i < 2; ++i)
            QVERIFY(expectValue(repository.credentialReference(legacyPrinterId(i))).startsWith("migration_"));
    }

private Q_SLOTS:
    void init() { freshInstallation(); }

    void activation()
    {
        MigrationRun run(*m_dirs);
        QVERIFY(!isError(run.prepare()));
        QVERIFY(!isError(run.importAll()));
        const QJsonObject manifest = expectValue(run.activate());
        QCOMPARE(manifest.value("phase"), "active");
        // The returned manifest must be exactly what was written to disk.
        QCOMPARE(readManifest(m_dirs->native), manifest);
        const QJsonObject installed = manifest.value("installedHashes").toObject();
        for (const QString &file : databaseFiles) {
            QCOMPARE(installed.value(file), sha256Of(native(file)));
            QCOMPARE(fileMode(native(file)), 0600u);
            // After activation, no working copy may remain under upgrade/working.
            QVERIFY(!QFileInfo::exists(native("upgrade/working/" + file)));
        }
        verifyInstalled();
        // Once the phase is "active", a second activation is refused.
        QCOMPARE(errorIn(run.activate()), (Error{"migration-session", "Migration cannot activate in this phase"}));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // The dashboard case turns on webEnabled in the legacy settings before preparation.
        QTest::addRow("LAN dashboard enabled") << "dashboard" << "dashboard-unavailable"
                                               << "The enabled legacy LAN dashboard must be supported before migration can complete";
        QTest::addRow("manifest of another session") << "session" << "migration-session"
                                                     << "Migration manifest does not match this session";
        QTest::addRow("working copy changed") << "working" << "migration-verify" << "Copied records changed during migration";
    }

    // A refused activation changes nothing: the phase stays "importing".
    void refusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, code);
        QFETCH(QString, message);
        if (change == "dashboard")
            QVERIFY(runLegacySql(m_dirs->legacy + "/printers.sqlite",
                                 R"(UPDATE settings SET value='{"intervalSeconds":900,"lowTonerPercent":15,"webEnabled":true}')"));
        MigrationRun run(*m_dirs);
        QVERIFY(!isError(run.prepare()));
        QVERIFY(!isError(run.importAll()));
        if (change == "session")
            run.prepared.insert("id", "7d1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b");
        if (change == "working")
            QVERIFY(runLegacySql(native("upgrade/working/printers.sqlite"), "DELETE FROM alert_state"));
        QCOMPARE(errorIn(run.activate()), (Error{code, message}));
        QCOMPARE(readJson(native("upgrade.json")).value("phase"), "importing");
        // The working copy is still in place, so a later activation can retry.
        QVERIFY(QFileInfo::exists(native("upgrade/working/printers.sqlite")));
    }

    void conflictingTarget_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::addRow("installed database") << "cloud.sqlite";
        QTest::addRow("log SQLite would replay into it") << "cloud.sqlite-wal";
        QTest::addRow("journal SQLite would roll back into it") << "cloud.sqlite-journal";
    }

    // An installed database, or a journal of one, already in place: activation stops
    // in "activating" and neither operation goes on in this session; the next run
    // finishes it once the obstacle is gone.
    void conflictingTarget()
    {
        QFETCH(QString, obstacle);
        {
            MigrationRun run(*m_dirs);
            QVERIFY(!isError(run.prepare()));
            QVERIFY(!isError(run.importAll()));
            // The obstacle appears only after the import, so preparation and import see no
            // conflict.
            QVERIFY(writeText(native(obstacle), "not ours"));
            QCOMPARE(errorIn(run.activate()), (Error{"migration-verify", "Migration activation files conflict"}));
            QCOMPARE(readJson(native("upgrade.json")).value("phase"), "activating");
            // In "activating", neither activate nor rollback is accepted in the same session.
            QCOMPARE(errorIn(run.activate()), (Error{"migration-session", "Migration cannot activate in this phase"}));
            QCOMPARE(errorIn(run.rollback()),
                     (Error{"migration-session", "Only an activated migration can be rolled back"}));
        }
        // The conflicting file is left exactly as it was written.
        QCOMPARE(readText(native(obstacle)), QByteArray("not ours"));
        QVERIFY(QFile::remove(native(obstacle)));
        // The inner block has destroyed the first run; a new run's prepare completes the pending
        // activation once the obstacle is removed.
        MigrationRun run(*m_dirs);
        QCOMPARE(phaseIn(run.prepare()), "active");
        verifyInstalled();
    }

    // Rollback keeps checked copies of the installed databases and marks the
    // migration withdrawn; repeating it later changes nothing.
    void rollback()
    {
        {
            MigrationRun run(*m_dirs);
            QVERIFY(!isError(run.prepare()));
            // Rollback is refused while the phase is still "importing".
            QCOMPARE(errorIn(run.rollback()), (Error{"migration-session", "Only an activated migration can be rolled back"}));
            QVERIFY(!isError(run.importAll()));
            QVERIFY(!isError(run.activate()));
        }
        QJsonObject manifest;
        {
            MigrationRun run(*m_dirs);
            QCOMPARE(phaseIn(run.prepare()), "active");
            // Rollback runs in a later session that found the migration active.
            manifest = expectValue(run.rollback());
        }
        QCOMPARE(manifest.value("phase"), "rolled-back");
        QCOMPARE(legacyContent(m_dirs->legacy), m_legacyBefore);
        const QJsonObject hashes = manifest.value("reconciliationHashes").toObject();
        for (const QString &file : databaseFiles) {
            const QString copy = native("upgrade/reconciliation/" + file);
            // Each reconciliation copy matches its recorded hash and holds the same table digests
            // as the installed database.
            QCOMPARE(hashes.value(file), sha256Of(copy));
            QCOMPARE(tableDigests(copy), tableDigests(native(file)));
        }
        const QByteArray before = readText(native("upgrade/reconciliation/printers.sqlite"));
        MigrationRun again(*m_dirs);
        // A later run's prepare returns the rolled-back manifest unchanged, and a repeated
        // rollback returns it again without rewriting the copy.
        QCOMPARE(expectValue(again.prepare()), manifest);
        QCOMPARE(expectValue(again.rollback()), manifest);
        QCOMPARE(readText(native("upgrade/reconciliation/printers.sqlite")), before);
    }

    // A migration killed right after anything it made durable resumes, in the next
    // run, to an active migration with the legacy data and every reference.
    void killedAnywhereResumes()
    {
        // A count of 0 runs without a kill and yields the total number of commits in a full
        // migration.
        const QPair<QString, int> whole = runChild(0);
        QCOMPARE(whole.first, "active");
        // More than ten commits shows that the wrappers actually saw the migration's writes.
        QVERIFY(whole.second > 10);
        for (int point = 1; point <= whole.second; ++point) {
            freshInstallation();
            // Killing at the last point is included: everything is committed there, but the child
            // never prints its phase.
            const QString first = runChild(point).first;
            QVERIFY2(first == "killed", qPrintable(QString("point %1: %2").arg(point).arg(first)));
            const QString resumed = runChild(0).first;
            QVERIFY2(resumed == "active", qPrintable(QString("point %1: %2").arg(point).arg(resumed)));
            verifyInstalled();
        }
    }
};

int main(int argc, char **argv)
{
    // Child mode is detected before QCoreApplication and QTest are set up, and it needs exactly
    // five arguments after the program name.
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
        return migrateInChild(argv);
    QCoreApplication app(argc, argv);
    TestActivation test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_activation.moc"
