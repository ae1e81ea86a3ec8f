/*
 * Qt Test checks for ReportsPanel against a scripted collector connection. Each test slot gets a
 * fresh panel from init and scripts replies for each collector method ("reports.*", "backup.*").
 * It then drives the panel by clicking buttons found by object name or caption. It checks the
 * status label, usage table, progress bar, files in a temporary directory, and the params the
 * collector recorded. The helpers in the anonymous namespace build job states, usage rows and
 * pages, and honest chunked base64 reads of a byte array, which a test may then corrupt one field
 * at a time.
 */
#include "settings-ui/ReportsPanel.h"
#include "tests/settings-ui/FileDialogAnswer.h"
#include "tests/settings-ui/WindowTestSupport.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QHeaderView>
#include <QScrollBar>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeZone>
#include <QtTest>

#include <functional>

using namespace kvel;

namespace {

using ChunkChange = std::function<void(QJsonObject &chunk)>;

// Default job id in every scripted job state; tests compare request params against it to prove the
// panel sends back the id the collector gave it.
const QString jobId = QStringLiteral("0123456789abcdef0123456789abcdef");
// Content placed at a target before an export so a test can show a failed export left the file
// byte for byte.
const QByteArray previousExport = "previous export\n";

// Builds a job reply of kind "usage"; the result defaults to an empty object, and id is overridden
// only to simulate some other job.
QJsonObject jobState(const QString &status, const QJsonObject &result = {}, const QString &id = jobId)
{
    return {{"jobId", id}, {"kind", "usage"}, {"status", status}, {"result", result}};
}

// Lowercase hex digest, since toHex emits lowercase; the "digest in capitals" case relies on this
// to build a rejected variant.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A well-formed usage row; only colour and notes vary between tests, while mono stays 10 and total
// 15.
QJsonObject usageRow(const QString &name, const QJsonValue &colour = 5, const QJsonArray &notes = {})
{
    return {{"printerId", "p1"}, {"name", name},  {"period", "2026-03-02"}, {"unit", "impressions"},
            {"color", colour},   {"mono", 10},    {"total", 15},            {"notes", notes}};
}

// hasMore is true exactly when a cursor is given, e.g. usagePage(rows, "50") gives nextCursor "50"
// and hasMore true, while the default gives "" and false.
QJsonObject usagePage(const QJsonArray &rows, const QString &cursor = {})
{
    return {{"rows", rows}, {"nextCursor", cursor}, {"hasMore", !cursor.isEmpty()}};
}

// Rows named prefix plus index, e.g. namedRows(51, "row ") gives "row 0" to "row 50", one more
// than a 50-row page.
QJsonArray namedRows(int count, const QString &prefix)
{
    QJsonArray rows;
    for (int i = 0; i < count; ++i)
        rows.append(usageRow(prefix + QString::number(i)));
    return rows;
}

// "reports.read" over a file as the collector serves it; change edits each chunk.
test::ScriptedCollector::Script chunksOf(const QByteArray &file, const ChunkChange &change = {})
{
    // Captures file by value so the same script can serve every read of a job.
    return [file, change](const QJsonObject &params) -> Result<QJsonObject> {
        // mid clamps at the end: for 150000 bytes, offset 131072 and limit 65536 give an
        // 18928-byte piece, nextOffset 150000 and eof true.
        const qint64 offset = params.value("offset").toInteger();
        const QByteArray piece = file.mid(offset, params.value("limit").toInteger());
        // Data is standard-alphabet base64 with padding; total and eof let the panel check each
        // chunk against the whole file.
        QJsonObject chunk{{"data", QString::fromLatin1(piece.toBase64())},
                          {"offset", offset},
                          {"nextOffset", offset + piece.size()},
                          {"eof", offset + piece.size() >= file.size()},
                          {"total", file.size()}};
        // The change runs after the honest chunk is built, so each failure case alters exactly the
        // field it names.
        if (change)
            change(chunk);
        return chunk;
    };
}

// The last week by day in the system's zone.
QJsonObject initialFilters()
{
    // Built at call time so it matches what the panel computed on the same day: from is seven days
    // back, to is today, both yyyy-MM-dd.
    const QDate today = QDate::currentDate();
    return {{"from", today.addDays(-7).toString("yyyy-MM-dd")},
            {"to", today.toString("yyyy-MM-dd")},
            {"group", "day"},
            {"timezone", QString::fromUtf8(QTimeZone::systemTimeZoneId())}};
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A fixed marker on failure makes a missing file compare unequal to any expected content,
    // including empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

// Test slots share three owned fields; init recreates them and cleanup drops them, panel first.
class TestReportsPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScriptedConnection> m_c;
    // Held by pointer so destroyedPageCancelsItsJob can destroy the panel while a job is still
    // open.
    std::unique_ptr<ReportsPanel> m_panel;
    std::unique_ptr<QTemporaryDir> m_files;

    test::ScriptedCollector &collector() { return m_c->collector; }
    // Finds a child by object name, a push button unless T says otherwise; null when no child has
    // that name.
    template <typename T = QPushButton>
    T *named(const char *name) const
    {
        return m_panel->findChild<T *>(QLatin1String(name));
    }
    // Finds a button by caption, for controls the tests know only by their text; returns the first
    // match or null.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *candidate : m_panel->findChildren<QPushButton *>())
            if (candidate->text() == text)
                return candidate;
        return nullptr;
    }
    QString status() const { return named<QLabel>("reportStatus")->text(); }
    QProgressBar *progress() const { return named<QProgressBar>("transferProgress"); }
    QTableWidget *table() const { return named<QTableWidget>("usageTable"); }
    // Reads the first plain text edit in the panel, which the backup tests treat as the review
    // text.
    QString backupText() const { return m_panel->findChild<QPlainTextEdit *>()->toPlainText(); }
    QString file(const QString &name) const { return m_files->filePath(name); }
    // Hidden files are listed too, so a leftover dot-named temporary file would make the list
    // differ.
    QStringList filesLeft() const { return QDir(m_files->path()).entryList(QDir::Files | QDir::Hidden); }

