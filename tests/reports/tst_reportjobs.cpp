// Report jobs: one at a time on a worker thread, their states and the one "changed"
// per job, reading exports in chunks, cancellation and idle expiry.
#include "reports/ReportJobs.h"
#include "reports/ReportWorkspace.h"
#include "tests/reports/ReportStore.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <sqlite3.h>

using namespace kvel;

namespace {

// All of March 2024 by day in UTC. initTestCase stores snapshots for March 1 to 30.
const QJsonObject usageFilters{{"from", "2024-03-01"}, {"to", "2024-03-31"}, {"group", "day"}, {"timezone", "UTC"}};

// Unwraps a success. On an error it logs the code and message and returns an empty object, so the
// comparison that follows fails visibly.
QJsonObject value(Result<Json> &&result)
{
    if (isError(result)) {
        qWarning() << "unexpected error" << errorOf(result).code << errorOf(result).message;
        return {};
    }
    return std::get<Json>(std::move(result));
}

Error error(Result<Json> &&result)
{
    // A success gives a default Error, which never equals an expected one.
    return isError(result) ? errorOf(result) : Error{};
}

// Keeps every other connection out of a database until it goes: readers wait out
// their busy timeout.
class DatabaseLock {
public:
    // Exclusive locking mode plus an uncommitted insert takes the write lock and keeps it. Other
    // connections wait out their busy timeout until release.
    explicit DatabaseLock(const QString &path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &m_connection, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(m_connection, "PRAGMA locking_mode=EXCLUSIVE;BEGIN EXCLUSIVE;"
                                   "INSERT INTO settings(id,value) VALUES(2,'{}')", nullptr, nullptr, nullptr);
    }
    ~DatabaseLock() { release(); }
    // Closing the connection drops the open transaction and the lock. The destructor calls release
    // again, and closing a null handle does nothing.
    void release()
    {
        sqlite3_close(m_connection);
        m_connection = nullptr;
    }

private:
    sqlite3 *m_connection = nullptr;
};

} // namespace

class TestReportJobs : public QObject {
    Q_OBJECT

    test::TempDataDir m_temp;
    std::unique_ptr<test::ReportStore> m_store;

    // Lists files at any depth, including hidden and system ones. Folders are not listed, so empty
    // job folders do not count as leftovers.
    static QStringList filesUnder(const QString &folder)
    {
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }
    // Every file the jobs and their usage reports left in their workspaces.
    QStringList leftFiles() const { return filesUnder(reportWorkFolder(m_store->path())); }

    // Waits up to 30 s for the next "changed" and returns the job state it carries, or an empty
    // object on timeout. takeFirst removes that signal, so later size checks count only newer
    // ones.
    static QJsonObject finished(QSignalSpy &changed)
    {
        if (!changed.wait(30000))
            return {};
        return changed.takeFirst().at(0).value<Json>();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_store = std::make_unique<test::ReportStore>();
        // Pointing TMPDIR at m_temp lets the workspace test show that nothing lands in the shared
        // temporary folder.
        qputenv("TMPDIR", m_temp.path().toUtf8());
        for (int p = 0; p < 3; ++p) {
            const QString id = QString("p%1").arg(p);
            m_store->addPrinter(id, "Printer " + id, QString("10.0.0.%1").arg(p + 1));
            for (int day = 1; day <= 30; ++day) {
                const QString time = QDateTime(QDate(2024, 3, day), QTime(8, 0), Qt::UTC).toString(Qt::ISODateWithMs);
                // Three printers with one reading a day at 08:00 UTC. Each total is 100 times the
                // day, so it grows by 100 a day.
                m_store->addSnapshot(id, time, test::countReading(time, {{"total", 100 * day}}));
            }
        }
    }

    void kindsAreChecked()
    {
        ReportJobs jobs(m_store->path());
        const Error invalid{"invalid-input", "Invalid report kind"};
        QCOMPARE(error(jobs.start("Fleet", {})), invalid);
        // backup is reached only through storeBackup, never through start.
        QCOMPARE(error(jobs.start("backup", {})), invalid);
        QSignalSpy changed(&jobs, &ReportJobs::changed);
        QVERIFY(!isError(jobs.start("fleet", {})));
        // The kind is checked before the busy check, so a bad kind gets the same error while a job
        // runs.
        QCOMPARE(error(jobs.start("Fleet", {})), invalid); // before the busy check
        QCOMPARE(error(jobs.start("history", {})), (Error{"busy", "A report is already running"}));
        // Waits for the fleet job to finish before jobs goes out of scope.
        QVERIFY(changed.wait(30000));
    }

