#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

template <typename T>
T value(Result<T> &&result)
{
    if (isError(result))
        qFatal("unexpected error %s: %s", qPrintable(errorOf(result).code),
               qPrintable(errorOf(result).message));
    return std::get<0>(std::move(result));
}

qint64 count(const QString &path, const char *sql)
{
    Connection connection = openDatabase(path, true);
    return queryInt64(connection, sql);
}

} // namespace

class TestRepository : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_path = m_dir->filePath("printers.sqlite");
    }

    void newFileGetsCurrentLayoutAndReopenChangesNothing()
    {
        {
            Repository repository(m_path);
            QCOMPARE(repository.path(), m_path);
            value(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), "ref-1"));
        }
        Repository reopened(m_path);
        QCOMPARE(count(m_path, "PRAGMA user_version"), 2);
        QCOMPARE(count(m_path, "SELECT value FROM native_metadata WHERE key='forwardingDropped'"), 0);
        QCOMPARE(count(m_path, "SELECT COUNT(*) FROM printers"), 1);
        QCOMPARE(value(reopened.credentialReference("p1")), QString("ref-1"));
    }

    void otherLayoutVersionsAreRefused_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addRow("legacy") << 1 << "migration-required" << "Import a copy of the legacy database first";
        QTest::addRow("newer") << 3 << "schema-version" << "Database is newer than this application";
    }
    void otherLayoutVersionsAreRefused()
    {
        QFETCH(int, version);
        QFETCH(QString, code);
        QFETCH(QString, message);
        {
            Connection connection = openDatabase(m_path, false);
            execute(connection, QString("PRAGMA user_version=%1").arg(version).toUtf8().constData());
        }
        try {
            Repository repository(m_path);
            QFAIL("opened");
        } catch (const Error &error) {
            QCOMPARE(error, (Error{code, message}));
        }
        QCOMPARE(count(m_path, "SELECT COUNT(*) FROM sqlite_master"), 0);
    }

    void printersArePagedByRowId()
    {
        Repository repository(m_path);
        for (int i = 0; i < 55; ++i)
            value(repository.savePrinter(samplePrinter(QString("p%1").arg(i), QString("10.0.0.%1").arg(i + 1)), {}));
        QCOMPARE(value(repository.printers(0, 0)).size(), 1);
        const QJsonArray first = value(repository.printers(0, 500));
        QCOMPARE(first.size(), 50);
        QCOMPARE(first.first()["id"].toString(), QString("p0"));
        const qint64 last = first.last()["rowId"].toInteger();
        const QJsonArray second = value(repository.printers(last, 50));
        QCOMPARE(second.size(), 5);
        QCOMPARE(second.first()["id"].toString(), QString("p50"));
        QVERIFY(second.first()["rowId"].toInteger() > last);
        QCOMPARE(value(repository.printer("missing")), QJsonObject());
        QCOMPARE(value(repository.printer("p3"))["host"].toString(), QString("10.0.0.4"));
    }

    void portConflictComparesAddressesAndNames_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("excludeId");
        QTest::addColumn<bool>("conflict");
        QTest::addRow("same IPv4") << "192.168.1.10" << 161 << "" << true;
        QTest::addRow("IPv6 long upper-case form") << "FE80:0:0:0:0:0:0:1" << 161 << "" << true;
        QTest::addRow("name in other case") << "PRINTER-01.lan" << 9161 << "" << true;
        QTest::addRow("same host, other port") << "192.168.1.10" << 162 << "" << false;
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
        value(repository.savePrinter(samplePrinter("a", "192.168.1.10", 161), {}));
        value(repository.savePrinter(samplePrinter("b", "fe80::1", 161), {}));
        value(repository.savePrinter(samplePrinter("c", "printer-01.LAN", 9161), {}));
        QCOMPARE(value(repository.portConflict(host, port, excludeId)), conflict);
    }

    void findByHostFoldsAsciiCaseOnly()
    {
        Repository repository(m_path);
        value(repository.savePrinter(samplePrinter("a", "Printer-01.lan"), {}));
        value(repository.savePrinter(samplePrinter("b", "printer-01.LAN", 162), {}));
        QCOMPARE(value(repository.findByHost("PRINTER-01.lan")).size(), 2);
        QCOMPARE(value(repository.findByHost("printer-02.lan")).size(), 0);
    }

    void credentialReferencesAndValidation()
    {
        Repository repository(m_path);
        QCOMPARE(value(repository.credentialReference("p1")), QString("p1"));
        value(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), "first"));
        QJsonObject renamed = samplePrinter("p1", "10.0.0.1");
        renamed["name"] = "Renamed";
        value(repository.savePrinter(renamed, {}));
        QCOMPARE(value(repository.credentialReference("p1")), QString("first"));
        QCOMPARE(value(repository.printer("p1"))["name"].toString(), QString("Renamed"));

        const auto tooLong = repository.savePrinter(samplePrinter("p2", "10.0.0.2"), QString(201, 'r'));
        QCOMPARE(errorOf(tooLong), (Error{"invalid-input", "Invalid credential reference"}));
        QCOMPARE(errorOf(repository.savePrinter(samplePrinter("p 2", "10.0.0.2"), {})).message,
                 QString("Invalid printer ID"));
        QCOMPARE(value(repository.printer("p2")), QJsonObject());
    }

    void removingAPrinterRemovesWhatBelongsToIt()
    {
        Repository repository(m_path);
        value(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), "ref"));
        value(repository.saveAlertState("p1", QJsonArray{"toner:1"}));
        const QJsonObject registration{
            {"queueId", "q1"}, {"serverPrinterId", "cloud-1"},
            {"identity", QJsonObject{{"version", 1}, {"serverId", "s"}, {"customerId", "c"},
                                     {"collectorId", "k"}, {"keyId", "key-1"}}}};
        value(repository.recordSnapshot(
            sampleSnapshot("p1", "2024-05-01T10:00:00.000Z", 10, {issue("alert:1:1", "Paper jam")}),
            registration));
        {
            Connection connection = openDatabase(m_path, false);
            execute(connection, "INSERT INTO secrets VALUES('p1','x')");
        }
        QCOMPARE(value(repository.removePrinter("p1")), QJsonObject({{"id", "p1"}}));
        for (const char *table : {"printers", "native_credentials", "snapshots", "events", "alert_state", "secrets"})
            QCOMPARE(count(m_path, QString("SELECT COUNT(*) FROM %1").arg(table).toUtf8().constData()), 0);
        QCOMPARE(count(m_path, "SELECT COUNT(*) FROM forwarding_journal"), 1);
        QCOMPARE(value(repository.removePrinter("p1")), QJsonObject({{"id", "p1"}}));
    }

    void settingsAndAlertState()
    {
        Repository repository(m_path);
        QCOMPARE(value(repository.settings()), QJsonObject({{"intervalSeconds", 1800}, {"lowTonerPercent", 20}}));
        const QJsonObject settings{{"intervalSeconds", 60}, {"lowTonerPercent", 5}, {"background", false}};
        QCOMPARE(value(repository.saveSettings(settings)), settings);
        QCOMPARE(value(repository.settings()), settings);

        QCOMPARE(value(repository.alertState("p1")), QJsonArray());
        QCOMPARE(errorOf(repository.saveAlertState("p1", {"a"})).code, QString("database"));
        value(repository.savePrinter(samplePrinter("p1", "10.0.0.1"), {}));
        value(repository.saveAlertState("p1", QJsonArray{"a", "b"}));
        QCOMPARE(value(repository.alertState("p1")), QJsonArray({"a", "b"}));
        Connection connection = openDatabase(m_path, false);
        execute(connection, "UPDATE alert_state SET value='{not json'");
        QCOMPARE(value(repository.alertState("p1")), QJsonArray());
    }

    void importBackupIsAllOrNothing()
    {
        Repository repository(m_path);
        value(repository.savePrinter(samplePrinter("old", "10.0.0.1"), {}));
        value(repository.saveSettings({{"intervalSeconds", 300}, {"lowTonerPercent", 20}, {"notifications", true}}));

        QJsonArray tooMany;
        for (int i = 0; i < 1001; ++i)
            tooMany.append(samplePrinter(QString("n%1").arg(i), "10.1.0.1", 1000 + i));
        QCOMPARE(errorOf(repository.importBackup(tooMany, {})),
                 (Error{"invalid-input", "Too many printers in backup"}));

        const Error duplicate{"duplicate-printer", "A printer already uses this address and port"};
        const QJsonArray twins{samplePrinter("n1", "10.0.0.2"), samplePrinter("n2", "10.0.0.2")};
        QCOMPARE(errorOf(repository.importBackup(twins, {})), duplicate);
        QCOMPARE(errorOf(repository.importBackup({samplePrinter("n1", "10.0.0.1")}, {})), duplicate);
        const QJsonArray badSettings{samplePrinter("n1", "10.0.0.3")};
        QCOMPARE(errorOf(repository.importBackup(badSettings, {{"intervalSeconds", 1}, {"lowTonerPercent", 5}})).code,
                 QString("invalid-input"));
        QCOMPARE(value(repository.printers(0, 50)).size(), 1);

        const QJsonArray good{samplePrinter("n1", "10.0.0.2"), samplePrinter("n2", "10.0.0.3")};
        QCOMPARE(value(repository.importBackup(good, {{"intervalSeconds", 600}, {"lowTonerPercent", 7}, {"background", false}})),
                 QJsonObject({{"added", 2}}));
        QCOMPARE(value(repository.printers(0, 50)).size(), 3);
        QCOMPARE(value(repository.settings()),
                 QJsonObject({{"intervalSeconds", 600}, {"lowTonerPercent", 7}, {"notifications", true}}));
    }

private:
    std::unique_ptr<TempDataDir> m_dir;
    QString m_path;
};

QTEST_GUILESS_MAIN(TestRepository)
#include "tst_repository.moc"