    // The seven start actions that idle() needs enabled; Cancel, paging, restore and backup-name
    // paging are checked separately.
    QList<QPushButton *> actionButtons() const
    {
        return {named("loadUsage"),      named("exportUsage"),    named("exportFleet"), named("exportCounters"),
                named("exportHistory"), named("saveBackup"),     named("chooseBackup")};
    }
    // Idle means every start action is enabled, Cancel is disabled and the progress bar is hidden,
    // as after any finished, failed or cancelled operation.
    bool idle() const
    {
        for (QPushButton *action : actionButtons())
            if (!action->isEnabled())
                return false;
        return !button("Cancel")->isEnabled() && !progress()->isVisible();
    }

    // "Fleet CSV" saved into target.
    void exportFleet(const QString &target)
    {
        // Arranges for the next file dialog to return target and records that it opened; QVERIFY
        // fails the caller if no dialog appeared.
        auto seen = test::answerFileDialog(target);
        named("exportFleet")->click();
        QVERIFY(seen->seen);
    }
    // A CSV export of these bytes: ready at once, or at the first poll when polled.
    void serveExport(const QByteArray &content, const QJsonObject &metadata, const ChunkChange &change = {},
                     bool polled = false)
    {
        // When polled, start answers "running", so the panel must make one "reports.state" call to
        // learn the metadata; otherwise start is already ready.
        collector().reply("reports.start", polled ? jobState("running") : jobState("ready", metadata));
        collector().reply("reports.state", jobState("ready", metadata));
        collector().respond("reports.read", chunksOf(content, change));
    }
    // rows is always 2; only bytes and sha256 depend on the content.
    static QJsonObject metadataOf(const QByteArray &content)
    {
        return {{"rows", 2}, {"bytes", content.size()}, {"sha256", sha256(content)}};
    }

    // A collector that reviews backups of count printers.
    void serveBackup(int count)
    {
        // chunkLimit 65536 and sizeLimit 1048576 are the numbers backupSizes checks against.
        collector().reply("backup.begin", {{"uploadId", "u-1"}, {"chunkLimit", 65536}, {"sizeLimit", 1048576}});
        // Each chunk is acknowledged with the next expected offset, its own offset plus its
        // decoded length, e.g. 65536 bytes at 0 give offset 65536.
        collector().respond("backup.chunk", [](const QJsonObject &params) -> Result<QJsonObject> {
            const QByteArray bytes = QByteArray::fromBase64(params.value("data").toString().toLatin1());
            return QJsonObject{{"offset", params.value("offset").toInteger() + bytes.size()}};
        });
        const auto names = [count](qint64 offset) {
            QJsonArray list;
            for (qint64 i = offset; i < count && list.size() < 50; ++i)
                list.append(QStringLiteral("Printer %1 · 10.0.%2.%3").arg(i + 1).arg(i / 250).arg(i % 250 + 1));
            return list;
        };
        // The preview already carries the first page of names, and shown is that page's size.
        collector().reply("backup.preview", {{"previewId", "pv-1:digest"}, {"count", count}, {"names", names(0)},
                                             {"shown", names(0).size()}, {"credentialsIncluded", false}});
        // nextOffset wraps to 0 after the last page: with 120 printers, offset 50 gives 100 and
        // offset 100 gives 0, since 120 is not below 120.
        collector().respond("backup.page", [names, count](const QJsonObject &params) -> Result<QJsonObject> {
            const qint64 offset = params.value("offset").toInteger();
            const QJsonArray page = names(offset);
            return QJsonObject{{"names", page}, {"count", count}, {"offset", offset},
                               {"nextOffset", offset + page.size() < count ? offset + page.size() : 0}};
        });
    }
    // Picks path in the import dialog and checks that dialog's title and single JSON filter.
    void chooseBackup(const QString &path)
    {
        auto seen = test::answerFileDialog(path);
        named("chooseBackup")->click();
        QVERIFY(seen->seen);
        QCOMPARE(seen->title, QStringLiteral("Import configuration"));
        QCOMPARE(seen->filters, QStringList{"Configuration backup (*.json)"});
    }
    // Returns an empty path on a failed open or a short write, so the caller's QCOMPARE with the
    // expected path fails.
    QString writeFile(const QString &name, const QByteArray &content)
    {
        QFile out(file(name));
        if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
            return {};
        return out.fileName();
    }
    // Serves count printers, uploads a two-byte backup and waits until the review is shown.
    void reviewBackup(int count)
    {
        serveBackup(count);
        chooseBackup(writeFile("backup.json", "{}"));
        QTRY_COMPARE(status(), QStringLiteral("Review the backup before importing."));
    }

private Q_SLOTS:
    // Cancel replies are scripted for every test, since many flows end by cancelling. The
    // connection opens before the panel is built, and generation 3 enables the actions and is the
    // value backup requests must carry.
    void init()
    {
        m_files = std::make_unique<QTemporaryDir>();
        m_c = std::make_unique<test::ScriptedConnection>();
        collector().reply("reports.cancel", jobState("cancelled"));
        collector().reply("backup.cancel", {});
        QVERIFY(m_c->open());
        m_panel = std::make_unique<ReportsPanel>(m_c->client);
        m_panel->show();
        m_panel->setGeneration(3);
    }

