// How the settings window looks where it misled people, each case a window on a
// scripted collector looked at as it is drawn.
#include "settings-ui/ColourScheme.h"
#include "settings-ui/PrinterEditor.h"
#include "settings-ui/Theme.h"
#include "tests/settings-ui/EmailTestSupport.h"
#include "tests/settings-ui/WindowHarness.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTableView>
#include <QTableWidget>
#include <QTreeWidget>
#include <QtTest>

using namespace kvel;

namespace {

void useScheme(const char *scheme)
{
    qputenv("KVEL_COLOR_SCHEME", scheme);
    ColourSchemeSource::instance().refresh();
}

int pixelsNear(const QImage &image, const QColor &colour)
{
    return test::pixelsOf(image, image.rect(), colour);
}

// Left edge of b less right edge of a, in window coordinates.
int gapBetween(const QWidget *a, const QWidget *b)
{
    return b->mapTo(b->window(), QPoint(0, 0)).x() - a->mapTo(a->window(), QPoint(a->width(), 0)).x();
}

QJsonObject detailsWithModel(const QString &id, const QString &model)
{
    QJsonObject snapshot = test::snapshotWith({test::supply("Black", 45)});
    snapshot.insert("model", test::reading(model));
    return test::printerDetails(id, snapshot);
}

} // namespace

class TestWindowLooks : public QObject {
    Q_OBJECT

    std::unique_ptr<test::WindowHarness> h;

    void showPage(int index) { h->find<QPushButton>(QStringLiteral("nav%1").arg(index))->click(); }

    // A shown window with two printers, the first one selected.
    void openWithSelection(const QString &model = QStringLiteral("LaserJet 4000"))
    {
        h->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 2);
        });
        h->collector.respond("printers.get", [model](const QJsonObject &params) -> Result<QJsonObject> {
            return detailsWithModel(params.value("id").toString(), model);
        });
        h->collector.reply("printers.history", {{"rows", QJsonArray()}, {"nextCursor", 0}});
        QVERIFY(h->open());
        auto *table = h->find<QTableView>("printerTable");
        QTRY_COMPARE(table->model()->rowCount(), 2);
        table->selectRow(0);
        QTRY_VERIFY(h->find<QPushButton>("editPrinter")->isEnabled());
    }

