/*
 * Drives the settings window's fleet page through a test harness backed by a scripted collector,
 * and checks the printer table, the details inspector, the fault history, paging and the action
 * buttons. The helpers build collector replies. details() builds a printer record with one supply,
 * one counter, one alert and one diagnostic, historyPage() builds a page of fault events, and
 * serveFleet() wires the list, get and history answers for a fleet of a given size. Each test gets
 * a fresh harness from init(). Several tests hold replies and answer them out of order to check
 * that stale replies never reach the page. Selection goes through select(), which moves the
 * table's current index the way a click does.
 */
#include "settings-ui/MainWindowImpl.h"
#include "settings-ui/PrinterEditor.h"
#include "tests/settings-ui/WindowHarness.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTreeWidget>
#include <QSplitter>
#include <QtTest>

using namespace kvel;

namespace {

// Builds a printers.get reply for id: a config named "Printer <id>" at a fixed host, a snapshot
// with Black at 45%, a Pages counter, a "Paper jam" alert and one diagnostic, then the credential
// mode and whether the server allows polling. The defaults give a persistent, pollable printer.
QJsonObject details(const QString &id, const QString &mode = QStringLiteral("persistent"), bool canPoll = true)
{
    QJsonObject snapshot = test::snapshotWith({test::supply("Black", 45)});
    snapshot.insert("counters", test::reading(QJsonArray{QJsonObject{{"description", "Pages"}, {"value", 12345}, {"unit", "pages"}}}));
    snapshot.insert("errors", QJsonObject{{"alerts", test::reading(QJsonArray{QJsonObject{{"message", "Paper jam"}}})}});
    snapshot.insert("diagnostics", QJsonArray{"walk stopped early"});
    return {{"config", QJsonObject{{"id", id}, {"name", "Printer " + id}, {"host", "10.0.0.1"}}},
            {"snapshot", snapshot},
            {"credentialMode", mode},
            {"canPoll", canPoll}};
}

// Builds a printers.history page of rows warning events. Row 0 has a null resolvedAt, so it reads
// as still active, and the other rows carry a resolution time. A nextCursor of 0 means there is no
// older page: historyPage(2, 0) leaves "Older events" off, while historyPage(50, 77) turns it on
// and makes the next request start from cursor 77.
QJsonObject historyPage(int rows, int nextCursor)
{
    QJsonArray events;
    for (int i = 0; i < rows; ++i)
        events.append(QJsonObject{{"message", QStringLiteral("Fault %1").arg(i)}, {"severity", "warning"},
                                  {"firstSeen", "2026-03-01T10:00:00.000Z"},
                                  {"resolvedAt", i == 0 ? QJsonValue() : QJsonValue("2026-03-02T10:00:00.000Z")}});
    return {{"rows", events}, {"nextCursor", nextCursor}};
}

// Flattens every item of the tree into "col0 | col1 | col2" strings so tests can match rows by
// prefix. QTreeWidgetItemIterator also walks nested items.
QStringList treeTexts(QTreeWidget *tree)
{
    QStringList texts;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        texts.append((*it)->text(0) + " | " + (*it)->text(1) + " | " + (*it)->text(2));
    return texts;
}

} // namespace

class TestFleetPage : public QObject {
    Q_OBJECT

    std::unique_ptr<test::WindowHarness> h;

    // The accessors look widgets up by object name on each call instead of keeping pointers
    // between steps.
    QTableView *table() const { return h->find<QTableView>("printerTable"); }
    QPushButton *action(const char *name) const { return h->find<QPushButton>(QLatin1String(name)); }
    QLabel *detailsLabel() const
    {
        // The details pane's message label has no name here. It is found as the first QLabel under
        // the parent of the printerDetails tree.
        return h->find<QTreeWidget>("printerDetails")->parentWidget()->findChild<QLabel *>();
    }
    QTableWidget *history() const
    {
        // The fault history table is taken to be the first QTableWidget in the window with four
        // columns. If none is found, this returns nullptr.
        for (QTableWidget *candidate : h->window->findChildren<QTableWidget *>())
            if (candidate->columnCount() == 4)
                return candidate;
        return nullptr;
    }