    // The panel is destroyed before the connection so any cancel it sends on destruction still has
    // a channel.
    void cleanup()
    {
        m_panel.reset();
        m_c.reset();
        m_files.reset();
    }

    // Every action waits for a connection and a cloud generation.
    void controlsFollowConnectionAndGeneration()
    {
        // At rest only the start actions are on; paging and restore wait for results.
        QVERIFY(idle());
        QVERIFY(!button("Next 50 rows")->isEnabled());
        QVERIFY(!named("restoreBackup")->isEnabled());
        QVERIFY(!button("Next backup names")->isEnabled());
        // Generation -1 disables every action, while 0 counts as a valid generation.
        m_panel->setGeneration(-1);
        for (QPushButton *action : actionButtons())
            QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
        m_panel->setGeneration(0);
        QVERIFY(idle());

        // Closing from the collector side must show the disconnect and disable every action again.
        collector().close();
        QTRY_COMPARE(status(), QStringLiteral("Collector disconnected"));
        for (QPushButton *action : actionButtons())
            QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
    }

    // Polling goes on every 500 ms; "reports.changed" counts only for this job and
    // only while no request is outstanding.
    void followsJobByPollAndEvent()
    {
        collector().reply("reports.start", jobState("running"));
        collector().reply("reports.state", jobState("running"));
        named("loadUsage")->click();
        QCOMPARE(status(), QStringLiteral("Preparing report…"));
        // Three state calls while running show that polling repeats; each carries only the job id.
        QVERIFY(collector().waitForRequests("reports.state", 3));
        QCOMPARE(collector().paramsOf("reports.state").last(), (QJsonObject{{"jobId", jobId}}));
        QVERIFY(button("Cancel")->isEnabled());
        QVERIFY(!named("loadUsage")->isEnabled());

        // Held state calls stay unanswered; waiting for one more guarantees a request is
        // outstanding when the next event arrives.
        collector().hold("reports.state");
        const int asked = int(collector().paramsOf("reports.state").size());
        QVERIFY(collector().waitForRequests("reports.state", asked + 1));
        // This event arrives while a state call is pending, so it must be ignored even though it
        // says ready.
        collector().notify("reports.changed", jobState("ready", usagePage({usageRow("while asking")})));
        QTest::qWait(100);
        // Answering "running" means only a later event can finish the job.
        collector().answerHeld("reports.state", 0, jobState("running"));
        // Same payload but the first two id characters are replaced, so this event belongs to
        // another job and must change nothing.
        collector().notify("reports.changed", jobState("ready", usagePage({usageRow("another job")}), "ff" + jobId.mid(2)));
        collector().notify("reports.changed", jobState("ready", usagePage({usageRow("this job")})));
        QTRY_COMPARE(status(),
                     QStringLiteral("Usage calculated. Blank counts have insufficient comparable readings; see coverage notes."));
        QCOMPARE(table()->rowCount(), 1);
        QCOMPARE(table()->item(0, 0)->text(), QStringLiteral("this job"));
        QVERIFY(idle());
        // Once finished, no state call is left held, so nothing more is waiting on the collector.
        QCOMPARE(collector().heldCount("reports.state"), 0);
    }

    // cancelSent is true only where start returned a valid job id with an ending status, which the
    // panel then cancels on the collector.
    void jobFailures_data()
    {
        QTest::addColumn<Result<QJsonObject>>("startReply");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("cancelSent");
        // An error reply shows its message as the status.
        QTest::addRow("refused start") << Result<QJsonObject>(Error{"busy", "A report is already running"})
                                       << "A report is already running" << false;
        QTest::addRow("no job id") << Result<QJsonObject>(QJsonObject{{"status", "running"}}) << "Invalid report response"
                                   << false;
        // A numeric job id is rejected like a missing one.
        QTest::addRow("job id not a string") << Result<QJsonObject>(QJsonObject{{"jobId", 7}, {"status", "running"}})
                                             << "Invalid report response" << false;
        QTest::addRow("failed with message")
            << Result<QJsonObject>(jobState("failed", {{"code", "invalid-input"},
                                                       {"message", "Choose valid dates within one year, grouping and timezone"}}))
            << "Choose valid dates within one year, grouping and timezone" << true;
        QTest::addRow("cancelled without message") << Result<QJsonObject>(jobState("cancelled")) << "Report cancelled" << true;
    }

    void jobFailures()
    {
        QFETCH(Result<QJsonObject>, startReply);
        QFETCH(QString, message);
        QFETCH(bool, cancelSent);
        // Every reply shape is delivered through respond, including the error case.
        collector().respond("reports.start", [startReply](const QJsonObject &) { return startReply; });
        named("loadUsage")->click();
        QTRY_COMPARE(status(), message);
        QVERIFY(idle());
        if (cancelSent)
            QVERIFY(collector().waitForRequests("reports.cancel", 1));
        // 600 ms is more than one 500 ms poll interval, so any poll the panel had scheduled would
        // have been recorded.
        QTest::qWait(600);
        QCOMPARE(collector().paramsOf("reports.state").size(), 0);
    }

