/*
 * Checks the startup gate Upgrade::verifyStartup applies to a native data directory before the
 * collector may run, one table row per case. Each row first makes the directory private. It then
 * creates the listed database files, or a symbolic link for the "link" entry. Unless the phase is
 * empty, it writes an upgrade manifest in that phase. The returned error must match the expected
 * code and message. When no error is expected, the result must be empty without a manifest, or
 * hold only the manifest id as migrationId.
 */
#include "migration/Manifest.h"
#include "migration/Upgrade.h"
#include "platform/PrivateDirectory.h"
#include "tests/migration/MigrationTestSupport.h"

#include <QtTest>

using namespace kvel;
using namespace kvel::test;

class TestStartupCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void check_data()
    {
        QTest::addColumn<QString>("phase"); // empty: no manifest
        QTest::addColumn<QStringList>("databases");
        QTest::addColumn<QString>("code"); // empty: the collector may start
        QTest::addColumn<QString>("message");
        const QStringList both{"printers.sqlite", "cloud.sqlite"};
        const QString incomplete = "Migration is incomplete or rolled back; resume the upgrade helper before collection";

        QTest::addRow("no migration, no databases") << "" << QStringList() << "" << "";
        QTest::addRow("active with both databases") << "active" << both << "" << "";
        // Every phase other than active blocks collection with the same message, even though both
        // databases exist.
        for (const char *phase : {"preparing", "importing", "activating", "rolling-back", "rolled-back"})
            QTest::addRow("%s", phase) << phase << both << "migration-incomplete" << incomplete;
        // An active manifest still needs both databases to be present.
        QTest::addRow("active without cloud.sqlite") << "active" << QStringList{"printers.sqlite"}
                                                     << "migration-incomplete" << "An activated migration database is missing";
        // The "link" entry makes cloud.sqlite a symbolic link to printers.sqlite, so presence
        // passes and the ownership check refuses it.
        QTest::addRow("active with a linked database") << "active" << QStringList{"printers.sqlite", "link"}
                                                       << "local-ownership"
                                                       << "Private collector data or peer ownership could not be verified";
        QTest::addRow("manifest of another directory") << "foreign" << both << "migration-manifest"
                                                       << "Invalid migration manifest";
    }

    void check()
    {
        QFETCH(QString, phase);
        QFETCH(QStringList, databases);
        QFETCH(QString, code);
        QFETCH(QString, message);
        MigrationDirs dirs;
        QVERIFY(!isError(ensurePrivateDirectory(dirs.native, true)));
        for (const QString &file : databases) {
            if (file == "link")
                QVERIFY(QFile::link(dirs.native + "/printers.sqlite", dirs.native + "/cloud.sqlite"));
            else
                QVERIFY(writeText(dirs.native + "/" + file, ""));
        }
        QJsonObject manifest = sampleManifest(dirs.native, phase);
        // A manifest is built for every phase so its id can form the expected result; the foreign
        // row replaces it with an active manifest for another path, the native path with "x"
        // appended.
        if (phase == "foreign")
            manifest = sampleManifest(dirs.native + "x", "active");
        if (!phase.isEmpty())
            writeManifest(dirs.native + "/upgrade.json", manifest);

        const Result<QJsonObject> result = Upgrade::verifyStartup(dirs.native);
        QCOMPARE(errorIn(result), (Error{code, message}));
        // On success only the migration id passes through; no other manifest field is expected in
        // the result.
        const QJsonObject passed = phase.isEmpty() ? QJsonObject() : QJsonObject{{"migrationId", manifest.value("id")}};
        if (!isError(result))
            QCOMPARE(std::get<0>(result), passed);
    }
};

QTEST_GUILESS_MAIN(TestStartupCheck)
#include "tst_startupcheck.moc"
