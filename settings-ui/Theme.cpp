/*
 * Recolours the settings window for the light or dark scheme that ColourSchemeSource reports.
 * Colours are written as light hex values. In dark mode, themedColour and themedStyleSheet swap
 * each one through a single light-to-dark table and leave unlisted ones as they are. applyTheme
 * sets the themed palette and style sheet, redraws the navigation icons and runs itself again on
 * each scheme change. The remaining functions build the shared form layout, scroll area and icons.
 */
#include "settings-ui/Theme.h"

#include "settings-ui/ColourScheme.h"
#include "settings-ui/ThemeSheets.h"

#include <QApplication>
#include <QFormLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabBar>
#include <QTimer>

#include <mutex>

// Q_INIT_RESOURCE cannot be used inside a namespace, so the call sits in this file-scope function.
static void initialiseThemeResources()
{
    Q_INIT_RESOURCE(theme);
}

namespace kvel {
namespace {

// The scheme is asked afresh on each call, so every themed value follows the scheme current at
// that moment.
bool isDark()
{
    return ColourSchemeSource::instance().scheme() == ColourScheme::Dark;
}

// Keys are lower-case light colours and values are their dark counterparts; callers look up
// lower-cased text and fall back to the key itself.
const QHash<QString, QString> &colourMap()
{
    static const QHash<QString, QString> map{
        {"#f6f7f9", "#161b22"}, {"#eef1f5", "#1b222c"}, {"#ffffff", "#222a35"}, {"#f8fafc", "#1d2530"},
        {"#243247", "#e7edf5"}, {"#596574", "#b6c2d1"}, {"#354356", "#cbd5e2"}, {"#526276", "#b6c2d1"},
        {"#47729c", "#9ab4d8"}, {"#657184", "#a4b1c3"}, {"#dce3ec", "#46546a"}, {"#e0e6ed", "#394658"},
        {"#e3e8ee", "#394658"}, {"#edf0f5", "#303d4f"}, {"#eaf2ff", "#293f5e"}, {"#184eaa", "#c2d9ff"},
        {"#245fcb", "#a6c8ff"}, {"#edf3ff", "#293f5e"}, {"#f0f5fc", "#2d3b4e"}, {"#5f7797", "#a4b1c3"},
        {"#e3edfc", "#344a66"}, {"#f2f4f7", "#202833"}, {"#e4e9ef", "#344152"}, {"#78869a", "#8592a5"},
        {"#dfe8f8", "#29364b"}, {"#7286a4", "#91a3bd"}, {"#8190a1", "#a4b1c3"}, {"#a53c32", "#ffaaa1"}, {"#17664b", "#86d9b3"},
        {"#91590c", "#f3c979"}, {"#00899f", "#48c2d7"}, {"#ad427d", "#e080b8"}, {"#b48b13", "#e7c354"},
        {"#3e4b5c", "#b4c0cf"}, {"#e2e7ed", "#414e61"},
    };
    return map;
}

void setRole(QPalette &palette, QPalette::ColorRole role, const char *name)
{
    palette.setBrush(QPalette::All, role, QBrush(themedColour(name)));
}

// Takes the palette by value and returns the changed copy; each role goes through themedColour, so
// the light values here also serve the dark scheme.
QPalette themedPalette(QPalette palette)
{
    setRole(palette, QPalette::Window, "#f6f7f9");
    setRole(palette, QPalette::WindowText, "#243247");
    setRole(palette, QPalette::Base, "#ffffff");
    setRole(palette, QPalette::AlternateBase, "#f8fafc");
    setRole(palette, QPalette::Text, "#243247");
    setRole(palette, QPalette::Button, "#ffffff");
    setRole(palette, QPalette::ButtonText, "#243247");
    setRole(palette, QPalette::Highlight, "#eaf2ff");
    setRole(palette, QPalette::HighlightedText, "#184eaa");
    setRole(palette, QPalette::PlaceholderText, "#657184");
    // The Disabled brushes come after the All-group Text and ButtonText settings, which would
    // otherwise overwrite them.
    palette.setBrush(QPalette::Disabled, QPalette::Text, QBrush(themedColour("#78869a")));
    palette.setBrush(QPalette::Disabled, QPalette::ButtonText, QBrush(themedColour("#78869a")));
    setRole(palette, QPalette::ToolTipBase, "#ffffff");
    setRole(palette, QPalette::ToolTipText, "#243247");
    setRole(palette, QPalette::Light, "#f8fafc");
    setRole(palette, QPalette::Midlight, "#e3e8ee");
    setRole(palette, QPalette::Mid, "#dce3ec");
    setRole(palette, QPalette::Dark, "#596574");
    // Link skips the table: both its values are chosen here directly.
    palette.setBrush(QPalette::All, QPalette::Link, QBrush(QColor(isDark() ? "#a6c8ff" : "#184eaa")));
    return palette;
}

} // namespace

// Only rows already in the form get the label width, and only where the label cell holds a QLabel.
void styleForm(QFormLayout *form, int labelWidth)
{
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(12);
    form->setContentsMargins(0, 0, 0, 0);
    for (int row = 0; row < form->rowCount(); ++row) {
        QLayoutItem *item = form->itemAt(row, QFormLayout::LabelRole);
        if (auto *label = item != nullptr ? qobject_cast<QLabel *>(item->widget()) : nullptr)
            label->setMinimumWidth(labelWidth);
    }
}

QScrollArea *framelessScrollArea(QWidget *content)
{
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    // Tab goes to the controls inside, which the area scrolls into view; the area
    // itself would be a stop that shows nothing.
    area->setFocusPolicy(Qt::NoFocus);
    // setWidget makes the area the content's parent; widgetResizable lets the content follow the
    // area's size.
    area->setWidget(content);
    return area;
}

void applyTheme(QWidget *window)
{
    static std::once_flag resources;
    // The theme resources are registered once per process, however many windows call this.
    std::call_once(resources, initialiseThemeResources);

    // A dynamic property marks the window, so repeated calls, including those a scheme change
    // makes, never add a second connection.
    if (!window->property("appearanceConnected").toBool()) {
        window->setProperty("appearanceConnected", true);
        QObject::connect(&ColourSchemeSource::instance(), &ColourSchemeSource::changed, window, [window] {
            // Queued to the event loop with window as context, so a destroyed window drops the
            // call.
            QTimer::singleShot(0, window, [window] { applyTheme(window); });
        });
    }

    const QPalette palette = themedPalette(window->palette());
    QApplication::setPalette(palette);

    // The parts are joined as base, dark additions, then the controls sheet with its placeholder
    // set to dark or light; the dark additions are appended as written, not passed through the
    // table.
    QString sheet = themedStyleSheet(theme::baseSheet());
    if (isDark())
        sheet += theme::darkAdditions();
    sheet += themedStyleSheet(theme::controlsSheet().arg(isDark() ? QStringLiteral("dark") : QStringLiteral("light")));
    window->setStyleSheet(sheet);
    window->setPalette(palette);

    // Buttons nav0 to nav5 match navigationIcon's indices; an invalid colour asks for the themed
    // default, and a missing button is skipped.
    for (int index = 0; index <= 5; ++index) {
        if (auto *button = window->findChild<QPushButton *>(QStringLiteral("nav%1").arg(index)))
            button->setIcon(navigationIcon(index, QColor()));
    }
    // Runs on a later turn of the event loop, so it reaches the tab bars present under window by
    // then.
    QTimer::singleShot(0, window, [window] {
        for (QTabBar *bar : window->findChildren<QTabBar *>())
            bar->setDrawBase(false);
    });
    window->update();
}

// The name is lower-cased first, so "#F6F7F9" and "#f6f7f9" find the same dark entry; a name not
// in the table keeps its light value.
QColor themedColour(const char *name)
{
    const QString light = QString::fromLatin1(name).toLower();
    if (isDark())
        return QColor(colourMap().value(light, light));
    return QColor(light);
}

// In light mode the sheet comes back untouched; in dark mode each six-digit hex colour is looked
// up in lower case, so even unlisted ones come back lower-cased.
QString themedStyleSheet(QString sheet)
{
    if (!isDark())
        return sheet;
    static const QRegularExpression hexColour(QStringLiteral("#[0-9a-fA-F]{6}"));
    QString out;
    out.reserve(sheet.size());
    // Offset just past the previous match; the text between matches is copied unchanged.
    qsizetype last = 0;
    for (auto it = hexColour.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(sheet).mid(last, match.capturedStart() - last);
        const QString light = match.captured().toLower();
        out += colourMap().value(light, light);
        last = match.capturedEnd();
    }
    out += QStringView(sheet).mid(last);
    // Named colours escape the regular expression, so this one spelling of a white background is
    // replaced by hand.
    out.replace(QStringLiteral("background: white"), QStringLiteral("background: #222a35"));
    return out;
}

QColor focusColour()
{
    // Taken from the theme constants as they are, not mapped through the table.
    return QColor(QLatin1String(isDark() ? theme::focusDark : theme::focusLight));
}

QIcon navigationIcon(int index, QColor colour)
{
    // An invalid colour becomes the themed default, and any index outside 0 to 4 draws the default
    // case's icon.
    if (!colour.isValid())
        colour = themedColour("#47729c");
    QPixmap pixmap(48, 48);
    // A 48-pixel pixmap at ratio 2 gives the 24-unit drawing space that the coordinates below use.
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (index) {
    case 0:
        painter.drawRoundedRect(QRectF(3, 8, 18, 10), 2, 2);
        painter.drawRect(QRectF(7, 3, 10, 5));
        painter.drawRect(QRectF(7, 14, 10, 7));
        painter.drawPoint(QPointF(17.5, 11));
        break;
    case 1: {
        QPainterPath cloud(QPointF(6, 18));
        cloud.cubicTo(QPointF(0, 18), QPointF(1, 10), QPointF(6, 10));
        cloud.cubicTo(QPointF(5, 2), QPointF(17, 2), QPointF(18, 10));
        cloud.cubicTo(QPointF(24, 10), QPointF(24, 18), QPointF(18, 18));
        cloud.lineTo(QPointF(6, 18));
        painter.drawPath(cloud);
        break;
    }
    case 2:
        painter.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
        painter.drawLine(QPointF(8, 16), QPointF(8, 12));
        painter.drawLine(QPointF(12, 16), QPointF(12, 8));
        painter.drawLine(QPointF(16, 16), QPointF(16, 10));
        break;
    case 3:
        painter.drawEllipse(QRectF(3, 3, 13, 13));
        painter.drawLine(QPointF(15, 15), QPointF(21, 21));
        painter.drawLine(QPointF(6, 9), QPointF(12, 9));
        painter.drawLine(QPointF(9, 6), QPointF(9, 12));
        break;
    case 4:
        painter.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
        painter.drawLine(QPointF(3, 6), QPointF(12, 13));
        painter.drawLine(QPointF(12, 13), QPointF(21, 6));
        break;
    default:
        for (const qreal y : {6.0, 12.0, 18.0})
            painter.drawLine(QPointF(3, y), QPointF(21, y));
        painter.drawEllipse(QPointF(8, 6), 2, 2);
        painter.drawEllipse(QPointF(16, 12), 2, 2);
        painter.drawEllipse(QPointF(10, 18), 2, 2);
        break;
    }
    painter.end();
    return QIcon(pixmap);
}

} // namespace kvel
