/*
 * Tests the SQLite wrapper: read-only versus read-write opening, file modes and WAL, binding
 * QVariants by type, statement reuse, the stored-value read limit, rollback through the
 * Transaction guard, and the error codes for damage, a full database and a held lock. init runs
 * before each test function and gives it a new temporary directory, so every test starts without a
 * database file. Wrapper calls report failure by throwing Error, which errorFrom turns into a
 * value the tests compare.
 */
#include "core/Sqlite.h"
#include "tests/support/DatabaseDamage.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

#include <limits>

using namespace kvel;

namespace {

// Returns the Error that work throws, or one with code "none" if it returns normally, so a
// comparison against an expected code fails instead of passing silently; other exception types
// pass through.
Error errorFrom(const std::function<void()> &work)
{
    try {
        work();
    } catch (const Error &error) {
        return error;
    }
    return Error{QStringLiteral("none"), QString()};
}

// Returns the permission bits of path, or 0 when stat fails, so a missing file never compares
// equal to 0600.
mode_t fileMode(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The 0777 mask keeps only the owner, group and other rwx bits, dropping the file type and the
    // setuid, setgid and sticky bits.
    return info.st_mode & 0777;
}

} // namespace

class TestSqlite : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Replacing m_dir drops the previous test's directory before the next test uses a fresh path.
    void init()
    {
        m_dir = std::make_unique<test::TempDataDir>();
        m_path = m_dir->filePath(QStringLiteral("test.sqlite"));
    }

    void missingFileReadOnlyFailsAndReadWriteCreatesPrivateWalFile()
    {
        // A read-only open of a missing file must fail, and the check below shows it must not
        // create the file.
        const Error error = errorFrom([&] { openDatabase(m_path, true); });
        QCOMPARE(error.code, QStringLiteral("database"));
        QCOMPARE(error.message, QStringLiteral("Local storage operation failed"));
        QVERIFY(!QFileInfo::exists(m_path));

        // A umask of 022 alone would let new files be group- and world-readable, so the expected
        // 0600 on all three files cannot come from the umask.
        const ::mode_t previous = ::umask(022);
        Connection connection = openDatabase(m_path, false);
        // The write creates the -wal and -shm files; they are checked while this connection is
        // still open.
        execute(connection, "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        ::umask(previous);
        Statement mode = prepare(connection, "PRAGMA journal_mode");
        QVERIFY(step(mode));
        QCOMPARE(columnText(mode, 0), QStringLiteral("wal"));
        for (const char *suffix : {"", "-wal", "-shm"})
            QCOMPARE(fileMode(m_path + QLatin1String(suffix)), mode_t(0600));
    }

    void readOnlyConnectionRefusesWrites()
    {
        // The writing Connection is a temporary, destroyed at the end of this statement, before
        // the reader is opened.
        execute(openDatabase(m_path, false), "CREATE TABLE t(v)");
        Connection reader = openDatabase(m_path, true);
        QCOMPARE(queryInt64(reader, "SELECT count(*) FROM t"), 0);
        QCOMPARE(errorFrom([&] { execute(reader, "INSERT INTO t VALUES (1)"); }).code,
                 QStringLiteral("database"));
    }

    void bindsByType_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");

        // Each row gives the bound value, the typeof SQLite must report, and the text read back;
        // null reads back as empty text.
        QTest::addRow("null") << QVariant() << "null" << "";
        QTest::addRow("int") << QVariant(-7) << "integer" << "-7";
        QTest::addRow("uint") << QVariant(161u) << "integer" << "161";
        QTest::addRow("long long") << QVariant(Q_INT64_C(-9000000000)) << "integer" << "-9000000000";
        QTest::addRow("unsigned long long in range")
            << QVariant(quint64(std::numeric_limits<qint64>::max())) << "integer"
            << "9223372036854775807";
        // A quint64 above the qint64 maximum cannot be an SQLite integer, so it is expected as its
        // decimal text.
        QTest::addRow("unsigned long long out of range")
            << QVariant(std::numeric_limits<quint64>::max()) << "text" << "18446744073709551615";
        // bool and double are expected as text, giving "true" and "1.5", not as an integer or a
        // real.
        QTest::addRow("bool") << QVariant(true) << "text" << "true";
        QTest::addRow("double") << QVariant(1.5) << "text" << "1.5";
        QTest::addRow("string") << QVariant(QStringLiteral("Drucker ü")) << "text" << "Drucker ü";
        QTest::addRow("empty string") << QVariant(QString()) << "text" << "";
        // A QByteArray is expected to bind as text, not as a blob, and to read back as the decoded
        // string.
        QTest::addRow("byte array") << QVariant(QByteArray("r\xc3\xa9seau")) << "text" << "réseau";
    }

    void bindsByType()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, type);
        QFETCH(QString, text);
        Connection connection = openDatabase(m_path, false);
        // Both uses of ?1 take the single bound value, so one bind supplies the type and the text.
        Statement statement = prepare(connection, "SELECT typeof(?1), ?1");
        bindValue(statement, 1, value);
        QVERIFY(step(statement));
        QCOMPARE(columnText(statement, 0), type);
        QCOMPARE(columnText(statement, 1), text);
    }

    void boundPortMatchesJsonExtract()
    {
        Connection connection = openDatabase(m_path, false);
        Statement statement =
            prepare(connection, "SELECT json_extract('{\"port\":161}', '$.port') = ?");
        // The quint16 is widened to uint so it binds as an integer and equals json_extract's
        // integer 161; the result "1" means the comparison held.
        bindValue(statement, 1, QVariant(quint16(161)).toUInt());
        QVERIFY(step(statement));
        QCOMPARE(columnText(statement, 0), QStringLiteral("1"));
    }

    void bindingErrors()
    {
        Connection connection = openDatabase(m_path, false);
        Statement statement = prepare(connection, "SELECT ?");
        // Index 2 is out of range for a statement with one parameter.
        QCOMPARE(errorFrom([&] { bindValue(statement, 2, 1); }).code, QStringLiteral("database"));
        // Longer than the 9 MiB length limit.
        const QByteArray huge(9 * 1024 * 1024 + 1, 'x');
        // The value is 9 * 1048576 + 1 = 9437185 bytes, one past the limit.
        QCOMPARE(errorFrom([&] { bindValue(statement, 1, huge); }).code, QStringLiteral("database"));
        // A syntax error in prepare is reported with the same "database" code as a failed bind.
        QCOMPARE(errorFrom([&] { prepare(connection, "SELEC 1"); }).code, QStringLiteral("database"));
    }

    void queriesAndColumns()
    {
        Connection connection = openDatabase(m_path, false);
        execute(connection, "CREATE TABLE t(v)");
        // A query that yields no row is expected to give 0 rather than throw.
        QCOMPARE(queryInt64(connection, "SELECT v FROM t"), 0);
        execute(connection, "INSERT INTO t VALUES (NULL), (42)");
        Statement statement = prepare(connection, "SELECT v FROM t ORDER BY rowid");
        QVERIFY(step(statement));
        // A NULL column reads back as a null QString.
        QCOMPARE(columnText(statement, 0), QString());
        QVERIFY(step(statement));
        QCOMPARE(columnText(statement, 0), QStringLiteral("42"));
        // step returns false once the last row has been read.
        QVERIFY(!step(statement));
    }

    // Statements are kept per connection and text: a second user of a text that is in
    // use gets its own, and a returned one starts over with no bindings.
    void reusedStatementsStartFresh()
    {
        Connection connection = openDatabase(m_path, false);
        execute(connection, "CREATE TABLE t(v)");
        execute(connection, "INSERT INTO t VALUES (1), (2)");
        // With ?1 unbound (NULL) both rows match in order 1, 2; with ?1 bound to 2 only the row 2
        // matches.
        const char *sql = "SELECT v FROM t WHERE ?1 IS NULL OR v=?1 ORDER BY v";
        {
            Statement outer = prepare(connection, sql);
            bindValue(outer, 1, 2);
            QVERIFY(step(outer));
            // Prepared while outer is still held, inner must be a separate statement with no
            // bindings, so its first row is 1 while outer stays on 2.
            Statement inner = prepare(connection, sql);
            QVERIFY(inner.get() != outer.get());
            QVERIFY(step(inner));
            QCOMPARE(columnText(inner, 0), QStringLiteral("1"));
            QCOMPARE(columnText(outer, 0), QStringLiteral("2"));
        }
        // After both go out of scope, this prepare must see no leftover binding of 2 and start at
        // the first row.
        Statement again = prepare(connection, sql);
        QVERIFY(step(again));
        QCOMPARE(columnText(again, 0), QStringLiteral("1"));
        QVERIFY(step(again));
        QCOMPARE(columnText(again, 0), QStringLiteral("2"));
        QVERIFY(!step(again));
    }

    void storedValueOverReadLimitIsRefused()
    {
        // 8 MiB is 8388608 bytes; row 1 is exactly at the limit and row 2 one byte over.
        constexpr int limit = 8 * 1024 * 1024;
        Connection connection = openDatabase(m_path, false);
        execute(connection, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
        // zeroblob makes the blobs inside SQLite, so only the two sizes are bound.
        Statement insert = prepare(connection, "INSERT INTO t(id, v) VALUES (1, zeroblob(?)), (2, zeroblob(?))");
        bindValue(insert, 1, limit);
        bindValue(insert, 2, limit + 1);
        // An INSERT produces no result row, so step returns false on success.
        QVERIFY(!step(insert));

        Statement select = prepare(connection, "SELECT v FROM t ORDER BY id");
        QVERIFY(step(select));
        QCOMPARE(columnBytes(select, 0).size(), limit);
        QVERIFY(step(select));
        // The value one byte over the limit is refused on reading, even though it was stored.
        const Error error = errorFrom([&] { columnText(select, 0); });
        QCOMPARE(error.code, QStringLiteral("size-limit"));
        QCOMPARE(error.message, QStringLiteral("Stored record exceeds limit"));
    }

    void failedStatementInTransactionLeavesDatabaseUnchanged()
    {
        Connection connection = openDatabase(m_path, false);
        execute(connection, "CREATE TABLE t(v UNIQUE); INSERT INTO t VALUES (1);");
        const Error error = errorFrom([&] {
            // The guard is created only after BEGIN succeeds and marked committed only after
            // COMMIT; the UNIQUE violation at the second INSERT throws before that, so its
            // destruction is expected to undo the insert of 2.
            execute(connection, "BEGIN IMMEDIATE");
            Transaction transaction(connection);
            execute(connection, "INSERT INTO t VALUES (2)");
            execute(connection, "INSERT INTO t VALUES (1)");
            execute(connection, "COMMIT");
            transaction.committed = true;
        });
        QCOMPARE(error.code, QStringLiteral("database"));
        // A sum of 1 shows the row 2 inserted before the failure was rolled back.
        QCOMPARE(queryInt64(connection, "SELECT sum(v) FROM t"), 1);

        {
            execute(connection, "BEGIN IMMEDIATE");
            Transaction transaction(connection);
            execute(connection, "INSERT INTO t VALUES (3)");
            execute(connection, "COMMIT");
            transaction.committed = true;
        }
        // 1 + 3 = 4: the committed transaction kept its row, and the guard undid nothing.
        QCOMPARE(queryInt64(connection, "SELECT sum(v) FROM t"), 4);
        // No transaction is left open.
        execute(connection, "BEGIN IMMEDIATE; ROLLBACK;");
    }

    void fullDatabaseGivesDiskFullAndRollsBack()
    {
        Connection connection = openDatabase(m_path, false);
        execute(connection, "CREATE TABLE t(v); INSERT INTO t VALUES ('kept');");
        // max_page_count is set to the current count plus 2, leaving room for two more pages,
        // fewer than a 64 KiB value needs at the usual page sizes.
        const qint64 pages = queryInt64(connection, "PRAGMA page_count");
        execute(connection, QByteArray("PRAGMA max_page_count=" + QByteArray::number(pages + 2)).constData());
        const Error error = errorFrom([&] {
            execute(connection, "BEGIN IMMEDIATE");
            Transaction transaction(connection);
            Statement insert = prepare(connection, "INSERT INTO t VALUES (?)");
            bindValue(insert, 1, QByteArray(64 * 1024, 'x'));
            // This step is where the page limit is hit; the thrown error skips COMMIT, so the
            // guard's destruction leaves only the 'kept' row.
            step(insert);
            execute(connection, "COMMIT");
            transaction.committed = true;
        });
        QCOMPARE(error.code, QStringLiteral("disk-full"));
        QCOMPARE(error.message, QStringLiteral("Local storage operation failed"));
        QCOMPARE(queryInt64(connection, "SELECT count(*) FROM t"), 1);
    }

    // Damage met by any call makes the connection refuse every later write, even
    // into sound tables, while reads go on; the integrity check finds it at once.
    void damagedFileRefusesWritesAfterTheFirstHit()
    {
        {
            Connection connection = openDatabase(m_path, false);
            execute(connection, "CREATE TABLE t(k TEXT PRIMARY KEY); CREATE TABLE u(v);"
                                "INSERT INTO t VALUES ('a'),('b'); INSERT INTO u VALUES (1);");
        }
        // The temporary connection above is destroyed before the file is damaged, so the damage is
        // written to a closed database.
        QVERIFY(test::damageIndexPage(m_path, "sqlite_autoindex_t_1"));
        const Error damaged{"database-damaged", "Local database file is damaged"};
        // The quick check runs on a connection of its own, separate from the one tested below.
        QCOMPARE(errorFrom([&] { quickCheckDatabase(openDatabase(m_path, false)); }), damaged);

        Connection connection = openDatabase(m_path, false);
        QCOMPARE(errorFrom([&] { execute(connection, "INSERT INTO t VALUES ('c')"); }), damaged);
        QCOMPARE(errorFrom([&] { execute(connection, "INSERT INTO u VALUES (2)"); }), damaged);
        // Preparing the statement is still accepted; the refusal comes only when step writes.
        Statement insert = prepare(connection, "INSERT INTO u VALUES (3)");
        QCOMPARE(errorFrom([&] { step(insert); }), damaged);
        // Reads on the same connection still work, and the sum of 1 shows none of the refused
        // inserts landed.
        QCOMPARE(queryInt64(connection, "SELECT sum(v) FROM u"), 1);
    }

    void lockedDatabaseGivesDatabaseAfterBusyTimeout()
    {
        Connection holder = openDatabase(m_path, false);
        Connection waiter = openDatabase(m_path, false);
        // The trailing BEGIN IMMEDIATE and INSERT leave holder inside an open write transaction,
        // holding the lock.
        execute(holder, "CREATE TABLE t(v); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(errorFrom([&] { execute(waiter, "BEGIN IMMEDIATE"); }).code,
                 QStringLiteral("database"));
        // waiter must wait at least 2.5 s for the lock before failing with "database", not fail at
        // once.
        QVERIFY2(timer.elapsed() >= 2500, "the lock was not waited for");
        execute(holder, "COMMIT");
        // Once holder commits, waiter can take the lock, and the count of 2 shows both inserts
        // landed.
        execute(waiter, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT;");
        QCOMPARE(queryInt64(holder, "SELECT count(*) FROM t"), 2);
    }

private:
    // Owns the temporary directory that holds m_path; init replaces it for every test.
    std::unique_ptr<test::TempDataDir> m_dir;
    QString m_path;
};

QTEST_GUILESS_MAIN(TestSqlite)
#include "tst_sqlite.moc"
