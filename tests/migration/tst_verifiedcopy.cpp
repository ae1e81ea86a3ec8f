/*
 * Tests copyDatabase, copyFile and hashFile, which bring legacy SQLite data into the private
 * native directory. init gives each test fresh MigrationDirs, a private native root and the
 * upgrade/backup directory that holds the destination. A test builds a legacy installation, copies
 * it, and checks the result by table digests, file mode 0600, page size and the exact set of files
 * beside the destination. The database copy goes through a work file with a ".partial" suffix,
 * which stays behind when a check fails while the destination keeps its earlier content. Failures
 * surface as thrown Error values, which thrownBy catches for comparison.
 */
#include "migration/VerifiedCopy.h"
#include "platform/PrivateDirectory.h"
#include "tests/migration/MigrationTestSupport.h"
#include "tests/support/LegacyInstallation.h"

#include <QCryptographicHash>
#include <QtTest>

#include <unistd.h>

using namespace kvel;
using namespace kvel::test;

namespace {

// Error that every link or ownership refusal in these tests must equal.
const Error notPrivate{"local-ownership", "Private collector data or peer ownership could not be verified"};

// Reads the page size SQLite reports for the database at path.
qint64 pageSizeOf(const QString &path)
{
    return queryInt64(openDatabase(path, true), "PRAGMA page_size");
}

// Overwrites the last page of a database file with bytes no b-tree page can hold.
bool damageLastPage(const QString &path)
{
    const qint64 pageSize = pageSizeOf(path);
    QFile file(path);
    // Seeking to the size minus one page assumes the length is a whole number of pages; a
    // 40960-byte file with 4096-byte pages is overwritten from offset 36864 to its end.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(file.size() - pageSize))
        return false;
    // Only a full page written counts as success; a short write reports failure.
    return file.write(QByteArray(pageSize, '\x7f')) == pageSize;
}

} // namespace

class TestVerifiedCopy : public QObject {
    Q_OBJECT

    std::unique_ptr<MigrationDirs> m_dirs;
    QString m_source;
    QString m_destination;

