// The settings window by keyboard alone, against a scripted collector: Tab and
// Shift+Tab reach every control of each page and come back round, past tables that
// hold rows, and the window shows every stop with its focus, in sight however the
// page was scrolled; a running save or job keeps the focus on its page; Enter in a
// field does what the button beside it does.
#include "settings-ui/ColourScheme.h"
#include "settings-ui/DiscoveryPanel.h"
#include "settings-ui/PrinterEditor.h"
#include "tests/settings-ui/EmailTestSupport.h"
#include "tests/settings-ui/FileDialogAnswer.h"
#include "tests/settings-ui/WindowHarness.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QtTest>

using namespace kvel;

namespace {

const QString cloudServer = QStringLiteral("https://cloud.example.com");

QJsonObject faultPage(int rows)
{
    QJsonArray events;
    for (int i = 0; i < rows; ++i)
        events.append(QJsonObject{{"message", QStringLiteral("Fault %1").arg(i)}, {"severity", "warning"},
                                  {"firstSeen", "2026-03-01T10:00:00.000Z"}, {"resolvedAt", QJsonValue()}});
    return {{"rows", events}, {"nextCursor", 0}};
}

QJsonObject usagePage(int rows)
{
    QJsonArray usage;
    for (int i = 0; i < rows; ++i)
        usage.append(QJsonObject{{"printerId", "p1"}, {"name", QStringLiteral("Printer %1").arg(i)},
                                 {"period", "2026-03-02"}, {"unit", "impressions"}, {"color", 5}, {"mono", 10},
                                 {"total", 15}, {"notes", QJsonArray()}});
    return {{"jobId", "0123456789abcdef0123456789abcdef"},
            {"kind", "usage"},
            {"status", "ready"},
            {"result", QJsonObject{{"rows", usage}, {"nextCursor", ""}, {"hasMore", false}}}};
}

QJsonObject scanResult(int printers)
{
    QJsonArray found;
    for (int i = 0; i < printers; ++i)
        found.append(QJsonObject{{"host", QStringLiteral("192.168.40.%1").arg(i + 1)}, {"model", "LaserJet"}});
    return {{"running", false}, {"checked", 254}, {"total", 254}, {"printers", found}};
}

// Every control that Tab may stop at in the window: shown, enabled and taking focus by Tab.
QList<QWidget *> tabStops(QWidget *window)
{
    QList<QWidget *> stops;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (widget->window() == window && widget->isVisible() && widget->isEnabled() && widget->focusProxy() == nullptr
            && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus)
            stops.append(widget);
    }
    return stops;
}

void useScheme(const char *scheme)
{
    qputenv("KVEL_COLOR_SCHEME", scheme);
    ColourSchemeSource::instance().refresh();
}

