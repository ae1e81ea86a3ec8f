/*
 * Tests the checks that detect changes during a migration. hashTable digests tables,
 * inventoryDatabase builds per-table inventories, and Upgrade::Impl's verifyInventory,
 * verifyBackups and verifyCopies are called directly. init builds an Upgrade::Impl on a sample
 * manifest, and prepareCopies adds the source inventory, backup hashes and working copies that
 * preparation would leave. Each case then alters a legacy file, a backup or a working copy and
 * expects one particular error, or none.
 */
#include "core/CloudStore.h"
#include "core/Repository.h"
#include "core/StoredJson.h"
#include "migration/ChangeDetection.h"
#include "migration/Manifest.h"
#include "migration/MigrationFiles.h"
#include "migration/VerifiedCopy.h"
#include "platform/PrivateDirectory.h"
#include "tests/migration/MigrationTestSupport.h"
#include "tests/support/LegacyInstallation.h"

#include <QCryptographicHash>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

QString sha256(const QByteArray &bytes)
{
    // Hex SHA-256 of a hand-built stream, compared with hashTable's digest of the same rows.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString digestOf(const QString &path, const QString &table)
{
    return hashTable(openDatabase(path, true), table);
}

// The text column of each listed table whose last character a test changes.
const QMap<QString, QString> textColumns{
    {"printers", "config"},     {"snapshots", "data"},      {"events", "message"},
    {"secrets", "value"},       {"alert_state", "value"},   {"settings", "value"},
    {"cloud_state", "value"},   {"cloud_secret", "value"},  {"cloud_outbox", "envelope"},
    {"cloud_metadata", "value"}};

QString changeOneByte(const QString &table)
{
    const QString column = textColumns.value(table);
    if (column.isEmpty()) // cloud_pending holds no row to change
        return "INSERT INTO cloud_pending VALUES(1,'{}')";
    // Replaces the last character with the next code point in the row with the highest rowid. For
    // example, "Floor" becomes "Floos", so exactly one character of one row differs.
    return QString("UPDATE %1 SET %2=substr(%2,1,length(%2)-1)||char(unicode(substr(%2,-1))+1) "
                   "WHERE rowid=(SELECT max(rowid) FROM %1)")
        .arg(table, column);
}

} // namespace

class TestChangeDetection : public QObject {
    Q_OBJECT

    std::unique_ptr<MigrationDirs> m_dirs;
    std::unique_ptr<CredentialStore> m_store;
    std::unique_ptr<Upgrade::Impl> m_upgrade;

    QString legacy(const QString &file) const { return m_dirs->legacy + "/" + file; }
    // In the "activating" phase, a working path can resolve to the installed database, as
    // movedWorkingCopy shows.
    QString copy(const QString &kind, const QString &file) const { return m_upgrade->upgradePath(kind, file); }

    // What preparation leaves: an inventory, checked backups, working copies with
    // the native schema.
    void prepareCopies()
    {
        QJsonObject source;
        QJsonObject backupHashes;
        for (const QString &file : databaseFiles) {
            source.insert(file, inventoryDatabase(legacy(file), isCloudFile(file)));
            // Each backup is hashed as written, and the working copy is made from the backup
            // rather than from the legacy file.
            copyDatabase(legacy(file), copy("backup", file));
            backupHashes.insert(file, hashFile(copy("backup", file)));
            copyFile(copy("backup", file), copy("working", file));
        }
        execute(openDatabase(copy("working", "printers.sqlite"), false), "PRAGMA user_version=0");
        Repository(copy("working", "printers.sqlite"));
        CloudStore(copy("working", "cloud.sqlite"));
        // Only source and backupHashes are added; every other member comes from sampleManifest.
        m_upgrade->manifest.insert("source", source);
        m_upgrade->manifest.insert("backupHashes", backupHashes);
    }

private Q_SLOTS:
    void init()
    {
        m_dirs = std::make_unique<MigrationDirs>();
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        QVERIFY(!isError(ensurePrivateDirectory(m_dirs->native, true)));
        // The upgrade folders must exist before prepareCopies writes into them.
        for (const char *folder : {"/upgrade", "/upgrade/backup", "/upgrade/working"})
            ensureUpgradeDirectory(m_dirs->native + folder);
        m_store = std::make_unique<CredentialStore>(m_dirs->native + "/credentials", nullptr);
        m_upgrade = std::make_unique<Upgrade::Impl>(*m_store);
        m_upgrade->nativeDir = m_dirs->native;
        m_upgrade->legacyDir = m_dirs->legacy;
        m_upgrade->manifest = sampleManifest(m_dirs->native);
    }

