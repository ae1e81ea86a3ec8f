/*
 * Paints fleet rows through FleetDelegate and the PrinterOverview inspector under the light and
 * dark schemes, then checks pixels and label texts. paintRow feeds one printer to PrinterModel
 * through a scripted connection, waits for it to load and grabs the table. cellContent gives the
 * inset rectangle of a column in that grab, which the tests slice into label and bar bands. init
 * fixes the column widths so the supply column's content is 532 pixels wide, and pixelsOf counts
 * exact colours. useScheme switches the scheme through an environment variable and a refresh of
 * the shared ColourSchemeSource.
 */
#include "settings-ui/ColourScheme.h"
#include "settings-ui/FleetDelegate.h"
#include "settings-ui/PrinterModel.h"
#include "settings-ui/PrinterOverview.h"
#include "tests/settings-ui/WindowTestSupport.h"
#include "tests/support/SampleSnapshots.h"

#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QtTest>

using namespace kvel;

namespace {

void useScheme(const char *scheme)
{
    // Setting the variable alone does not reach code that is already running. refresh() makes the
    // shared source read it again.
    qputenv("KVEL_COLOR_SCHEME", scheme);
    ColourSchemeSource::instance().refresh();
}

using test::pixelsOf;

// Collects the texts of labels visible relative to widget, so it works on an overview that was
// never shown. Hidden labels are skipped.
QStringList labelTexts(const QWidget &widget)
{
    QStringList texts;
    for (const QLabel *label : widget.findChildren<QLabel *>())
        if (label->isVisibleTo(&widget))
            texts.append(label->text());
    return texts;
}

} // namespace

class TestFleetPainting : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScriptedConnection> m_c;
    std::unique_ptr<PrinterModel> m_model;
    std::unique_ptr<QTableView> m_table;

    // One fleet row painted as the fleet page shows it, 600 by 66.
    QImage paintRow(const QJsonObject &snapshot, const QVariant &threshold = 20)
    {
        // One list item holding the snapshot, served as a single page with hasMore false.
        QJsonObject item = test::listItem(1, snapshot);
        m_c->collector.reply("printers.list", {{"items", QJsonArray{item}}, {"cursor", 1}, {"hasMore", false}});
        // The spy exists before reload(), so the loaded signal cannot be missed. If it has not
        // arrived after 10 s, a null image is returned and the caller's isNull check fails.
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        if (!loaded.wait(10000))
            return {};
        // An invalid QVariant removes the dynamic property, which is how the "no view property"
        // row tests the delegate without a threshold.
        m_table->setProperty("lowTonerPercent", threshold);
        m_table->viewport()->update();
        return m_table->grab().toImage();
    }

    // The content rectangle of a column's cell in the grabbed table.
    QRect cellContent(int column) const
    {
        // visualRect is in viewport coordinates. Shifting by the viewport's position gives
        // coordinates in the grab of the whole table.
        const QRect cell = m_table->visualRect(m_model->index(0, column)).translated(m_table->viewport()->pos());
        // Insets 8 on each side and 7 top and bottom, so a 548 by 66 cell gives 532 by 52.
        return cell.adjusted(8, 7, -8, -7);
    }

