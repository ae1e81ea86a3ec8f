/*
 * Tests the theme helpers: themedColour's per-scheme colour mapping, themedStyleSheet's rewriting,
 * applyTheme on windows and the application palette, navigation icons and styleForm. useScheme
 * sets the scheme variable and then refreshes the ColourSchemeSource singleton. Every scheme
 * change in these tests goes through it, and the checks that follow read the scheme that results.
 * init returns to light before each test, and cleanupTestCase unsets the variable.
 */
#include "settings-ui/ColourScheme.h"
#include "settings-ui/Theme.h"

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace kvel;

namespace {

// The source is refreshed after the variable changes, so the helpers see the new scheme.
void useScheme(const char *scheme)
{
    qputenv("KVEL_COLOR_SCHEME", scheme);
    ColourSchemeSource::instance().refresh();
}

// Counts the style sheet changes a widget goes through.
class StyleChanges : public QObject {
public:
    int count = 0;
    // Returning false lets every event through to the widget; the filter only counts StyleChange
    // events.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++count;
        return false;
    }
};

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { useScheme("light"); }
    void cleanupTestCase() { qunsetenv("KVEL_COLOR_SCHEME"); }

    void themedColours_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("expected");
        // The rows show that lookup ignores case and results come back in lower case. Under dark,
        // an unmapped colour passes through unchanged, and an unknown scheme name behaves as
        // light.
        QTest::addRow("dark upper case") << QByteArray("dark") << QByteArray("#F6F7F9") << "#161b22";
        QTest::addRow("dark lower case") << QByteArray("dark") << QByteArray("#f6f7f9") << "#161b22";
        QTest::addRow("dark red") << QByteArray("dark") << QByteArray("#a53c32") << "#ffaaa1";
        QTest::addRow("dark not in table") << QByteArray("dark") << QByteArray("#123456") << "#123456";
        QTest::addRow("light") << QByteArray("light") << QByteArray("#f6f7f9") << "#f6f7f9";
        QTest::addRow("light red") << QByteArray("light") << QByteArray("#A53C32") << "#a53c32";
        QTest::addRow("unknown scheme is light") << QByteArray("sepia") << QByteArray("#f6f7f9") << "#f6f7f9";
    }

    void themedColours()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(QByteArray, name);
        QFETCH(QString, expected);
        useScheme(scheme.constData());
        QCOMPARE(themedColour(name.constData()).name(), expected);
    }

    void styleSheetRewriting()
    {
        const QString sheet = QStringLiteral("QWidget { background: white; color: #243247; } QLabel { color: white; "
                                             "background:white; border: 1px solid #ABCDEF; }");
        // Under light the sheet is returned exactly as given.
        QCOMPARE(themedStyleSheet(sheet), sheet);
        useScheme("dark");
        // Under dark only "background: white" written with a space and the mapped #243247 are
        // replaced. "color: white" and "background:white" stay as written, and #ABCDEF is only
        // lower-cased.
        QCOMPARE(themedStyleSheet(sheet),
                 QStringLiteral("QWidget { background: #222a35; color: #e7edf5; } QLabel { color: white; "
                                "background:white; border: 1px solid #abcdef; }"));
    }

    // The dark additions come after the rewritten base sheet, unmapped, and the
    // arrows follow the scheme.
    void darkSheetOfAWindow()
    {
        useScheme("dark");
        QWidget window;
        applyTheme(&window);
        const QString sheet = window.styleSheet();
        QVERIFY(sheet.contains(QLatin1String("background: #222a35")));
        QVERIFY(!sheet.contains(QLatin1String("background: white")));
        // The last #a6c8ff comes after the selected-tab rule, which shows the dark additions
        // follow the base sheet.
        QVERIFY(sheet.lastIndexOf(QLatin1String("#a6c8ff")) > sheet.indexOf(QLatin1String("QTabBar::tab:selected { color: #2766dc")));
        QVERIFY(sheet.contains(QLatin1String("url(:/theme/down-dark.xpm)")));
        QVERIFY(!sheet.contains(QLatin1String("-light.xpm")));
        // applyTheme also sets the application palette, including disabled text.
        QCOMPARE(QApplication::palette().color(QPalette::Window).name(), QStringLiteral("#161b22"));
        QCOMPARE(QApplication::palette().color(QPalette::Link).name(), QStringLiteral("#a6c8ff"));
        QCOMPARE(QApplication::palette().color(QPalette::Disabled, QPalette::Text).name(), QStringLiteral("#8592a5"));
        QVERIFY(!QPixmap(QStringLiteral(":/theme/up-dark.xpm")).isNull());
    }

    // A themed window is drawn in the scheme's colours, and re-themed once per
    // change however often it was themed.
    void schemeChangeRethemesOnce()
    {
        // One window is themed twice and the other once, to compare how each reacts to a single
        // scheme change.
        QWidget twice;
        QWidget once;
        for (QWidget *window : {&twice, &once}) {
            window->resize(120, 80);
            window->setObjectName(QStringLiteral("appShell"));
        }
        applyTheme(&twice);
        applyTheme(&twice);
        applyTheme(&once);
        // The pixel at the centre of the 120×80 window shows the light window colour.
        QCOMPARE(twice.grab().toImage().pixelColor(60, 40).name(), QStringLiteral("#f6f7f9"));

        StyleChanges twiceChanges;
        StyleChanges onceChanges;
        twice.installEventFilter(&twiceChanges);
        once.installEventFilter(&onceChanges);
        useScheme("dark");
        QTRY_VERIFY(onceChanges.count > 0);
        // The extra 50 ms lets any late StyleChange of the twice-themed window be counted before
        // comparing.
        QTest::qWait(50);
        // Equal counts show the second applyTheme did not make the window react twice.
        QCOMPARE(twiceChanges.count, onceChanges.count);
        QCOMPARE(twice.grab().toImage().pixelColor(60, 40).name(), QStringLiteral("#161b22"));
    }

    void sidebarIcons()
    {
        QWidget window;
        auto *nav2 = new QPushButton(&window);
        nav2->setObjectName(QStringLiteral("nav2"));
        // Only nav2 exists, and it still gets an icon.
        applyTheme(&window); // the other five buttons are missing
        QVERIFY(!nav2->icon().isNull());

        const QImage printers = navigationIcon(0, Qt::white).pixmap(QSize(48, 48)).toImage();
        QCOMPARE(printers.size(), QSize(48, 48));
        // The corner is transparent, and white is drawn at the point checked next.
        QCOMPARE(printers.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(printers.pixelColor(2 * 12, 2 * 3).rgb(), QColor(Qt::white).rgb()); // top edge of the paper
        // An invalid colour draws the icon in #47729c at this point.
        const QImage settings = navigationIcon(5, QColor()).pixmap(QSize(48, 48)).toImage();
        QCOMPARE(settings.pixelColor(2 * 20, 2 * 18).rgb(), QColor("#47729c").rgb());
        // Index 9 draws the same image as index 5.
        QCOMPARE(navigationIcon(9, Qt::red).pixmap(QSize(48, 48)).toImage(),
                 navigationIcon(5, Qt::red).pixmap(QSize(48, 48)).toImage());
    }

    void formLayout()
    {
        QWidget page;
        auto *form = new QFormLayout(&page);
        form->addRow(QStringLiteral("Network"), new QLineEdit);
        auto *custom = new QPushButton(QStringLiteral("Choose"));
        form->addRow(custom, new QLineEdit);
        // styleForm affects only existing text-label rows, giving them a 168 minimum width. The
        // custom label widget and the row added afterwards keep 0. It also sets spacing to 16 and
        // turns off row wrapping.
        styleForm(form, 168);
        form->addRow(QStringLiteral("Later"), new QLineEdit);
        auto labelAt = [form](int row) { return form->itemAt(row, QFormLayout::LabelRole)->widget(); };
        QCOMPARE(labelAt(0)->minimumWidth(), 168);
        QCOMPARE(custom->minimumWidth(), 0);
        QCOMPARE(labelAt(2)->minimumWidth(), 0);
        QCOMPARE(form->horizontalSpacing(), 16);
        QCOMPARE(form->rowWrapPolicy(), QFormLayout::DontWrapRows);
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