    // Cancel while waiting cancels the job on the collector and a late reply changes nothing.
    void cancelWhileWaiting()
    {
        collector().reply("reports.start", jobState("running"));
        collector().hold("reports.state");
        named("loadUsage")->click();
        QVERIFY(collector().waitForRequests("reports.state", 1));
        button("Cancel")->click();
        // The status changes on the click itself, before the collector answers the cancel.
        QCOMPARE(status(), QStringLiteral("Cancelled"));
        QVERIFY(collector().waitForRequests("reports.cancel", 1));
        QCOMPARE(collector().paramsOf("reports.cancel").first(), (QJsonObject{{"jobId", jobId}}));
        // The held state call is answered ready only after the cancel; the panel must drop it and
        // keep the table empty.
        collector().answerHeld("reports.state", 0, jobState("ready", usagePage({usageRow("late")})));
        QTest::qWait(100);
        QCOMPARE(status(), QStringLiteral("Cancelled"));
        QCOMPARE(table()->rowCount(), 0);
        QVERIFY(idle());
    }

    // Destroying the panel mid-job must cancel the job; answering the held state call afterwards
    // must not reach the destroyed panel.
    void destroyedPageCancelsItsJob()
    {
        collector().reply("reports.start", jobState("running"));
        collector().hold("reports.state");
        named("loadUsage")->click();
        QVERIFY(collector().waitForRequests("reports.state", 1));
        m_panel.reset();
        QVERIFY(collector().waitForRequests("reports.cancel", 1));
        collector().answerHeld("reports.state", 0, jobState("running"));
    }

    // The filters start as the last week by day in the system's zone; rows follow one
    // rule per cell; paging replaces the rows.
    void usageRowsAndPages()
    {
        // The second row carries a line separator and a right-to-left override. The third has a
        // fractional colour count. The fourth has names, periods, units and counts of the wrong
        // JSON types.
        const QJsonArray firstRows{
            usageRow("Office", 12, {"Partial: first reading establishes baseline", "Counter reset; interval excluded"}),
            usageRow(QStringLiteral("Lob\u2028by\u202e"), QJsonValue::Null), usageRow("Half", 2.5),
            QJsonObject{{"name", 42}, {"period", QJsonValue::Null}, {"unit", true}, {"color", "text"}}};
        // Ready at start with cursor "50", so rows arrive without any poll and paging is offered.
        collector().reply("reports.start", jobState("ready", usagePage(firstRows, "50")));
        collector().reply("reports.page", usagePage({usageRow("Second page")}));
        named("loadUsage")->click();
        QTRY_VERIFY(status().startsWith("Usage calculated."));
        QCOMPARE(collector().paramsOf("reports.start").first(), (QJsonObject{{"kind", "usage"}, {"filters", initialFilters()}}));
        QCOMPARE(collector().paramsOf("reports.state").size(), 0);

        // Reads the seven columns in order: name, period, unit, colour, mono, total and notes.
        const auto rowTexts = [this](int row) {
            QStringList texts;
            for (int column = 0; column < 7; ++column)
                texts << table()->item(row, column)->text();
            return texts;
        };
        QCOMPARE(table()->rowCount(), 4);
        // Notes are joined with "; " into one cell.
        QCOMPARE(rowTexts(0), (QStringList{"Office", "2026-03-02", "impressions", "12", "10", "15",
                                           "Partial: first reading establishes baseline; Counter reset; interval excluded"}));
        // A printer name stays on its line and in its order.
        QCOMPARE(rowTexts(1), (QStringList{"Lob by ", "2026-03-02", "impressions", "", "10", "15", ""}));
        // The fractional colour count 2.5 is expected to show as "0".
        QCOMPARE(rowTexts(2).at(3), QStringLiteral("0"));
        // Each cell follows its own rule: the number 42 as a name shows as "42", the text colour
        // shows as "text", and null, boolean and missing values show blank.
        QCOMPARE(rowTexts(3), (QStringList{"42", "", "", "text", "", "", ""}));
        QCOMPARE(table()->editTriggers(), QAbstractItemView::NoEditTriggers);

        QVERIFY(button("Next 50 rows")->isEnabled());
        button("Next 50 rows")->click();
        QVERIFY(collector().waitForRequests("reports.page", 1));
        // The page request carries the job id and the cursor from the previous page.
        QCOMPARE(collector().paramsOf("reports.page").first(), (QJsonObject{{"jobId", jobId}, {"cursor", "50"}}));
        QTRY_COMPARE(table()->rowCount(), 1);
        QCOMPARE(table()->item(0, 0)->text(), QStringLiteral("Second page"));
        // The second page has no cursor, so paging turns off while the status stays.
        QVERIFY(!button("Next 50 rows")->isEnabled());
        QVERIFY(status().startsWith("Usage calculated."));
        QVERIFY(idle());

        // A new calculation ends the view: its job is cancelled on the collector.
        collector().reply("reports.start", jobState("ready", usagePage({})));
        // Starting again must cancel the previous job before its rows are cleared.
        named("loadUsage")->click();
        QVERIFY(collector().waitForRequests("reports.cancel", 1));
        QTRY_COMPARE(table()->rowCount(), 0);
    }

    // The coverage notes the status line points to are in sight beside the
    // counts, with no sideways scroll, when the printer's name and notes are long.
    void usageNotesInSight()
    {
        // A fixed size makes the column-width checks independent of the default window size.
        m_panel->resize(760, 700);
        const QString notes = QStringLiteral("Partial: first reading establishes baseline; Counter reset; interval excluded");
        collector().reply("reports.start",
                          jobState("ready", usagePage({usageRow("SHARP MX-3071 reception colour printer, second floor", 12,
                                                                {"Partial: first reading establishes baseline",
                                                                 "Counter reset; interval excluded"})})));
        named("loadUsage")->click();
        QTRY_VERIFY(status().startsWith("Usage calculated."));
        QTableWidget *usage = table();
        const QHeaderView *header = usage->horizontalHeader();
        // A horizontal scroll maximum of 0 means the table needs no sideways scroll.
        QTRY_COMPARE(usage->horizontalScrollBar()->maximum(), 0);
        // Column 6, the notes, must end inside the viewport.
        QVERIFY(header->sectionViewportPosition(6) + header->sectionSize(6) <= usage->viewport()->width());
        // Cells are padded by 8 on either side.
        QTRY_VERIFY(usage->fontMetrics().horizontalAdvance(notes.left(20)) + 16 <= usage->columnWidth(6));
        // The full joined notes stay reachable through the tooltip even when the cell is narrower.
        QCOMPARE(usage->item(0, 6)->toolTip(), notes);
    }

