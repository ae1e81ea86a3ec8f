// Every control of a themed window stands out from what is behind it and its text
// reads, in each state and in both colour schemes. The ratios are measured on the
// controls as they are drawn: edges at least 3:1 against the ground, text at least
// 4.5:1 against its own fill, a tick or dot at least 3:1 against its box, and a
// focus mark at least 3:1 against the ground and against the same control
// unfocused; a focused table or tree also marks its current cell so. Disabled
// controls are exempt from
// 4.5:1 but their text still reads at 3:1, a disabled check box or radio button
// still shows its box and whether it is ticked, and a disabled field keeps its edge;
// a disabled push button is told by its grey fill and text instead of its edge.
#include "settings-ui/ColourScheme.h"
#include "settings-ui/Theme.h"
#include "tests/settings-ui/WindowTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHash>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>

using namespace kvel;

namespace {

enum class Kind {
    CheckBox, RadioButton, LineEdit, SpinBox, ComboBox, TextArea, Button, PrimaryButton, Navigation, Tab, ScrollBar,
    Table, Tree
};
enum class Ground { Page, Card, Sidebar };
enum class State { Normal, Hover, Pressed, Focus, Checked, Disabled, DisabledChecked, Placeholder };

// Full blocks draw solid ink, so the text's own colour is measured, not its smoothing.
const QString ink = QStringLiteral("\u2588\u2588\u2588");

bool disabled(State state)
{
    return state == State::Disabled || state == State::DisabledChecked;
}

bool indicator(Kind kind)
{
    return kind == Kind::CheckBox || kind == Kind::RadioButton;
}

// Tables and trees are measured by their focus marks only: their text and edges
// are the cells'.
bool itemView(Kind kind)
{
    return kind == Kind::Table || kind == Kind::Tree;
}

// Navigation buttons and tabs are known by their text; the scroll bar's handle is
// measured against its track as its "text"; a table's or tree's edges are the cells'.
bool hasEdge(Kind kind, State state)
{
    if (kind == Kind::Navigation || kind == Kind::Tab || kind == Kind::ScrollBar || itemView(kind))
        return false;
    return !(disabled(state) && (kind == Kind::Button || kind == Kind::PrimaryButton));
}

double textMinimum(Kind kind, State state)
{
    return kind == Kind::ScrollBar || disabled(state) ? 3.0 : 4.5;
}

const char *kindName(Kind kind)
{
    static const QHash<Kind, const char *> names{
        {Kind::CheckBox, "check box"}, {Kind::RadioButton, "radio button"}, {Kind::LineEdit, "line edit"},
        {Kind::SpinBox, "spin box"},   {Kind::ComboBox, "combo box"},       {Kind::TextArea, "text area"},
        {Kind::Button, "button"},      {Kind::PrimaryButton, "primary"},    {Kind::Navigation, "navigation"},
        {Kind::Tab, "tab"},            {Kind::ScrollBar, "scroll bar"},     {Kind::Table, "table"},
        {Kind::Tree, "tree"}};
    return names.value(kind);
}

const char *stateName(Kind kind, State state)
{
    static const QHash<State, const char *> names{
        {State::Normal, "normal"},   {State::Hover, "hover"},       {State::Pressed, "pressed"},
        {State::Focus, "focus"},     {State::Checked, "checked"},   {State::Disabled, "disabled"},
        {State::DisabledChecked, "disabled checked"}, {State::Placeholder, "placeholder"}};
    if (indicator(kind) && state == State::Normal)
        return "unchecked";
    if (kind == Kind::Tab && state == State::Checked)
        return "selected";
    return names.value(state);
}

QWidget *makeControl(Kind kind)
{
    switch (kind) {
    case Kind::CheckBox:
        return new QCheckBox(ink);
    case Kind::RadioButton:
        return new QRadioButton(ink);
    case Kind::LineEdit:
        return new QLineEdit(ink);
    case Kind::SpinBox: {
        auto *box = new QSpinBox;
        box->setPrefix(ink);
        return box;
    }
    case Kind::ComboBox: {
        auto *box = new QComboBox;
        box->addItem(ink);
        return box;
    }
    case Kind::TextArea: {
        auto *area = new QPlainTextEdit(ink);
        area->setFixedHeight(60);
        return area;
    }
    case Kind::Button:
    case Kind::PrimaryButton:
    case Kind::Navigation: {
        auto *button = new QPushButton(ink);
        button->setProperty("primary", kind == Kind::PrimaryButton);
        button->setProperty("navigation", kind == Kind::Navigation);
        button->setCheckable(kind == Kind::Navigation);
        return button;
    }
    case Kind::Tab: {
        auto *bar = new QTabBar;
        bar->addTab(ink);
        bar->addTab(ink);
        return bar;
    }
    case Kind::ScrollBar: {
        auto *bar = new QScrollBar(Qt::Vertical);
        bar->setRange(0, 10000);
        bar->setFixedHeight(200);
        return bar;
    }
    case Kind::Table: {
        auto *table = new QTableWidget(2, 2);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 2; ++column)
                table->setItem(row, column, new QTableWidgetItem(ink));
        table->setFixedHeight(160);
        return table;
    }
    case Kind::Tree: {
        auto *tree = new QTreeWidget;
        tree->setColumnCount(2);
        for (int row = 0; row < 2; ++row)
            new QTreeWidgetItem(tree, {ink, ink});
        tree->setFixedHeight(160);
        return tree;
    }
    }
    return nullptr;
}