    // The stream is "row;" and class:length:bytes per column, rowid first.
    void tableDigestFormat_data()
    {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QByteArray>("stream");
        QTest::addRow("no rows") << "" << QByteArray();
        // The number before the first colon is SQLite's storage class: 1 integer, 2 real, 3 text,
        // 4 blob, 5 null. "1:1:1" is rowid 1, and "5:0:" is a NULL with no bytes.
        QTest::addRow("one null") << "(NULL)" << QByteArray("row;1:1:15:0:");
        // Rowids 1 to 4 precede each value, so integer 7 ("1:1:7") and text '7' ("3:1:7") differ
        // only in their class.
        QTest::addRow("integer, text, real, blob") << "(7),('7'),(2.5),(x'00ff')"
                                                   << QByteArray("row;1:1:11:1:7row;1:1:23:1:7row;1:1:32:3:2.5row;1:1:44:2:")
                                                          + QByteArray("\x00\xff", 2);
        // Empty text gives "3:0:", which differs from a NULL's "5:0:" only in the class.
        QTest::addRow("empty text") << "('')" << QByteArray("row;1:1:13:0:");
    }

    void tableDigestFormat()
    {
        QFETCH(QString, rows);
        QFETCH(QByteArray, stream);
        const QString path = m_dirs->native + "/digest.sqlite";
        {
            const Connection connection = openDatabase(path, false);
            execute(connection, "CREATE TABLE t(a)");
            // With no rows, the digest must equal the SHA-256 of an empty stream.
            if (!rows.isEmpty())
                execute(connection, ("INSERT INTO t VALUES" + rows).toUtf8().constData());
        }
        QCOMPARE(digestOf(path, "t"), sha256(stream));
    }

    // The digest follows content, storage class and rowids, never the page layout.
    void digestFollowsContentOnly()
    {
        const QString path = legacy("printers.sqlite");
        const QString before = digestOf(path, "events");
        // An extra index, VACUUM and a new page size rewrite the file but must leave the table
        // digest unchanged.
        QVERIFY(runLegacySql(path, "CREATE INDEX extra ON events(key);VACUUM;PRAGMA page_size=8192;VACUUM"));
        QCOMPARE(digestOf(path, "events"), before);
        // The same rows come back with every id moved up by 100, and the digest must change.
        QVERIFY(runLegacySql(path, "CREATE TABLE copy AS SELECT * FROM events;DELETE FROM events;"
                                   "INSERT INTO events SELECT id+100,printerId,source,key,message,severity,"
                                   "firstSeen,lastSeen,resolvedAt FROM copy;DROP TABLE copy"));
        QVERIFY(digestOf(path, "events") != before);
    }