// Pixels of the region whose colour changed by at least 3:1 between two looks of a widget.
int markedPixels(const QImage &before, const QImage &after, const QRect &region)
{
    int count = 0;
    const QRect inside = region.intersected(before.rect()).intersected(after.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (before.pixel(x, y) != after.pixel(x, y)
                && test::contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3.0)
                ++count;
    return count;
}

QString rectText(const QRect &rect)
{
    return QStringLiteral("%1x%2 at %3,%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
}

// Why the window does not show the focused widget's focus, or nothing when it
// does. The whole widget, ring included, is in sight: inside every widget around
// it, which is where a scroll area's view clips what it scrolls. And there, in the
// window's own picture, a ring's worth of pixels changed by 3:1 from its unfocused
// look (more than a caret gives), and in a table or tree, its current cell marked
// as well. (A table that cleared its current row on purpose, as the delivery
// history does, has none.)
QString unseenFocus(QWidget *focused, const QImage &unfocused)
{
    QWidget *window = focused->window();
    const QRect place(focused->mapTo(window, QPoint(0, 0)), focused->size());
    QRect inSight = place;
    for (QWidget *around = focused; around != window;) {
        around = around->parentWidget();
        inSight &= QRect(around->mapTo(window, QPoint(0, 0)), around->size());
    }
    if (inSight != place)
        return QStringLiteral("%1 in sight of %2").arg(inSight.isEmpty() ? QStringLiteral("nothing") : rectText(inSight),
                                                      rectText(place));
    const QImage shown = window->grab(place).toImage();
    const int enough = 3 * focused->fontMetrics().height();
    const int marked = markedPixels(unfocused, shown, shown.rect());
    if (marked < enough)
        return QStringLiteral("%1 pixels marked").arg(marked);
    const auto *view = qobject_cast<QAbstractItemView *>(focused);
    if (view != nullptr && view->currentIndex().isValid()) {
        const QRect cell = view->visualRect(view->currentIndex()).translated(view->viewport()->pos());
        const int inCell = markedPixels(unfocused, shown, cell);
        if (inCell < enough)
            return QStringLiteral("current cell: %1 pixels marked").arg(inCell);
    }
    return {};
}

// The smallest size people run the window at: the pages scroll most there.
const QSize walkedSize(1024, 700);

// Scrolls every scroll area of the window to its end, as a person does with the
// wheel; false while none of them has anywhere to scroll.
bool scrollToEnd(QWidget *window)
{
    bool scrolled = false;
    for (QScrollArea *area : window->findChildren<QScrollArea *>()) {
        QScrollBar *bar = area->verticalScrollBar();
        if (area->isVisible() && bar->maximum() > 0) {
            bar->setValue(bar->maximum());
            scrolled = true;
        }
    }
    return scrolled;
}

QString describe(const QWidget *widget)
{
    if (widget == nullptr)
        return QStringLiteral("nothing");
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        text += QLatin1Char(' ') + widget->objectName();
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        text += QStringLiteral(" \"") + button->text() + QLatin1Char('"');
    return text;
}

} // namespace

class TestWindowKeyboard : public QObject {
    Q_OBJECT

    std::unique_ptr<test::WindowHarness> h;
    std::unique_ptr<test::ScriptedEmailService> email;
    QWidget *start = nullptr;

    QPushButton *nav(int page) const { return h->find<QPushButton>(QStringLiteral("nav%1").arg(page)); }

    void activate(QWidget *window)
    {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

    void showFleet(bool selectFirst = true)
    {
        h->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 3);
        });
        h->collector.respond("printers.get", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::printerDetails(params.value("id").toString(), test::snapshotWith({test::supply("Black", 45)}));
        });
        h->collector.reply("printers.history", faultPage(3));
        QVERIFY(h->open());
        auto *table = h->find<QTableView>("printerTable");
        QTRY_COMPARE(table->model()->rowCount(), 3);
        if (!selectFirst)
            return;
        table->selectRow(0);
        QTRY_VERIFY(h->find<QPushButton>("editPrinter")->isEnabled());
    }

    // A cloud page registered with the server, signed in, with two stored mappings listed.
    void showCloudSignedIn()
    {
        h->collector.reply("cloud.state", {{"generation", 0}, {"status", "active"}, {"serverUrl", cloudServer},
                                           {"customerId", "cust-1"},
                                           {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "srv-1"}},
                                                                        QJsonObject{{"localPrinterId", "p2"}, {"printerId", "srv-2"}}}}});
        h->collector.reply("cloud.login", {{"customers", QJsonArray{QJsonObject{{"id", "cust-1"}, {"name", "Customer"}}}}});
        h->collector.reply("cloud.printerSupport.prepare", {{"available", true}});
        h->collector.reply("cloud.printers", {{"items", QJsonArray{QJsonObject{{"id", "srv-1"}, {"uniqueId", "SN-1"}}}}});
        QVERIFY(h->open());
        nav(1)->click();
        QTRY_COMPARE(h->find<QLineEdit>("serverUrl")->text(), cloudServer);
        h->find<QTabWidget>("cloudSections")->setCurrentIndex(1);
        h->find<QLineEdit>("cloudUsername")->setText("alice");
        h->find<QLineEdit>("cloudPassword")->setText("secret");
        h->find<QPushButton>("cloudLogin")->click();
        QTRY_COMPARE(h->find<QTableWidget>("cloudBindings")->rowCount(), 2);
        QTRY_VERIFY(h->find<QPushButton>("enrollCloud")->isEnabled());
    }

    // Opens the named view with a few rows in its tables; start becomes the control
    // the walk starts from, in the window it walks.
    void openView(const QString &view)
    {
        email = std::make_unique<test::ScriptedEmailService>(h->collector);
        if (view == QLatin1String("fleet") || view == QLatin1String("fleet faults")) {
            showFleet();
            if (view == QLatin1String("fleet faults"))
                h->find<QTabWidget>("printerInspector")->setCurrentIndex(2);
            start = nav(0);
            return;
        }
        if (view == QLatin1String("cloud sync")) {
            h->collector.reply("cloud.state", {{"generation", 0}, {"status", "active"}, {"serverUrl", cloudServer}});
            QVERIFY(h->open());
            nav(1)->click();
            QTRY_VERIFY(h->find<QPushButton>("saveCloudSchedule")->isEnabled());
            start = nav(1);
            return;
        }
        if (view == QLatin1String("cloud server")) {
            showCloudSignedIn();
            start = nav(1);
            return;
        }
        QVERIFY(h->open());
        if (view == QLatin1String("reports")) {
            h->collector.reply("reports.start", usagePage(3));
            nav(2)->click();
            QTRY_VERIFY(h->find<QPushButton>("loadUsage")->isEnabled());
            h->find<QPushButton>("loadUsage")->click();
            QTRY_COMPARE(h->find<QTableWidget>("usageTable")->rowCount(), 3);
            start = nav(2);
            return;
        }
        if (view == QLatin1String("discovery")) {
            h->collector.reply("discovery.start", scanResult(3));
            nav(3)->click();
            h->find<QLineEdit>("discoveryCidr")->setText("192.168.40.0/24");
            QTRY_VERIFY(h->find<QPushButton>("startDiscovery")->isEnabled());
            h->find<QPushButton>("startDiscovery")->click();
            QTRY_COMPARE(h->window->findChild<DiscoveryPanel *>()->findChild<QTableWidget *>()->rowCount(), 3);
            start = nav(3);
            return;
        }
        if (view == QLatin1String("email")) {
            h->collector.reply("email.history", {{"rows", QJsonArray{test::deliveryRow(3, "failed"), test::deliveryRow(2),
                                                                      test::deliveryRow(1)}},
                                                 {"nextCursor", 0},
                                                 {"overflowCount", 0}});
            nav(4)->click();
            QTRY_COMPARE(h->find<QTableWidget>("emailHistory")->rowCount(), 3);
            QTRY_VERIFY(h->find<QPushButton>("emailSave")->isEnabled());
            start = nav(4);
            return;
        }
        if (view == QLatin1String("settings")) {
            nav(5)->click();
            QTRY_VERIFY(h->find<QPushButton>("smtpSave")->isEnabled());
            QTRY_VERIFY(h->button("Save settings")->isEnabled());
            start = nav(5);
            return;
        }
        if (view == QLatin1String("editor")) {
            h->collector.fail("printers.detect", Error{"timeout", "Printer detection timed out. Try again."});
            QTRY_VERIFY(h->button("Add printer")->isEnabled());
            h->button("Add printer")->click();
            auto *editor = h->window->findChild<PrinterEditor *>();
            auto *address = editor->findChild<QLineEdit *>("printerHost");
            address->setText("10.0.0.9"); // Detect printer is on
            start = address;
            return;
        }
        qFatal("no view %s", qPrintable(view));
    }

    // Opens the view in a window of the walked size.
    void openWalked(const QString &view)
    {
        openView(view);
        if (QTest::currentTestFailed())
            return;
        h->window->resize(walkedSize);
        QTRY_COMPARE(h->window->size(), walkedSize);
    }

    // Presses Space on the focused button, which sends method, answered by choosing
    // file when it opens a file dialog; while the collector holds the reply, the
    // button is off and the focus on no Tab stop of its window, where a key would work.
    void pressWhileHeld(QPushButton *button, const QString &method, const QString &file = {})
    {
        QWidget *window = button->window();
        const QList<QWidget *> controls = tabStops(window);
        const int before = int(h->collector.paramsOf(method).size()); // the view may have sent one
        h->collector.hold(method);
        if (!file.isEmpty())
            test::answerFileDialog(h->temp.filePath(file));
        QTest::keyClick(button, Qt::Key_Space);
        QVERIFY(h->collector.waitForRequests(method, before + 1));
        if (!file.isEmpty())
            activate(window); // back from the file dialog
        QVERIFY(!button->isEnabled());
        QVERIFY2(!controls.contains(QApplication::focusWidget()), qPrintable(describe(QApplication::focusWidget())));
    }

    // Presses Tab (or Shift+Tab) from the control until the focus comes back to it, at most
    // limit times; the controls that had the focus, in order. Each stop is shown to
    // check after it took the focus.
    static QList<QWidget *> walk(QWidget *from, Qt::KeyboardModifiers modifiers, int limit,
                                 const std::function<void(QWidget *)> &check = {})
    {
        QList<QWidget *> visited;
        for (int step = 0; step < limit; ++step) {
            QWidget *focused = QApplication::focusWidget();
            if (focused == nullptr)
                break;
            QTest::keyClick(focused, Qt::Key_Tab, modifiers);
            visited.append(QApplication::focusWidget());
            if (visited.last() == from)
                break;
            if (check && visited.last() != nullptr)
                check(visited.last());
        }
        return visited;
    }