    // 51 rows is one over the page limit, so the page is refused whole, the table stays empty and
    // the job is cancelled.
    void usagePageOverLimit()
    {
        collector().reply("reports.start", jobState("ready", usagePage(namedRows(51, "row "))));
        named("loadUsage")->click();
        QTRY_COMPARE(status(), QStringLiteral("Usage page exceeds limit"));
        QCOMPARE(table()->rowCount(), 0);
        QVERIFY(idle());
        QVERIFY(collector().waitForRequests("reports.cancel", 1));
    }

    // Every export asks for a file under its default name, starts its job with its
    // filters, and lands the file only whole and verified.
    void exportKinds_data()
    {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("defaultName");
        QTest::addColumn<QString>("filter");
        QTest::addRow("fleet") << "exportFleet" << "fleet" << "inkrow-fleet.csv" << "CSV (*.csv)";
        QTest::addRow("counters") << "exportCounters" << "report" << "inkrow-report.csv" << "CSV (*.csv)";
        QTest::addRow("history") << "exportHistory" << "history" << "inkrow-history.csv" << "CSV (*.csv)";
        QTest::addRow("usage") << "exportUsage" << "usage-csv" << "inkrow-usage-csv.csv" << "CSV (*.csv)";
        // The backup export alone uses "backup.download" and a JSON filter instead of a report
        // job.
        QTest::addRow("backup") << "saveBackup" << "backup" << "inkrow-backup.json" << "Configuration backup (*.json)";
    }

    void exportKinds()
    {
        QFETCH(QString, buttonName);
        QFETCH(QString, kind);
        QFETCH(QString, defaultName);
        QFETCH(QString, filter);
        QByteArray content;
        // Grows the content until it first reaches 150000 bytes, so it takes exactly three reads
        // of at most 65536 bytes.
        for (int i = 0; content.size() < 150000; ++i)
            content += "printer-" + QByteArray::number(i) + ",10.0.0.1,ready\n";
        // Polled, so each report kind makes exactly one state call before reading.
        serveExport(content, metadataOf(content), {}, true);
        // The backup download answers ready at once, so no state call is expected for it.
        collector().reply("backup.download", jobState("ready", metadataOf(content)));
        const QString target = file("export.out");

        auto seen = test::answerFileDialog(target);
        m_panel->findChild<QPushButton *>(buttonName)->click();
        QVERIFY(seen->seen);
        QCOMPARE(seen->parent, m_panel.get());
        QCOMPARE(seen->title, QStringLiteral("Save Inkrow export"));
        // The dialog's preselected entry carries the kind's default file name.
        QCOMPARE(QFileInfo(seen->selected.value(0)).fileName(), defaultName);
        QCOMPARE(seen->filters, QStringList{filter});
        QTRY_COMPARE(status(), QStringLiteral("Saved export.out"));
        QCOMPARE(readFile(target), content);
        // Only the target is left, so the temporary download file was moved into place or removed.
        QCOMPARE(filesLeft(), QStringList{"export.out"});
        QVERIFY(idle());

        const bool backup = kind == "backup";
        // Only the usage CSV sends the panel's filters; the other kinds send an empty object.
        const QJsonObject filters = kind == "usage-csv" ? initialFilters() : QJsonObject{};
        QCOMPARE(collector().paramsOf(backup ? "backup.download" : "reports.start"),
                 (QList<QJsonObject>{{{"kind", kind}, {"filters", filters}}}));
        QCOMPARE(collector().paramsOf("reports.state").size(), backup ? 0 : 1);
        QList<qint64> offsets;
        for (const QJsonObject &read : collector().paramsOf("reports.read")) {
            QCOMPARE(read.value("jobId"), QJsonValue(jobId));
            QCOMPARE(read.value("limit"), QJsonValue(65536));
            offsets << read.value("offset").toInteger();
        }
        QCOMPARE(offsets, (QList<qint64>{0, 65536, 131072}));
        QCOMPARE(collector().paramsOf("reports.cancel").size(), 0);  // the finished job is kept until the next start
    }

    // An empty answer stands for a dismissed dialog, so no request may reach the collector and the
    // status stays empty.
    void cancelledSaveDialogSendsNothing()
    {
        auto seen = test::answerFileDialog({});
        named("exportFleet")->click();
        QVERIFY(seen->seen);
        QTest::qWait(100);
        QVERIFY(collector().requests().isEmpty());
        QCOMPARE(status(), QString());
        QVERIFY(idle());
    }

    void emptyExport()
    {
        // Zero bytes with the digest of empty content: the existing file must be replaced by an
        // empty one, not kept.
        serveExport({}, metadataOf({}));
        const QString target = file("empty.csv");
        QCOMPARE(writeFile("empty.csv", previousExport), target);
        exportFleet(target);
        QTRY_COMPARE(status(), QStringLiteral("Saved empty.csv"));
        QCOMPARE(readFile(target), QByteArray());
    }

