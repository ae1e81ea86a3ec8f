/*
 * Tests Repository over a SQLite file: layout version checks on open, refusal of a damaged file,
 * paging, host and port conflicts, credential references, removal of a printer's rows, settings,
 * alert state, all-or-nothing backup import and the stored address keys. Several tests open a
 * second raw Connection and write behind the repository's back to show its answers follow the
 * file. Repository objects are scoped in inner blocks wherever the file must be closed before the
 * next open.
 */
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "tests/support/DatabaseDamage.h"
#include "tests/support/DatabaseNumber.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QtTest>

using namespace kvel;
using namespace kvel::test;

class TestRepository : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls init before each test function, so each test gets a new directory; replacing
    // the pointer destroys the previous directory object.
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_path = m_dir->filePath("printers.sqlite");
    }

    void newFileGetsCurrentLayoutAndReopenChangesNothing()
    {
        {
            // Inner scope closes this repository before the file is reopened.
            Repository repository(m_path);
            QCOMPARE(repository.path(), m_path);
            expectValue(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), "ref-1"));
        }
        Repository reopened(m_path);
        // A new file gets layout version 2 and a forwardingDropped flag of 0, and the reopen keeps
        // the saved printer and its credential reference.
        QCOMPARE(queryNumber(m_path, "PRAGMA user_version"), 2);
        QCOMPARE(queryNumber(m_path, "SELECT value FROM native_metadata WHERE key='forwardingDropped'"), 0);
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM printers"), 1);
        QCOMPARE(expectValue(reopened.credentialReference("p1")), QString("ref-1"));
    }

    void otherLayoutVersionsAreRefused_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // Version 1 asks for a legacy import; 3 and any negative value are refused as newer.
        QTest::addRow("legacy") << 1 << "migration-required" << "Import a copy of the legacy database first";
        QTest::addRow("newer") << 3 << "schema-version" << "Database is newer than this application";
        QTest::addRow("negative, another program's") << -1 << "schema-version"
                                                    << "Database is newer than this application";
    }
    void otherLayoutVersionsAreRefused()
    {
        QFETCH(int, version);
        QFETCH(QString, code);
        QFETCH(QString, message);
        {
            Connection connection = openDatabase(m_path, false);
            // The raw connection only sets user_version on an empty file and is closed by the
            // scope before Repository opens it.
            execute(connection, QString("PRAGMA user_version=%1").arg(version).toUtf8().constData());
        }
        try {
            Repository repository(m_path);
            QFAIL("opened");
        } catch (const Error &error) {
            QCOMPARE(error, (Error{code, message}));
        }
        // After a refusal the file still has no tables and keeps the version set above.
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM sqlite_master"), 0);
        QCOMPARE(queryNumber(m_path, "PRAGMA user_version"), version);
    }

    // A damaged index page (as a failing disk leaves it) is found when the file is
    // opened: a distinct error, and nothing is written into the file.
    void damagedFileIsRefusedAndLeftAlone()
    {
        {
            Repository repository(m_path);
            // The host suffix comes from the id's digit, e.g. "p2" gives a host ending ".2", so
            // the three printers do not conflict.
            for (const QString id : {"p1", "p2", "p3"})
                expectValue(repository.savePrinter(samplePrinter(id, "10.0.0." + id.mid(1)), {}));
        }
        QVERIFY(damageIndexPage(m_path, "sqlite_autoindex_printers_1"));
        // The digest before and after shows the refused open leaves the file byte for byte
        // unchanged.
        const QByteArray before = fileDigest(m_path);
        try {
            Repository repository(m_path);
            QFAIL("opened");
        } catch (const Error &error) {
            QCOMPARE(error, (Error{"database-damaged", "Local database file is damaged"}));
        }
        QCOMPARE(fileDigest(m_path), before);
    }

    void printersArePagedByRowId()
    {
        Repository repository(m_path);
        for (int i = 0; i < 55; ++i)
            expectValue(repository.savePrinter(samplePrinter(QString("p%1").arg(i), QString("10.0.0.%1").arg(i + 1)), {}));
        // The page size is clamped: a limit of 0 still returns one row and 500 returns 50.
        QCOMPARE(expectValue(repository.printers(0, 0)).size(), 1);
        const QJsonArray first = expectValue(repository.printers(0, 500));
        QCOMPARE(first.size(), 50);
        QCOMPARE(first.first()["id"].toString(), QString("p0"));
        const qint64 last = first.last()["rowId"].toInteger();
        // The cursor is exclusive: passing the last rowId of page one returns the five rows after
        // it.
        const QJsonArray second = expectValue(repository.printers(last, 50));
        QCOMPARE(second.size(), 5);
        QCOMPARE(second.first()["id"].toString(), QString("p50"));
        QVERIFY(second.first()["rowId"].toInteger() > last);
        // An unknown id gives an empty object rather than an error.
        QCOMPARE(expectValue(repository.printer("missing")), QJsonObject());
        QCOMPARE(expectValue(repository.printer("p3"))["host"].toString(), QString("10.0.0.4"));
    }

    void portConflictComparesAddressesAndNames_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("excludeId");
        QTest::addColumn<bool>("conflict");
        // Addresses are compared as addresses, so the long upper-case IPv6 form matches the stored
        // short form, and names match across letter case; a different port or host is no conflict.
        QTest::addRow("same IPv4") << "192.168.1.10" << 161 << "" << true;
        QTest::addRow("IPv6 long upper-case form") << "FE80:0:0:0:0:0:0:1" << 161 << "" << true;
        QTest::addRow("name in other case") << "PRINTER-01.lan" << 9161 << "" << true;
        QTest::addRow("same host, other port") << "192.168.1.10" << 162 << "" << false;
        // The excluded id skips that printer's own entry, as when a printer is saved again.
        QTest::addRow("excluded printer") << "192.168.1.10" << 161 << "a" << false;
        QTest::addRow("other host") << "192.168.1.11" << 161 << "" << false;
    }
    void portConflictComparesAddressesAndNames()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, excludeId);
        QFETCH(bool, conflict);
        Repository repository(m_path);
        expectValue(repository.savePrinter(samplePrinter("a", "192.168.1.10", 161), {}));
        expectValue(repository.savePrinter(samplePrinter("b", "fe80::1", 161), {}));
        expectValue(repository.savePrinter(samplePrinter("c", "printer-01.LAN", 9161), {}));
        QCOMPARE(expectValue(repository.portConflict(host, port, excludeId)), conflict);
    }

    void findByHostFoldsAsciiCaseOnly()
    {
        Repository repository(m_path);
        expectValue(repository.savePrinter(samplePrinter("a", "Printer-01.lan"), {}));
        expectValue(repository.savePrinter(samplePrinter("b", "printer-01.LAN", 162), {}));
        // Both printers match regardless of letter case and of their ports.
        QCOMPARE(expectValue(repository.findByHost("PRINTER-01.lan")).size(), 2);
        QCOMPARE(expectValue(repository.findByHost("printer-02.lan")).size(), 0);
    }

    void credentialReferencesAndValidation()
    {
        Repository repository(m_path);
        // A printer without a stored reference reports its own id as the reference.
        QCOMPARE(expectValue(repository.credentialReference("p1")), QString("p1"));
        expectValue(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), "first"));
        QJsonObject renamed = samplePrinter("p1", "10.0.0.1");
        renamed["name"] = "Renamed";
        // Saving with an empty reference keeps the earlier one while the config is still updated.
        expectValue(repository.savePrinter(renamed, {}));
        QCOMPARE(expectValue(repository.credentialReference("p1")), QString("first"));
        QCOMPARE(expectValue(repository.printer("p1"))["name"].toString(), QString("Renamed"));

        // A 201-character reference and an id with a space are refused, and neither refused save
        // stores p2.
        const auto tooLong = repository.savePrinter(samplePrinter("p2", "10.0.0.2"), QString(201, 'r'));
        QCOMPARE(errorOf(tooLong), (Error{"invalid-input", "Invalid credential reference"}));
        QCOMPARE(errorOf(repository.savePrinter(samplePrinter("p 2", "10.0.0.2"), {})).message,
                 QString("Invalid printer ID"));
        QCOMPARE(expectValue(repository.printer("p2")), QJsonObject());
    }

    void removingAPrinterRemovesWhatBelongsToIt()
    {
        Repository repository(m_path);
        expectValue(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), "ref"));
        expectValue(repository.saveAlertState("p1", QJsonArray{"toner:1"}));
        const QJsonObject registration{
            {"queueId", "q1"}, {"serverPrinterId", "cloud-1"},
            {"identity", QJsonObject{{"version", 1}, {"serverId", "s"}, {"customerId", "c"},
                                     {"collectorId", "k"}, {"keyId", "key-1"}}}};
        expectValue(repository.recordSnapshot(
            sampleSnapshot("p1", "2024-05-01T10:00:00.000Z", 10, {issue("alert:1:1", "Paper jam")}),
            registration));
        {
            Connection connection = openDatabase(m_path, false);
            // The secrets row is written by a raw connection so the removal is shown to clear rows
            // the repository did not write itself.
            execute(connection, "INSERT INTO secrets VALUES('p1','x')");
        }
        QCOMPARE(expectValue(repository.removePrinter("p1")), QJsonObject({{"id", "p1"}}));
        // Every listed table is emptied of p1's rows, while the single forwarding_journal row
        // remains.
        for (const char *table : {"printers", "native_credentials", "snapshots", "events", "alert_state", "secrets"})
            QCOMPARE(queryNumber(m_path, QString("SELECT COUNT(*) FROM %1").arg(table).toUtf8().constData()), 0);
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM forwarding_journal"), 1);
        // Removing an id that is already gone still succeeds with the same answer.
        QCOMPARE(expectValue(repository.removePrinter("p1")), QJsonObject({{"id", "p1"}}));
    }

    void settingsAndAlertState()
    {
        Repository repository(m_path);
        // Without stored settings the defaults are 1800 seconds and 20 percent.
        QCOMPARE(expectValue(repository.settings()), QJsonObject({{"intervalSeconds", 1800}, {"lowTonerPercent", 20}}));
        const QJsonObject settings{{"intervalSeconds", 60}, {"lowTonerPercent", 5}, {"background", false}};
        QCOMPARE(expectValue(repository.saveSettings(settings)), settings);
        QCOMPARE(expectValue(repository.settings()), settings);
        // Another connection's change is seen at once.
        Repository other(m_path);
        const QJsonObject changed{{"intervalSeconds", 120}, {"lowTonerPercent", 5}, {"background", false}};
        expectValue(other.saveSettings(changed));
        QCOMPARE(expectValue(repository.settings()), changed);

        QCOMPARE(expectValue(repository.alertState("p1")), QJsonArray());
        // Alert state for an unknown printer is refused with the "database" code.
        QCOMPARE(errorOf(repository.saveAlertState("p1", {"a"})).code, QString("database"));
        expectValue(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), {}));
        expectValue(repository.saveAlertState("p1", QJsonArray{"a", "b"}));
        QCOMPARE(expectValue(repository.alertState("p1")), QJsonArray({"a", "b"}));
        Connection connection = openDatabase(m_path, false);
        // Stored alert state that is not valid JSON reads back as an empty array instead of an
        // error.
        execute(connection, "UPDATE alert_state SET value='{not json'");
        QCOMPARE(expectValue(repository.alertState("p1")), QJsonArray());
    }

    void importBackupIsAllOrNothing()
    {
        Repository repository(m_path);
        expectValue(repository.savePrinter(samplePrinter("old", "10.0.0.1"), {}));
        expectValue(repository.saveSettings({{"intervalSeconds", 300}, {"lowTonerPercent", 20}, {"notifications", true}}));

        QJsonArray tooMany;
        // All 1001 printers share one host on distinct ports, so only the count rule can refuse
        // the import.
        for (int i = 0; i < 1001; ++i)
            tooMany.append(samplePrinter(QString("n%1").arg(i), "10.1.0.1", 1000 + i));
        QCOMPARE(errorOf(repository.importBackup(tooMany, {})),
                 (Error{"invalid-input", "Too many printers in backup"}));

        const Error duplicate{"duplicate-printer", "A printer already uses this host and port"};
        // Two written forms of one address in the same import are one printer too.
        for (const auto &[first, second] : {std::pair{"10.0.0.2", "10.0.0.2"}, std::pair{"::1", "0:0:0:0:0:0:0:1"},
                                            std::pair{"FE80::A", "fe80::a"}, std::pair{"Lab.Example", "lab.example"}})
            QCOMPARE(errorOf(repository.importBackup({samplePrinter("n1", first), samplePrinter("n2", second)}, {})),
                     duplicate);
        // A printer stored on the address is kept and the backup's one left out.
        QCOMPARE(expectValue(repository.importBackup({samplePrinter("n1", "10.0.0.1")}, {})),
                 QJsonObject({{"added", 0}, {"skipped", 1}}));
        const QJsonArray badSettings{samplePrinter("n1", "10.0.0.3")};
        // Refused settings refuse the whole import, so the printer count stays at one.
        QCOMPARE(errorOf(repository.importBackup(badSettings, {{"intervalSeconds", 1}, {"lowTonerPercent", 5}})).code,
                 QString("invalid-input"));
        QCOMPARE(expectValue(repository.printers(0, 50)).size(), 1);

        const QJsonArray good{samplePrinter("n1", "10.0.0.2"), samplePrinter("n2", "10.0.0.3")};
        QCOMPARE(expectValue(repository.importBackup(good, {{"intervalSeconds", 600}, {"lowTonerPercent", 7}, {"background", false}})),
                 QJsonObject({{"added", 2}, {"skipped", 0}}));
        QCOMPARE(expectValue(repository.printers(0, 50)).size(), 3);
        // After the import the backup's interval and toner values replace the old ones while
        // notifications stays true; the backup's background value does not appear in the result.
        QCOMPARE(expectValue(repository.settings()),
                 QJsonObject({{"intervalSeconds", 600}, {"lowTonerPercent", 7}, {"notifications", true}}));
    }

    // The addresses are kept between calls: every write, this repository's own or
    // another connection's, shows in the next answer, in the import's check and in
    // the conflict check of a save.
    void addressKeysFollowEveryWriter()
    {
        Repository repository(m_path);
        // Sorted so the comparison does not depend on the order addressKeys gives its values.
        const auto keys = [&] {
            QStringList sorted = expectValue(repository.addressKeys()).values();
            sorted.sort();
            return sorted;
        };
        QCOMPARE(keys(), QStringList());
        expectValue(repository.savePrinter(samplePrinter("p1", "Lab.Example"), {}));
        // A key is the host in lower case, a colon and the port, with 161 when the sample printer
        // gets no port.
        QCOMPARE(keys(), QStringList{"lab.example:161"});
        expectValue(repository.savePrinter(samplePrinter("p1", "10.0.0.9", 9161), {}));
        // Saving p1 again with a new host and port replaces its old key instead of adding one.
        QCOMPARE(keys(), QStringList{"10.0.0.9:9161"});
        {
            Connection other = openDatabase(m_path, false);
            // A config written directly into the table, with only id, host and port, still shows
            // up as a key.
            execute(other, "INSERT INTO printers(id,config) VALUES('p2','{\"id\":\"p2\",\"host\":\"::1\",\"port\":9}')");
        }
        QCOMPARE(keys(), (QStringList{"10.0.0.9:9161", "::1:9"}));
        QCOMPARE(expectValue(repository.portConflict("0:0:0:0:0:0:0:1", 9, "")), true);
        QCOMPARE(expectValue(repository.portConflict("::1", 9, "p2")), false);
        // The long written form of the stored IPv6 address is skipped by the import and adds no
        // key.
        QCOMPARE(expectValue(repository.importBackup({samplePrinter("n1", "0:0:0:0:0:0:0:1", 9)}, {})),
                 QJsonObject({{"added", 0}, {"skipped", 1}}));
        QCOMPARE(keys(), (QStringList{"10.0.0.9:9161", "::1:9"}));
        expectValue(repository.importBackup({samplePrinter("n1", "10.0.0.10")}, {}));
        QCOMPARE(keys(), (QStringList{"10.0.0.10:161", "10.0.0.9:9161", "::1:9"}));
        expectValue(repository.removePrinter("p1"));
        QCOMPARE(keys(), (QStringList{"10.0.0.10:161", "::1:9"}));
        // After removal p1's old address is free again while the imported one conflicts.
        QCOMPARE(expectValue(repository.portConflict("10.0.0.9", 9161, "")), false);
        QCOMPARE(expectValue(repository.portConflict("10.0.0.10", 161, "")), true);
    }

private:
    std::unique_ptr<TempDataDir> m_dir;
    QString m_path;
};

QTEST_GUILESS_MAIN(TestRepository)
#include "tst_repository.moc"
