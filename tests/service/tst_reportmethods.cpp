// The report and backup methods of the real collector program, asked over a window
// connection (which also receives the events) and through its request mode.
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/DatabaseNumber.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/PythonCsv.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace kvel;

namespace {

// Runs the collector program as a child process on a data directory and drives its report, export
// and backup methods over a window connection, checking answers, error codes and the events it
// pushes. The Collector helper starts the process, opens the window, records every notification in
// arrival order, and wraps calls so a test reads either the result or the error. Its finished
// method polls those recorded events, and download and upload walk the chunked read and write
// methods. Each test slot takes a fresh numbered data directory under one temporary root, and
// initTestCase points TMPDIR at a folder inside that root before any collector starts, so
// leftFiles can show what jobs left behind.
const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);

// Printers on loopback ports nothing answers on: the collector polls them in vain.
QJsonObject printerConfig(const QString &id, const QString &host, int port)
{
    // Every printer uses SNMP version "2c", which matches the credentials objects the tests send
    // with "printers.save".
    return {{"id", id}, {"name", "Printer " + id}, {"host", host}, {"port", port}, {"version", "2c"}};
}

QByteArray backupOf(const QJsonArray &printers,
                    const QJsonObject &settings = {{"intervalSeconds", 60}, {"lowTonerPercent", 5}})
{
    // The key order here (format, version, printers, settings) is the one the downloaded backup
    // starts with in backupRoundTrip, and each call builds a document the upload and preview
    // methods accept or refuse on content alone.
    return QJsonDocument(QJsonObject{{"format", "kvel-inkrow"}, {"version", 1}, {"printers", printers},
                                     {"settings", settings}})
        .toJson(QJsonDocument::Compact);
}

// A running collector with a window connection that records the events it gets.
class Collector {
public:
    // Only stores the program path and directory; nothing runs until start is called.
    explicit Collector(const QString &dataDir)
        : m_process(program)
        , m_dataDir(dataDir)
    {
    }

    bool start()
    {
        // The process must be running before the window can connect to it, so a failed start
        // returns false before the window is touched.
        if (!m_process.start(m_dataDir))
            return false;
        // Connected before the window opens, so any event that arrives once the connection exists
        // lands in m_events, in arrival order.
        QObject::connect(&m_window, &IpcClient::notification, [this](const QString &event, const Json &params) {
            m_events.append({event, params});
        });
        return test::openCollectorWindow(m_window, m_dataDir);
    }

    // {"result"} or {"error": {"code", "message"}}, as request mode prints it.
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        return test::callCollector(m_window, method, params);
    }

    // Returns an empty object when the call failed, after a warning with the whole answer; callers
    // that test isEmpty rely on this.
    QJsonObject result(const QString &method, const QJsonObject &params = {})
    {
        const QJsonObject answer = call(method, params);
        if (!answer.contains("result"))
            qWarning() << method << "failed:" << answer;
        return answer.value("result").toObject();
    }

    Error error(const QString &method, const QJsonObject &params = {})
    {
        // A successful answer has no "error" key, so this yields an Error with two empty strings,
        // which then fails any comparison against an expected error.
        const QJsonObject error = call(method, params).value("error").toObject();
        return {error.value("code").toString(), error.value("message").toString()};
    }

    // The job's state once its "reports.changed" arrived. The limit is for a job that
    // never ends: the usage report over a month of readings takes 3 s on a quiet
    // machine, yet 40 s beside busy loops and over a minute on a busier one.
    QJsonObject finished(const QString &jobId)
    {
        // Stays empty if the wait times out, because the qWaitFor result is discarded; the
        // caller's status checks then fail instead of this helper.
        QJsonObject state;
        (void)QTest::qWaitFor([&] {
            // Scans the whole event list on each poll and keeps the last matching event, so a job
            // with several "reports.changed" events would yield its latest.
            for (const auto &[event, params] : m_events)
                if (event == "reports.changed" && params.value("jobId") == jobId)
                    state = params;
            return !state.isEmpty();
        }, 240000);
        return state;
    }

    QByteArray download(const QString &jobId, int limit)
    {
        QByteArray file;
        // The offset for the next read always comes from the collector's nextOffset, never from
        // the size of the decoded data.
        for (qint64 offset = 0;;) {
            const QJsonObject chunk = result("reports.read", {{"jobId", jobId}, {"offset", offset}, {"limit", limit}});
            // A failed read makes result return an empty object; the partial file is then dropped
            // and an empty array returned.
            if (chunk.isEmpty())
                return {};
            file += QByteArray::fromBase64(chunk.value("data").toString().toLatin1());
            offset = chunk.value("nextOffset").toInteger();
            if (chunk.value("eof").toBool())
                return file;
        }
    }

    // The id of a new upload that holds bytes.
    QString upload(const QByteArray &bytes)
    {
        const QString id = result("backup.begin", {{"generation", 0}}).value("uploadId").toString();
        // 65536 is the chunkLimit that backupRoundTrip reads from "backup.begin"; an empty byte
        // array sends no chunk at all and leaves the upload empty.
        for (qsizetype offset = 0; offset < bytes.size(); offset += 65536)
            result("backup.chunk",
                   {{"uploadId", id}, {"offset", offset}, {"data", QString(bytes.mid(offset, 65536).toBase64())}});
        return id;
    }

    // Sends a request whose answer nobody waits for.
    void send(const QString &method, const QJsonObject &params)
    {
        // The answer callback does nothing, so the call returns at once;
        // restoreKilledMidwayIsAllOrNothing relies on this to kill the collector while the request
        // is still being handled.
        m_window.request(method, params, [](Result<QJsonObject>) {});
    }

    QStringList events() const
    {
        QStringList names;
        for (const auto &[event, params] : m_events)
            names << event;
        return names;
    }
    int eventsFor(const QString &jobId) const
    {
        int count = 0;
        for (const auto &[event, params] : m_events)
            count += event == "reports.changed" && params.value("jobId") == jobId;
        return count;
    }
    // Lets a test count only the events that follow a later step.
    void clearEvents() { m_events.clear(); }
    test::CollectorProcess &process() { return m_process; }