    // Hidden and system files are listed too, so a leftover work file, -wal or -journal file shows
    // up in the comparisons.
    QStringList besideDestination() const
    {
        return QDir(QFileInfo(m_destination).path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

private Q_SLOTS:
    void init()
    {
        // A new MigrationDirs per test keeps files from one test out of the next.
        m_dirs = std::make_unique<MigrationDirs>();
        m_source = m_dirs->legacy + "/printers.sqlite";
        m_destination = m_dirs->native + "/upgrade/backup/printers.sqlite";
        // The native root must be private, and the backup directory must exist, before any copy is
        // made into it.
        QVERIFY(!isError(ensurePrivateDirectory(m_dirs->native, true)));
        QVERIFY(QDir().mkpath(QFileInfo(m_destination).path()));
    }

    // Any page size copies into a self-contained private file with the same content:
    // the work file takes the source's page size before its journal mode.
    void copiesEveryPageSize_data()
    {
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<bool>("wal");
        // Four page sizes, each with and without WAL on the legacy file, give eight rows.
        for (int size : {1024, 4096, 8192, 65536}) {
            QTest::addRow("%d bytes", size) << size << false;
            QTest::addRow("%d bytes, legacy in WAL mode", size) << size << true;
        }
    }

    void copiesEveryPageSize()
    {
        QFETCH(int, pageSize);
        QFETCH(bool, wal);
        LegacyLayout layout;
        layout.pageSize = pageSize;
        layout.wal = wal;
        layout.snapshotsPerPrinter = 40;
        QVERIFY(writeLegacyInstallation(m_dirs->legacy, layout));

        copyDatabase(m_source, m_destination);

        // Only the final file may remain: no work file and no -wal or -journal file beside it.
        QCOMPARE(besideDestination(), QStringList{"printers.sqlite"});
        QCOMPARE(fileMode(m_destination), 0600u);
        QCOMPARE(pageSizeOf(m_destination), pageSize);
        QCOMPARE(tableDigests(m_destination), tableDigests(m_source));
    }

    // A legacy collector that keeps committed rows in its write-ahead log: the copy
    // holds them, and holds them by itself.
    void copiesLiveWriteAheadLog()
    {
        LegacyLayout layout;
        layout.wal = true;
        QVERIFY(writeLegacyInstallation(m_dirs->legacy, layout));
        LegacyProcess collector;
        // With automatic checkpoints off, the inserted row stays in the -wal file while the
        // process lives; the next check confirms the log is not empty.
        QVERIFY(collector.start(m_source, {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
                                           "INSERT INTO secrets VALUES('late','only in the log')"}));
        QVERIFY(QFileInfo(m_source + "-wal").size() > 0);

        copyDatabase(m_source, m_destination);

        QCOMPARE(besideDestination(), QStringList{"printers.sqlite"});
        // The row that exists only in the source's log must be in the copy, which has no log of
        // its own beside it.
        QCOMPARE(queryInt64(openDatabase(m_destination, true), "SELECT count(*) FROM secrets WHERE id='late'"), 1);
        QCOMPARE(tableDigests(m_destination), tableDigests(m_source));
    }

    // What an interrupted copy left is removed first; a stale log must not be
    // replayed into the new work file.
    void replacesInterruptedWorkFile()
    {
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        const QString work = m_destination + ".partial";
        QVERIFY(writeText(work, "half a copy"));
        // Stale, non-empty -wal and -journal files named after the work file; the copy must remove
        // them rather than let SQLite replay them.
        QVERIFY(writeText(work + "-wal", QByteArray(8192, 'w')));
        QVERIFY(writeText(work + "-journal", QByteArray(512, 'j')));

        copyDatabase(m_source, m_destination);

        QCOMPARE(besideDestination(), QStringList{"printers.sqlite"});
        QCOMPARE(tableDigests(m_destination), tableDigests(m_source));
    }

    void dropsJournalsOfReplacedFile_data()
    {
        QTest::addColumn<bool>("fileCopy");
        QTest::addRow("database copy") << false;
        QTest::addRow("file copy") << true;
    }

    // The file a copy replaces left a log with committed changes of its own: the copy
    // must not pick them up on its first open.
    void dropsJournalsOfReplacedFile()
    {
        QFETCH(bool, fileCopy);
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        const QString other = m_dirs->root.filePath("other");
        LegacyLayout layout;
        layout.wal = true;
        QVERIFY(writeLegacyInstallation(other, layout));
        LegacyProcess earlier;
        QVERIFY(earlier.start(other + "/printers.sqlite", {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
                                                            "DELETE FROM snapshots", "DELETE FROM settings"}));
        // The destination's directory gets a -wal file with committed deletions from another
        // database; the digest check shows whether they leaked into the copy.
        QVERIFY(writeText(m_destination + "-wal", readText(other + "/printers.sqlite-wal")));

        // The file-copy row stages a database copy and then copies it over the destination with
        // copyFile, so that path also meets the leftover log.
        if (fileCopy) {
            const QString staged = m_dirs->native + "/upgrade/backup/staged.sqlite";
            copyDatabase(m_source, staged);
            copyFile(staged, m_destination);
        } else {
            copyDatabase(m_source, m_destination);
        }

        QCOMPARE(tableDigests(m_destination), tableDigests(m_source));
    }

    void refusesDamagedCopies_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        QTest::addRow("damaged page") << "page" << "Migration database integrity check failed";
        QTest::addRow("dangling reference") << "reference" << "Migration database has invalid references";
    }

    // The destination is only replaced by a checked copy; the work file stays for the
    // next attempt, which removes it.
    void refusesDamagedCopies()
    {
        QFETCH(QString, damage);
        QFETCH(QString, message);
        LegacyLayout layout;
        layout.snapshotsPerPrinter = 60;
        QVERIFY(writeLegacyInstallation(m_dirs->legacy, layout));
        // Either a page is overwritten so the integrity check fails, or an alert_state row is
        // added for a key with nothing behind it, which the reference check rejects.
        if (damage == "page")
            QVERIFY(damageLastPage(m_source));
        else
            QVERIFY(runLegacySql(m_source, "INSERT INTO alert_state VALUES('gone','[]')"));
        // Earlier destination content that must survive the failed copy unchanged.
        QVERIFY(writeText(m_destination, "earlier copy"));

        QCOMPARE(thrownBy([&] { copyDatabase(m_source, m_destination); }), (Error{"corrupt-data", message}));
        QCOMPARE(readText(m_destination), QByteArray("earlier copy"));
        QVERIFY(QFileInfo::exists(m_destination + ".partial"));
    }

    void refusesLinkedDestinations_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("hardLink");
        QTest::addRow("destination is a symbolic link") << "" << false;
        QTest::addRow("destination has a second link") << "" << true;
        QTest::addRow("work file is a symbolic link") << ".partial" << false;
    }