    // Whatever goes wrong, a file already at the target stays byte for byte and no
    // temporary file is left beside it.
    void failedDownloadKeepsTarget_data()
    {
        QTest::addColumn<QJsonObject>("metadata");  // {} for the file's own
        QTest::addColumn<ChunkChange>("change");
        QTest::addColumn<QString>("message");
        const QByteArray content = "a,b\n1,2\n";  // 8 bytes: one "=" of padding
        const QString transfer = "Invalid export transfer";
        const auto none = ChunkChange{};
        // Correct size but the digest of other bytes fails the checksum after the download.
        QTest::addRow("digest differs") << QJsonObject{{"bytes", content.size()}, {"sha256", sha256("other")}} << none
                                        << "Export checksum failed; the existing file was preserved";
        // Both the metadata and the chunk total claim one byte more than is delivered, so the file
        // ends short and fails the checksum.
        QTest::addRow("file shorter than announced")
            << QJsonObject{{"bytes", content.size() + 1}, {"sha256", sha256(content)}}
            << ChunkChange([](QJsonObject &c) { c["total"] = c["total"].toInteger() + 1; })
            << "Export checksum failed; the existing file was preserved";
        // Uppercase hex is refused as metadata rather than compared without regard to case.
        QTest::addRow("digest in capitals") << QJsonObject{{"bytes", content.size()}, {"sha256", sha256(content).toUpper()}}
                                            << none << "Invalid export metadata";
        QTest::addRow("no size") << QJsonObject{{"sha256", sha256(content)}} << none << "Invalid export metadata";
        QTest::addRow("negative size") << QJsonObject{{"bytes", -1}, {"sha256", sha256(content)}} << none
                                       << "Invalid export metadata";
        // A line break inside the base64 must be refused, not skipped by a lenient decoder.
        QTest::addRow("line break in data")
            << QJsonObject{} << ChunkChange([](QJsonObject &c) { c["data"] = c["data"].toString().insert(4, '\n'); })
            << transfer;
        // 8 bytes encode to 12 characters ending in one "="; removing it leaves 11, which must be
        // refused.
        QTest::addRow("padding left off")
            << QJsonObject{} << ChunkChange([](QJsonObject &c) { c["data"] = c["data"].toString().remove('='); }) << transfer;
        // URL-safe base64 characters are refused.
        QTest::addRow("URL alphabet") << QJsonObject{}
                                      << ChunkChange([](QJsonObject &c) { c["data"] = QStringLiteral("-_-_"); }) << transfer;
        QTest::addRow("next offset differs")
            << QJsonObject{} << ChunkChange([](QJsonObject &c) { c["nextOffset"] = c["nextOffset"].toInteger() + 1; })
            << transfer;
        QTest::addRow("total differs")
            << QJsonObject{} << ChunkChange([](QJsonObject &c) { c["total"] = c["total"].toInteger() + 1; }) << transfer;
        QTest::addRow("offset differs") << QJsonObject{} << ChunkChange([](QJsonObject &c) { c["offset"] = 1; }) << transfer;
        QTest::addRow("offset missing") << QJsonObject{} << ChunkChange([](QJsonObject &c) { c.remove("offset"); })
                                        << transfer;
        // An empty chunk that claims more is coming would never advance, so it is refused.
        QTest::addRow("empty chunk before the end") << QJsonObject{} << ChunkChange([](QJsonObject &c) {
            c["data"] = "";
            c["nextOffset"] = c["offset"];
            c["eof"] = false;
        }) << transfer;
        // The metadata and chunk total say 3 bytes while all 8 are delivered, so the extra bytes
        // break the transfer.
        QTest::addRow("more bytes than the file")
            << QJsonObject{{"bytes", 3}, {"sha256", sha256("a,b")}}
            << ChunkChange([](QJsonObject &c) { c["total"] = 3; }) << transfer;
    }

    void failedDownloadKeepsTarget()
    {
        QFETCH(QJsonObject, metadata);
        QFETCH(ChunkChange, change);
        QFETCH(QString, message);
        const QByteArray content = "a,b\n1,2\n";
        serveExport(content, metadata.isEmpty() ? metadataOf(content) : metadata, change);
        const QString target = file("fleet.csv");
        QCOMPARE(writeFile("fleet.csv", previousExport), target);
        exportFleet(target);
        QTRY_COMPARE(status(), message);
        QCOMPARE(readFile(target), previousExport);
        QCOMPARE(filesLeft(), QStringList{"fleet.csv"});
        // After any failure the job is cancelled on the collector with its id.
        QVERIFY(collector().waitForRequests("reports.cancel", 1));
        QCOMPARE(collector().paramsOf("reports.cancel").first(), (QJsonObject{{"jobId", jobId}}));
        QVERIFY(idle());
    }

    void collectorErrorDuringDownload()
    {
        // 70000 bytes need two reads; the first at offset 0 succeeds and the second at 65536
        // fails.
        const QByteArray content(70000, 'x');
        serveExport(content, metadataOf(content));
        // Replaces the honest read script set by serveExport.
        collector().respond("reports.read", [content](const QJsonObject &params) -> Result<QJsonObject> {
            if (params.value("offset").toInteger() > 0)
                return Error{"read-failed", "Export could not be read"};
            return chunksOf(content)(params);
        });
        const QString target = file("fleet.csv");
        QCOMPARE(writeFile("fleet.csv", previousExport), target);
        exportFleet(target);
        QTRY_COMPARE(status(), QStringLiteral("Export could not be read"));
        QCOMPARE(readFile(target), previousExport);
        QCOMPARE(filesLeft(), QStringList{"fleet.csv"});
    }

    void stoppedDownload_data()
    {
        QTest::addColumn<bool>("disconnect");
        QTest::addRow("cancel") << false;
        QTest::addRow("lost connection") << true;
    }

