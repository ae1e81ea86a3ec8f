/*
 * Checks that validateLegacySchema accepts the legacy printer and cloud databases as an
 * installation writes them, and refuses each kind of deviation with a fixed error code and
 * message. Every data row starts from a freshly written default installation, optionally alters
 * one database with SQL, and then validates that file. A digest of every table is taken before
 * validation and must match one taken after, so validation is expected only to read. A separate
 * case damages the file's b-tree so that only the integrity check can catch it.
 */
#include "migration/LegacySchema.h"
#include "tests/migration/MigrationTestSupport.h"
#include "tests/support/LegacyInstallation.h"

#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

// Printers p3.. up to count in total, next to the two of the default installation.
QString morePrinters(int count)
{
    return QString("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i+1 FROM n WHERE i<%1) "
                   "INSERT INTO printers SELECT 'p'||i,json_object('id','p'||i,'name','P','host',"
                   "'10.1.'||(i/250)||'.'||(i%250+1),'port',161,'version','2c'),NULL FROM n")
        .arg(count);
}

QString printerRow(const QString &id, const QString &config)
{
    // Both values are placed between single quotes as given, so callers pass text that holds no
    // single quote.
    return QString("INSERT INTO printers VALUES('%1','%2',NULL)").arg(id, config);
}

} // namespace

