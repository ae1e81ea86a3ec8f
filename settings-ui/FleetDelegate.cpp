/*
 * Paints the Printer, Status and Supplies columns (0, 2 and 4) of a PrinterModel table as card
 * cells and hands every other cell to the standard delegate. Each card cell first lets the style
 * draw its background and selection, with the text and the focus flag removed. The content is then
 * drawn clipped to the cell: bold name over host, a status dot with its text, or up to four supply
 * bars. Last comes a two-pixel ring along the current row while the table has focus. The
 * low-supply threshold is read from the view's property on every paint.
 */
#include "settings-ui/FleetDelegate.h"

#include "base/ReadableText.h"
#include "core/SupplySummary.h"
#include "settings-ui/PrinterModel.h"
#include "settings-ui/PrinterStatus.h"
#include "settings-ui/Theme.h"

#include <QApplication>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QTableView>

namespace kvel {
namespace {

// Caps the supply cells both in the summary request and in the count that divides the width.
constexpr int maxCells = 4;
constexpr int cellGap = 12;

// 20 is used when there is no widget or the property is unset.
int lowTonerPercent(const QStyleOptionViewItem &option)
{
    const QVariant value = option.widget != nullptr ? option.widget->property("lowTonerPercent") : QVariant();
    return value.isValid() ? value.toInt() : 20;
}

QFont smallerFont(const QStyleOptionViewItem &option)
{
    QFont font = option.font;
    // One point smaller, but never under 9: 10 becomes 9 and 9 stays 9. A font sized in pixels
    // reports a point size of -1, which also lands on 9.
    font.setPointSize(qMax(font.pointSize() - 1, 9));
    return font;
}

// Keywords are tried in this order on the lowercased description, so the first colour found wins.
// A supply naming none of them gets its 1-based position, e.g. "3" for the third.
QString supplyLetter(const QJsonObject &supply, int position)
{
    const QString description = supply.value(QStringLiteral("description")).toString().toLower();
    if (description.contains(QLatin1String("black")))
        return QStringLiteral("K");
    if (description.contains(QLatin1String("cyan")))
        return QStringLiteral("C");
    if (description.contains(QLatin1String("magenta")))
        return QStringLiteral("M");
    if (description.contains(QLatin1String("yellow")))
        return QStringLiteral("Y");
    return QString::number(position + 1);
}

void paintPrinter(QPainter *painter, const QStyleOptionViewItem &option, const QRect &r, const QJsonObject &printer)
{
    QFont font = option.font;
    font.setWeight(QFont::Bold);
    painter->setFont(font);
    painter->drawText(r, Qt::AlignLeft | Qt::AlignTop,
                      QFontMetrics(font).elidedText(readableText(printer.value(QStringLiteral("name")).toString()),
                                                    Qt::ElideRight, r.width()));
    font.setWeight(QFont::Normal);
    // The host line uses the same one-point-smaller rule with its floor of 9.
    font.setPointSize(qMax(font.pointSize() - 1, 9));
    painter->setFont(font);
    painter->setPen(themedColour("#596574"));
    painter->drawText(r, Qt::AlignLeft | Qt::AlignBottom,
                      QFontMetrics(font).elidedText(readableText(printer.value(QStringLiteral("host")).toString()),
                                                    Qt::ElideRight, r.width()));
}

// r is taken by value because its left edge is moved past the dot.
void paintStatus(QPainter *painter, QRect r, const QJsonObject &printer)
{
    const QColor colour = statusColour(printer);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    painter->drawEllipse(QPointF(r.left() + 3, r.center().y()), 3, 3);
    painter->setPen(colour);
    // The dot spans the first 6 px (centre 3, radius 3), so the text starts 8 px after it.
    r.setLeft(r.left() + 14);
    painter->drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(statusText(printer), Qt::ElideRight, r.width()));
}

void paintSupplies(QPainter *painter, const QStyleOptionViewItem &option, const QRect &r, const QJsonObject &snapshot)
{
    const QJsonObject supplies = snapshot.value(QStringLiteral("supplies")).toObject();
    const QJsonArray list = summarySupplies(supplies.value(QStringLiteral("value")).toArray(), maxCells);
    // An empty list is checked first, so a failed reading with no supplies still says "No supply
    // reading".
    if (list.isEmpty()) {
        painter->setPen(themedColour("#596574"));
        painter->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("No supply reading"));
        return;
    }
    // A failed reading, or a printer whose "reachable" is anything but JSON true, shows the stale
    // notice instead of bars.
    if (supplies.value(QStringLiteral("availability")).toString() == QLatin1String("failed")
        || snapshot.value(QStringLiteral("reachable")) != QJsonValue(true)) {
        painter->setPen(themedColour("#596574"));
        painter->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Last known · see overview"));
        return;
    }
    const int threshold = lowTonerPercent(option);
    const int n = int(qMin<qsizetype>(list.size(), maxCells));
    // n is at least 1 because the list is not empty. Example: a 300 px rect with 4 cells gives
    // (300 - 36) / 4 = 66 px per cell.
    const int w = (r.width() - cellGap * (n - 1)) / n;
    painter->setFont(smallerFont(option));
    for (int i = 0; i < n; ++i) {
        const QRect cell(r.left() + i * (w + cellGap), r.top(), w, r.height());
        const QJsonObject supply = list.at(i).toObject();
        const QJsonValue percentValue = supply.value(QStringLiteral("percent"));
        const double percent = percentValue.toDouble();
        // Only a JSON number from 0 to 100 counts. Anything else shows "?" and an empty track.
        const bool valid = percentValue.isDouble() && percent >= 0 && percent <= 100;
        const int whole = valid ? int(percent) : 0;
        // whole truncates, so with the default threshold of 20 a reading of 20.7 shows "20%" in
        // red, and 21.0 does not.
        painter->setPen(themedColour(valid && whole <= threshold ? "#a53c32" : "#354356"));
        painter->drawText(cell, Qt::AlignLeft | Qt::AlignTop,
                          supplyLetter(supply, i) + QLatin1Char(' ')
                              + (valid ? QString::number(whole) + QLatin1Char('%') : QStringLiteral("?")));
        // A 5 px track whose last row sits 5 px above the cell's bottom edge, under the label
        // drawn at the top.
        const QRectF track(cell.left(), cell.bottom() + 1 - 10, cell.width(), 5);
        painter->setPen(Qt::NoPen);
        painter->setBrush(themedColour("#e2e7ed"));
        painter->drawRoundedRect(track, 2, 2);
        if (valid) {
            QRectF fill = track;
            // The fill is proportional to the unrounded percent: 50% of a 66 px track is 33 px.
            fill.setWidth(track.width() * percent / 100.0);
            painter->setBrush(supplyColour(supply));
            painter->drawRoundedRect(fill, 2, 2);
        }
    }
}