    void oneChangedByteInAnyTable_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("table");
        // One test row for each table of each database file.
        for (const QString &file : databaseFiles)
            for (const QString &table : tablesOf(isCloudFile(file)))
                QTest::addRow("%s", qPrintable(table)) << file << table;
    }

    void oneChangedByteInAnyTable()
    {
        QFETCH(QString, file);
        QFETCH(QString, table);
        const bool cloud = isCloudFile(file);
        const QJsonObject before = inventoryDatabase(legacy(file), cloud);
        QVERIFY(runLegacySql(legacy(file), changeOneByte(table)));
        const QJsonObject after = inventoryDatabase(legacy(file), cloud);
        for (const QString &listed : tablesOf(cloud))
            QCOMPARE(after.value(listed) == before.value(listed), listed != table);
    }

    // Up to 9 MiB a value is hashed; beyond it SQLite's length limit refuses the row.
    void valueSizeLimit()
    {
        const QString path = legacy("printers.sqlite");
        // The 9 MiB write and the one-byte-larger write both succeed; only inventoryDatabase
        // refuses the larger value.
        QVERIFY(runLegacySql(path, "UPDATE snapshots SET data=" + sqlTextOfSize(9 * 1024 * 1024) + " WHERE rowid=1"));
        QVERIFY(!inventoryDatabase(path, false).isEmpty());
        QVERIFY(runLegacySql(path, "UPDATE snapshots SET data=" + sqlTextOfSize(9 * 1024 * 1024 + 1) + " WHERE rowid=1"));
        QCOMPARE(thrownBy([&] { inventoryDatabase(path, false); }),
                 (Error{"size-limit", "Migration record exceeds supported size"}));
    }

    void legacyInventory_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("code"); // empty: unchanged
        QTest::addColumn<QString>("message");
        const QString changed = "Legacy data changed; preserve this migration and start a fresh copy";
        QTest::addRow("unchanged") << "" << "" << "";
        QTest::addRow("a row added") << "row" << "source-changed" << changed;
        QTest::addRow("cloud database removed") << "remove" << "source-changed" << "Legacy database inventory changed";
        QTest::addRow("cloud database added") << "add" << "source-changed" << "Legacy database inventory changed";
    }

    void legacyInventory()
    {
        QFETCH(QString, change);
        QFETCH(QString, code);
        QFETCH(QString, message);
        // The recorded inventory is taken before the change is made.
        QJsonObject source{{"printers.sqlite", inventoryDatabase(legacy("printers.sqlite"), false)},
                           {"cloud.sqlite", inventoryDatabase(legacy("cloud.sqlite"), true)}};
        if (change == "row")
            QVERIFY(runLegacySql(legacy("printers.sqlite"), "INSERT INTO secrets VALUES('new','x')"));
        if (change == "remove")
            QVERIFY(QFile::remove(legacy("cloud.sqlite")));
        if (change == "add")
            source.remove("cloud.sqlite");
        m_upgrade->manifest.insert("source", source);
        // An empty expected code means verifyInventory must not throw.
        QCOMPARE(thrownBy([&] { m_upgrade->verifyInventory(); }), (Error{code, message}));
    }

    void backups()
    {
        prepareCopies();
        m_upgrade->verifyBackups();
        const QJsonObject recorded = m_upgrade->manifest.value("backupHashes").toObject();
        m_upgrade->manifest.insert("backupHashes", QJsonObject{});
        QVERIFY(QFile::remove(copy("backup", "cloud.sqlite")));
        // With no recorded hashes, even a deleted backup passes.
        m_upgrade->verifyBackups(); // nothing listed, nothing checked
        m_upgrade->manifest.insert("backupHashes", recorded);
        QVERIFY(writeText(copy("backup", "cloud.sqlite"), "changed"));
        // With the hashes restored, the rewritten backup no longer matches its hash.
        QCOMPARE(thrownBy([&] { m_upgrade->verifyBackups(); }), (Error{"migration-verify", "Migration backup changed"}));
    }

    void workingCopies_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("sql"); // on the working copy
        QTest::addColumn<QString>("message"); // empty: the copies still match
        const QString stateChanged = "Cloud state changed during migration";
        auto state = [](const QJsonObject &changes) {
            QJsonObject value = legacyCloudState();
            for (auto it = changes.begin(); it != changes.end(); ++it)
                value.insert(it.key(), it.value());
            return QString("UPDATE cloud_state SET value='%1'").arg(QString::fromUtf8(compactJson(value)));
        };
        // The members that the import writes into cloud_state: a reference, a mode and a
        // generation. Adding them must not count as a change.
        const QJsonObject imported{{"credentialRef", "migration_x"}, {"credentialMode", "persistent"}, {"generation", 1}};

        QTest::addRow("as prepared") << "printers.sqlite" << "" << "";
        QTest::addRow("secret references added") << "cloud.sqlite" << state(imported) << "";
        QTest::addRow("a credential row added")
            << "printers.sqlite" << "INSERT INTO native_credentials VALUES('legacy-printer-1','migration_x')" << "";
        // Any other change to cloud_state members, whether a changed, added or removed member,
        // gives the state error.
        QTest::addRow("cloud state member changed") << "cloud.sqlite" << state({{"keyId", "key-9"}}) << stateChanged;
        QTest::addRow("cloud state member added") << "cloud.sqlite" << state({{"token", "t"}}) << stateChanged;
        QTest::addRow("cloud state member removed")
            << "cloud.sqlite" << "UPDATE cloud_state SET value=json_remove(value,'$.bindings')" << stateChanged;
        QTest::addRow("installation id changed")
            << "cloud.sqlite" << "UPDATE cloud_metadata SET value='other' WHERE key='installationId'"
            << "Cloud identity changed during migration";
        QTest::addRow("metadata row removed") << "cloud.sqlite" << "DELETE FROM cloud_metadata WHERE key='legacyDropped'"
                                              << "Cloud identity changed during migration";
        QTest::addRow("metadata row added") << "cloud.sqlite" << "INSERT INTO cloud_metadata VALUES('extra','1')"
                                            << "Unexpected cloud metadata";
        QTest::addRow("printer config changed")
            << "printers.sqlite" << "UPDATE printers SET config=replace(config,'Floor','Ground')"
            << "Copied records changed during migration";
        QTest::addRow("outbox row removed") << "cloud.sqlite" << "DELETE FROM cloud_outbox"
                                            << "Copied records changed during migration";
    }

    void workingCopies()
    {
        QFETCH(QString, file);
        QFETCH(QString, sql);
        QFETCH(QString, message);
        prepareCopies();
        if (!sql.isEmpty())
            QVERIFY(runLegacySql(copy("working", file), sql));
        // An empty message means verifyCopies must not throw.
        const Error expected = message.isEmpty() ? Error{} : Error{"migration-verify", message};
        QCOMPARE(thrownBy([&] { m_upgrade->verifyCopies(); }), expected);
    }

    // A legacy state that already carries the members the import writes can still
    // be migrated: they are left out on both sides.
    void legacyStateWithImportedMembers()
    {
        QJsonObject state = legacyCloudState();
        state.insert("generation", 4);
        state.insert("credentialMode", "session");
        QVERIFY(runLegacySql(legacy("cloud.sqlite"),
                             QString("UPDATE cloud_state SET value='%1'").arg(QString::fromUtf8(compactJson(state)))));
        prepareCopies();
        // The working copy gets different values for generation and credentialMode, plus a
        // reference, and still passes.
        state.insert("generation", 1);
        state.insert("credentialMode", "persistent");
        state.insert("credentialRef", "migration_x");
        QVERIFY(runLegacySql(copy("working", "cloud.sqlite"),
                             QString("UPDATE cloud_state SET value='%1'").arg(QString::fromUtf8(compactJson(state)))));
        m_upgrade->verifyCopies();
    }

    // While activating, a working copy already moved into place is checked there.
    void movedWorkingCopy()
    {
        prepareCopies();
        m_upgrade->manifest.insert("phase", "activating");
        // The working copy is moved by hand to the path that activation installs it at.
        QVERIFY(QFile::rename(copy("working", "printers.sqlite"), m_dirs->native + "/printers.sqlite"));
        QCOMPARE(copy("working", "printers.sqlite"), m_dirs->native + "/printers.sqlite");
        m_upgrade->verifyCopies();
        // A change made at the installed path must still be found by the copy check.
        QVERIFY(runLegacySql(m_dirs->native + "/printers.sqlite", "DELETE FROM events"));
        QCOMPARE(thrownBy([&] { m_upgrade->verifyCopies(); }),
                 (Error{"migration-verify", "Copied records changed during migration"}));
    }
};

QTEST_GUILESS_MAIN(TestChangeDetection)
#include "tst_changedetection.moc"
