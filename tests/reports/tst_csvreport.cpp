// The CSV reports over real stores: recorded printers decoded and stored through the
// repository, every kind written and read back by Python's csv module.
#include "core/Repository.h"
#include "core/StoredJson.h"
#include "monitoring/SnapshotDecoding.h"
#include "reports/CsvReport.h"
#include "reports/ReportRows.h"
#include "tests/reports/ReportStore.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/PythonCsv.h"
#include "tests/support/SnmpRec.h"

#include <QBuffer>
#include <QDir>
#include <QJsonArray>
#include <QtTest>

#include <atomic>

using namespace kvel;

namespace {

// laterPoll swaps this exact text for secondPoll throughout a snapshot, and addEvents uses it as
// the events' first-seen time, so all first-poll times share it.
const QString firstPoll = "2026-01-05T09:00:00.000Z";
const QString secondPoll = "2026-01-05T09:30:00.000Z";
// Each counter in the later poll is raised by this amount, so every filled usage cell must equal
// it. For example, a counter read as 1200 at the first poll becomes 1237.
constexpr qint64 printed = 37;

// Keeps the bytes that reached the buffer next to the result, so a refused or cancelled write can
// still be checked for partial output.
struct Written {
    Result<QJsonObject> result;
    QByteArray bytes;
};

// Writes into a fresh write-only QBuffer and returns the result together with whatever was
// written, including any header sent before an error.
Written write(const ReportSource &source, const QString &kind, const QJsonObject &filters = {})
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    Result<QJsonObject> result = writeReport(source, kind, filters, buffer);
    return {std::move(result), buffer.data()};
}

// The same poll half an hour later with every page count moved on by `printed`.
QJsonObject laterPoll(const QJsonObject &snapshot)
{
    // Serializes the snapshot compactly, replaces every occurrence of the first-poll time, then
    // parses it again. Each embedded timestamp moves from 09:00 to 09:30, without needing to know
    // which fields hold them.
    QJsonObject later = parseStoredObject(compactJson(snapshot).replace(firstPoll.toUtf8(), secondPoll.toUtf8()));
    QJsonObject counters = later.value("counters").toObject();
    QJsonArray entries = counters.value("value").toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        // Each entry's own "value" is raised by printed. An entry with no value reads as 0 and
        // becomes 37.
        entry.insert("value", entry.value("value").toInteger() + printed);
        entries.replace(i, entry);
    }
    // The list is put back only when one was stored, so a counter measure without a list is not
    // given an empty one.
    if (counters.value("value").isArray())
        counters.insert("value", entries);
    later.insert("counters", counters);
    QJsonObject printCounts = later.value("printCounts").toObject();
    for (const QString &name : printCounts.keys()) {
        QJsonObject measure = printCounts.value(name).toObject();
        QJsonObject count = measure.value("value").toObject();
        // A measure with no reading stays as it was. The usage report then has no cell for it,
        // which the usage check relies on.
        if (count.isEmpty())
            continue;
        count.insert("value", count.value("value").toInteger() + printed);
        measure.insert("value", count);
        printCounts.insert(name, measure);
    }
    later.insert("printCounts", printCounts);
    return later;
}

// Events this recording never raises, written beside the repository.
void addEvents(const QString &path)
{
    // All three rows share a printer, source and key, and have the same first-seen and last-seen
    // times. They differ only in message, severity and whether they are resolved.
    Connection connection = openDatabase(path, false);
    for (const auto &[message, severity, resolved] :
         {std::tuple{"Paper jam", "critical", false}, {"Ready", "warning", false}, {"Toner low", "warning", true}}) {
        Statement insert = prepare(connection,
                                   "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen,resolvedAt) "
                                   "VALUES('mono-laser','alerts','alert:1:1',?,?,'2026-01-05T09:00:00.000Z','2026-01-05T09:30:00.000Z',?)");
        bindValue(insert, 1, QString(message));
        bindValue(insert, 2, QString(severity));
        // An empty QVariant binds SQL NULL, which marks Paper jam and Ready as still open.
        bindValue(insert, 3, resolved ? QVariant(secondPoll) : QVariant());
        step(insert);
    }
}