// The current row of the focused table, ringed across its cells. The style marks
// only the current cell, which this delegate leaves unmarked (see paint).
void paintCurrentRowRing(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    // Draws nothing unless the cell belongs to the current row of a focused QTableView.
    const auto *view = qobject_cast<const QTableView *>(option.widget);
    if (view == nullptr || !view->hasFocus() || view->currentIndex().row() != index.row())
        return;
    const QHeaderView *header = view->horizontalHeader();
    const int position = header->visualIndex(index.column());
    bool first = true;
    bool last = true;
    // Hidden columns are skipped, so the left edge goes on the leftmost visible cell and the right
    // edge on the rightmost, whatever the visual order.
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column))
            continue;
        first = first && header->visualIndex(column) >= position;
        last = last && header->visualIndex(column) <= position;
    }
    constexpr int width = 2;
    const QRect r = option.rect;
    const QColor ring = focusColour();
    // Every cell of the row gets the top and bottom bars, which join into one ring across the row.
    painter->fillRect(QRect(r.left(), r.top(), r.width(), width), ring);
    painter->fillRect(QRect(r.left(), r.bottom() + 1 - width, r.width(), width), ring);
    if (first)
        painter->fillRect(QRect(r.left(), r.top(), width, r.height()), ring);
    if (last)
        painter->fillRect(QRect(r.right() + 1 - width, r.top(), width, r.height()), ring);
}

} // namespace

FleetDelegate::~FleetDelegate() = default;

void FleetDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const PrinterModel *>(index.model());
    const int column = index.column();
    // Anything not in a PrinterModel, and every column other than 0, 2 and 4, is painted the
    // standard way.
    if (model == nullptr || (column != 0 && column != 2 && column != 4)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QJsonObject printer = model->printerAt(index.row());
    const QJsonObject snapshot = printer.value(QStringLiteral("snapshot")).toObject();

    QStyleOptionViewItem background = option;
    // Filling the option from the index and then clearing its text lets the style paint only the
    // background and selection state.
    initStyleOption(&background, index);
    background.text.clear();
    // The selected row shows which printer is current; the style's focus frame
    // would only cross the name and address drawn over it.
    background.state &= ~QStyle::State_HasFocus;
    const QStyle *style = option.widget != nullptr ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    painter->save();
    // The clip keeps the bars and text inside the cell. The save and restore undo the clip, pen,
    // brush and font for the next cell.
    painter->setClipRect(option.rect);
    painter->setRenderHint(QPainter::Antialiasing);
    // Content sits 8 px in from the sides and 7 px from the top and bottom.
    const QRect r = option.rect.adjusted(8, 7, -8, -7);
    // This is the default pen for the name. The host, status and supply painters set their own
    // colours.
    painter->setPen(themedColour("#243247"));
    if (column == 0)
        paintPrinter(painter, option, r, printer);
    else if (column == 2)
        paintStatus(painter, r, printer);
    else
        paintSupplies(painter, option, r, snapshot);
    // Drawn after the content so the ring lies on top of it.
    paintCurrentRowRing(painter, option, index);
    painter->restore();
}

} // namespace kvel