    // Cancel or a lost connection mid-download drops the temporary file.
    void stoppedDownload()
    {
        QFETCH(bool, disconnect);
        const QByteArray content(100000, 'y');
        serveExport(content, metadataOf(content));
        // Reads are scripted and then held, so each one is answered by hand to stop the download
        // between chunks.
        collector().respond("reports.read", chunksOf(content));
        collector().hold("reports.read");
        const QString target = file("fleet.csv");
        QCOMPARE(writeFile("fleet.csv", previousExport), target);
        exportFleet(target);
        QVERIFY(collector().waitForRequests("reports.read", 1));
        // Answers the first read with the honest first chunk, after which the panel asks for the
        // second.
        collector().answerHeld("reports.read", 0, chunksOf(content)({{"offset", 0}, {"limit", 65536}}));
        QVERIFY(collector().waitForRequests("reports.read", 2));
        QTRY_COMPARE(status(), QStringLiteral("Downloading 65536 of 100000 bytes"));
        QVERIFY(progress()->isVisible());
        // 655 is 65536 of 100000 in thousandths, rounded down from 655.36.
        QCOMPARE(progress()->value(), 655);
        if (disconnect) {
            collector().close();
            QTRY_COMPARE(status(), QStringLiteral("Collector disconnected"));
            QVERIFY(!progress()->isVisible());
        } else {
            button("Cancel")->click();
            QCOMPARE(status(), QStringLiteral("Cancelled"));
            QVERIFY(collector().waitForRequests("reports.cancel", 1));
            QVERIFY(idle());
            // The second chunk arrives after the cancel and must be dropped without changing the
            // status.
            collector().answerHeld("reports.read", 0, chunksOf(content)({{"offset", 65536}, {"limit", 65536}}));
            QTest::qWait(100);
            QCOMPARE(status(), QStringLiteral("Cancelled"));
        }
        QCOMPARE(readFile(target), previousExport);
        QCOMPARE(filesLeft(), QStringList{"fleet.csv"});
    }

