/*
 * Tests the preparation step of the migration: directory checks, refusal while a legacy collector
 * holds a write transaction, backup and working copies in a private upgrade folder, and the
 * upgrade.json manifest that later runs resume from. Each test starts in fresh directories, and
 * init records per-table digests of the legacy databases so any test can show the legacy files
 * come out unchanged. Several tests put a MigrationRun in its own block so it ends before a second
 * run or a legacy writer starts. Later runs read the manifest's phase to decide whether to return
 * it, redo the copy or refuse.
 */
#include "migration/Manifest.h"
#include "migration/MigrationFiles.h"
#include "tests/migration/MigrationTestSupport.h"

#include <QUuid>
#include <QtTest>

#include <sys/stat.h>

using namespace kvel;
using namespace kvel::test;

namespace {

// Returns the inode number of the path, or 0 when stat fails, so a missing file compares as 0. An
// unchanged inode across two runs shows the file was not replaced by a new one.
ino_t inodeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Expected errors shared by several data rows; each test compares code and message together, so
// both must match exactly.
const Error pathSeparate{"migration-path", "Legacy and native profiles must be separate directories"};
const Error noLegacy{"migration-path", "Select an existing legacy data directory"};
const Error legacyBusy{"legacy-busy", "Close the legacy collector before migrating"};

} // namespace

class TestPreparation : public QObject {
    Q_OBJECT

    std::unique_ptr<MigrationDirs> m_dirs;
    // Per-table digests of the legacy databases taken before any run; tests compare against them
    // to show that legacy content is never modified and that backups match it.
    LegacyContent m_legacyBefore;

    QString legacy(const QString &file) const { return m_dirs->legacy + "/" + file; }
    QString native(const QString &path) const { return m_dirs->native + "/" + path; }

    // Rewrites only the phase of the stored manifest, keeping id and directories, so the next run
    // takes this as a run stopped at that phase rather than as a foreign manifest.
    void setPhase(const QString &phase)
    {
        QJsonObject manifest = readJson(native("upgrade.json"));
        manifest.insert("phase", phase);
        writeManifest(native("upgrade.json"), manifest);
    }

private Q_SLOTS:
    // Runs before every test, so no manifest, copy or lock from an earlier test can reach the next
    // one.
    void init()
    {
        m_dirs = std::make_unique<MigrationDirs>();
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        m_legacyBefore = legacyContent(m_dirs->legacy);
    }

    // A first run validates, locks and copies; the legacy files end the run as they
    // were, unlocked.
    void freshRun()
    {
        QJsonObject manifest;
        {
            // While this run is alive, a legacy writer cannot begin an immediate write
            // transaction; after the block ends, the same start succeeds, which shows the run
            // holds the legacy database only for its own lifetime.
            MigrationRun run(*m_dirs);
            manifest = expectValue(run.prepare());
            LegacyProcess writer;
            QVERIFY(!writer.start(legacy("printers.sqlite"), {"BEGIN IMMEDIATE"}));
        }
        QCOMPARE(manifest.value("version"), 1);
        QVERIFY(!QUuid::fromString(manifest.value("id").toString()).isNull());
        QCOMPARE(manifest.value("legacyDir"), m_dirs->legacy);
        QCOMPARE(manifest.value("nativeDir"), m_dirs->native);
        QCOMPARE(manifest.value("phase"), "importing");
        // QJsonObject keys come back sorted, so the expected lists are in alphabetical order.
        QCOMPARE(manifest.value("source").toObject().keys(), QStringList({"cloud.sqlite", "printers.sqlite"}));
        QCOMPARE(manifest.value("backupHashes").toObject().keys(), QStringList({"cloud.sqlite", "printers.sqlite"}));
        // The returned manifest must equal the one persisted in the native directory, since
        // resumed runs read it from there.
        QCOMPARE(readManifest(m_dirs->native), manifest);

        // Upgrade folders must be owner-only (0700) and working copies owner read/write (0600).
        for (const char *folder : {"upgrade", "upgrade/backup", "upgrade/working"})
            QCOMPARE(fileMode(native(folder)), 0700u);
        for (const QString &file : databaseFiles) {
            QCOMPARE(tableDigests(native("upgrade/backup/" + file)), m_legacyBefore.value(file));
            QCOMPARE(fileMode(native("upgrade/working/" + file)), 0600u);
        }
        const QString working = native("upgrade/working/printers.sqlite");
        // The working copy of printers.sqlite must carry user_version 2 and an empty
        // native_credentials table, ready for secret import.
        QCOMPARE(queryInt64(openDatabase(working, true), "PRAGMA user_version"), 2);
        QCOMPARE(queryInt64(openDatabase(working, true), "SELECT count(*) FROM native_credentials"), 0);
        QCOMPARE(legacyContent(m_dirs->legacy), m_legacyBefore);
        LegacyProcess writer;
        QVERIFY(writer.start(legacy("printers.sqlite"), {"BEGIN IMMEDIATE"}));
    }