// The part whose edge is measured, in the control's coordinates.
QRect framePart(Kind kind, QWidget *control)
{
    if (!indicator(kind))
        return control->rect();
    QStyleOptionButton option;
    option.initFrom(control);
    return control->style()->subElementRect(
        kind == Kind::CheckBox ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator, &option, control);
}

// Where the text is, away from edges, arrows and indicators.
QRect textPart(Kind kind, QWidget *control)
{
    switch (kind) {
    case Kind::CheckBox:
    case Kind::RadioButton:
        return control->rect().adjusted(framePart(kind, control).right() + 3, 0, 0, 0);
    case Kind::SpinBox:
    case Kind::ComboBox:
        return control->rect().adjusted(3, 3, -32, -3);
    case Kind::Tab: // the first tab, selected or not
        return static_cast<QTabBar *>(control)->tabRect(0).adjusted(3, 3, -3, -3);
    default:
        return control->rect().adjusted(3, 3, -3, -3);
    }
}

// The two colours that most pixels of the region have: its fill, then its ink.
std::pair<QColor, QColor> fillAndInk(const QImage &image, const QRect &region)
{
    QHash<QRgb, int> counts;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            ++counts[image.pixel(x, y)];
    QList<std::pair<int, QRgb>> ranked;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        ranked.append({it.value(), it.key()});
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    return {QColor(ranked.value(0).second), QColor(ranked.value(1, ranked.value(0)).second)};
}

// The weakest of the four sides: at each side's middle, the pixel across the border
// that stands out most from the ground just outside it.
double edgeContrast(const QImage &image, const QRect &part)
{
    const QPoint centre = part.center();
    const struct {
        QPoint at;
        QPoint inward;
    } sides[] = {{{part.left(), centre.y()}, {1, 0}},
                 {{part.right(), centre.y()}, {-1, 0}},
                 {{centre.x(), part.top()}, {0, 1}},
                 {{centre.x(), part.bottom()}, {0, -1}}};
    double weakest = 21;
    for (const auto &side : sides) {
        const QColor ground = image.pixelColor(side.at - 4 * side.inward);
        double strongest = 1;
        for (int step = -1; step <= 2; ++step)
            strongest = std::max(strongest, test::contrast(image.pixelColor(side.at + step * side.inward), ground));
        weakest = std::min(weakest, strongest);
    }
    return weakest;
}

// Pixels of the region that focus changed to something that stands out both from
// the ground and from what was there before.
int focusMarkPixels(const QImage &before, const QImage &after, const QRect &around, const QColor &ground)
{
    int count = 0;
    const QRect region = around.intersected(after.rect());
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor now = after.pixelColor(x, y);
            if (test::contrast(now, ground) >= 3.0 && test::contrast(now, before.pixelColor(x, y)) >= 3.0)
                ++count;
        }
    }
    return count;
}

void useScheme(const char *scheme)
{
    qputenv("KVEL_COLOR_SCHEME", scheme);
    ColourSchemeSource::instance().refresh();
}

} // namespace