    void refusesLinkedDestinations()
    {
        QFETCH(QString, target);
        QFETCH(bool, hardLink);
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        const QString outside = m_dirs->root.filePath("outside");
        QVERIFY(writeText(outside, "not ours"));
        // target chooses whether the destination itself or its ".partial" work file is the linked
        // path.
        const QString path = m_destination + target;
        // A hard link leaves a regular file at the path with a link count of two, which the copy
        // must still refuse.
        if (hardLink)
            QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);
        else
            QVERIFY(QFile::link(outside, path));

        // Both copy functions must refuse the linked path, and the file it points at must keep its
        // content.
        QCOMPARE(thrownBy([&] { copyDatabase(m_source, m_destination); }), notPrivate);
        QCOMPARE(thrownBy([&] { copyFile(m_source, path); }), notPrivate);
        QCOMPARE(readText(outside), QByteArray("not ours"));
    }

    // Copies and work files stay owner-only whatever the process's umask.
    void copiesArePrivateUnderAnyUmask()
    {
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        // A permissive umask would leave new files readable by others; the old mask is restored
        // before the comparisons, so a failing check cannot leave the process mask changed.
        const mode_t saved = ::umask(022);
        copyDatabase(m_source, m_destination);
        copyFile(m_destination, m_destination + ".second");
        ::umask(saved);
        QCOMPARE(fileMode(m_destination), 0600u);
        QCOMPARE(fileMode(m_destination + ".second"), 0600u);
    }

    void fileCopies()
    {
        // An empty source yields an empty destination that is still owner-only.
        const QString empty = m_dirs->native + "/empty";
        QVERIFY(writeText(empty, ""));
        copyFile(empty, m_destination);
        QCOMPARE(readText(m_destination), QByteArray());
        QCOMPARE(fileMode(m_destination), 0600u);

        const QString large = m_dirs->native + "/large";
        // 200000 bytes with a single different byte at 150000 show that content deep in the file
        // is copied exactly.
        QByteArray content(200000, 'a');
        content[150000] = 'b';
        QVERIFY(writeText(large, content));
        copyFile(large, m_destination);
        QCOMPARE(readText(m_destination), content);

        // A missing source fails with migration-io.
        QCOMPARE(thrownBy([&] { copyFile(m_dirs->native + "/missing", m_destination); }),
                 (Error{"migration-io", "Cannot create migration copy"}));
        {
            // While limit is in scope, the 200000-byte copy cannot finish and must report
            // disk-full; leaving the block ends the limit before the later checks.
            FileSizeLimit limit(100000);
            QCOMPARE(thrownBy([&] { copyFile(large, m_destination + ".new"); }),
                     (Error{"disk-full", "Cannot finish migration copy"}));
        }
        // The failed copy leaves the existing destination as it was and removes its own target.
        QCOMPARE(readText(m_destination), content);
        QVERIFY(!QFileInfo::exists(m_destination + ".new"));
    }

    void fileDigests()
    {
        const QString path = m_dirs->native + "/file";
        QVERIFY(writeText(path, ""));
        // The digest of the empty file must equal a fixed lowercase hex string.
        QCOMPARE(hashFile(path), QString("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        QByteArray content(100000, 'z');
        QVERIFY(writeText(path, content));
        const QString digest = hashFile(path);
        // The digest must match QCryptographicHash's SHA-256 of the same 100000 bytes, and
        // changing only the last byte must change it.
        QCOMPARE(digest, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
        content[99999] = 'y';
        QVERIFY(writeText(path, content));
        QVERIFY(hashFile(path) != digest);

        QCOMPARE(thrownBy([&] { hashFile(m_dirs->native + "/missing"); }),
                 (Error{"migration-io", "Cannot read migration copy"}));
        // hashFile refuses a symbolic link with the same ownership error as the copy functions.
        QVERIFY(QFile::link(path, m_dirs->native + "/link"));
        QCOMPARE(thrownBy([&] { hashFile(m_dirs->native + "/link"); }), notPrivate);
    }
};

QTEST_GUILESS_MAIN(TestVerifiedCopy)
#include "tst_verifiedcopy.moc"