private:
    test::CollectorProcess m_process;
    QString m_dataDir;
    IpcClient m_window;
    // Events in arrival order; events() and the change filter in backupRoundTrip depend on that
    // order.
    QList<std::pair<QString, Json>> m_events;
};

QString sha256(const QByteArray &bytes)
{
    // Lowercase hex, compared with the "sha256" string the collector reports for a finished job.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TestReportMethods : public QObject {
    Q_OBJECT

    test::TempDataDir m_root;
    QString m_temp;
    int m_dirs = 0;

    QString freshDataDir()
    {
        // The counter makes every call return a new directory, for example data-1, then data-2, so
        // no test shares a data directory with another.
        const QString dir = m_root.filePath(QString("data-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        // Owner read, write and execute only.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }

    static QStringList filesUnder(const QString &folder)
    {
        QStringList files;
        // Hidden and system files are listed too, and subfolders are walked, so a leftover file in
        // a hidden or nested job folder is still found.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }
    // What report jobs left in the collector's work folder or in the shared temporary folder.
    QStringList leftFiles(const QString &dataDir) const
    {
        // Both folders are searched, so a file a job leaves in either place shows up in the same
        // list.
        return filesUnder(dataDir + "/report-work") + filesUnder(m_temp);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Keeps collectors from reading or writing the real user's folders.
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        QVERIFY(QFile::exists(program));
        // Nothing of a report may land in the shared temporary folder.
        m_temp = m_root.filePath("tmp");
        QVERIFY(QDir().mkpath(m_temp));
        // Set before any collector starts, so the folder under m_root is the temporary folder
        // leftFiles searches.
        qputenv("TMPDIR", QFile::encodeName(m_temp));
    }

    // A CSV export read back in chunks is the file the job hashed; every job ends with
    // one event; a cancelled job ends at once and leaves nothing behind.
    void reportJobs()
    {
        // The scope below closes the Repository and the raw connection before the collector starts
        // on the same file.
        const QString dataDir = freshDataDir();
        {
            // A long usage history (a reading every ten seconds for a month) and a
            // printer with a stored reading, written before the collector starts.
            Repository schema(dataDir + "/printers.sqlite");
            Connection connection = openDatabase(dataDir + "/printers.sqlite", false);
            // The recursive counter yields 300000 rows, i from 0 to 299999, each observed i*10
            // seconds after the start of the history, with a total counter equal to i.
            execute(connection,
                    "INSERT INTO printers(id,config) VALUES('bulk','{\"id\":\"bulk\",\"name\":\"Bulk\","
                    "\"host\":\"127.0.0.1\",\"port\":9,\"version\":\"2c\"}');"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<299999),"
                    "t(i,at) AS (SELECT i,strftime('%Y-%m-%dT%H:%M:%fZ','2024-03-01',(i*10)||' seconds') FROM n) "
                    "INSERT INTO snapshots(printerId,observedAt,data) SELECT 'bulk',at,json_object("
                    "'attemptedAt',at,'counterProfile','p','model',json_object('value','M','observedAt',at,"
                    "'availability','available'),'printCounts',json_object('total',json_object('value',"
                    "json_object('value',i,'unit','impressions'),'availability','available','observedAt',at))) FROM t");
        }
        Collector collector(dataDir);
        // On failure the collector's log becomes the test message.
        QVERIFY2(collector.start(), qPrintable(collector.process().log()));

        // An unknown kind is refused with invalid-input before any job is created.
        QCOMPARE(collector.error("reports.start", {{"kind", "Fleet"}}), (Error{"invalid-input", "Invalid report kind"}));
        const QJsonObject started = collector.result("reports.start", {{"kind", "report"}});
        const QString jobId = started.value("jobId").toString();
        QCOMPARE(started.value("status").toString(), QString("running"));
        const QJsonObject ready = collector.finished(jobId);
        QCOMPARE(ready.value("status").toString(), QString("ready"));
        // The state method answers with the same object the event carried.
        QCOMPARE(collector.result("reports.state", {{"jobId", jobId}}), ready);

        // A limit of 64 forces many reads, and the size check below proves that more than one
        // chunk came back.
        const QByteArray file = collector.download(jobId, 64);
        QVERIFY(file.size() > 64);
        QCOMPARE(file.size(), ready.value("result").toObject().value("bytes").toInteger());
        QCOMPARE(sha256(file), ready.value("result").toObject().value("sha256").toString());
        // The file is parsed by a separate CSV reader, so the test checks real CSV and not just
        // bytes that match the hash.
        const auto rows = test::readCsvWithPython(file);
        QVERIFY(rows);
        // Two rows, which suits a header and one row for the single printer stored above.
        QCOMPARE(rows->size(), 2);
        QCOMPARE(rows->at(1).at(0), QString("Bulk"));
        // Request mode gets the same file.
        const QJsonObject whole =
            collector.process().request("reports.read", {{"jobId", jobId}}).value("result").toObject();
        // Without offset or limit the request-mode read returns the whole file in one answer.
        QCOMPARE(QByteArray::fromBase64(whole.value("data").toString().toLatin1()), file);

        const Error badNumber{"invalid-input", "Invalid page or generation"};
        // A limit of 65537, a negative offset and a non-integer offset all fail with the same
        // message, while a zero limit below has its own message.
        QCOMPARE(collector.error("reports.read", {{"jobId", jobId}, {"limit", 65537}}), badNumber);
        QCOMPARE(collector.error("reports.read", {{"jobId", jobId}, {"offset", -1}}), badNumber);
        QCOMPARE(collector.error("reports.read", {{"jobId", jobId}, {"offset", 1.5}}), badNumber);
        QCOMPARE(collector.error("reports.read", {{"jobId", jobId}, {"limit", 0}}),
                 (Error{"invalid-input", "Invalid export chunk"}));
        // A job of kind "report" has no pages to give, so the page method refuses it.
        QCOMPARE(collector.error("reports.page", {{"jobId", jobId}}), (Error{"not-ready", "Usage report is not ready"}));

        // Cancelled while it builds a month of readings every ten seconds.
        const QJsonObject filters{{"from", "2024-03-01"}, {"to", "2024-04-30"}, {"group", "day"}, {"timezone", "UTC"}};
        // This range covers the whole seeded history, so the job is still building when the cancel
        // arrives right after the start.
        const QString longId = collector.result("reports.start", {{"kind", "usage-csv"}, {"filters", filters}})
                                   .value("jobId")
                                   .toString();
        // The cancel answers "cancelled" at once, and the job's single event then carries the
        // cancellation as its result.
        QCOMPARE(collector.result("reports.cancel", {{"jobId", longId}}).value("status").toString(), QString("cancelled"));
        QCOMPARE(collector.finished(longId).value("result").toObject(),
                 (QJsonObject{{"code", "cancelled"}, {"message", "Report cancelled"}}));
        // Neither an export file nor a usage database may stay behind, in the work folder or in
        // the temporary folder.
        QVERIFY2(leftFiles(dataDir).filter(QRegularExpression("/(export|usage\\.sqlite)[^/]*$")).isEmpty(),
                 qPrintable(leftFiles(dataDir).join(", ")));
        // A cancelled job never becomes readable.
        QCOMPARE(collector.error("reports.read", {{"jobId", longId}}), (Error{"not-ready", "Export is not ready"}));

        // A usage report shown on screen, over the last days of the history.
        const QJsonObject lastDays{{"from", "2024-04-01"}, {"to", "2024-04-30"}, {"group", "day"}, {"timezone", "UTC"}};
        // Grouping by day over the last month covers the final days of the seeded history.
        const QString usageId = collector.result("reports.start", {{"kind", "usage"}, {"filters", lastDays}})
                                    .value("jobId")
                                    .toString();
        const QJsonObject usage = collector.finished(usageId);
        QCOMPARE(usage.value("status").toString(), QString("ready"));
        // An empty cursor asks for the first page, which equals the result the finished event
        // carried.
        QCOMPARE(collector.result("reports.page", {{"jobId", usageId}, {"cursor", ""}}), usage.value("result").toObject());
        QStringList days;
        // Each entry reads "period=total"; total is a counter difference, so a full day of 8640
        // readings with counters k to k+8639 gives 8639.
        for (const QJsonValue &row : usage.value("result").toObject().value("rows").toArray())
            days << row.toObject().value("period").toString() + "=" + QString::number(row.toObject().value("total").toInteger());
        // A reading every ten seconds from 2024-03-01 00:00: 8640 a day, the last at 17:19:50 on 2024-04-04.
        QCOMPARE(days, (QStringList{"2024-04-04=6239", "2024-04-03=8639", "2024-04-02=8639", "2024-04-01=8639"}));

        // Each job, the cancelled one included, produced exactly one "reports.changed" event.
        for (const QString &id : {jobId, longId, usageId})
            QCOMPARE(collector.eventsFor(id), 1);
        QCOMPARE(collector.result("runtime.quit").value("stopping"), QJsonValue(true));
        // After the quit, both folders must be empty within 20 seconds.
        QVERIFY(QTest::qWaitFor([&] { return leftFiles(dataDir).isEmpty(); }, 20000));
    }

    // Printers move to an empty collector through a downloaded backup, without their
    // credentials.
    void backupRoundTrip()
    {
        // The source collector is filled with printers and settings and then backed up.
        Collector source(freshDataDir());
        QVERIFY2(source.start(), qPrintable(source.process().log()));
        // Hosts on an IPv4 loopback address, on the IPv6 loopback and on another port check that
        // host and port are carried through the backup.
        for (const auto &config : {printerConfig("front", "127.0.0.1", 9), printerConfig("lab", "::1", 9),
                                   printerConfig("hall", "127.0.0.3", 1161)})
            QCOMPARE(source.call("printers.save", {{"generation", 0}, {"config", config},
                                                   {"credentials", QJsonObject{{"version", "2c"},
                                                                               {"community", "s3cret-community"}}}})
                         .contains("result"),
                     true);
        QVERIFY(!source.result("settings.save", {{"generation", 0},
                                                 {"settings", QJsonObject{{"intervalSeconds", 900}, {"lowTonerPercent", 12}}}})
                     .isEmpty());

        // The backup download answers already ready, with its kind, job id and hash in one reply.
        const QJsonObject stored = source.result("backup.download");
        QCOMPARE(stored.value("kind").toString(), QString("backup"));
        QCOMPARE(stored.value("status").toString(), QString("ready"));
        const QByteArray document = source.download(stored.value("jobId").toString(), 65536);
        QCOMPARE(sha256(document), stored.value("result").toObject().value("sha256").toString());
        // The document starts with the format, version and printers keys in that order and ends
        // with a newline.
        QVERIFY(document.startsWith(R"({"format":"kvel-inkrow","version":1,"printers":[)"));
        QVERIFY(document.endsWith("}\n"));
        // The community string sent with each printer must not appear in the backup.
        QVERIFY(!document.contains("s3cret"));
        // A ready-at-once download sends no "reports.changed" event.
        QCOMPARE(source.eventsFor(stored.value("jobId").toString()), 0);

        const QString targetDir = freshDataDir();
        Collector target(targetDir);
        QVERIFY2(target.start(), qPrintable(target.process().log()));
        // The credential files on the target before the restore, compared after it to show the
        // restore wrote none.
        const QStringList secretsBefore = QDir(targetDir + "/credentials").entryList(QDir::Files);
        const QJsonObject begun = target.result("backup.begin", {{"generation", 0}});
        // The target advertises a 65536-byte chunk limit and a 1 MiB total limit.
        QCOMPARE(begun.value("chunkLimit").toInt(), 65536);
        QCOMPARE(begun.value("sizeLimit").toInt(), 1048576);
        const QString uploadId = begun.value("uploadId").toString();
        // Chunks of 100 bytes give many writes, and each answer's offset is the byte count so far,
        // capped at the document size for the last, shorter chunk.
        for (qsizetype offset = 0; offset < document.size(); offset += 100) {
            const QJsonObject sent = target.result(
                "backup.chunk",
                {{"uploadId", uploadId}, {"offset", offset}, {"data", QString(document.mid(offset, 100).toBase64())}});
            QCOMPARE(sent.value("offset").toInteger(), qMin(offset + 100, document.size()));
        }
        // The preview reads the upload and counts the printers; "credentialsIncluded" is false
        // because the document has none.
        const QJsonObject preview = target.result("backup.preview", {{"generation", 0}, {"uploadId", uploadId}});
        QCOMPARE(preview.value("count").toInt(), 3);
        QCOMPARE(preview.value("credentialsIncluded"), QJsonValue(false));
        const QString previewId = preview.value("previewId").toString();
        // A page from offset 1 returns the second and third printers, each shown as name, a middle
        // dot and host.
        QCOMPARE(target.result("backup.page", {{"previewId", previewId}, {"offset", 1}}).value("names").toArray(),
                 (QJsonArray{QString::fromUtf8("Printer lab · ::1"), QString::fromUtf8("Printer hall · 127.0.0.3")}));

        // Cleared so the checks below see only the events the restore causes.
        target.clearEvents();
        QCOMPARE(target.result("backup.restore", {{"generation", 0}, {"previewId", previewId}, {"preferences", true}}),
                 (QJsonObject{{"added", 3}, {"skipped", 0}}));
        // The settings event comes after the printers event, so waiting for it is enough before
        // checking their order.
        QVERIFY(QTest::qWaitFor([&] { return target.events().contains("settings.changed"); }, 20000));
        const QStringList changes = target.events().filter(QRegularExpression("^(printers|settings)\\.changed$"));
        QCOMPARE(changes, (QStringList{"printers.changed", "settings.changed"}));

        QStringList restored;
        // Printers come back in the backup's order, and with no credentials stored their mode is
        // "unavailable".
        for (const QJsonValue &item : target.result("printers.list").value("items").toArray()) {
            const QJsonObject printer = item.toObject();
            restored << printer.value("name").toString() + "@" + printer.value("host").toString() + ":"
                    + QString::number(printer.value("port").toInt());
            QCOMPARE(printer.value("credentialMode").toString(), QString("unavailable"));
        }
        QCOMPARE(restored, (QStringList{"Printer front@127.0.0.1:9", "Printer lab@::1:9", "Printer hall@127.0.0.3:1161"}));
        // With preferences true the source's interval of 900 is applied on the target.
        QCOMPARE(target.result("settings.get").value("intervalSeconds").toInt(), 900);
        QCOMPARE(QDir(targetDir + "/credentials").entryList(QDir::Files), secretsBefore);

        // Restoring the same document again skips every printer.
        const QString again = target.result("backup.begin", {{"generation", 0}}).value("uploadId").toString();
        // The whole document goes in one chunk, as it fits under 65536 bytes.
        target.result("backup.chunk", {{"uploadId", again}, {"offset", 0}, {"data", QString(document.toBase64())}});
        const QString secondId =
            target.result("backup.preview", {{"generation", 0}, {"uploadId", again}}).value("previewId").toString();
        // Every printer already exists, so all three are skipped and none added.
        QCOMPARE(target.result("backup.restore", {{"generation", 0}, {"previewId", secondId}, {"preferences", false}}),
                 (QJsonObject{{"added", 0}, {"skipped", 3}}));
    }

    // Refused uploads, previews and restores leave the stored fleet as it was.
    void refusedBackups()
    {
        const QString dataDir = freshDataDir();
        Collector collector(dataDir);
        QVERIFY2(collector.start(), qPrintable(collector.process().log()));
        // One printer is stored so that a refused restore could visibly change the fleet.
        QVERIFY(collector.call("printers.save", {{"generation", 0},
                                                 {"config", printerConfig("kept", "127.0.0.1", 9)},
                                                 {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                    .contains("result"));
        // The stored printers, without the latest snapshot: a poll may record one meanwhile.
        const auto storedFleet = [&collector] {
            // Each printer object has its "snapshot" key removed before comparison.
            QJsonArray printers = collector.result("printers.list").value("items").toArray();
            // Assigning to the reference writes the edited object back into the array.
            for (QJsonValueRef printer : printers) {
                QJsonObject stored = printer.toObject();
                stored.remove("snapshot");
                printer = stored;
            }
            return printers;
        };
        const QJsonArray fleetBefore = storedFleet();
        QCOMPARE(fleetBefore.size(), 1);
        const QJsonObject settingsBefore = collector.result("settings.get");

        // Each upload is begun and sent in chunks, but never previewed here.
        const auto upload = [&](const QByteArray &bytes) { return collector.upload(bytes); };

        const Error unavailable{"invalid-upload", "Backup upload expired or is unavailable"};
        const Error invalidChunk{"invalid-chunk", "Invalid backup upload chunk"};
        const Error exceeds{"invalid-chunk", "Backup chunk exceeds limits"};
        const Error stale{"stale-generation", "Cloud connection changed. Refresh settings before retrying."};

        // A missing generation fails the same way as a wrong one, while a negative one fails as
        // invalid input.
        QCOMPARE(collector.error("backup.begin"), stale);
        QCOMPARE(collector.error("backup.begin", {{"generation", 1}}), stale);
        QCOMPARE(collector.error("backup.begin", {{"generation", -1}}), (Error{"invalid-input", "Invalid page or generation"}));

        // An empty byte array makes upload send no chunk, so the upload exists with nothing
        // written.
        const QString id = upload({});
        // The chunk offset must equal the bytes written so far, which is 0 for this upload.
        QCOMPARE(collector.error("backup.chunk", {{"uploadId", id}, {"offset", 4}, {"data", "YWJj"}}), invalidChunk);
        // A chunk decoding to 65537 bytes is one over the limit.
        QCOMPARE(collector.error("backup.chunk", {{"uploadId", id}, {"offset", 0}, {"data", QString(QByteArray(65537, 'a').toBase64())}}),
                 exceeds);
        QCOMPARE(collector.error("backup.chunk", {{"uploadId", id}, {"offset", 0}, {"data", "YWJ"}}), exceeds);
        // An id with an extra character names no upload.
        QCOMPARE(collector.error("backup.chunk", {{"uploadId", id + "0"}, {"offset", 0}, {"data", "YWJj"}}), unavailable);
        // A valid first chunk at offset 0; the answer carries the new write position.
        QCOMPARE(collector.result("backup.chunk", {{"uploadId", id}, {"offset", 0}, {"data", "YWJj"}}).value("offset").toInt(), 3);
        QCOMPARE(collector.error("backup.preview", {{"uploadId", id}}), stale);
        // The first preview rejects the content, and the second shows that the failed preview also
        // made the upload unavailable.
        QCOMPARE(collector.error("backup.preview", {{"generation", 0}, {"uploadId", id}}),
                 (Error{"corrupt-data", "Invalid stored record"}));
        QCOMPARE(collector.error("backup.preview", {{"generation", 0}, {"uploadId", id}}), unavailable);

        // A full upload takes 1 MiB and not a byte more.
        const QString full = upload(QByteArray(1048576, ' '));
        QCOMPARE(collector.error("backup.chunk", {{"uploadId", full}, {"offset", 1048576}, {"data", "IA=="}}), exceeds);
        QCOMPARE(collector.error("backup.preview", {{"generation", 0}, {"uploadId", full}}).code, QString("corrupt-data"));

        // 1001 printers are refused as an unsupported backup, while
        // restoreKilledMidwayIsAllOrNothing restores 1000.
        QJsonArray many;
        for (int i = 0; i < 1001; ++i)
            many.append(printerConfig(QString("p%1").arg(i), "127.0.0.1", 2000 + i));
        QCOMPARE(collector.error("backup.preview", {{"generation", 0}, {"uploadId", upload(backupOf(many))}}),
                 (Error{"invalid-backup", "Unsupported backup format"}));
        // Both hosts are forms of the IPv6 loopback, so the preview finds the same printer twice.
        const QByteArray twice = backupOf({printerConfig("a", "::1", 9), printerConfig("b", "0:0:0:0:0:0:0:1", 9)});
        QCOMPARE(collector.error("backup.preview", {{"generation", 0}, {"uploadId", upload(twice)}}),
                 (Error{"duplicate-printer", "Duplicate printer in backup"}));

        // A reviewed backup, then refused restores and pages.
        const QString previewId = collector.result("backup.preview", {{"generation", 0},
                                                                     {"uploadId", upload(backupOf({printerConfig("new", "127.0.0.2", 9)}))}})
                                      .value("previewId")
                                      .toString();
        // An offset of 1001 fails number validation, while an offset of 2 on a one-printer preview
        // finds no page.
        QCOMPARE(collector.error("backup.page", {{"previewId", previewId}, {"offset", 1001}}),
                 (Error{"invalid-input", "Invalid page or generation"}));
        QCOMPARE(collector.error("backup.page", {{"previewId", previewId}, {"offset", 2}}),
                 (Error{"invalid-preview", "Backup preview is unavailable"}));
        QCOMPARE(collector.error("backup.restore", {{"previewId", previewId}, {"preferences", true}}), stale);
        // A preferences value that is not a bool is refused, and the preview stays usable.
        QCOMPARE(collector.error("backup.restore", {{"generation", 0}, {"previewId", previewId}, {"preferences", "yes"}}),
                 (Error{"invalid-preview", "Choose and review a backup first"}));
        // Cancel answers an empty object, with or without unknown parameters.
        QCOMPARE(collector.result("backup.cancel"), QJsonObject());
        QCOMPARE(collector.result("backup.cancel", {{"anything", 1}}), QJsonObject());

        QCOMPARE(storedFleet(), fleetBefore);
        QCOMPARE(collector.result("settings.get"), settingsBefore);
        // The review survived the refusals and the cancelled upload.
        QCOMPARE(collector.result("backup.restore", {{"generation", 0}, {"previewId", previewId}, {"preferences", false}}),
                 (QJsonObject{{"added", 1}, {"skipped", 0}}));
    }

    // A restore is one transaction: a collector killed at any moment of it keeps the
    // old fleet and settings or has all of the new, never a part.
    void restoreKilledMidwayIsAllOrNothing()
    {
        // The old settings go into the database before the collector starts, the new ones into the
        // backup.
        const QJsonObject oldSettings{{"intervalSeconds", 900}, {"lowTonerPercent", 20}};
        const QJsonObject newSettings{{"intervalSeconds", 600}, {"lowTonerPercent", 11}};
        QJsonArray held;
        QJsonArray restored;
        // For i from 0 to 999 the suffix runs 0.1 to 0.200, then 1.1 and on up to 4.200, so every
        // host is distinct; held printers use 127.2 and restored ones 127.1, so no restored
        // printer matches a held one and all 1000 are added.
        for (int i = 0; i < 1000; ++i) {
            const QString octets = QString("%1.%2").arg(i / 200).arg(i % 200 + 1);
            if (i < 300)
                held.append(printerConfig(QString("h%1").arg(i), "127.2." + octets, 9));
            restored.append(printerConfig(QString("r%1").arg(i), "127.1." + octets, 9));
        }
        // 300 printers are held and 1000 restored, so a finished restore leaves 1300.
        const QByteArray document = backupOf(restored, newSettings);

        // The first round lets the restore finish and times it; the others kill the
        // collector at moments spread over that time, from the request's sending on.
        const QJsonObject restore{{"generation", 0}, {"previewId", QString()}, {"preferences", true}};
        qint64 restoreMs = 0;
        // -1.0 is the timing round that must finish; 0.0 kills at the moment of sending, and 1.3
        // kills after the measured time; the shares in between fall during the restore.
        for (const double share : {-1.0, 0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 1.3}) {
            const QString dataDir = freshDataDir();
            {
                Repository repository(dataDir + "/printers.sqlite");
                // The database is seeded directly, before the collector opens it.
                QVERIFY(!isError(repository.importBackup(held, oldSettings)));
            }
            Collector collector(dataDir);
            // Declared after collector, so it is destroyed first at the end of each round, and
            // with it any timer still pending.
            QObject round;
            QVERIFY2(collector.start(), qPrintable(collector.process().log()));
            QJsonObject params = restore;
            params["previewId"] = collector.result("backup.preview", {{"generation", 0},
                                                                      {"uploadId", collector.upload(document)}})
                                      .value("previewId");
            QElapsedTimer sent;
            sent.start();
            int killAtMs = 0;
            if (share < 0) {
                // All 1000 printers must be added in the timing round before the kill.
                QCOMPARE(collector.result("backup.restore", params).value("added").toInt(), 1000);
                restoreMs = sent.elapsed();
                collector.process().kill();
            } else {
                collector.send("backup.restore", params);
                // Beside busy loops the restore, and so this moment, may be well past 20 s.
                killAtMs = int(share * restoreMs);
                // Bound to the round, so that a round that failed first kills nothing later.
                QTimer::singleShot(killAtMs, &round, [&] { collector.process().kill(); });
            }
            // The wait allows 20 seconds beyond the planned kill time for the process to end.
            QVERIFY(QTest::qWaitFor([&] { return collector.process().processId() == 0; }, killAtMs + 20000));

            // Opened only after the process has ended, so the check reads what the killed
            // collector committed.
            Repository after(dataDir + "/printers.sqlite");
            const qint64 count = test::queryNumber(dataDir + "/printers.sqlite", "SELECT COUNT(*) FROM printers");
            const QJsonObject settings = test::expectValue(after.settings());
            const bool all = count == 1300 && settings == newSettings;
            const bool nothing = count == 300 && settings == oldSettings;
            // The timing round must end with all of the new fleet and settings; a killed round may
            // end with all or nothing, and anything else fails with the counts in the message.
            QVERIFY2(all || (nothing && share >= 0),
                     qPrintable(QString("killed at %1 of %2 ms: %3 printers, settings %4")
                                    .arg(share)
                                    .arg(restoreMs)
                                    .arg(count)
                                    .arg(QString(QJsonDocument(settings).toJson(QJsonDocument::Compact)))));
        }
    }

    // A collector killed while a downloaded backup waits to be read leaves it only in
    // its own data directory, never in the shared temporary folder; the next collector
    // on that directory removes it, and a collector on another directory neither
    // removes it nor loses its own to that start.
    void killedDownloadIsSweptAtNextStart()
    {
        const QString killedDir = freshDataDir();
        const QString otherDir = freshDataDir();
        auto killed = std::make_unique<Collector>(killedDir);
        QVERIFY2(killed->start(), qPrintable(killed->process().log()));
        QVERIFY(killed->call("printers.save", {{"generation", 0},
                                               {"config", printerConfig("front", "127.0.0.1", 9)},
                                               {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                    .contains("result"));
        // The download is begun but read only in part, with a 16-byte chunk, so its export stays
        // waiting.
        const QString killedJob = killed->result("backup.download").value("jobId").toString();
        QVERIFY(!killed->result("reports.read", {{"jobId", killedJob}, {"limit", 16}}).isEmpty());
        killed->process().kill();
        // The helper and its window are destroyed after the process is killed.
        killed.reset();
        const QStringList left = leftFiles(killedDir);
        // Exactly one file remains: an export inside a job folder of the work folder, and nothing
        // in the temporary folder.
        QCOMPARE(left.filter(QRegularExpression("^" + QRegularExpression::escape(killedDir) + "/report-work/[^/]+/export$")).size(),
                 1);
        QCOMPARE(left.size(), 1);

        Collector other(otherDir);
        QVERIFY2(other.start(), qPrintable(other.process().log()));
        // The other directory's own download, started before the killed directory is restarted.
        const QJsonObject otherJob = other.result("backup.download");
        // A collector on another directory leaves the killed directory's file in place.
        QCOMPARE(leftFiles(killedDir), left);

        Collector restarted(killedDir);
        QVERIFY2(restarted.start(), qPrintable(restarted.process().log()));
        // The next collector on the same directory removes the leftover export at start.
        QCOMPARE(leftFiles(killedDir), QStringList());
        // The other collector's download is still whole after that start.
        QCOMPARE(sha256(other.download(otherJob.value("jobId").toString(), 65536)),
                 otherJob.value("result").toObject().value("sha256").toString());
    }
};

// Runs the test slots without a graphical user interface.
QTEST_GUILESS_MAIN(TestReportMethods)
#include "tst_reportmethods.moc"