class TestControlContrast : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase() { qunsetenv("KVEL_COLOR_SCHEME"); }

    void controlStates_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<Ground>("ground");
        QTest::addColumn<State>("state");
        const QList<State> boxStates{State::Normal,  State::Hover,    State::Focus,
                                     State::Checked, State::Disabled, State::DisabledChecked};
        const QList<State> fieldStates{State::Normal, State::Focus, State::Disabled};
        const QList<std::pair<Kind, QList<State>>> kinds{
            {Kind::CheckBox, boxStates},
            {Kind::RadioButton, boxStates},
            {Kind::LineEdit, fieldStates + QList<State>{State::Hover, State::Placeholder}},
            {Kind::SpinBox, fieldStates},
            {Kind::ComboBox, fieldStates},
            {Kind::TextArea, {State::Normal, State::Focus}},
            {Kind::Button, {State::Normal, State::Hover, State::Pressed, State::Focus, State::Disabled}},
            {Kind::PrimaryButton, {State::Normal, State::Hover, State::Focus, State::Disabled}},
            {Kind::Navigation, {State::Normal, State::Hover, State::Checked, State::Focus}},
            {Kind::Tab, {State::Normal, State::Checked, State::Focus}},
            {Kind::ScrollBar, {State::Normal, State::Hover}},
            {Kind::Table, {State::Focus}},
            {Kind::Tree, {State::Focus}},
        };
        for (const char *scheme : {"light", "dark"}) {
            for (const auto &[kind, states] : kinds) {
                QList<Ground> grounds{Ground::Page, Ground::Card};
                if (kind == Kind::Navigation)
                    grounds = {Ground::Sidebar};
                else if (kind == Kind::Tab || kind == Kind::ScrollBar || kind == Kind::TextArea || itemView(kind))
                    grounds = {Ground::Page};
                for (const Ground ground : grounds) {
                    const char *where = ground == Ground::Page ? "page" : ground == Ground::Card ? "card" : "sidebar";
                    for (const State state : states)
                        QTest::addRow("%s, %s on the %s, %s", scheme, kindName(kind), where, stateName(kind, state))
                            << QByteArray(scheme) << kind << ground << state;
                }
            }
        }
    }

    void controlStates()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(Kind, kind);
        QFETCH(Ground, ground);
        QFETCH(State, state);
        useScheme(scheme.constData());

        QDialog window; // the page
        window.setFocusPolicy(Qt::StrongFocus);
        window.setMinimumWidth(320);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(24, 24, 24, 24);
        QWidget *control = makeControl(kind);
        if (ground == Ground::Page) {
            layout->addWidget(control);
        } else {
            QWidget *holder = ground == Ground::Card ? new QGroupBox(QStringLiteral("Card")) : new QWidget;
            if (ground == Ground::Sidebar)
                holder->setObjectName(QStringLiteral("sidebar"));
            auto *inner = new QVBoxLayout(holder);
            inner->setContentsMargins(14, 14, 14, 14);
            inner->addWidget(control);
            layout->addWidget(holder);
        }
        applyTheme(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::mouseMove(&window, QPoint(2, 2));
        window.setFocus();
        QTRY_VERIFY(window.hasFocus());

        if (auto *button = qobject_cast<QAbstractButton *>(control))
            button->setChecked(state == State::Checked || state == State::DisabledChecked);
        if (auto *bar = qobject_cast<QTabBar *>(control))
            bar->setCurrentIndex(state == State::Checked || state == State::Focus ? 0 : 1);
        if (auto *edit = qobject_cast<QLineEdit *>(control); edit != nullptr && state == State::Placeholder) {
            edit->clear();
            edit->setPlaceholderText(ink);
        }
        control->setEnabled(!disabled(state));
        if (state == State::Pressed)
            static_cast<QPushButton *>(control)->setDown(true);

        const QRect frame = framePart(kind, control);
        if (state == State::Hover) {
            const QPoint at = kind == Kind::ScrollBar ? QPoint(5, 14) : frame.center();
            QTest::mouseMove(control, at);
            QTRY_VERIFY(control->underMouse());
        }
        const QImage unfocused = window.grab().toImage();
        if (state == State::Focus) {
            control->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(control->hasFocus());
        }
        QTest::qWait(20); // a hover or focus repaint that is due
        const QImage image = window.grab().toImage();

        const QPoint origin = control->mapTo(&window, QPoint(0, 0));
        const QColor behind = image.pixelColor(origin + frame.topLeft() - QPoint(4, 0));
        if (!itemView(kind)) {
            const auto [fill, text] = fillAndInk(image, textPart(kind, control).translated(origin));
            const double textRatio = test::contrast(fill, text);
            QVERIFY2(textRatio >= textMinimum(kind, state),
                     qPrintable(QStringLiteral("%1 on %2: %3").arg(text.name(), fill.name()).arg(textRatio, 0, 'f', 2)));
        }

        if (hasEdge(kind, state)) {
            const double edge = edgeContrast(image, frame.translated(origin));
            QVERIFY2(edge >= 3.0, qPrintable(QStringLiteral("edge %1 on %2").arg(edge, 0, 'f', 2).arg(behind.name())));
        }
        if (indicator(kind) && (state == State::Checked || state == State::DisabledChecked)) {
            const auto [box, mark] = fillAndInk(image, frame.adjusted(2, 2, -2, -2).translated(origin));
            const double markRatio = test::contrast(box, mark);
            QVERIFY2(markRatio >= 3.0, qPrintable(QStringLiteral("mark %1 on %2: %3")
                                                      .arg(mark.name(), box.name())
                                                      .arg(markRatio, 0, 'f', 2)));
        }
        if (state == State::Focus) {
            // A ring, not a speck: at least three text lines' worth of pixels, which the
            // caret of a field alone never reaches.
            const QRect around = control->rect().adjusted(-6, -6, 6, 6).translated(origin);
            const int marked = focusMarkPixels(unfocused, image, around, behind);
            QVERIFY2(marked >= 3 * control->fontMetrics().height(), qPrintable(QString::number(marked)));
        }
        if (auto *view = qobject_cast<QAbstractItemView *>(control); view != nullptr && state == State::Focus) {
            // Tab made the first cell current: it shows, on the cells' white.
            QVERIFY(view->currentIndex().isValid());
            const QRect cell = view->visualRect(view->currentIndex()).translated(view->viewport()->mapTo(&window, QPoint(0, 0)));
            const int marked = focusMarkPixels(unfocused, image, cell, themedColour("#ffffff"));
            QVERIFY2(marked >= 3 * control->fontMetrics().height(), qPrintable(QStringLiteral("current cell: %1").arg(marked)));
        }
    }
};

QTEST_MAIN(TestControlContrast)
#include "tst_controlcontrast.moc"