    void exportReadInChunks()
    {
        ReportJobs jobs(m_store->path());
        QSignalSpy changed(&jobs, &ReportJobs::changed);
        const QJsonObject started = value(jobs.start("fleet", {}));
        const QString jobId = started.value("jobId").toString();
        // Job ids are 32 lowercase hex characters.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(jobId).hasMatch());
        // start answers at once with a running state and an empty result; the work happens on the
        // worker.
        QCOMPARE(started, (QJsonObject{{"jobId", jobId}, {"kind", "fleet"}, {"status", "running"}, {"result", QJsonObject()}}));

        const QJsonObject state = finished(changed);
        QCOMPARE(state.value("status").toString(), QString("ready"));
        QCOMPARE(value(jobs.state(jobId)), state);
        const QJsonObject result = state.value("result").toObject();
        // One row per printer.
        QCOMPARE(result.value("rows").toInteger(), 3);

        QByteArray file;
        // Reads 100 bytes at a time. offset must echo the request, total is the whole size, data
        // is base64, and nextOffset equals the bytes gathered so far.
        for (qint64 offset = 0;;) {
            const QJsonObject chunk = value(jobs.read(jobId, offset, 100));
            QCOMPARE(chunk.value("offset").toInteger(), offset);
            QCOMPARE(chunk.value("total").toInteger(), result.value("bytes").toInteger());
            file += QByteArray::fromBase64(chunk.value("data").toString().toLatin1());
            offset = chunk.value("nextOffset").toInteger();
            QCOMPARE(offset, file.size());
            if (chunk.value("eof").toBool())
                break;
        }
        QCOMPARE(file.size(), result.value("bytes").toInteger());
        QCOMPARE(QString(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex()),
                 result.value("sha256").toString());

        // A read exactly at the end succeeds with no data and eof. One byte past the end fails.
        const QJsonObject atEnd = value(jobs.read(jobId, file.size(), 65536));
        QCOMPARE(atEnd.value("data").toString(), QString());
        QCOMPARE(atEnd.value("nextOffset").toInteger(), file.size());
        QCOMPARE(atEnd.value("eof").toBool(), true);
        QCOMPARE(error(jobs.read(jobId, file.size() + 1, 10)), (Error{"read-failed", "Export could not be read"}));
        const Error chunk{"invalid-input", "Invalid export chunk"};
        // The length must be 1 to 65536 and the offset must not be negative.
        QCOMPARE(error(jobs.read(jobId, 0, 0)), chunk);
        QCOMPARE(error(jobs.read(jobId, 0, 65537)), chunk);
        QCOMPARE(error(jobs.read(jobId, -1, 10)), chunk);
        QCOMPARE(error(jobs.page(jobId, "")), (Error{"not-ready", "Usage report is not ready"}));
        QCOMPARE(error(jobs.state("0123456789abcdef0123456789abcdef")),
                 (Error{"not-found", "Report is no longer available"}));

        // Cancelling a finished export removes its file and keeps its result.
        const QJsonObject cancelled = value(jobs.cancel(jobId));
        QCOMPARE(cancelled.value("status").toString(), QString("cancelled"));
        QCOMPARE(cancelled.value("result").toObject(), result);
        QCOMPARE(error(jobs.read(jobId, 0, 10)), (Error{"not-ready", "Export is not ready"}));
        QVERIFY2(leftFiles().isEmpty(), qPrintable(leftFiles().join(", ")));
        // The finish signal was already taken, and cancel answers directly without emitting
        // "changed".
        QCOMPARE(changed.size(), 0);
    }

    // A cancelled job still ends with its one "changed", and no other job starts
    // before that.
    void cancelRunningJob()
    {
        ReportJobs jobs(m_store->path());
        QSignalSpy changed(&jobs, &ReportJobs::changed);
        // The lock holds the usage-csv job on the database, so it is still running when cancelled.
        DatabaseLock lock(m_store->path());
        const QString jobId = value(jobs.start("usage-csv", usageFilters)).value("jobId").toString();
        QCOMPARE(value(jobs.cancel(jobId)),
                 (QJsonObject{{"jobId", jobId}, {"kind", "usage-csv"}, {"status", "cancelled"}, {"result", QJsonObject()}}));
        // The cancelled job still occupies the worker until it actually ends.
        QCOMPARE(error(jobs.start("fleet", {})), (Error{"busy", "A report is already running"}));
        lock.release();

        // Once the lock goes, the job's single "changed" reports the cancellation with its error
        // as the result.
        QCOMPARE(finished(changed),
                 (QJsonObject{{"jobId", jobId},
                              {"kind", "usage-csv"},
                              {"status", "cancelled"},
                              {"result", QJsonObject{{"code", "cancelled"}, {"message", "Report cancelled"}}}}));
        QVERIFY2(leftFiles().filter("export").isEmpty() && leftFiles().filter("usage.sqlite").isEmpty(),
                 qPrintable(leftFiles().join(", ")));
        // The worker is free again, and the new job gets exactly one "changed".
        QVERIFY(!isError(jobs.start("fleet", {})));
        QVERIFY(changed.wait(30000));
        QCOMPARE(changed.size(), 1);
    }