private Q_SLOTS:
    void init()
    {
        useScheme("light");
        h = std::make_unique<test::WindowHarness>();
    }
    void cleanup() { h.reset(); }
    void cleanupTestCase() { qunsetenv("KVEL_COLOR_SCHEME"); }

    // The editor's heading stands out from its 13 px text at 20 pt, bold.
    void editorHeading()
    {
        PrinterEditor editor(h->client, 0, {});
        editor.show();
        QLabel *heading = nullptr;
        QLabel *intro = nullptr;
        for (QLabel *label : editor.findChildren<QLabel *>()) {
            if (label->text() == QLatin1String("Connect a printer"))
                heading = label;
            else if (label->text().startsWith(QLatin1String("Enter the printer address")))
                intro = label;
        }
        QVERIFY(heading != nullptr && intro != nullptr);
        QCOMPARE(heading->font().pointSize(), 20);
        QCOMPARE(heading->font().weight(), QFont::Bold);
        QVERIFY(QFontInfo(heading->font()).pixelSize() > QFontInfo(intro->font()).pixelSize());
    }

    void disabledCheckBoxes_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addRow("light") << QByteArray("light");
        QTest::addRow("dark") << QByteArray("dark");
    }

    // A check box the user cannot change is written in the disabled text colour.
    void disabledCheckBoxes()
    {
        QFETCH(QByteArray, scheme);
        useScheme(scheme.constData());
        h = std::make_unique<test::WindowHarness>();
        QVERIFY(h->open());
        showPage(5);
        auto *enabled = h->find<QCheckBox>("backgroundMonitoring");
        auto *disabled = h->find<QCheckBox>("printerNotifications"); // the platform cannot show them
        QTRY_VERIFY(h->find<QCheckBox>("loginStartup")->isEnabled()); // runtime.info arrived
        QVERIFY(enabled->isEnabled() && !disabled->isEnabled());
        const QColor text = themedColour("#243247");
        const QColor greyed = themedColour("#78869a");
        const QImage on = enabled->grab().toImage();
        const QImage off = disabled->grab().toImage();
        QVERIFY(pixelsNear(on, text) > 0);
        QCOMPARE(pixelsNear(off, text), 0);
        QVERIFY(pixelsNear(off, greyed) > 0);
    }

    // The transfer bar fills in the primary colour in either scheme, apart from its track.
    void transferProgressInPrimary()
    {
        QFETCH(QByteArray, scheme);
        useScheme(scheme.constData());
        h = std::make_unique<test::WindowHarness>();
        QVERIFY(h->open());
        showPage(2);
        auto *bar = h->find<QProgressBar>("transferProgress");
        bar->setValue(bar->maximum() / 2);
        bar->show();
        QTRY_VERIFY(bar->isVisible());
        const QImage image = bar->grab().toImage();
        const QColor primary("#2766dc");
        const int middle = image.height() / 2;
        QCOMPARE(image.pixelColor(image.width() / 4, middle), primary);
        const QColor track = image.pixelColor(image.width() * 3 / 4, middle);
        QVERIFY2(test::contrast(primary, track) >= 3.0, qPrintable(track.name()));
    }
    void transferProgressInPrimary_data() { disabledCheckBoxes_data(); }

    void deliveryHistoryInSight_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("roomy"); // the date and time fit on one line there
        QTest::addRow("first size") << QSize() << false;
        QTest::addRow("1024x700") << QSize(1024, 700) << false;
        QTest::addRow("1920x1080") << QSize(1920, 1080) << true;
    }

    // A delivery's printer and reason are in sight together and get the room
    // first: each shows its first words at the narrowest window too, eliding in
    // the room left, with no sideways scroll, its tool tip whole. The short
    // columns take what their contents need: a date and time on the row's two
    // lines rather than a wide single one, unless the window has room to spare.
    void deliveryHistoryInSight()
    {
        QFETCH(QSize, size);
        QFETCH(bool, roomy);
        test::ScriptedEmailService email(h->collector);
        QJsonArray rows;
        const std::pair<const char *, const char *> deliveries[] = {
            {"failed", "recipient"}, {"failed", "cancelled"}, {"retry-scheduled", "certificate"}, {"accepted", ""}};
        for (const auto &[state, error] : deliveries) {
            QJsonObject row = test::deliveryRow(rows.size() + 1, state);
            row["error"] = error;
            row["nextAt"] = 1767607200;
            row["recipient"] = "facilities-helpdesk@example.com";
            row["printerName"] = "SHARP MX-3071 reception colour printer on the second floor";
            rows.append(row);
        }
        h->collector.reply("email.history", {{"rows", rows}, {"nextCursor", 0}, {"overflowCount", 0}});
        QVERIFY(h->open());
        if (size.isValid())
            h->window->resize(size);
        showPage(4);
        auto *table = h->find<QTableWidget>("emailHistory");
        QTRY_COMPARE(table->rowCount(), 4);
        QTRY_VERIFY(table->isVisible() && table->viewport()->width() > 0);
        // Cells are padded by 8 on either side.
        const auto fits = [table](const QString &text, int column) {
            return table->fontMetrics().horizontalAdvance(text) + 16 <= table->columnWidth(column);
        };
        // The columns are fitted once the rows are in, a turn of the event loop
        // after them: the dates, which the empty table had no room for, show it.
        for (const int column : {2, 5}) {
            const QStringList dateAndTime = table->item(2, column)->text().split(QLatin1Char(' '));
            QCOMPARE(dateAndTime.size(), 2);
            QTRY_VERIFY(fits(dateAndTime[0], column) && fits(dateAndTime[1], column));
        }
        const QHeaderView *header = table->horizontalHeader();
        QTRY_COMPARE(table->horizontalScrollBar()->maximum(), 0);
        QVERIFY(header->sectionViewportPosition(6) + header->sectionSize(6) <= table->viewport()->width());
        const QString reason = QStringLiteral("Sending stopped because email settings changed or delivery was paused.");
        QCOMPARE(table->item(1, 6)->text(), reason);
        QCOMPARE(table->item(1, 6)->toolTip(), reason);

        for (const int column : {0, 6}) {
            const QString text = table->item(1, column)->text();
            QTRY_VERIFY2(fits(text.left(15), column),
                         qPrintable(QStringLiteral("column %1: %2 px").arg(column).arg(table->columnWidth(column))));
        }
        QVERIFY(!roomy || fits(table->item(0, 2)->text(), 2));
    }

    // No focus frame is drawn across the printer's name and address: the ring of
    // the focused table's current row stays on the row's edges.
    void currentRowWithoutFocusFrame()
    {
        openWithSelection();
        auto *table = h->find<QTableView>("printerTable");
        const QRect cell = table->visualRect(table->model()->index(0, 0)).adjusted(4, 4, -4, -4);
        h->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h->window.get()));
        table->setFocus();
        QTRY_VERIFY(table->hasFocus());
        const QImage focused = table->viewport()->grab(cell).toImage();
        h->find<QPushButton>("addPrinter")->setFocus();
        QTRY_VERIFY(!table->hasFocus());
        QCOMPARE(table->viewport()->grab(cell).toImage(), focused);
    }

    // A long value is elided in its column instead of pushing the availability
    // column out of the tree; its tool tip keeps the whole text.
    void longReadingElides()
    {
        const QString model = QStringLiteral("LaserJet Enterprise Flow MFP M880z with ").repeated(8);
        openWithSelection(model);
        h->find<QTabWidget>("printerInspector")->setCurrentIndex(1);
        auto *tree = h->find<QTreeWidget>("printerDetails");
        QTRY_COMPARE(tree->topLevelItem(0)->text(1), model);
        const QHeaderView *header = tree->header();
        QTRY_VERIFY(header->sectionSize(2) > 0);
        QVERIFY(header->sectionViewportPosition(2) + header->sectionSize(2) <= tree->viewport()->width());
        QVERIFY(header->sectionSize(1) < tree->fontMetrics().horizontalAdvance(model));
        QCOMPARE(tree->topLevelItem(0)->toolTip(1), model);
    }

    // At the window's first size, a job's status line and Cancel are in sight.
    void reportStatusInSight()
    {
        h->collector.hold("reports.start");
        QVERIFY(h->open());
        showPage(2);
        QWidget *page = h->find("reportsPage");
        auto *start = page->findChild<QPushButton *>("loadUsage");
        QTRY_VERIFY(start->isEnabled());
        start->click();
        auto *status = page->findChild<QLabel *>("reportStatus");
        QCOMPARE(status->text(), QStringLiteral("Preparing report…"));
        QPushButton *cancel = h->button<QPushButton>("Cancel");
        QTRY_VERIFY(cancel->isEnabled());
        QTRY_VERIFY(!status->visibleRegion().isEmpty());
        QVERIFY(!cancel->visibleRegion().isEmpty());
    }

    // "Save sync settings" and "Sync now" stand apart like the page's other buttons.
    void syncButtonsApart()
    {
        QVERIFY(h->open());
        showPage(1);
        auto *sections = h->find<QTabWidget>("cloudSections");
        sections->setCurrentIndex(1);
        QPushButton *resume = h->find<QPushButton>("resumeSetup");
        QTRY_VERIFY(resume->isVisible());
        const int usual = gapBetween(resume, h->find<QPushButton>("recoverRegistration"));
        sections->setCurrentIndex(0);
        QPushButton *save = h->find<QPushButton>("saveCloudSchedule");
        QTRY_VERIFY(save->isVisible());
        QVERIFY(usual > 0);
        QCOMPARE(gapBetween(save, h->button<QPushButton>("Sync now")), usual);
        // So do the two ends of the upload time window and the word between them.
        const QList<QTimeEdit *> ends = sections->findChildren<QTimeEdit *>();
        QCOMPARE(ends.size(), 2);
        QLabel *to = nullptr;
        for (QLabel *label : sections->findChildren<QLabel *>())
            if (label->text() == QLatin1String("to"))
                to = label;
        QVERIFY(to != nullptr);
        QCOMPARE(gapBetween(ends[0], to), usual);
        QCOMPARE(gapBetween(to, ends[1]), usual);
    }
};

QTEST_MAIN(TestWindowLooks)
#include "tst_windowlooks.moc"