    void directories_data()
    {
        // Paths are joined to the canonical test root; the "link" entry is a symlink to the legacy
        // directory created at the start of each row.
        QTest::addColumn<QString>("legacyPath"); // relative to the test folder
        QTest::addColumn<QString>("nativePath");
        QTest::addColumn<QString>("code"); // empty: prepared
        QTest::addColumn<QString>("message");
        QTest::addRow("legacy missing") << "nowhere" << "native" << noLegacy.code << noLegacy.message;
        QTest::addRow("legacy is a file") << "legacy/printers.sqlite" << "native" << noLegacy.code << noLegacy.message;
        QTest::addRow("legacy through a link") << "link" << "native" << noLegacy.code << noLegacy.message;
        // Same directory and either one nested in the other are all refused as not separate.
        QTest::addRow("same directory") << "legacy" << "legacy" << pathSeparate.code << pathSeparate.message;
        QTest::addRow("native inside legacy") << "legacy" << "legacy/native" << pathSeparate.code
                                              << pathSeparate.message;
        QTest::addRow("legacy inside native") << "native/legacy" << "native" << pathSeparate.code
                                              << pathSeparate.message;
        // "legacy2" begins with the text "legacy" but lies beside it, so the separation check must
        // compare whole path components and this row must prepare.
        QTest::addRow("sibling with a longer name") << "legacy" << "legacy2" << "" << "";
        // A relative native path is passed unjoined, and the refusal comes from the ownership
        // check rather than the path check.
        QTest::addRow("relative native directory") << "legacy" << "rel" << "local-ownership"
                                                   << "Private collector data or peer ownership could not be verified";
    }