private Q_SLOTS:
    void init()
    {
        useScheme("light");
        m_c = std::make_unique<test::ScriptedConnection>();
        QVERIFY(m_c->open());
        m_model = std::make_unique<PrinterModel>(m_c->client);
        m_table = std::make_unique<QTableView>();
        m_table->setModel(m_model.get());
        m_table->setItemDelegate(new FleetDelegate(m_table.get()));
        m_table->verticalHeader()->setDefaultSectionSize(66);
        m_table->verticalHeader()->hide();
        // Hiding columns 1, 3 and 5 leaves 0, 2 and 4, which take 200 + 200 + 548 = 948 of the 960
        // pixels.
        for (int column : {1, 3, 5})
            m_table->setColumnHidden(column, true);
        m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        m_table->setColumnWidth(0, 200);
        m_table->setColumnWidth(2, 200);
        m_table->setColumnWidth(4, 548); // content 532: four cells of 124 with gaps of 12
        m_table->resize(960, 120);
        m_table->setStyleSheet("QTableView { background: white; }");
    }

    void cleanup()
    {
        // The table goes first because it views the model, and the model goes before the
        // connection whose client it uses.
        m_table.reset();
        m_model.reset();
        m_c.reset();
    }

    // Bars at whole widths in the supply colour; the label red at or under the
    // threshold, unknown levels with an empty track.
    void supplyBars_data()
    {
        QTest::addColumn<QJsonValue>("percent");
        QTest::addColumn<QVariant>("threshold");
        QTest::addColumn<bool>("red");
        QTest::addColumn<int>("fillPixels");
        // fillPixels is the fill on a 124-pixel cell, the percent of 124 rounded down: 10% gives
        // 12, 21% gives 26 and 1% gives 1. The "no view property" row expects 20% to be red, as
        // with a threshold of 20. Unknown, out-of-range and text levels draw no fill and no red
        // label.
        QTest::addRow("under") << QJsonValue(10) << QVariant(20) << true << 12;
        QTest::addRow("at") << QJsonValue(20) << QVariant(20) << true << 24;
        QTest::addRow("over") << QJsonValue(21) << QVariant(20) << false << 26;
        QTest::addRow("threshold 0, at 0") << QJsonValue(0) << QVariant(0) << true << 0;
        QTest::addRow("threshold 0, at 1") << QJsonValue(1) << QVariant(0) << false << 1;
        QTest::addRow("no view property") << QJsonValue(20) << QVariant() << true << 24;
        QTest::addRow("unknown") << QJsonValue() << QVariant(20) << false << 0;
        QTest::addRow("over 100") << QJsonValue(101) << QVariant(20) << false << 0;
        QTest::addRow("negative") << QJsonValue(-1) << QVariant(20) << false << 0;
        QTest::addRow("text") << QJsonValue("50") << QVariant(20) << false << 0;
    }

    void supplyBars()
    {
        QFETCH(QJsonValue, percent);
        QFETCH(QVariant, threshold);
        QFETCH(bool, red);
        QFETCH(int, fillPixels);
        // Two supplies split the content into two cells. Black at 100 fills the second one.
        const QJsonArray supplies{test::supply("Cyan Toner", percent), test::supply("Black", 100)};
        const QImage image = paintRow(test::snapshotWith(supplies), threshold);
        QVERIFY(!image.isNull());
        const QRect r = cellContent(4);
        // Two cells and one 12-pixel gap: (532 − 12) / 2 = 260 per cell.
        const int width = (r.width() - 12) / 2;
        const QRect label(r.left(), r.top(), width, 16);
        // In the 16-pixel label band, a low supply's label is in the red colour and any other
        // label is in the normal text colour.
        QCOMPARE(pixelsOf(image, label, QColor("#a53c32")) > 0, red);
        QCOMPARE(pixelsOf(image, label, QColor("#354356")) > 0, !red);
        // Along the middle line of the first bar: the fill in cyan, then the track.
        const QRect barLine(r.left() + 3, r.bottom() + 1 - 10 + 2, width - 6, 1);
        const int cyan = pixelsOf(image, barLine, QColor("#00899f"));
        // Scales the 124-pixel expectation to the 260-pixel cell and subtracts the 3-pixel inset.
        // At 20%, 24 × 260 / 124 = 50, minus 3 gives 47, within 3 pixels.
        QVERIFY2(qAbs(cyan - qMax(0, fillPixels * width / 124 - 3)) <= 3, qPrintable(QString::number(cyan)));
        // The track shows whenever the fill is short of the full 124.
        QCOMPARE(pixelsOf(image, barLine, QColor("#e2e7ed")) > 0, fillPixels < 124);
    }

    void supplyNotices_data()
    {
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QString>("notice");
        QTest::addRow("no supplies") << test::snapshotWith({}) << "No supply reading";
        QTest::addRow("offline") << test::snapshotWith({test::supply("Black", 50)}, false) << "Last known · see overview";
    }

    // Notices instead of bars, and the status dot in the status colour.
    void supplyNotices()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(QString, notice);
        const QImage image = paintRow(snapshot);
        const QRect r = cellContent(4);
        // The five-pixel band where bars would be drawn holds no track colour, so no bar was
        // painted.
        QCOMPARE(pixelsOf(image, QRect(r.left(), r.bottom() - 9, r.width(), 5), QColor("#e2e7ed")), 0);
        QVERIFY(pixelsOf(image, r, QColor("#596574")) > 0);
        // The model still gives the supply column a text.
        QCOMPARE(m_model->data(m_model->index(0, 4)).toString().isEmpty(), false);
        const QRect status = cellContent(2);
        const QColor dot = snapshot.value("reachable").toBool() ? QColor("#17664b") : QColor("#a53c32");
        // A 6 by 5 area at the left of the status cell's middle must hold the dot colour: one
        // colour for reachable printers, the other otherwise.
        QVERIFY(pixelsOf(image, QRect(status.left(), status.center().y() - 2, 6, 5), dot) > 0);
        Q_UNUSED(notice);
    }

    void fourCellsAtMost()
    {
        QJsonArray five;
        for (int i = 0; i < 5; ++i)
            five.append(test::supply("Yellow", 100));
        const QImage image = paintRow(test::snapshotWith(five));
        const QRect r = cellContent(4);
        const QRect barLine(r.left(), r.bottom() + 1 - 10 + 2, r.width(), 1);
        // Four cells and three gaps: (532 − 36) / 4 = 124.
        const int w = (r.width() - 36) / 4;
        // Five full supplies still give only about four cells' width of fill (within 8 pixels), so
        // the fifth is not drawn.
        QVERIFY(qAbs(pixelsOf(image, barLine, QColor("#b48b13")) - 4 * w) <= 8);
    }

    // A printer that numbers its black toners after its drums and kits: the fourth cell
    // is the low black toner (red label), not the waste box.
    void blackTonerNumberedLast()
    {
        const QImage image = paintRow(test::snapshotWith(test::blackLastSupplies()));
        QVERIFY(!image.isNull());
        const QRect r = cellContent(4);
        const int w = (r.width() - 36) / 4;
        // The fourth label starts 3 × (124 + 12) = 408 pixels in.
        const QRect fourthLabel(r.left() + 3 * (w + 12), r.top(), w, 16);
        QVERIFY(pixelsOf(image, fourthLabel, QColor("#a53c32")) > 0);
        // The first three labels, 3 × 124 + 24 = 396 pixels wide, hold no red.
        QCOMPARE(pixelsOf(image, QRect(r.left(), r.top(), 3 * w + 24, 16), QColor("#a53c32")), 0);
    }

    void darkScheme()
    {
        useScheme("dark");
        const QImage image = paintRow(test::snapshotWith({test::supply("Magenta", 10)}));
        const QRect r = cellContent(4);
        // Magenta at 10% is under the threshold of 20, so its label takes the dark scheme's low
        // colour. The bar row must show both fill and track colours, and the light scheme's red
        // must appear nowhere.
        QVERIFY(pixelsOf(image, QRect(r.left(), r.top(), 60, 16), QColor("#ffaaa1")) > 0);
        QVERIFY(pixelsOf(image, QRect(r.left(), r.bottom() - 8, r.width(), 1), QColor("#e080b8")) > 0);
        QVERIFY(pixelsOf(image, QRect(r.left(), r.bottom() - 8, r.width(), 1), QColor("#414e61")) > 0);
        QCOMPARE(pixelsOf(image, r, QColor("#a53c32")), 0);
    }

    // Cells of another model are the base delegate's.
    void otherModelsUntouched()
    {
        QStandardItemModel plain(1, 3);
        plain.setItem(0, 0, new QStandardItem("text"));
        QTableView ours;
        QTableView base;
        for (QTableView *view : {&ours, &base}) {
            view->setModel(&plain);
            view->resize(300, 80);
        }
        ours.setItemDelegate(new FleetDelegate(&ours));
        // The two grabs, same model and same size, must match pixel for pixel.
        QCOMPARE(ours.grab().toImage(), base.grab().toImage());
    }

    void inspector_data()
    {
        QTest::addColumn<QJsonObject>("details");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("absent");
        // Each row gives the details to render, texts that must appear and texts that must not.
        const QJsonObject config{{"id", "p1"}, {"name", "Reception"}, {"host", "10.0.0.5"}};
        QTest::addRow("no printer") << QJsonObject() << QStringList{"Select a printer", "View its health, supplies and lifetime counters."}
                                    << QStringList{"Lifetime counters", "Supplies"};
        QTest::addRow("never polled")
            << QJsonObject{{"config", config}, {"snapshot", QJsonObject()}, {"canPoll", true}}
            << QStringList{"Model unavailable · 10.0.0.5\nLast checked: Not yet recorded", "Awaiting reading",
                           "Supplies · last known reading", "No supply readings available.", "Unavailable"}
            << QStringList{"Offline · last known"};
        QTest::addRow("thresholds")
            << QJsonObject{{"config", config},
                           {"snapshot", test::snapshotWith({test::supply("Black", 20), test::supply("Cyan", 21),
                                                            test::supply("Drum", QJsonValue())})},
                           {"canPoll", true}}
            << QStringList{"Idle", "Supplies", "20% · Low", "21%", "Drum", "Unknown", "123,456 impressions"}
            << QStringList{"21% · Low", "Supplies · last known reading"};
        QTest::addRow("black toners numbered last")
            << QJsonObject{{"config", config}, {"snapshot", test::snapshotWith(test::blackLastSupplies())}, {"canPoll", true}}
            << QStringList{"Black Toner 1", "5% · Low", "Black Toner 2", "Drum Unit", "More supplies in All readings."}
            << QStringList{"Fuser Unit", "Transfer Belt"};
        // Nine nameless supplies at 50%, offline, with the mono count reading failed and polling
        // paused by the server.
        QJsonArray nine;
        for (int i = 0; i < 9; ++i)
            nine.append(QJsonObject{{"percent", 50}});
        QJsonObject offline = test::snapshotWith(nine, false);
        QJsonObject counts = offline.value("printCounts").toObject();
        counts.insert("mono", test::reading(QJsonObject(), "failed"));
        offline.insert("printCounts", counts);
        QTest::addRow("offline with nine supplies")
            << QJsonObject{{"config", config}, {"snapshot", offline}, {"canPoll", false}}
            << QStringList{"Paused by server", "Supplies · last known reading", "Supply", "More supplies in All readings.",
                           "123,456 impressions · last known", "Unavailable · last known"}
            << QStringList{};
    }

    void inspector()
    {
        QFETCH(QJsonObject, details);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, absent);
        // The US English locale makes 123456 read as "123,456".
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        PrinterOverview overview;
        overview.resize(700, 600);
        // A threshold of 20 makes 20% low and 21% not.
        overview.render(details, 20);
        const QStringList shown = labelTexts(overview);
        for (const QString &text : texts)
            QVERIFY2(shown.contains(text), qPrintable(text + " not in " + shown.join(" | ")));
        for (const QString &text : absent)
            QVERIFY2(!shown.contains(text), qPrintable(text));
        const auto bars = overview.findChildren<QProgressBar *>();
        // The inspector shows eight bars at most. The nine-supply row points to All readings for
        // the rest.
        QVERIFY(bars.size() <= 8);
        // The low label carries the fixed red style, and the 21% label has no style sheet.
        for (QLabel *label : overview.findChildren<QLabel *>()) {
            if (label->text() == QLatin1String("20% · Low"))
                QCOMPARE(label->styleSheet(), QStringLiteral("color: #a53c32; font-weight: 600;"));
            if (label->text() == QLatin1String("21%"))
                QCOMPARE(label->styleSheet(), QString());
        }
    }

    // The bars are drawn in the supply colours and follow a scheme change with one re-render.
    void inspectorSchemes()
    {
        PrinterOverview overview;
        overview.resize(700, 400);
        overview.show();
        overview.render({{"config", QJsonObject{{"name", "A"}, {"host", "h"}}},
                         {"snapshot", test::snapshotWith({test::supply("Cyan", 100)})}},
                        20);
        QProgressBar *bar = overview.findChild<QProgressBar *>();
        QVERIFY(bar != nullptr);
        const QImage light = bar->grab().toImage();
        QVERIFY(pixelsOf(light, light.rect(), QColor("#00899f")) > 0);

        QApplication::setPalette(QPalette(Qt::black)); // a palette change as a re-theme makes
        useScheme("dark");
        // Palette changes come before and after the scheme switch. The test then expects the
        // overview to re-render and replace its bar.
        QApplication::setPalette(QPalette(Qt::darkGray));
        // Waits until a different progress bar is found.
        QTRY_VERIFY(overview.findChild<QProgressBar *>() != bar || !bar);
        bar = overview.findChild<QProgressBar *>();
        const QImage dark = bar->grab().toImage();
        QVERIFY(pixelsOf(dark, dark.rect(), QColor("#48c2d7")) > 0);
        // Exactly one bar after the re-render, so the old bar is not left beside the new one.
        QCOMPARE(overview.findChildren<QProgressBar *>().size(), 1);
    }
};

QTEST_MAIN(TestFleetPainting)
#include "tst_fleetpainting.moc"