// Finds cells by header text, not position. It returns -1 when the name is missing.
int column(const QStringList &header, const QString &name)
{
    return int(header.indexOf(name));
}

} // namespace

class TestCsvReport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyDatabaseWritesHeaderOnly()
    {
        // Every kind is given the same filters; only usage needs them. An empty store must produce
        // the header line alone.
        test::ReportStore store;
        for (const QString kind : {"fleet", "report", "history", "usage"}) {
            const QJsonObject filters{{"from", "2026-01-01"}, {"to", "2026-01-31"}, {"group", "day"}, {"timezone", "UTC"}};
            // The middle member of ReportSource is the cancel check. Empty here, so the write is
            // never cancelled.
            const Written written = write({store.path(), {}, store.folder()}, kind, filters);
            const QByteArray header = encodeCsvLine(reportHeader(kind));
            QCOMPARE(written.bytes, header);
            // written is const, so the result is copied before expectValue consumes it. The
            // reported byte count must equal the header line's length.
            QCOMPARE(test::expectValue(Result<QJsonObject>(written.result)),
                     (QJsonObject{{"rows", 0}, {"bytes", header.size()}}));
        }
    }

    void refusedBeforeWriting_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonObject>("filters");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("headerWritten");
        // Kinds are matched exactly, so capitals are refused.
        QTest::addRow("kind in capitals") << "Fleet" << QJsonObject() << "invalid-input" << "Invalid report kind" << false;
        // usage-csv is a job kind that writeReport does not accept.
        QTest::addRow("job kind") << "usage-csv" << QJsonObject() << "invalid-input" << "Invalid report kind" << false;
        // from comes after to. The usage header is already written when this refusal comes, unlike
        // the kind errors.
        QTest::addRow("bad usage dates") << "usage" << QJsonObject{{"from", "2026-01-31"}, {"to", "2026-01-01"}}
                                         << "invalid-input"
                                         << "Choose valid dates within one year, grouping and timezone" << true;
    }

    void refusedBeforeWriting()
    {
        QFETCH(QString, kind);
        QFETCH(QJsonObject, filters);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, headerWritten);
        test::ReportStore store;
        const Written written = write({store.path(), {}, store.folder()}, kind, filters);
        QVERIFY(isError(written.result));
        QCOMPARE(errorOf(written.result), (Error{code, message}));
        // The bytes must be empty exactly when no header was expected.
        QCOMPARE(written.bytes.isEmpty(), !headerWritten);
    }

    // Every recorded printer polled twice, a printer never polled whose name needs
    // every CSV rule, and open, resolved and ordinary events.
    void realStores()
    {
        // Skips the test when the recorded walks are not present.
        KVEL_SKIP_IF_WALKS_MISSING();
        test::TempDataDir dir;
        const QString path = dir.filePath("printers.sqlite");
        // Holds each printer's second snapshot, the one the reports must reflect as latest.
        QMap<QString, QJsonObject> latest;
        {
            Repository repository(path);
            const QStringList recordings = test::printerRecordings();
            QVERIFY(recordings.size() >= 5);
            // Ports start at 1001 and go up by one, giving each printer its own config.
            int port = 1000;
            for (const QString &file : recordings) {
                const QString id = QFileInfo(file).completeBaseName();
                // The name is "Printer " plus the id. The fleet and report checks strip that
                // prefix to recover the id.
                const QJsonObject config{{"id", id}, {"name", "Printer " + id}, {"host", "10.1.0.7"},
                                         {"port", ++port}, {"version", "2c"}};
                test::expectValue(repository.savePrinter(config, {}));
                const auto recording = test::SnmpRec::load(file);
                QVERIFY2(recording, qPrintable(file));
                const QJsonObject snapshot = test::expectValue(decodeReadings(recording->rawPoll(config, firstPoll)));
                test::expectValue(repository.recordSnapshot(snapshot, {}));
                latest.insert(id, laterPoll(snapshot));
                test::expectValue(repository.recordSnapshot(latest.value(id), {}));
            }
            // A leading '=', a comma, double quotes and CRLF together need formula escaping,
            // quoting, quote doubling and a field that spans lines.
            test::expectValue(repository.savePrinter(
                {{"id", "unpolled"}, {"name", "=Lobby, \"north\"\r\nwing"}, {"host", "10.1.0.8"}, {"port", 161},
                 {"version", "2c"}},
                {}));
        }
        addEvents(path);

        const ReportSource source{path, {}, dir.path()};
        // Only usage gets filters. Kuala Lumpur is UTC+8, so polls at 09:00Z and 09:30Z fall at
        // 17:00 and 17:30 on 2026-01-05, inside the one-day range.
        const QMap<QString, QJsonObject> usageFilters{
            {"usage", {{"from", "2026-01-05"}, {"to", "2026-01-05"}, {"group", "day"}, {"timezone", "Asia/Kuala_Lumpur"}}}};
        QMap<QString, QList<QStringList>> files;
        for (const QString kind : {"fleet", "report", "history", "usage"}) {
            const Written written = write(source, kind, usageFilters.value(kind));
            const QJsonObject result = test::expectValue(Result<QJsonObject>(written.result));
            QCOMPARE(result.value("bytes").toInteger(), written.bytes.size());
            // The header's first cell is quoted, so the file must start with a quote, with no byte
            // order mark before it.
            QVERIFY(written.bytes.startsWith("\"")); // no byte order mark
            const auto rows = test::readCsvWithPython(written.bytes);
            QVERIFY2(rows, qPrintable(kind));
            QCOMPARE(QVariant(rows->first()).toList(), reportHeader(kind).toVariantList());
            QCOMPARE(rows->size() - 1, result.value("rows").toInteger());
            // Every row must be as wide as the header. A CRLF inside the unpolled name must not
            // split its record.
            for (const QStringList &row : *rows)
                QCOMPARE(row.size(), rows->first().size());
            files.insert(kind, *rows);
        }

        // Fleet: one row per printer in stored order, the names as given.
        const QList<QStringList> fleet = files.value("fleet");
        // Header, one row per recorded printer, and the unpolled printer last: for five
        // recordings, seven rows.
        QCOMPARE(fleet.size(), latest.size() + 2);
        // Python's reader gives back the name with a leading apostrophe, which keeps the '=' from
        // reading as a formula.
        QCOMPARE(fleet.last().at(0), QString("'=Lobby, \"north\"\r\nwing"));
        QCOMPARE(fleet.last().at(3), QString("Not checked"));
        for (const QStringList &row : fleet.mid(1, latest.size())) {
            const QString id = row.at(0).mid(QString("Printer ").size());
            const QJsonObject snapshot = latest.value(id);
            QCOMPARE(row.at(1), QString("10.1.0.7"));
            // Matching secondPoll shows the fleet row comes from the later snapshot.
            QCOMPARE(row.at(column(fleet.first(), "Last attempt")), secondPoll);
            // Each raised counter must appear in the cell as "<count> pages", for example "1237
            // pages".
            for (const QJsonValue &counter : snapshot.value("counters").toObject().value("value").toArray())
                QVERIFY2(row.at(column(fleet.first(), "Lifetime counters"))
                             .contains(QString::number(counter.toObject().value("value").toInteger()) + " pages"),
                         qPrintable(id));
            // Open actionable events, newest first (some recordings raise their own).
            if (id == "mono-laser") {
                // The open Paper jam must lead the cell, and the resolved Toner low must not
                // appear.
                QVERIFY(row.at(column(fleet.first(), "Issues")).startsWith("Paper jam"));
                QVERIFY(!row.at(column(fleet.first(), "Issues")).contains("Toner low"));
            }
        }

        // Report: the counter cells show the stored counts.
        const QList<QStringList> report = files.value("report");
        for (const QStringList &row : report.mid(1, latest.size())) {
            const QString id = row.at(0).mid(QString("Printer ").size());
            // A measure with no stored count must show "Unavailable"; any other shows "<count>
            // pages".
            const QJsonObject measures = counterMeasures(latest.value(id));
            for (const auto &[name, header] : {std::pair{"color", "Color counter"}, {"mono", "B&W counter"},
                                               {"total", "Total counter"}}) {
                // Follows the nested value path a count measure has; it is undefined when the
                // measure holds no count.
                const QJsonValue count = measures.value(name).toObject().value("value").toObject().value("value");
                QCOMPARE(row.at(column(report.first(), header)),
                         count.isUndefined() ? QString("Unavailable") : QString::number(count.toInteger()) + " pages");
            }
            if (id == "mono-laser")
                QCOMPARE(row.at(column(report.first(), "Status")), QString("Error"));
        }

        // History: the actionable events, open and resolved, newest first.
        QList<QStringList> alerts;
        // Keeps only the alerts rows of mono-laser, the printer the inserted events belong to.
        for (const QStringList &row : files.value("history").mid(1))
            if (row.at(0) == "mono-laser" && row.at(1) == "alerts")
                alerts << row;
        // Columns: printer, source, message, severity, first seen, last seen, resolved. Toner low
        // comes first; only it has a resolved time, and Paper jam's cell stays empty.
        QCOMPARE(alerts,
                 (QList<QStringList>{{"mono-laser", "alerts", "Toner low", "warning", firstPoll, secondPoll, secondPoll},
                                     {"mono-laser", "alerts", "Paper jam", "critical", firstPoll, secondPoll, ""}}));

        // Usage: every measure a printer offers counted the pages between the polls.
        int counted = 0;
        // Column 1 is the day. Cells 3 to 5 hold one count per measure and are empty when a
        // printer lacks that measure.
        for (const QStringList &row : files.value("usage").mid(1)) {
            QCOMPARE(row.at(1), QString("2026-01-05"));
            for (int cell = 3; cell <= 5; ++cell) {
                if (!row.at(cell).isEmpty()) {
                    QCOMPARE(row.at(cell), QString::number(printed));
                    ++counted;
                }
            }
        }
        // Guards against a pass where no recording offered any measure.
        QVERIFY(counted > 0);
    }

    // A toner at 25 % against the stored low-toner threshold.
    void lowTonerThreshold_data()
    {
        // The settings row holds JSON with the low-toner threshold. The supply below sits at 25 %.
        QTest::addColumn<QVariant>("settings");
        QTest::addColumn<QString>("status");
        QTest::addRow("no settings row") << QVariant() << "Ready";
        // 25 is at or below 30, so the printer is in Warning.
        QTest::addRow("threshold 30") << QVariant(R"({"intervalSeconds":60,"lowTonerPercent":30})") << "Warning";
        // A threshold of 30.5 is not applied: the same 25 % toner stays Ready.
        QTest::addRow("fractional threshold") << QVariant(R"({"intervalSeconds":60,"lowTonerPercent":30.5})") << "Ready";
        QTest::addRow("no threshold") << QVariant(R"({"intervalSeconds":60})") << "Ready";
    }

    void lowTonerThreshold()
    {
        QFETCH(QVariant, settings);
        QFETCH(QString, status);
        test::ReportStore store;
        store.addPrinter("p1", "Front desk");
        // Wraps a value the way stored readings carry it, with a time and availability.
        const auto reading = [](const QJsonValue &value) {
            return QJsonObject{{"value", value}, {"observedAt", firstPoll}, {"availability", "available"}};
        };
        // A minimal reachable, idle snapshot: one black supply at 25 % and no error bits, so only
        // the threshold can change the status.
        store.setLatest("p1", {{"printerId", "p1"},
                               {"attemptedAt", firstPoll},
                               {"reachable", true},
                               {"status", reading("Idle")},
                               {"supplies", reading(QJsonArray{QJsonObject{{"description", "Black"}, {"type", 3}, {"percent", 25}}})},
                               {"errors", QJsonObject{{"bits", reading(QJsonArray())}}}});
        if (settings.isValid())
            store.run("INSERT INTO settings(id,value) VALUES(1,?)", {settings});
        const Written written = write({store.path(), {}, store.folder()}, "report");
        const auto rows = test::readCsvWithPython(written.bytes);
        QVERIFY(rows);
        // Column 7 of the first data row is the printer's status.
        QCOMPARE(rows->at(1).at(7), status);
    }

    void cancelledOrUnwritable()
    {
        test::ReportStore store;
        for (int i = 0; i < 5; ++i)
            store.addPrinter(QString("p%1").arg(i), "Printer", QString("10.0.0.%1").arg(i + 1));

        // A check that always answers true cancels before the header, so nothing is written.
        const Written cancelled = write({store.path(), [] { return true; }, store.folder()}, "fleet");
        QCOMPARE(errorOf(cancelled.result), (Error{"cancelled", "Export cancelled"}));
        QVERIFY(cancelled.bytes.isEmpty());

        // Cancelled after the header and two printers.
        std::atomic<int> checks{0};
        // The first four checks pass and the fifth cancels. The header has been written by then,
        // but the report is not complete.
        const Written partway = write({store.path(), [&] { return ++checks > 4; }, store.folder()}, "report");
        QVERIFY(isError(partway.result));
        QVERIFY(partway.bytes.startsWith(encodeCsvLine(reportHeader("report"))));

        QBuffer readOnly;
        readOnly.open(QIODevice::ReadOnly);
        // Writing to a read-only QBuffer makes Qt print this warning. The test expects it, and
        // fails if it does not appear.
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): ReadOnly device");
        const Result<QJsonObject> refused = writeReport({store.path(), {}, store.folder()}, "fleet", {}, readOnly);
        QCOMPARE(errorOf(refused), (Error{"write-failed", "Export could not be written"}));

        // A database file that does not exist fails with the database code; only the code is
        // checked.
        const Written missing = write({dir().filePath("missing.sqlite"), {}, dir().path()}, "history");
        QCOMPARE(errorOf(missing.result).code, QString("database"));
    }

    // A cancellation ends a long statement through SQLite's progress handler.
    void progressHandlerInterrupts()
    {
        test::ReportStore store;
        Connection connection = openDatabase(store.path(), true);
        std::atomic<int> asked{0};
        // Answers false three times, then true on the fourth call.
        const CancelCheck cancelled = [&] { return ++asked > 3; };
        interruptWhenCancelled(connection, cancelled);
        try {
            // Counting to 100 million through a recursive CTE runs long enough for the progress
            // handler to be asked several times.
            queryInt64(connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000000) "
                                   "SELECT count(*) FROM n");
            QFAIL("the statement ran to its end");
        } catch (const Error &error) {
            // The interruption comes out as the generic storage error, not as a cancellation.
            QCOMPARE(error, (Error{"database", "Local storage operation failed"}));
        }
        // Exactly four calls: the statement ends at the first true, and the check is not asked
        // again.
        QCOMPARE(asked.load(), 4);
    }

private:
    test::TempDataDir &dir()
    {
        // A function-local static, so every call returns the same scratch folder for the whole
        // run.
        static test::TempDataDir scratch;
        return scratch;
    }
};

QTEST_GUILESS_MAIN(TestCsvReport)
#include "tst_csvreport.moc"