    // Answers list requests with pages of count printers, where row i is printer p(i+1). Every get
    // is answered with details() for the requested id, and every history request with two events
    // and no older page.
    void serveFleet(int count)
    {
        // count is captured by value. Tests change the fleet size by calling serveFleet again, and
        // the later requests rely on the newer responder.
        h->collector.respond("printers.list", [count](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, count);
        });
        h->collector.respond("printers.get", [](const QJsonObject &params) -> Result<QJsonObject> {
            return details(params.value("id").toString());
        });
        h->collector.reply("printers.history", historyPage(2, 0));
    }

    // The collector detects any address and adds the printer under this id.
    void detectAndAdd(const QString &id)
    {
        // Detection echoes back the host it was given, with a fixed model and empty readings, so
        // any address typed into the editor is detected.
        h->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            return QJsonObject{{"detectionId", "d"}, {"host", params.value("host")}, {"model", "M"}, {"readings", QJsonObject()}};
        });
        h->collector.reply("printers.addDetected", {{"id", id}, {"credentialMode", "persistent"}});
    }
    // Adds a printer through the editor, as the user would.
    void addThroughEditor()
    {
        action("addPrinter")->click();
        auto *editor = h->window->findChild<PrinterEditor *>();
        // The editor must be modal for the application or for the window; otherwise the test stops
        // before typing.
        QVERIFY(editor != nullptr);
        QVERIFY(editor->isModal() || editor->windowModality() == Qt::WindowModal);
        editor->findChild<QLineEdit *>("printerHost")->setText("10.9.9.9");
        editor->findChild<QPushButton *>("detectPrinter")->click();
        // Detection answers asynchronously, so the test polls until the detect reply enables the
        // add button.
        QTRY_VERIFY(editor->findChild<QPushButton *>("addDetectedPrinter")->isEnabled());
        editor->findChild<QPushButton *>("addDetectedPrinter")->click();
    }

    void select(int row)
    {
        // ClearAndSelect with Rows drops the previous selection and selects the whole row.
        // setCurrentIndex emits currentChanged, as a click on the row would.
        table()->selectionModel()->setCurrentIndex(table()->model()->index(row, 0),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

private Q_SLOTS:
    void init()
    {
        // Sets the colour scheme variable before the harness builds the window, so every test
        // starts under the same scheme.
        qputenv("KVEL_COLOR_SCHEME", "light");
        h = std::make_unique<test::WindowHarness>();
    }

    // Destroying the harness here gives each test, and each data row, a fresh window and
    // collector.
    void cleanup() { h.reset(); }

    void emptyFleetAndGeneration()
    {
        // Holding cloud.state keeps the generation unknown until answerHeld releases it below.
        h->collector.hold("cloud.state");
        QVERIFY(h->open());
        // The empty-fleet wording can only appear after the first list request, so the test waits
        // for that request first.
        QVERIFY(h->collector.waitForRequests("printers.list", 1));
        QTRY_COMPARE(detailsLabel()->text(), QStringLiteral("No printers yet. Add a printer or use Discovery to get started."));
        QVERIFY(h->button<QLabel>("0 printers on this page") != nullptr);
        // The Overview tab, shown first, says the same.
        QCOMPARE(h->find<QLabel>("inspectorTitle")->text(), QStringLiteral("No printers yet"));
        QCOMPARE(h->find<QLabel>("secondaryText")->text(), QStringLiteral("Add a printer or use Discovery to get started."));
        // Ready, but the generation is still unknown: nothing that changes the collector.
        for (const char *name : {"addPrinter", "editPrinter", "removePrinter", "refreshPrinter", "refreshAll"})
            QVERIFY2(!action(name)->isEnabled(), name);
        QVERIFY(!h->button("Save settings")->isEnabled());

        h->collector.answerHeld("cloud.state", 0, QJsonObject{{"status", "disconnected"}}); // no generation: 0
        // Once cloud.state answers, Add and Refresh all become usable. Edit, remove and single
        // refresh still need a selected printer.
        QTRY_VERIFY(action("addPrinter")->isEnabled());
        QVERIFY(action("refreshAll")->isEnabled());
        for (const char *name : {"editPrinter", "removePrinter", "refreshPrinter"})
            QVERIFY2(!action(name)->isEnabled(), name);

        h->collector.close();
        // Closing the collector connection turns Add off again, and the status line tells the user
        // how to reconnect.
        QTRY_VERIFY(!action("addPrinter")->isEnabled());
        QCOMPARE(h->status(), QStringLiteral("Collector disconnected. Reopen settings to reconnect."));
    }

    // Selecting a printer loads its record and history; the readings tree and the
    // credential sentence follow it.
    void pageCount_data()
    {
        // Each row gives a fleet size and the count label expected for it. One printer takes the
        // singular noun.
        QTest::addColumn<int>("printers");
        QTest::addColumn<QString>("text");
        QTest::addRow("one") << 1 << "1 printer on this page";
        QTest::addRow("three") << 3 << "3 printers on this page";
    }

    void pageCount()
    {
        QFETCH(int, printers);
        QFETCH(QString, text);
        serveFleet(printers);
        QVERIFY(h->open());
        // The list arrives asynchronously after open, so the row count is polled.
        QTRY_COMPARE(table()->model()->rowCount(), printers);
        QTRY_VERIFY(h->button<QLabel>(text) != nullptr);
    }

    void detailsOfTheSelection()
    {
        serveFleet(3);
        // Overrides the get responder with a session-only, non-pollable record, which produces the
        // two-sentence label checked below.
        h->collector.respond("printers.get", [](const QJsonObject &params) -> Result<QJsonObject> {
            return details(params.value("id").toString(), "session", false);
        });
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 3);
        select(1);
        QTRY_VERIFY(action("editPrinter")->isEnabled());
        // Selecting row 1 asks for p2, and asks for its history from cursor 0 with a page size of
        // 50.
        QCOMPARE(h->collector.paramsOf("printers.get").last(), (QJsonObject{{"id", "p2"}}));
        QCOMPARE(h->collector.paramsOf("printers.history").last(), (QJsonObject{{"id", "p2"}, {"cursor", 0}, {"limit", 50}}));
        QCOMPARE(detailsLabel()->text(),
                 QStringLiteral("Credentials are available only for this collector session. Re-enter them after restart. "
                                "Collection is paused by the server."));
        const QStringList tree = treeTexts(h->find<QTreeWidget>("printerDetails"));
        // Each expected line is a prefix of a "col0 | col1 | col2" row. The model, status and
        // counts come from test::snapshotWith, which details() builds on.
        for (const char *line : {"Model | LaserJet 4000 | available · ", "Status | idle | available · ",
                                    "Colour count | Unavailable |  · Not yet recorded", "Total count | 123456 impressions | available · ",
                                    "supplies |  | available · ", "Black | 45% | ", "counters |  | available · ",
                                    "Pages | 12345 pages | ", "Fault | Paper jam | available", "Diagnostic | walk stopped early | "}) {
            // On failure, the message names the missing line and prints the whole tree.
            QVERIFY2(std::any_of(tree.begin(), tree.end(), [&](const QString &row) { return row.startsWith(QString::fromUtf8(line)); }),
                     qPrintable(QString::fromUtf8(line) + " not in\n" + tree.join('\n')));
        }
        QTRY_COMPARE(history()->rowCount(), 2);
        // Row 0 was built with a null resolvedAt, so its fourth column reads Active. Row 1 shows
        // its resolution time.
        QCOMPARE(history()->item(0, 3)->text(), QStringLiteral("Active"));
        QCOMPARE(history()->item(1, 3)->text(), QStringLiteral("2026-03-02T10:00:00.000Z"));
        // historyPage(2, 0) gave nextCursor 0, so there is no older page to ask for.
        QVERIFY(!h->button("Older events")->isEnabled());
    }

    // A then B in quick succession, replies in reverse order: only B's land.
    void quickReselection()
    {
        serveFleet(3);
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 3);
        // Holding both calls lets the test answer p1 and p3 out of order. Index 0 is p1's request
        // and index 1 is p3's.
        h->collector.hold("printers.get");
        h->collector.hold("printers.history");
        select(0);
        select(2);
        QVERIFY(h->collector.waitForRequests("printers.history", 2));
        // p3's answers arrive first: 50 rows with nextCursor 77. p1's older answers follow with
        // one row and no cursor, and must be dropped.
        h->collector.answerHeld("printers.get", 1, details("p3"));
        h->collector.answerHeld("printers.history", 1, historyPage(50, 77));
        h->collector.answerHeld("printers.get", 0, details("p1"));
        h->collector.answerHeld("printers.history", 0, historyPage(1, 0));
        // Only p3's page can turn "Older events" on, because p1's page has nextCursor 0.
        QTRY_VERIFY(h->button("Older events")->isEnabled());
        QVERIFY(h->settle());
        QCOMPARE(history()->rowCount(), 50);
        QVERIFY(h->find<QLabel>("inspectorTitle")->text() == QStringLiteral("Printer p3"));

        // Stops holding history, so the next request is answered at once with 49 rows and no
        // further cursor.
        h->collector.hold("printers.history", false);
        h->collector.reply("printers.history", historyPage(49, 0));
        h->button("Older events")->click();
        QVERIFY(h->collector.waitForRequests("printers.history", 3));
        // The older-page request carries p3's cursor, 77. The test then expects 49 rows, not 99,
        // so the reply replaces the table instead of extending it.
        QCOMPARE(h->collector.paramsOf("printers.history").last().value("cursor").toInteger(), 77);
        QTRY_COMPARE(history()->rowCount(), 49);
        QVERIFY(!h->button("Older events")->isEnabled());
    }

    // An empty history says so in place of a table of headers, and a later page
    // that holds nothing says there is nothing older.
    void emptyFaultHistory()
    {
        serveFleet(1);
        // Replaces serveFleet's history reply with an empty page for the first load.
        h->collector.reply("printers.history", historyPage(0, 0));
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 1);
        auto *empty = h->find<QLabel>("faultHistoryEmpty");
        select(0);
        // An empty first page shows the faultHistoryEmpty label and hides the table.
        QTRY_VERIFY(!empty->isHidden());
        QCOMPARE(empty->text(), QStringLiteral("No faults recorded"));
        QVERIFY(history()->isHidden());

        // A printer.changed for the selected printer reloads its history. That history is now a
        // full page with cursor 77, which brings the table back.
        h->collector.reply("printers.history", historyPage(50, 77));
        h->collector.notify("printer.changed", {{"id", "p1"}});
        QTRY_VERIFY(!history()->isHidden());
        QVERIFY(empty->isHidden());
        // The older page fetched next is empty, so the label returns with the "older" wording.
        h->collector.reply("printers.history", historyPage(0, 0));
        QTRY_VERIFY(h->button("Older events")->isEnabled());
        h->button("Older events")->click();
        QTRY_COMPARE(empty->text(), QStringLiteral("No older faults recorded"));
        QVERIFY(!empty->isHidden());
    }

    // "printer.changed" refreshes that row in place and keeps the selection; for
    // the selected printer it reloads details and history too.
    void changesKeepTheSelection()
    {
        serveFleet(3);
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 3);
        select(1);
        QTRY_VERIFY(action("editPrinter")->isEnabled());
        // Baseline counts taken after the selection's own loads, so the later waits count only
        // requests caused by notifications.
        const int gets = h->collector.paramsOf("printers.get").size();
        const int histories = h->collector.paramsOf("printers.history").size();

        // p3 is not selected. Only its row is fetched again, no history is requested, and the
        // current row stays at 1.
        h->collector.notify("printer.changed", {{"id", "p3"}});
        QVERIFY(h->collector.waitForRequests("printers.get", gets + 1));
        QVERIFY(h->settle());
        QCOMPARE(h->collector.paramsOf("printers.history").size(), histories);
        QCOMPARE(table()->currentIndex().row(), 1);

        // For the selected p2, the page fetches both the row and the details (two gets) and also
        // its history.
        h->collector.notify("printer.changed", {{"id", "p2"}});
        QVERIFY(h->collector.waitForRequests("printers.history", histories + 1));
        QVERIFY(h->collector.waitForRequests("printers.get", gets + 3)); // the row and the details
        QCOMPARE(table()->currentIndex().row(), 1);

        // printers.changed reloads the whole page. The selection on p2 survives, and its details
        // and history are fetched again.
        h->collector.notify("printers.changed");
        QVERIFY(h->collector.waitForRequests("printers.history", histories + 2));
        QCOMPARE(table()->currentIndex().row(), 1);
        QCOMPARE(h->collector.paramsOf("printers.get").last(), (QJsonObject{{"id", "p2"}}));

        // A storage.changed that carries an error puts that message on the status line.
        h->collector.notify("storage.changed", {{"error", "A reading could not be saved"}});
        QTRY_COMPARE(h->status(), QStringLiteral("A reading could not be saved"));
    }

    // Remove asks first, naming the printer, and Enter keeps it; once confirmed the
    // page reloads without a selection.
    void removeWithConfirmation()
    {
        serveFleet(2);
        // A name as a printer may send it still reads on one line in the question.
        h->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            QJsonObject page = test::listPage(params, 2);
            QJsonArray items = page.value("items").toArray();
            QJsonObject first = items.at(0).toObject();
            first.insert("name", QStringLiteral("Printer\u2028\u202e1"));
            items.replace(0, first);
            page.insert("items", items);
            return page;
        });
        h->collector.reply("printers.remove", {{"removed", true}, {"credentialCleanupPending", false}});
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 2);
        select(0);
        QTRY_VERIFY(action("removePrinter")->isEnabled());

        // The name line is followed by the host from details().
        const QString question = QStringLiteral(
            "Remove printer | Remove this printer and its locally stored readings?\n\nPrinter  1\n10.0.0.1");
        QString asked;
        // With No preselected, pressing Enter in the question removes nothing.
        test::WindowHarness::pressInQuestion(Qt::Key_Return, &asked);
        action("removePrinter")->click();
        QCOMPARE(asked, question);
        QVERIFY(h->settle());
        QCOMPARE(h->collector.paramsOf("printers.remove").size(), 0);

        Qt::TextFormat format = Qt::AutoText;
        QMessageBox::StandardButton preselected = QMessageBox::NoButton;
        // This time Yes is clicked, and the dialog's text, text format and preselected button are
        // captured.
        test::WindowHarness::answerQuestion(QMessageBox::Yes, &asked, &format, &preselected);
        // Serves one printer, so the reload after removal no longer finds p1.
        serveFleet(1);
        action("removePrinter")->click();
        QCOMPARE(asked, question);
        // Plain text keeps a printer name from being read as markup.
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(preselected, QMessageBox::No);
        QVERIFY(h->collector.waitForRequests("printers.remove", 1));
        // The remove request carries the generation together with the selected printer's id.
        QCOMPARE(h->collector.paramsOf("printers.remove").first(), (QJsonObject{{"generation", 0}, {"id", "p1"}}));
        QTRY_COMPARE(table()->model()->rowCount(), 1);
        // After removal nothing is selected, so the label and the inspector both ask for a
        // selection.
        QTRY_COMPARE(detailsLabel()->text(), QStringLiteral("Select a printer to view its latest readings."));
        QVERIFY(!action("removePrinter")->isEnabled());
        QCOMPARE(h->find<QLabel>("inspectorTitle")->text(), QStringLiteral("Select a printer"));
    }

    void refreshAndErrors()
    {
        serveFleet(1);
        h->collector.reply("printers.refresh", {{"queued", true}});
        QVERIFY(h->open());
        QTRY_VERIFY(action("refreshAll")->isEnabled());
        action("refreshAll")->click();
        QTRY_COMPARE(h->status(), QStringLiteral("Printer refresh queued"));
        // Refresh all sends empty params, meaning no printer id.
        QCOMPARE(h->collector.paramsOf("printers.refresh").first(), QJsonObject());
        // From here on, refresh fails with a busy error, and its message becomes the status.
        h->collector.fail("printers.refresh", Error{"busy", "Cloud setup or sync is running"});
        select(0);
        QTRY_VERIFY(action("refreshPrinter")->isEnabled());
        action("refreshPrinter")->click();
        QTRY_COMPARE(h->status(), QStringLiteral("Cloud setup or sync is running"));
        // A single refresh sends the selected printer's id.
        QCOMPARE(h->collector.paramsOf("printers.refresh").last(), (QJsonObject{{"id", "p1"}}));
    }

    // Paging drops the selection; a saved editor selects the saved printer.
    void pagingAndEditorSave()
    {
        // 55 printers give a full page of 50 and a second page of 5. p54 is already in the list,
        // so adding it only selects it.
        serveFleet(55);
        detectAndAdd("p54");
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 50);
        select(3);
        QTRY_VERIFY(action("editPrinter")->isEnabled());
        QTRY_VERIFY(h->button("Next page")->isEnabled());
        QVERIFY(!h->button("Previous page")->isEnabled());
        h->button("Next page")->click();
        QTRY_COMPARE(table()->model()->rowCount(), 5);
        // Paging dropped the selection, so Remove is off.
        QVERIFY(!action("removePrinter")->isEnabled());
        QVERIFY(h->button("Previous page")->isEnabled());

        addThroughEditor();
        // Page 2 holds p51 to p55, so p54 sits at row 3.
        QTRY_COMPARE(table()->currentIndex().row(), 3); // p54 on the second page
        QTRY_COMPARE(h->collector.paramsOf("printers.get").last(), (QJsonObject{{"id", "p54"}}));
        // Saving closes the editor.
        QTRY_VERIFY(h->window->findChild<PrinterEditor *>() == nullptr);
    }

    // On a small screen the table keeps a handful of cards in sight, and the
    // printer just added, selected at the end of the page, is scrolled into view.
    void addedPrinterInSightOnSmallScreen()
    {
        // 50 printers fill exactly one page, so the added p50 lands on the last row, 49.
        serveFleet(50);
        detectAndAdd("p50");
        QVERIFY(h->open());
        h->window->resize(1024, 700);
        QTRY_COMPARE(table()->model()->rowCount(), 50);
        QTRY_COMPARE(h->window->size(), QSize(1024, 700));
        // At least three rows must fit in the viewport. On failure, the viewport height is
        // reported.
        QTRY_VERIFY2(table()->viewport()->height() >= 3 * table()->rowHeight(0),
                     qPrintable(QString::number(table()->viewport()->height())));
        // The table and the inspector below it both keep their least height, so the
        // inspector's tabs are not drawn over by the table.
        const auto *split = h->window->findChild<QSplitter *>(QStringLiteral("fleetSplit"));
        QVERIFY(split);
        QVERIFY2(split->height() >= split->minimumSizeHint().height(),
                 qPrintable(QString("%1 < %2").arg(split->height()).arg(split->minimumSizeHint().height())));

        addThroughEditor();
        QTRY_COMPARE(table()->currentIndex().row(), 49);
        // The current row's rectangle lies inside the viewport, so the table has scrolled to it.
        QTRY_VERIFY(table()->viewport()->rect().contains(table()->visualRect(table()->currentIndex())));
    }

    // A last page that is full: its "hasMore" promises a page that holds nothing,
    // so "Next page" stays off there until another client adds a printer after it.
    // A page left empty by removals says so, not that the fleet is empty.
    void lastPageIsFull()
    {
        // 200 printers fill four pages exactly.
        serveFleet(200);
        QVERIFY(h->open());
        // Page n starts at printer 50n − 49. For example, page 2 starts at Printer 51 and page 4
        // at Printer 151.
        for (int page = 2; page <= 4; ++page) {
            QTRY_VERIFY(h->button("Next page")->isEnabled());
            h->button("Next page")->click();
            QTRY_COMPARE(table()->model()->index(0, 0).data().toString(), QStringLiteral("Printer %1").arg(page * 50 - 49));
        }
        QVERIFY(h->settle());
        QVERIFY(!h->button("Next page")->isEnabled());
        // The last list request is a one-row probe at cursor 200. With 200 printers it finds
        // nothing, so Next stays off.
        QCOMPARE(h->collector.paramsOf("printers.list").last(), (QJsonObject{{"cursor", 200}, {"limit", 1}}));

        serveFleet(201);
        // A 201st printer added elsewhere: the added notification lets the probe find it, which
        // turns Next on while the page keeps its 50 rows.
        h->collector.notify("printer.changed", {{"id", "p201"}, {"added", true}});
        QTRY_VERIFY(h->button("Next page")->isEnabled());
        QCOMPARE(table()->model()->rowCount(), 50);

        // Shrinking the fleet to 150 leaves page 4 empty. The page says so and offers only
        // Previous.
        serveFleet(150);
        h->collector.notify("printers.changed");
        QTRY_COMPARE(table()->model()->rowCount(), 0);
        QCOMPARE(detailsLabel()->text(), QStringLiteral("No printers on this page. Use Previous page to go back."));
        QCOMPARE(h->find<QLabel>("inspectorTitle")->text(), QStringLiteral("No printers on this page"));
        QVERIFY(h->button("Previous page")->isEnabled());
        QVERIFY(!h->button("Next page")->isEnabled());
    }

    // A printer that left the page while the question was open is not removed.
    void removeAfterThePrinterLeft()
    {
        serveFleet(2);
        h->collector.reply("printers.remove", {{"removed", true}, {"credentialCleanupPending", false}});
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 2);
        select(1);
        QTRY_VERIFY(action("removePrinter")->isEnabled());

        bool reloaded = false;
        QTimer answer;
        // click() below blocks in the question's event loop, so a timer polls every 10 ms for the
        // modal box and acts inside it.
        answer.callOnTimeout([&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            if (!reloaded) {
                // On the first tick the fleet shrinks to one printer and the page reloads while
                // the question is still open.
                serveFleet(1); // p2 is gone
                h->collector.notify("printers.changed");
                reloaded = true;
            } else if (table()->model()->rowCount() == 1) {
                box->button(QMessageBox::Yes)->click();
                answer.stop();
            }
        });
        answer.start(10);
        action("removePrinter")->click();
        QVERIFY(h->settle());
        // No remove request is sent, and the selection is gone.
        QCOMPARE(h->collector.paramsOf("printers.remove").size(), 0);
        QVERIFY(!action("removePrinter")->isEnabled());
    }

    // A record asked for before the user paged never fills the inspector of the
    // new page, where nothing is selected.
    void detailsDroppedAfterPaging()
    {
        serveFleet(55);
        QVERIFY(h->open());
        QTRY_COMPARE(table()->model()->rowCount(), 50);
        QTRY_VERIFY(h->button("Next page")->isEnabled());
        // Holding the get leaves p1's record pending while the user pages.
        h->collector.hold("printers.get");
        select(0);
        QVERIFY(h->collector.waitForRequests("printers.get", 1));
        h->button("Next page")->click();
        QTRY_COMPARE(table()->model()->rowCount(), 5);
        // The late reply for p1 arrives after paging, and the inspector must stay empty.
        h->collector.answerHeld("printers.get", 0, details("p1"));
        QVERIFY(h->settle());
        QCOMPARE(h->find<QLabel>("inspectorTitle")->text(), QStringLiteral("Select a printer"));
        QVERIFY(!action("editPrinter")->isEnabled());
    }

    void readingTexts_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        // readingText turns null and undefined into Unavailable, keeps strings as they are, prints
        // numbers in full without exponent, maps booleans to Yes or No, and gives an empty text
        // for arrays.
        QTest::addRow("null") << QJsonValue() << "Unavailable";
        QTest::addRow("missing") << QJsonValue(QJsonValue::Undefined) << "Unavailable";
        QTest::addRow("string") << QJsonValue("idle") << "idle";
        QTest::addRow("whole") << QJsonValue(12345) << "12345";
        QTest::addRow("half") << QJsonValue(0.5) << "0.5";
        QTest::addRow("large") << QJsonValue(1234567890123.0) << "1234567890123";
        QTest::addRow("true") << QJsonValue(true) << "Yes";
        QTest::addRow("false") << QJsonValue(false) << "No";
        QTest::addRow("array") << QJsonValue(QJsonArray{1}) << "";
    }

    void readingTexts()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, text);
        QCOMPARE(readingText(value), text);
    }
};

QTEST_MAIN(TestFleetPage)
#include "tst_fleetpage.moc"