    void usageJob()
    {
        ReportJobs jobs(m_store->path());
        QSignalSpy changed(&jobs, &ReportJobs::changed);
        const QString jobId = value(jobs.start("usage", usageFilters)).value("jobId").toString();
        const QJsonObject state = finished(changed);
        QCOMPARE(state.value("status").toString(), QString("ready"));
        const QJsonObject first = state.value("result").toObject();
        // 3 printers times 30 days make 90 rows. The first page holds 50 and the cursor names the
        // next start.
        QCOMPARE(first.value("rows").toArray().size(), 50);
        QCOMPARE(first.value("nextCursor").toString(), QString("50"));

        const QJsonObject second = value(jobs.page(jobId, "50"));
        QCOMPARE(second.value("rows").toArray().size(), 40); // 30 days of 3 printers
        QCOMPARE(second.value("hasMore").toBool(), false);
        // Cursor 1000001 is refused as invalid input.
        QCOMPARE(error(jobs.page(jobId, "1000001")), (Error{"invalid-input", "Invalid report page"}));
        // A usage job leaves a usage.sqlite in its workspace instead of an export file.
        QCOMPARE(error(jobs.read(jobId, 0, 10)), (Error{"not-ready", "Export is not ready"}));
        QCOMPARE(leftFiles().filter(QRegularExpression("/usage\\.sqlite$")).size(), 1);

        // Cancelling a ready usage job deletes its usage.sqlite, after which paging fails.
        QVERIFY(!isError(jobs.cancel(jobId)));
        QCOMPARE(error(jobs.page(jobId, "")), (Error{"not-ready", "Usage report is not ready"}));
        QVERIFY(leftFiles().filter("usage.sqlite").isEmpty());
    }