class TestLegacySchema : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void validation_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("sql"); // run on the default installation first
        QTest::addColumn<QString>("code"); // empty: accepted
        QTest::addColumn<QString>("message");

        const QString unsupported = "Legacy schema is unsupported; leave the original installation intact";
        const QString unknown = "Unknown legacy schema objects";
        const QString missing = "Legacy database is missing required tables";

        // Rows up to the cloud section target printers.sqlite; the first four must be accepted,
        // showing that an extra index, an empty settings table and exactly 1000 printers are
        // tolerated.
        QTest::addRow("printers as written") << "printers.sqlite" << "" << "" << "";
        QTest::addRow("an extra index") << "printers.sqlite" << "CREATE INDEX extra ON events(severity)" << "" << "";
        QTest::addRow("no settings row") << "printers.sqlite" << "DELETE FROM settings" << "" << "";
        QTest::addRow("1000 printers") << "printers.sqlite" << morePrinters(1000) << "" << "";
        // One printer more than the 1000 accepted above trips the size limit rather than a schema
        // error.
        QTest::addRow("1001 printers") << "printers.sqlite" << morePrinters(1001) << "size-limit"
                                       << "Migration supports at most 1000 printers";
        QTest::addRow("printers version 0") << "printers.sqlite" << "PRAGMA user_version=0" << "schema-version"
                                            << unsupported;
        QTest::addRow("printers version 2") << "printers.sqlite" << "PRAGMA user_version=2" << "schema-version"
                                            << unsupported;
        // Any table, view or trigger outside the expected set is reported as unknown. This
        // includes names that start with sqlite in either case and an expected name recreated in
        // different letter case, and the code stays schema-version.
        QTest::addRow("an extra table") << "printers.sqlite" << "CREATE TABLE extra(x)" << "schema-version"
                                        << unknown;
        QTest::addRow("a view") << "printers.sqlite" << "CREATE VIEW v AS SELECT 1" << "schema-version" << unknown;
        QTest::addRow("a trigger") << "printers.sqlite"
                                   << "CREATE TRIGGER t AFTER INSERT ON events BEGIN DELETE FROM secrets; END"
                                   << "schema-version" << unknown;
        QTest::addRow("a table named like SQLite's") << "printers.sqlite" << "CREATE TABLE sqlitex(x)"
                                                     << "schema-version" << unknown;
        QTest::addRow("a trigger named like SQLite's")
            << "printers.sqlite" << "CREATE TRIGGER sqlitetrig AFTER INSERT ON events BEGIN DELETE FROM secrets; END"
            << "schema-version" << unknown;
        QTest::addRow("a view named like SQLite's in capitals")
            << "printers.sqlite" << "CREATE VIEW SQLITEview AS SELECT 1" << "schema-version" << unknown;
        QTest::addRow("a listed name in other case") << "printers.sqlite"
                                                     << "DROP TABLE alert_state;CREATE TABLE Alert_State(x)"
                                                     << "schema-version" << unknown;
        // Dropping an expected table gives the missing-tables message, not the unknown-objects
        // one.
        QTest::addRow("no alert state") << "printers.sqlite" << "DROP TABLE alert_state" << "schema-version"
                                        << missing;
        // These rows insert a printer a whose stored config is checked: it must be a JSON object,
        // its host must be a valid address, and its id must equal the row's key.
        QTest::addRow("config not an object") << "printers.sqlite" << printerRow("a", "[1]") << "corrupt-data"
                                              << "Invalid stored record";
        QTest::addRow("config with a bad host")
            << "printers.sqlite" << printerRow("a", R"({"id":"a","name":"A","host":"10.0.0","port":161,"version":"2c"})")
            << "invalid-input" << "Invalid host";
        QTest::addRow("printer id differs from its config")
            << "printers.sqlite" << printerRow("a", R"({"id":"b","name":"B","host":"10.0.0.9","port":161,"version":"2c"})")
            << "corrupt-data" << "Printer identity mismatch";
        QTest::addRow("invalid settings") << "printers.sqlite"
                                          << R"(UPDATE settings SET value='{"intervalSeconds":5,"lowTonerPercent":20}')"
                                          << "invalid-input" << "Invalid settings or credentials";
        // Two thresholds are expected: one byte over 8 MiB and one byte over 9 MiB give different
        // size-limit messages.
        QTest::addRow("config over 8 MiB")
            << "printers.sqlite" << "UPDATE printers SET config=" + sqlTextOfSize(8 * 1024 * 1024 + 1)
            << "size-limit" << "Stored record exceeds limit";
        QTest::addRow("config over 9 MiB")
            << "printers.sqlite" << "UPDATE printers SET config=" + sqlTextOfSize(9 * 1024 * 1024 + 1)
            << "size-limit" << "Migration record exceeds supported size";
        // An alert_state row whose printer id no printers row holds.
        QTest::addRow("dangling reference") << "printers.sqlite" << "INSERT INTO alert_state VALUES('gone','[]')"
                                            << "corrupt-data" << "Migration database has invalid references";

        // Cloud rows validate cloud.sqlite; the next row shows that several outbox rows and
        // metadata rows, including a NULL value, are accepted.
        QTest::addRow("cloud as written") << "cloud.sqlite" << "" << "" << "";
        QTest::addRow("many outbox and metadata rows")
            << "cloud.sqlite"
            << "INSERT INTO cloud_outbox VALUES('b2','c','t','e'),('b3','c','t','e');"
               "INSERT INTO cloud_metadata VALUES('a','1'),('b',NULL)"
            << "" << "";
        QTest::addRow("cloud version 1") << "cloud.sqlite" << "PRAGMA user_version=1" << "schema-version"
                                         << unsupported;
        QTest::addRow("no pending table") << "cloud.sqlite" << "DROP TABLE cloud_pending" << "schema-version"
                                          << missing;
        // Each of the three singleton tables must hold only the row the default installation
        // writes; one more row in any of them is corrupt data.
        QTest::addRow("second cloud state") << "cloud.sqlite" << "INSERT INTO cloud_state VALUES(2,'{}')"
                                            << "corrupt-data" << "Unexpected cloud singleton record";
        QTest::addRow("second cloud secret") << "cloud.sqlite" << "INSERT INTO cloud_secret VALUES(0,'x')"
                                             << "corrupt-data" << "Unexpected cloud singleton record";
        QTest::addRow("second pending setup") << "cloud.sqlite" << "INSERT INTO cloud_pending VALUES(3,'{}')"
                                              << "corrupt-data" << "Unexpected cloud singleton record";
        // An empty, NULL or absent installationId in cloud_metadata all give the same error.
        QTest::addRow("empty installation id")
            << "cloud.sqlite" << "UPDATE cloud_metadata SET value='' WHERE key='installationId'" << "corrupt-data"
            << "Missing legacy installation identity";
        QTest::addRow("null installation id")
            << "cloud.sqlite" << "UPDATE cloud_metadata SET value=NULL WHERE key='installationId'" << "corrupt-data"
            << "Missing legacy installation identity";
        QTest::addRow("no installation id") << "cloud.sqlite" << "DELETE FROM cloud_metadata WHERE key='installationId'"
                                            << "corrupt-data" << "Missing legacy installation identity";
    }

    // Each rule with its error; the checks never change the file.
    void validation()
    {
        QFETCH(QString, file);
        QFETCH(QString, sql);
        QFETCH(QString, code);
        QFETCH(QString, message);

        MigrationDirs dirs;
        QVERIFY(writeLegacyInstallation(dirs.legacy));
        const QString path = dirs.legacy + "/" + file;
        if (!sql.isEmpty())
            QVERIFY(runLegacySql(path, sql));
        // Taken after the row's SQL, so only validation itself could change the digests.
        const auto before = tableDigests(path);

        // The second argument is true only for the cloud rows. An accepted file leaves nothing
        // thrown, which must compare equal to the row's empty code and message.
        const Error error = thrownBy([&] { validateLegacySchema(path, file == "cloud.sqlite"); });
        QCOMPARE(error, (Error{code, message}));
        QCOMPARE(tableDigests(path), before);
    }

    void damagedFile()
    {
        MigrationDirs dirs;
        QVERIFY(writeLegacyInstallation(dirs.legacy));
        const QString path = dirs.legacy + "/cloud.sqlite";
        // A table root that points at the index page breaks the b-tree structure.
        QVERIFY(runLegacySql(path, "PRAGMA writable_schema=ON;"
                                   "UPDATE sqlite_schema SET rootpage=(SELECT rootpage FROM sqlite_schema "
                                   "WHERE name='cloud_queue') WHERE name='cloud_secret'"));
        // The schema stays readable, so the damage is expected to surface only as a failed
        // integrity check.
        QCOMPARE(thrownBy([&] { validateLegacySchema(path, true); }),
                 (Error{"corrupt-data", "Migration database integrity check failed"}));
    }
};

QTEST_GUILESS_MAIN(TestLegacySchema)
#include "tst_legacyschema.moc"