private Q_SLOTS:
    void init()
    {
        useScheme("light");
        h = std::make_unique<test::WindowHarness>();
        h->collector.reply("printers.cancelDetection", {});
        h->collector.reply("discovery.cancel", {});
    }

    void cleanup()
    {
        start = nullptr;
        email.reset();
        h.reset();
    }

    void cleanupTestCase() { qunsetenv("KVEL_COLOR_SCHEME"); }

    void tabReachesEveryControl_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<bool>("scrolls"); // at the walked size
        const QStringList scrolling{"cloud server", "reports", "email", "settings"};
        for (const char *scheme : {"light", "dark"})
            for (const char *view : {"fleet", "fleet faults", "cloud sync", "cloud server", "reports", "discovery",
                                     "email", "settings", "editor"})
                QTest::addRow("%s, %s", view, scheme) << QString::fromLatin1(view) << QByteArray(scheme)
                                                      << scrolling.contains(QLatin1String(view));
    }

    // From the first control of a view, Shift+Tab and then Tab stop at every enabled
    // control in sight (the sidebar's included) and come back to it; a table takes
    // one stop, whatever rows it holds. At each stop the window shows the control
    // that has the focus, its ring whole and in sight, in both schemes: the focus
    // that enters a page's scrolling content from the sidebar or a tab bar brings
    // its control into view, from a page at its top as a first visit finds it
    // (Shift+Tab) and from one scrolled to its end, as a person or a round of Tabs
    // leaves it (Tab).
    void tabReachesEveryControl()
    {
        QFETCH(QString, view);
        QFETCH(QByteArray, scheme);
        QFETCH(bool, scrolls);
        useScheme(scheme.constData());
        openWalked(view);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = start->window();
        activate(window);
        start->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), start);

        const QList<QWidget *> stops = tabStops(window);
        QVERIFY(stops.contains(start));
        QHash<QWidget *, QImage> unfocused;
        for (QWidget *stop : stops)
            if (stop != start)
                unfocused.insert(stop, stop->grab().toImage());
        QString keys;
        QStringList unseen;
        const auto showsFocus = [&unfocused, &keys, &unseen](QWidget *focused) {
            const QString why = unfocused.contains(focused) ? unseenFocus(focused, unfocused.value(focused)) : QString();
            if (!why.isEmpty())
                unseen.append(keys + QStringLiteral(" to ") + describe(focused) + QStringLiteral(": ") + why);
        };
        // Date and time fields take a Tab for each of their sections.
        const int limit = 4 * int(stops.size()) + 10;
        for (const bool backwards : {true, false}) {
            keys = backwards ? QStringLiteral("Shift+Tab") : QStringLiteral("Tab");
            if (!backwards && scrolls)
                QTRY_VERIFY(scrollToEnd(window));
            const QList<QWidget *> visited = walk(start, backwards ? Qt::ShiftModifier : Qt::NoModifier, limit, showsFocus);
            QStringList missed;
            for (QWidget *stop : stops)
                if (!visited.contains(stop))
                    missed.append(describe(stop));
            const QString where = QStringLiteral("%1 presses of %2; last at %3; missed: %4")
                                      .arg(visited.size())
                                      .arg(keys, describe(visited.isEmpty() ? nullptr : visited.last()),
                                           missed.join(QStringLiteral(", ")));
            QVERIFY2(!visited.isEmpty() && visited.last() == start, qPrintable(where));
            QVERIFY2(missed.isEmpty(), qPrintable(where));
        }
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(QStringLiteral("; "))));
    }

    // The focus that arrives otherwise than by a key brings its control into view
    // as well: a click on a tab hands it from the page left to the page shown, and
    // code hands it on after an action.
    void focusGivenOtherwiseComesIntoSight()
    {
        openWalked("cloud server");
        if (QTest::currentTestFailed())
            return;
        activate(h->window.get());
        auto *tabs = h->find<QTabWidget>("cloudSections");
        auto *server = h->find<QLineEdit>("serverUrl");
        const QImage serverUnfocused = server->grab().toImage();
        // Read to the end of "Server and printers" from the tab bar, then went on in
        // "Daily sync".
        tabs->tabBar()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(scrollToEnd(h->window.get()));
        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(0).center());
        QTRY_COMPARE(tabs->currentIndex(), 0);
        h->find<QLineEdit>("cloudTimezone")->setFocus(Qt::TabFocusReason);
        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
        QTRY_COMPARE(tabs->currentIndex(), 1);
        QTRY_VERIFY2(server->hasFocus(), qPrintable(describe(QApplication::focusWidget())));
        QString unseen = unseenFocus(server, serverUnfocused);
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen));

        // Handed on by code, as a finished request does.
        nav(5)->click();
        QTRY_VERIFY(h->button("Save settings")->isEnabled());
        auto *quit = h->find<QPushButton>("quitInkrow");
        const QImage unfocused = quit->grab().toImage();
        quit->setFocus();
        QTRY_VERIFY(quit->hasFocus());
        unseen = unseenFocus(quit, unfocused);
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen));
    }

    // A click on a control half in sight leaves the page where it is: the control
    // does not move under the pointer, so the click lands.
    void clickLeavesThePageInPlace()
    {
        openWalked("settings");
        if (QTest::currentTestFailed())
            return;
        activate(h->window.get());
        h->collector.reply("runtime.quit", {{"stopping", true}});
        auto *quit = h->find<QPushButton>("quitInkrow");
        QScrollArea *area = nullptr;
        for (QWidget *above = quit->parentWidget(); area == nullptr; above = above->parentWidget())
            area = qobject_cast<QScrollArea *>(above);
        QScrollBar *bar = area->verticalScrollBar();
        // The button's upper half shows at the foot of the page.
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(quit->mapTo(area->widget(), QPoint(0, 0)).y() + quit->height() / 2 - area->viewport()->height());
        const int scrolled = bar->value();
        QVERIFY(scrolled > 0 && scrolled < bar->maximum());
        QTest::mouseClick(quit, Qt::LeftButton, {}, QPoint(quit->width() / 2, quit->height() / 4));
        QVERIFY(h->collector.waitForRequests("runtime.quit", 1));
        QVERIFY(quit->hasFocus());
        QCOMPARE(bar->value(), scrolled);
    }

    void focusStaysOnSave_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("file"); // chosen in the file dialog the button opens
        QTest::addRow("preferences") << "settings" << "Save settings" << "settings.save" << "";
        QTest::addRow("SMTP") << "settings" << "Save SMTP settings" << "email.save" << "";
        QTest::addRow("email") << "email" << "Save notifications" << "email.save" << "";
        QTest::addRow("cloud schedule") << "cloud sync" << "Save sync settings" << "cloud.configure" << "";
        QTest::addRow("cloud mapping") << "cloud server" << "Save authenticated selection" << "cloud.enroll" << "";
        QTest::addRow("usage") << "reports" << "Calculate usage" << "reports.start" << "";
        QTest::addRow("backup") << "reports" << "Save configuration backup" << "backup.download" << "backup.json";
    }

    // A save or job disables its button until the reply; the keyboard focus waits
    // on the page meanwhile, on no control that a key would work (such as "Quit"),
    // the page keeps its scroll position, and the focus comes back to the button.
    void focusStaysOnSave()
    {
        QFETCH(QString, view);
        QFETCH(QString, button);
        QFETCH(QString, method);
        QFETCH(QString, file);
        openView(view);
        if (QTest::currentTestFailed())
            return;
        activate(h->window.get());
        auto *saveButton = h->button<QPushButton>(button);
        QTRY_VERIFY(saveButton->isEnabled());
        saveButton->setFocus();
        QTRY_VERIFY(saveButton->hasFocus());
        QList<QScrollBar *> scrollBars;
        QList<int> positions;
        for (QWidget *above = saveButton->parentWidget(); above != nullptr; above = above->parentWidget()) {
            if (auto *area = qobject_cast<QAbstractScrollArea *>(above)) {
                scrollBars.append(area->verticalScrollBar());
                positions.append(area->verticalScrollBar()->value());
            }
        }
        pressWhileHeld(saveButton, method, file);
        if (QTest::currentTestFailed())
            return;
        h->collector.answerHeld(method, 0, Error{"busy", "Cloud setup or sync is running"});
        QTRY_VERIFY(saveButton->isEnabled());
        QTRY_VERIFY2(saveButton->hasFocus(), qPrintable(describe(QApplication::focusWidget())));
        for (int i = 0; i < scrollBars.size(); ++i)
            QCOMPARE(scrollBars.at(i)->value(), positions.at(i));
    }

    // Tab into the fleet table makes its first row current, which the inspector,
    // Edit and Remove follow: the row is selected as well, so it stays marked once
    // the focus moves on to Edit.
    void tabIntoFleetSelectsItsRow()
    {
        showFleet(false);
        if (QTest::currentTestFailed())
            return;
        activate(h->window.get());
        auto *table = h->find<QTableView>("printerTable");
        QVERIFY(!table->selectionModel()->hasSelection());
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(h->find<QPushButton>("editPrinter")->isEnabled());
        QCOMPARE(table->currentIndex().row(), 0);
        QVERIFY(table->selectionModel()->isRowSelected(0));
    }

    // Choosing a backup keeps the focus on its button while the backup is reviewed.
    // Importing the reviewed backup ends the review, and its button with it: the
    // focus goes to the button that chooses the next backup, not to the sidebar.
    void focusAfterImport()
    {
        openView("reports");
        if (QTest::currentTestFailed())
            return;
        h->collector.respond("backup.chunk", [](const QJsonObject &params) -> Result<QJsonObject> {
            const qint64 size = QByteArray::fromBase64(params.value("data").toString().toLatin1()).size();
            return QJsonObject{{"offset", params.value("offset").toInteger() + size}};
        });
        h->collector.reply("backup.preview", {{"previewId", "preview-1"}, {"count", 1},
                                              {"names", QJsonArray{"Printer front · 10.0.0.1"}}});
        QFile backup(h->temp.filePath("backup.json"));
        QVERIFY(backup.open(QIODevice::WriteOnly) && backup.write("{}") == 2);
        backup.close();
        activate(h->window.get());
        auto *choose = h->button<QPushButton>("Choose backup to import");
        auto *import = h->button<QPushButton>("Import reviewed printers");
        choose->setFocus();
        QTRY_VERIFY(choose->hasFocus());
        pressWhileHeld(choose, "backup.begin", "backup.json");
        if (QTest::currentTestFailed())
            return;
        h->collector.answerHeld("backup.begin", 0, QJsonObject{{"uploadId", "upload-1"}});
        QTRY_VERIFY(import->isEnabled());
        QTRY_VERIFY2(choose->hasFocus(), qPrintable(describe(QApplication::focusWidget())));

        import->setFocus();
        QTRY_VERIFY(import->hasFocus());
        pressWhileHeld(import, "backup.restore");
        if (QTest::currentTestFailed())
            return;
        h->collector.answerHeld("backup.restore", 0, QJsonObject{{"added", 1}, {"skipped", 0}});
        QTRY_VERIFY(!import->isEnabled() && choose->isEnabled());
        QTRY_VERIFY2(choose->hasFocus(), qPrintable(describe(QApplication::focusWidget())));
    }

    // The preview's picture scrolls by keyboard: its area is the dialog's one stop,
    // and shows so.
    void previewAreaShowsItsFocus()
    {
        openView("email");
        if (QTest::currentTestFailed())
            return;
        QImage picture(900, 1200, QImage::Format_RGB32);
        picture.fill(QColor("#3a6ea5"));
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
        h->collector.reply("email.preview", {{"previewId", "preview-1"}, {"bytes", png.size()}});
        h->collector.reply("email.preview.read",
                           {{"data", QString::fromLatin1(png.toBase64())}, {"nextOffset", png.size()}, {"eof", true}});
        h->button("Preview email")->click();
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = h->window->findChild<QDialog *>("emailPreviewDialog")) != nullptr);
        activate(dialog);
        auto *area = dialog->findChild<QScrollArea *>();
        QTRY_VERIFY(area->hasFocus());
        area->clearFocus();
        QTRY_VERIFY(!area->hasFocus());
        const QImage unfocused = area->grab().toImage();
        area->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(area->hasFocus());
        const QString silent = unseenFocus(area, unfocused);
        QVERIFY2(silent.isEmpty(), qPrintable(silent));
    }

    void detectionLeavesFocusWhereNeeded_data()
    {
        QTest::addColumn<QString>("startedIn");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("scheme");
        for (const char *scheme : {"light", "dark"}) {
            for (const char *startedIn : {"printerHost", "detectPrinter"}) {
                QTest::addRow("%s, found, %s", startedIn, scheme) << startedIn << true << QByteArray(scheme);
                QTest::addRow("%s, failed, %s", startedIn, scheme) << startedIn << false << QByteArray(scheme);
            }
        }
    }

    // Detect printer is off while it checks, whether Enter in the address or Space
    // on the button started it: the focus waits on the line that says "Checking
    // printer…", in sight and ringed, not on Cancel, where a second Space would
    // close the editor. Then it goes where the person goes next: to the name when a
    // printer was found, else back where the check was started.
    void detectionLeavesFocusWhereNeeded()
    {
        QFETCH(QString, startedIn);
        QFETCH(bool, found);
        QFETCH(QByteArray, scheme);
        useScheme(scheme.constData());
        openView("editor");
        if (QTest::currentTestFailed())
            return;
        QWidget *editor = start->window();
        activate(editor);
        auto *starter = editor->findChild<QWidget *>(startedIn);
        auto *result = editor->findChild<QLabel *>("printerSetupResult");
        starter->setFocus();
        QTRY_VERIFY(starter->hasFocus());

        h->collector.hold("printers.detect");
        QTest::keyClick(starter, startedIn == QLatin1String("printerHost") ? Qt::Key_Return : Qt::Key_Space);
        QVERIFY(h->collector.waitForRequests("printers.detect", 1));
        QVERIFY(!editor->findChild<QPushButton *>("detectPrinter")->isEnabled());
        QWidget *waiting = QApplication::focusWidget();
        QVERIFY2(waiting == result, qPrintable(describe(waiting)));
        QCOMPARE(result->text(), QStringLiteral("Checking printer…"));
        // Its look without the ring, the text as it is now.
        const QImage focused = result->grab().toImage();
        result->clearFocus();
        const QImage plain = result->grab().toImage();
        result->setFocus();
        QTRY_VERIFY(result->hasFocus());
        const int ring = markedPixels(plain, focused, focused.rect());
        QVERIFY2(ring >= 3 * result->fontMetrics().height(), qPrintable(QStringLiteral("%1 pixels marked").arg(ring)));

        const Result<QJsonObject> answer =
            found ? Result<QJsonObject>(QJsonObject{{"detectionId", "detection-1"}, {"host", "10.0.0.9"},
                                                    {"model", "LaserJet 4000"}, {"readings", QJsonObject()}})
                  : Result<QJsonObject>(Error{"timeout", "Printer detection timed out. Try again."});
        h->collector.answerHeld("printers.detect", 0, answer);
        QWidget *next = found ? editor->findChild<QWidget *>("printerName") : starter;
        QTRY_VERIFY2(QApplication::focusWidget() == next, qPrintable(describe(QApplication::focusWidget())));
    }

    // "Save changes" closes the editor and reloads the fleet, which turns Edit off
    // while the saved printer's record loads: the focus comes back to Edit, as after
    // Escape, not to Remove, where the next Space asks to remove the printer.
    void saveReturnsFocusToEdit()
    {
        showFleet();
        if (QTest::currentTestFailed())
            return;
        h->collector.reply("printers.rename", {{"id", "p1"}});
        activate(h->window.get());
        auto *edit = h->find<QPushButton>("editPrinter");
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        QTest::keyClick(edit, Qt::Key_Space);
        PrinterEditor *editor = nullptr;
        QTRY_VERIFY((editor = h->window->findChild<PrinterEditor *>()) != nullptr);
        activate(editor);
        auto *save = editor->findChild<QPushButton *>("addDetectedPrinter");
        QTRY_VERIFY(save->isEnabled());
        const int loads = int(h->collector.paramsOf("printers.get").size());
        save->setFocus();
        QTRY_VERIFY(save->hasFocus());
        QTest::keyClick(save, Qt::Key_Space);
        QVERIFY(h->collector.waitForRequests("printers.rename", 1));
        QTRY_VERIFY(h->window->findChild<PrinterEditor *>() == nullptr);
        // Edit was off from the saved printer's reload until its record arrived.
        QVERIFY(h->collector.waitForRequests("printers.get", loads + 1));
        QTRY_VERIFY(edit->isEnabled());
        QTRY_VERIFY2(h->window->focusWidget() == edit, qPrintable(describe(h->window->focusWidget())));
    }

    void enterStartsTheFieldsAction_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("parameter");
        QTest::addRow("editor address") << "editor" << "printerHost" << "10.0.0.9" << "printers.detect" << "host";
        QTest::addRow("discovery network") << "discovery" << "discoveryCidr" << "192.168.50.0/24" << "discovery.start"
                                           << "cidr";
    }

    // Enter in the field does what the button beside it does.
    void enterStartsTheFieldsAction()
    {
        QFETCH(QString, view);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, method);
        QFETCH(QString, parameter);
        openView(view);
        if (QTest::currentTestFailed())
            return;
        const int before = int(h->collector.paramsOf(method).size());
        auto *edit = start->window()->findChild<QLineEdit *>(field);
        activate(edit->window());
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        edit->clear();
        QTest::keyClicks(edit, typed);
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(h->collector.waitForRequests(method, before + 1));
        QCOMPARE(h->collector.paramsOf(method).last().value(parameter).toString(), typed);
    }
};

QTEST_MAIN(TestWindowKeyboard)
#include "tst_windowkeyboard.moc"