    void failedJobs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("usage") << "usage";
        QTest::addRow("usage-csv") << "usage-csv";
    }

    void failedJobs()
    {
        QFETCH(QString, kind);
        ReportJobs jobs(m_store->path());
        QSignalSpy changed(&jobs, &ReportJobs::changed);
        // A range of more than a year with no timezone. start accepts it, and the job itself then
        // fails.
        QVERIFY(!isError(jobs.start(kind, {{"from", "2024-03-01"}, {"to", "2025-03-31"}, {"group", "day"}})));
        const QJsonObject state = finished(changed);
        QCOMPARE(state.value("status").toString(), QString("failed"));
        QCOMPARE(state.value("result").toObject(),
                 (QJsonObject{{"code", "invalid-input"},
                              {"message", "Choose valid dates within one year, grouping and timezone"}}));
        // The failed job must leave no export file behind.
        QVERIFY2(leftFiles().filter("export").isEmpty(), qPrintable(leftFiles().join(", ")));
    }

    void storeBackup()
    {
        ReportJobs jobs(m_store->path());
        QSignalSpy changed(&jobs, &ReportJobs::changed);
        // Exactly 1 MiB is accepted and stored at once as a ready job, without any "changed".
        const QByteArray document(1048576, 'x');
        const QJsonObject stored = value(jobs.storeBackup(document));
        const QString jobId = stored.value("jobId").toString();
        QCOMPARE(stored.value("kind").toString(), QString("backup"));
        QCOMPARE(stored.value("status").toString(), QString("ready"));
        QCOMPARE(stored.value("result").toObject(),
                 (QJsonObject{{"bytes", 1048576},
                              {"sha256", QString(QCryptographicHash::hash(document, QCryptographicHash::Sha256).toHex())}}));
        // Reading 100 bytes at offset 1048570 returns only the 6 that remain.
        QCOMPARE(QByteArray::fromBase64(value(jobs.read(jobId, 1048570, 100)).value("data").toString().toLatin1()),
                 QByteArray(6, 'x'));

        // One byte over the limit is refused, and the stored job keeps its earlier state.
        QCOMPARE(error(jobs.storeBackup(QByteArray(1048577, 'x'))),
                 (Error{"size-limit", "Configuration backup exceeds 1 MiB"}));
        QCOMPARE(value(jobs.state(jobId)), stored);
        QCOMPARE(changed.size(), 0);
    }

    // A job nobody looked up is forgotten with its workspace; a result that arrives
    // after that changes nothing.
    void idleExpiry()
    {
        // With this Timing the job is expected to be dropped within the 30 s wait, whether it is
        // finished or not.
        ReportJobs jobs(m_store->path(), ReportJobs::Timing{10, 50});
        const QDir work(reportWorkFolder(m_store->path()));
        const QString jobId = value(jobs.start("fleet", {})).value("jobId").toString();
        QVERIFY(!work.isEmpty()); // its workspace
        // Finished or still running (on a loaded machine it may outlast the limit), it
        // goes with its workspace. Watched on disk: a lookup would renew it.
        QVERIFY(QTest::qWaitFor([&] { return work.isEmpty(); }, 30000));

        QCOMPARE(error(jobs.read(jobId, 0, 10)), (Error{"not-found", "Report is no longer available"}));

        // With the lock in place the history job cannot finish before it is forgotten, so its
        // result arrives after the job is gone.
        ReportJobs expiring(m_store->path(), ReportJobs::Timing{0, -1});
        QSignalSpy late(&expiring, &ReportJobs::changed);
        DatabaseLock lock(m_store->path());
        const QString lateId = value(expiring.start("history", {})).value("jobId").toString();
        QVERIFY(QTest::qWaitFor([&] { return isError(expiring.state(lateId)); }, 30000));
        // Runs any queued signal so the count below would see a late "changed".
        QCoreApplication::processEvents();
        QCOMPARE(late.size(), 0);
        QVERIFY(!isError(expiring.start("history", {}))); // the idle state takes a new job
    }

    // Workspaces live in the owner-only folder beside the database, never in the
    // shared temporary folder; the sweep of a new collector empties that folder
    // without following a link out of it.
    void workspacesStayPrivateAndAreSwept()
    {
        // The usage job lives in the inner block. At the end of the block its object is destroyed,
        // but the folder itself stays for the sweep checks.
        const QString folder = reportWorkFolder(m_store->path());
        {
            ReportJobs jobs(m_store->path());
            QSignalSpy changed(&jobs, &ReportJobs::changed);
            QVERIFY(!isError(jobs.start("usage", usageFilters)));
            QCOMPARE(finished(changed).value("status").toString(), QString("ready"));
            QCOMPARE(leftFiles().filter(QRegularExpression("/usage\\.sqlite$")).size(), 1);
            QVERIFY2(filesUnder(m_temp.path()).isEmpty(), qPrintable(filesUnder(m_temp.path()).join(", ")));
            // User bits are masked out, so exactly the owner's read, write and execute may remain,
            // with no group or other bits.
            QCOMPARE(QFileInfo(folder).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }

        test::TempDataDir outside;
        const QString kept = outside.filePath("kept");
        QFile keptFile(kept);
        QVERIFY(keptFile.open(QIODevice::WriteOnly) && keptFile.write("keep") == 4);
        keptFile.close();
        // A nested leftover file, a link to an outside file, a link to an outside folder and a
        // dangling link.
        QVERIFY(QDir(folder).mkpath("job-left/deeper"));
        QFile left(folder + "/job-left/deeper/export");
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.close();
        QVERIFY(QFile::link(kept, folder + "/job-left/link-to-file"));
        QVERIFY(QFile::link(outside.path(), folder + "/link-to-folder"));
        QVERIFY(QFile::link(outside.filePath("gone"), folder + "/dangling"));

        // The folder must end up empty while the outside file keeps its 4 bytes, so the links are
        // removed rather than followed.
        sweepReportWorkspaces(folder);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 QStringList());
        QCOMPARE(filesUnder(outside.path()), QStringList{kept});
        QVERIFY(QFile(kept).size() == 4);
    }

    void destroyedWhileRunning()
    {
        auto jobs = std::make_unique<ReportJobs>(m_store->path());
        QSignalSpy changed(jobs.get(), &ReportJobs::changed);
        QVERIFY(!isError(jobs->start("usage-csv", usageFilters)));
        // Destroying the object mid-job must emit no "changed" and leave no files in the
        // workspace.
        jobs.reset();
        QCoreApplication::processEvents();
        QCOMPARE(changed.size(), 0);
        QVERIFY2(leftFiles().isEmpty(), qPrintable(leftFiles().join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestReportJobs)
#include "tst_reportjobs.moc"