    void backupSizes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addRow("exactly 1 MiB") << 1048576;
        QTest::addRow("1 MiB and a byte") << 1048577;
    }

    // A backup of up to 1 MiB goes up in chunks that follow on, each under the
    // channel's limit; one byte more is refused before anything is sent.
    void backupSizes()
    {
        QFETCH(int, size);
        // Repeating a–z makes any misplaced or dropped chunk show up in the byte comparison.
        QByteArray content(size, ' ');
        for (int i = 0; i < size; ++i)
            content[i] = char('a' + i % 26);
        serveBackup(3);
        chooseBackup(writeFile("large.json", content));
        // One byte over 1 MiB is refused before "backup.begin" is ever sent.
        if (size > 1048576) {
            QTRY_COMPARE(status(), QStringLiteral("Choose a readable configuration backup of at most 1 MiB"));
            QTest::qWait(100);
            QCOMPARE(collector().paramsOf("backup.begin").size(), 0);
            QVERIFY(idle());
            return;
        }
        // Long timeout because all sixteen chunks go through the collector one after another.
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Review the backup before importing."), 20000);
        QCOMPARE(collector().paramsOf("backup.begin"), (QList<QJsonObject>{{{"generation", 3}}}));
        const QList<QJsonObject> chunks = collector().paramsOf("backup.chunk");
        // 1048576 bytes at 65536 per chunk gives exactly 16 chunks.
        QCOMPARE(chunks.size(), 16);
        QByteArray received;
        for (const QJsonObject &chunk : chunks) {
            QCOMPARE(chunk.value("uploadId"), QJsonValue("u-1"));
            // Each chunk's offset equals the bytes sent before it, so the chunks follow on with no
            // gap or overlap.
            QCOMPARE(chunk.value("offset").toInteger(), received.size());
            // 87384 is the base64 length of 65536 bytes: ceil(65536 / 3) × 4.
            QVERIFY(chunk.value("data").toString().size() <= 87384);
            received += QByteArray::fromBase64(chunk.value("data").toString().toLatin1());
        }
        QCOMPARE(received, content);
        QCOMPARE(collector().paramsOf("backup.preview"), (QList<QJsonObject>{{{"generation", 3}, {"uploadId", "u-1"}}}));
        QCOMPARE(collector().paramsOf("backup.cancel").size(), 0);
    }

    void emptyBackupIsReviewedByTheCollector()
    {
        serveBackup(0);
        // With no bytes there are no chunks, yet the preview is still asked for and its error is
        // shown.
        collector().fail("backup.preview", Error{"corrupt-data", "Invalid stored record"});
        chooseBackup(writeFile("empty.json", {}));
        QTRY_COMPARE(status(), QStringLiteral("Invalid stored record"));
        QCOMPARE(collector().paramsOf("backup.chunk").size(), 0);
        QCOMPARE(collector().paramsOf("backup.preview").size(), 1);
        QVERIFY(idle());
        QVERIFY(!named("restoreBackup")->isEnabled());
    }

    void reviewPaging_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("headings");  // the review, then each "Next backup names"
        QTest::addRow("1 printer") << 1 << QStringList{"Review 1 printer (1 name shown):"};
        QTest::addRow("one page") << 50 << QStringList{"Review 50 printers (50 names shown):"};
        // 120 names page as 1–50, 51–100 and 101–120, then wrap back to 1–50.
        QTest::addRow("120 printers") << 120
                                      << QStringList{"Review 120 printers (50 names shown):", "Backup names 51–100 of 120:",
                                                     "Backup names 101–120 of 120:", "Backup names 1–50 of 120:",
                                                     "Backup names 51–100 of 120:"};
    }

    // "Next backup names" is offered only where the names fill more than one page,
    // and after the last page it starts from the first.
    void reviewPaging()
    {
        QFETCH(int, count);
        QFETCH(QStringList, headings);
        reviewBackup(count);
        QVERIFY(named("restoreBackup")->isEnabled());
        QCOMPARE(button("Next backup names")->isEnabled(), count > 50);
        // The preferences checkbox is offered once a review is shown.
        QVERIFY(m_panel->findChild<QCheckBox *>()->isEnabled());
        QCOMPARE(backupText().split('\n').first(), headings.first());
        QCOMPARE(backupText().split('\n').value(1), QStringLiteral("Printer 1 · 10.0.0.1"));
        for (int press = 1; press < headings.size(); ++press) {
            button("Next backup names")->click();
            QTRY_COMPARE(backupText().split('\n').first(), headings.at(press));
        }
        // The last press of the 120 case shows names 51–100, so the text ends at Printer 100.
        if (count == 120)
            QVERIFY(backupText().endsWith("Printer 100 · 10.0.0.100"));
        QVERIFY(idle());
    }

    void restore_data()
    {
        QTest::addColumn<bool>("preferences");
        QTest::addRow("printers only") << false;
        QTest::addRow("with preferences") << true;
    }

    // The import carries the generation of the upload's start and the choice of
    // preferences; its counts are shown and the review is gone.
    void restore()
    {
        QFETCH(bool, preferences);
        collector().reply("backup.restore", {{"added", 1}, {"skipped", 1}});
        reviewBackup(3);
        // The checkbox state is sent as the preferences flag.
        m_panel->findChild<QCheckBox *>()->setChecked(preferences);
        named("restoreBackup")->click();
        QTRY_COMPARE(status(), QStringLiteral("Imported 1 printer; skipped 1 existing address. Enter credentials for the "
                                              "imported printer: on Printers, select it and choose Edit, then Detect "
                                              "printer and Save changes."));
        // Generation 3 from the upload's start and the preview id from the review are sent back
        // with the import.
        QCOMPARE(collector().paramsOf("backup.restore"),
                 (QList<QJsonObject>{{{"generation", 3}, {"previewId", "pv-1:digest"}, {"preferences", preferences}}}));
        QCOMPARE(backupText(), QString());
        QVERIFY(!named("restoreBackup")->isEnabled());
        QVERIFY(!button("Next backup names")->isEnabled());
        QVERIFY(idle());
    }

    // A refused import keeps the review so the user can try again.
    void refusedRestoreKeepsReview()
    {
        // An import error keeps the restore button and the review text so the import can be tried
        // again.
        collector().fail("backup.restore", Error{"invalid-preview", "Reviewed backup changed"});
        reviewBackup(3);
        named("restoreBackup")->click();
        QTRY_COMPARE(status(), QStringLiteral("Reviewed backup changed"));
        QVERIFY(named("restoreBackup")->isEnabled());
        QVERIFY(backupText().startsWith("Review 3 printers"));
    }

    void interruptedUpload_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("message");
        QTest::addRow("cancel") << "cancel" << "Cancelled";
        QTest::addRow("generation change") << "generation" << "Cloud connection changed; choose the backup again";
        QTest::addRow("wrong acknowledgement") << "ack" << "Invalid backup upload acknowledgement";
        QTest::addRow("collector refuses a chunk") << "refuse" << "Backup chunk exceeds limits";
    }

    // Whatever ends an upload early has the collector wipe it.
    void interruptedUpload()
    {
        QFETCH(QString, how);
        QFETCH(QString, message);
        serveBackup(3);
        collector().hold("backup.chunk");
        // 100000 bytes need two chunks; the first is held so the upload stays in progress.
        chooseBackup(writeFile("backup.json", QByteArray(100000, 'b')));
        QVERIFY(collector().waitForRequests("backup.chunk", 1));
        QCOMPARE(status(), QStringLiteral("Reviewing configuration backup…"));
        QVERIFY(progress()->isVisible());
        if (how == "cancel") {
            button("Cancel")->click();
        } else if (how == "generation") {
            m_panel->setGeneration(4);
        } else if (how == "ack") {
            // Acknowledges 65535 where 65536 was sent, one byte short.
            collector().answerHeld("backup.chunk", 0, QJsonObject{{"offset", 65535}});
        } else {
            collector().answerHeld("backup.chunk", 0, Error{"invalid-chunk", "Backup chunk exceeds limits"});
        }
        QTRY_COMPARE(status(), message);
        QVERIFY(collector().waitForRequests("backup.cancel", 1));
        // The upload cancel is sent with empty params.
        QCOMPARE(collector().paramsOf("backup.cancel").first(), QJsonObject{});
        // An interrupted upload never reaches the preview.
        QCOMPARE(collector().paramsOf("backup.preview").size(), 0);
        QVERIFY(idle());
    }

    // A generation change outside an upload drops the review silently.
    void generationChangeDropsReview()
    {
        // The upload is already complete here, so a generation change only clears the review,
        // keeps the status and sends no cancel.
        reviewBackup(3);
        m_panel->setGeneration(4);
        QCOMPARE(backupText(), QString());
        QVERIFY(!named("restoreBackup")->isEnabled());
        QCOMPARE(status(), QStringLiteral("Review the backup before importing."));
        QCOMPARE(collector().paramsOf("backup.cancel").size(), 0);
    }
};

// Creates the application object the widgets need and runs every private slot as a test.
QTEST_MAIN(TestReportsPanel)
#include "tst_reportspanel.moc"