    void directories()
    {
        QFETCH(QString, legacyPath);
        QFETCH(QString, nativePath);
        QFETCH(QString, code);
        QFETCH(QString, message);
        // The canonical root resolves any symlink in the temporary path, so the only link the rows
        // see is the one created next.
        const QString root = QFileInfo(m_dirs->root.path()).canonicalFilePath() + "/";
        QVERIFY(QFile::link(m_dirs->legacy, root + "link"));
        // For this row the legacy directory is moved into an owner-only native directory, to make
        // legacy lie inside native.
        if (legacyPath == "native/legacy") {
            QVERIFY(QDir().mkpath(root + "native"));
            QFile::setPermissions(root + "native", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QVERIFY(QDir().rename(m_dirs->legacy, root + legacyPath));
        }
        CredentialStore store(root + "credentials", nullptr);
        // Upgrade is built directly here so prepare can be given arbitrary paths instead of the
        // fixed MigrationDirs.
        Upgrade upgrade(store);
        const Result<QJsonObject> result =
            upgrade.prepare(root + legacyPath, nativePath == "rel" ? QString("native") : root + nativePath);
        QCOMPARE(errorIn(result), (Error{code, message}));
        // Only the noLegacy refusal leaves the engine reusable. Example: "same directory" yields
        // pathSeparate, so ownershipTaken is true and the retry below fails with
        // migration-session; "legacy missing" yields noLegacy, so the retry into root/other
        // succeeds with an empty Error.
        const bool ownershipTaken = code != noLegacy.code || message != noLegacy.message;
        // Once the native directory was taken, the engine is spent; before, it may retry.
        const Error again = errorIn(upgrade.prepare(m_dirs->legacy, root + "other"));
        if (ownershipTaken)
            QCOMPARE(again, (Error{"migration-session", "Migration session is already prepared"}));
        else
            QCOMPARE(again, Error{});
    }

    // A database file or its -wal or -journal sidecar left in the native directory counts as
    // existing data; unrelated folders do not.
    void nativeDestination_data()
    {
        QTest::addColumn<QString>("present");
        QTest::addColumn<bool>("refused");
        QTest::addRow("printers database") << "printers.sqlite" << true;
        QTest::addRow("cloud database") << "cloud.sqlite" << true;
        QTest::addRow("log of an earlier printers database") << "printers.sqlite-wal" << true;
        QTest::addRow("journal of an earlier cloud database") << "cloud.sqlite-journal" << true;
        QTest::addRow("credentials folder") << "credentials/" << false;
        QTest::addRow("empty upgrade folder") << "upgrade/" << false;
    }

    void nativeDestination()
    {
        QFETCH(QString, present);
        QFETCH(bool, refused);
        QVERIFY(QDir().mkpath(m_dirs->native));
        // The native directory is made owner-only, as fresh runs make their folders, so only the
        // present entry decides the result.
        QFile::setPermissions(m_dirs->native, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A trailing slash in the row marks a folder to create rather than a file.
        if (present.endsWith('/')) {
            QVERIFY(QDir().mkpath(native(present)));
            QFile::setPermissions(native(present), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        else
            QVERIFY(writeText(native(present), "native data"));
        MigrationRun run(*m_dirs);
        const Error expected = refused ? Error{"migration-target", "Native destination already has data"} : Error{};
        QCOMPARE(errorIn(run.prepare()), expected);
    }

    // One row per legacy database, so a lock held on either file alone must be detected.
    void legacyHeldByAnotherProcess_data()
    {
        QTest::addColumn<QString>("file");
        for (const QString &file : databaseFiles)
            QTest::addRow("%s", qPrintable(file)) << file;
    }

    // A running legacy collector in a write transaction: refused at once, and the
    // lock of the native directory is free again with the engine.
    void legacyHeldByAnotherProcess()
    {
        QFETCH(QString, file);
        LegacyProcess collector;
        // BEGIN IMMEDIATE takes the database write lock and the helper process keeps holding it
        // until stopped.
        QVERIFY(collector.start(legacy(file), {"BEGIN IMMEDIATE"}));
        {
            MigrationRun run(*m_dirs);
            QCOMPARE(errorIn(run.prepare()), legacyBusy);
        }
        // After the collector stops, a new run on the same directories reaches "importing", so the
        // refused run left nothing behind that blocks a retry.
        collector.stop();
        MigrationRun run(*m_dirs);
        QCOMPARE(phaseIn(run.prepare()), "importing");
    }

    void missingLegacyDatabases()
    {
        QVERIFY(QFile::remove(legacy("cloud.sqlite")));
        {
            MigrationRun run(*m_dirs);
            const QJsonObject manifest = expectValue(run.prepare());
            // Only present legacy files are listed as sources, yet backups are made for both
            // databases.
            QCOMPARE(manifest.value("source").toObject().keys(), QStringList{"printers.sqlite"});
            QCOMPARE(manifest.value("backupHashes").toObject().keys(), QStringList({"cloud.sqlite", "printers.sqlite"}));
        }
        // The backup stands in for the missing database: an empty native one with an
        // identity of its own, copied to the working folder.
        const QString backup = native("upgrade/backup/cloud.sqlite");
        const Connection connection = openDatabase(backup, true);
        Statement identity = prepare(connection, "SELECT value FROM cloud_metadata WHERE key='installationId'");
        QVERIFY(step(identity));
        QVERIFY(!QUuid::fromString(columnText(identity, 0)).isNull());
        QCOMPARE(tableDigests(native("upgrade/working/cloud.sqlite")).value("cloud_metadata"),
                 tableDigests(backup).value("cloud_metadata"));

        // A missing printers.sqlite is not treated like a missing cloud.sqlite: preparation is
        // refused with the legacy-busy error.
        MigrationDirs withoutPrinters;
        QVERIFY(writeLegacyInstallation(withoutPrinters.legacy));
        QVERIFY(QFile::remove(withoutPrinters.legacy + "/printers.sqlite"));
        MigrationRun run(withoutPrinters);
        QCOMPARE(errorIn(run.prepare()), legacyBusy);
    }

    // A later run on an "importing" migration checks and returns the same manifest
    // without copying again.
    void resumeImporting()
    {
        QJsonObject first;
        {
            MigrationRun run(*m_dirs);
            first = expectValue(run.prepare());
        }
        // Inodes of the first run's copies, to show the second run reused them.
        const ino_t backup = inodeOf(native("upgrade/backup/printers.sqlite"));
        const ino_t working = inodeOf(native("upgrade/working/printers.sqlite"));
        MigrationRun run(*m_dirs);
        QCOMPARE(expectValue(run.prepare()), first);
        QCOMPARE(inodeOf(native("upgrade/backup/printers.sqlite")), backup);
        QCOMPARE(inodeOf(native("upgrade/working/printers.sqlite")), working);
    }

    // An interrupted preparation is redone from the legacy databases, dropping what
    // the first attempt left half done.
    void resumePreparing()
    {
        QString id;
        {
            MigrationRun run(*m_dirs);
            id = expectValue(run.prepare()).value("id").toString();
        }
        // Simulates an interrupted preparation: phase set back, a partial backup file left over
        // and the working copy altered by deleting its events.
        setPhase("preparing");
        QVERIFY(writeText(native("upgrade/backup/cloud.sqlite.partial"), "half"));
        QVERIFY(runLegacySql(native("upgrade/working/printers.sqlite"), "DELETE FROM events"));
        MigrationRun run(*m_dirs);
        const QJsonObject manifest = expectValue(run.prepare());
        // A redone preparation keeps the migration id of the first attempt.
        QCOMPARE(manifest.value("id"), id);
        QCOMPARE(manifest.value("phase"), "importing");
        QVERIFY(!QFileInfo::exists(native("upgrade/backup/cloud.sqlite.partial")));
        // The events table of the working copy is copied again from the legacy database, undoing
        // the deletion above.
        QCOMPARE(tableDigests(native("upgrade/working/printers.sqlite")).value("events"),
                 m_legacyBefore.value("printers.sqlite").value("events"));
    }

    // Phases after importing; preparation must return these manifests unchanged.
    void resumeFinished_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addRow("active") << "active";
        QTest::addRow("rolling back") << "rolling-back";
        QTest::addRow("rolled back") << "rolled-back";
    }

    // A finished migration is returned before any legacy database is opened.
    void resumeFinished()
    {
        QFETCH(QString, phase);
        {
            MigrationRun run(*m_dirs);
            QVERIFY(!isError(run.prepare()));
        }
        setPhase(phase);
        // With both legacy databases removed, any attempt to open them would fail, so a success
        // shows they were not read.
        QVERIFY(QFile::remove(legacy("printers.sqlite")));
        QVERIFY(QFile::remove(legacy("cloud.sqlite")));
        MigrationRun run(*m_dirs);
        QCOMPARE(phaseIn(run.prepare()), phase);
    }

    // Each row spoils one thing after a successful first run; the resumed run must refuse with
    // that row's error.
    void resumeRefusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addRow("legacy row added") << "row" << "source-changed"
                                          << "Legacy data changed; preserve this migration and start a fresh copy";
        QTest::addRow("legacy cloud database removed") << "cloud" << "source-changed" << "Legacy database inventory changed";
        QTest::addRow("backup changed") << "backup" << "migration-verify" << "Migration backup changed";
        QTest::addRow("another legacy profile") << "profile" << "migration-path"
                                                << "This migration belongs to another legacy profile";
        QTest::addRow("manifest of another directory") << "foreign" << "migration-manifest"
                                                       << "Invalid migration manifest";
    }

    void resumeRefusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, code);
        QFETCH(QString, message);
        {
            MigrationRun run(*m_dirs);
            QVERIFY(!isError(run.prepare()));
        }
        // The collector starts only in the profile row; there, expecting migration-path rather
        // than legacy-busy shows the profile check comes before the legacy files are opened.
        LegacyProcess collector; // opening the legacy files would now be "legacy-busy"
        QJsonObject manifest = readJson(native("upgrade.json"));
        if (change == "row")
            QVERIFY(runLegacySql(legacy("printers.sqlite"), "INSERT INTO secrets VALUES('new','x')"));
        if (change == "cloud")
            QVERIFY(QFile::remove(legacy("cloud.sqlite")));
        if (change == "backup")
            QVERIFY(runLegacySql(native("upgrade/backup/printers.sqlite"), "DELETE FROM secrets"));
        if (change == "profile") {
            manifest.insert("legacyDir", m_dirs->legacy + "-old");
            QVERIFY(collector.start(legacy("printers.sqlite"), {"BEGIN IMMEDIATE"}));
        }
        // A trailing slash makes nativeDir differ textually from the run's directory, and the
        // manifest is refused as invalid.
        if (change == "foreign")
            manifest.insert("nativeDir", m_dirs->native + "/");
        // The manifest is written back in every row, unchanged except in the profile and foreign
        // rows.
        writeManifest(native("upgrade.json"), manifest);
        MigrationRun run(*m_dirs);
        QCOMPARE(errorIn(run.prepare()), (Error{code, message}));
    }

    // A legacy collector that is running but idle keeps rows in its log: they are
    // part of the migration.
    void liveWriteAheadLog()
    {
        // With wal_autocheckpoint=0 the inserted row stays in the -wal file and does not reach the
        // main database file, so the working copy has it only if the log is taken in.
        LegacyLayout layout;
        layout.wal = true;
        MigrationDirs dirs;
        QVERIFY(writeLegacyInstallation(dirs.legacy, layout));
        LegacyProcess collector;
        QVERIFY(collector.start(dirs.legacy + "/printers.sqlite",
                                {"PRAGMA wal_autocheckpoint=0", "INSERT INTO secrets VALUES('late','in the log')"}));
        MigrationRun run(dirs);
        QCOMPARE(phaseIn(run.prepare()), "importing");
        QCOMPARE(queryInt64(openDatabase(dirs.native + "/upgrade/working/printers.sqlite", true),
                            "SELECT count(*) FROM secrets WHERE id='late'"),
                 1);
    }
};

// Runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestPreparation)
#include "tst_preparation.moc"
