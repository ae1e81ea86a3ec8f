#include "settings-ui/TextColumnsFirst.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

namespace kvel {
namespace {

constexpr int readableCharacters = 16;
// However little room there is, a column keeps a few letters in sight.
constexpr int leastCharacters = 4;

// Cells of the columns that may use both of the row's lines.
class WrappingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->features |= QStyleOptionViewItem::WrapText;
    }
};

// The text split at the blank that leaves its longer line shortest, as the two
// lines it then takes; a text without blanks stays one line.
QStringList twoLines(const QString &text, const std::function<int(const QString &)> &width)
{
    QStringList best{text};
    int narrowest = width(text);
    for (qsizetype blank = text.indexOf(QLatin1Char(' ')); blank >= 0;
         blank = text.indexOf(QLatin1Char(' '), blank + 1)) {
        const QStringList lines{text.left(blank), text.mid(blank + 1)};
        const int wider = std::max(width(lines[0]), width(lines[1]));
        if (wider < narrowest) {
            narrowest = wider;
            best = lines;
        }
    }
    return best;
}

// The widest of the lines' widths.
int widest(const QStringList &lines, const std::function<int(const QString &)> &width)
{
    int most = 0;
    for (const QString &line : lines)
        most = std::max(most, width(line));
    return most;
}

// Widths at water level: each column's own width, but none above the level and
// none below its floor. The level is the highest whose total fits the room.
QList<int> levelled(const QList<int> &wanted, const QList<int> &floors, int room)
{
    const auto at = [&](int level) {
        QList<int> widths;
        for (qsizetype i = 0; i < wanted.size(); ++i)
            widths.append(std::max(floors[i], std::min(wanted[i], level)));
        return widths;
    };
    const auto total = [](const QList<int> &widths) { return std::accumulate(widths.cbegin(), widths.cend(), 0); };
    int low = 0;
    int high = wanted.isEmpty() ? 0 : *std::max_element(wanted.cbegin(), wanted.cend());
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (total(at(middle)) <= room)
            low = middle;
        else
            high = middle - 1;
    }
    return at(low);
}

class ColumnFitter : public QObject {
public:
    ColumnFitter(QTableView *table, const QList<int> &textColumns)
        : QObject(table)
        , m_table(table)
        , m_textColumns(textColumns)
    {
        m_pending.setSingleShot(true);
        m_pending.setInterval(0);
        connect(&m_pending, &QTimer::timeout, this, [this] { fit(); });
        // Contents change cell by cell: one fit once they are all in.
        QAbstractItemModel *model = table->model();
        const auto later = [this] { m_pending.start(); };
        connect(model, &QAbstractItemModel::modelReset, this, later);
        connect(model, &QAbstractItemModel::layoutChanged, this, later);
        connect(model, &QAbstractItemModel::rowsInserted, this, later);
        connect(model, &QAbstractItemModel::rowsRemoved, this, later);
        connect(model, &QAbstractItemModel::dataChanged, this, later);
        connect(model, &QAbstractItemModel::headerDataChanged, this, later);

        QHeaderView *header = table->horizontalHeader();
        header->setSectionResizeMode(QHeaderView::Fixed);
        header->setStretchLastSection(false);
        header->setTextElideMode(Qt::ElideNone); // a caption wraps rather than elides
        auto *wrapping = new WrappingDelegate(this);
        for (int column = 0; column < model->columnCount(); ++column) {
            model->setHeaderData(column, Qt::Horizontal, int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap),
                                 Qt::TextAlignmentRole);
            if (!m_textColumns.contains(column))
                table->setItemDelegateForColumn(column, wrapping);
        }
        table->viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            fit();
        return false;
    }

private:
    // Rounded up, as the cell lays its text out in fractions of a pixel.
    int cellTextWidth(const QString &text) const
    {
        return int(std::ceil(QFontMetricsF(m_table->font()).horizontalAdvance(text)));
    }

    QSize captionSize(const QString &text) const
    {
        QHeaderView *header = m_table->horizontalHeader();
        QStyleOptionHeader option;
        option.initFrom(header);
        option.orientation = Qt::Horizontal;
        option.text = text;
        return header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
    }
    int captionWidth(const QString &text) const { return captionSize(text).width(); }

    // What a cell adds to its text.
    int cellPadding() const
    {
        const QModelIndex first = m_table->model()->index(0, 0);
        if (!first.isValid())
            return 0;
        const auto cellWidth = [this](const QString &text) { return cellTextWidth(text); };
        const QStringList lines = first.data().toString().split(QLatin1Char('\n'));
        return m_table->sizeHintForIndex(first).width() - widest(lines, cellWidth);
    }

    // What a column needs on one line and on the row's two lines: its caption and
    // every cell, each with the cell's own padding.
    std::pair<int, int> needs(int column) const
    {
        const auto cellWidth = [this](const QString &text) { return cellTextWidth(text); };
        const auto captionLine = [this](const QString &text) { return captionWidth(text); };
        // The header's own measure of its caption, less what wrapping it saves.
        const QString caption = m_table->model()->headerData(column, Qt::Horizontal).toString();
        int oneLine = m_table->horizontalHeader()->sectionSizeHint(column);
        int twoLine = oneLine - captionWidth(caption) + widest(twoLines(caption, captionLine), captionLine);
        for (int row = 0; row < m_table->model()->rowCount(); ++row) {
            const QModelIndex index = m_table->model()->index(row, column);
            const QString text = index.data().toString();
            const int whole = m_table->sizeHintForIndex(index).width();
            const int padding = whole - widest(text.split(QLatin1Char('\n')), cellWidth);
            oneLine = std::max(oneLine, whole);
            twoLine = std::max(twoLine, padding + widest(twoLines(text, cellWidth), cellWidth));
        }
        return {oneLine, twoLine};
    }

    void fit()
    {
        QAbstractItemModel *model = m_table->model();
        // Reckoned as if the vertical scroll bar were there: the header's height,
        // which follows the widths, then never shows or hides it in turn.
        const QScrollBar *bar = m_table->verticalScrollBar();
        const int barRoom = bar->isVisible() ? 0 : bar->sizeHint().width();
        const int room = m_table->viewport()->width() - barRoom;
        const int letter = m_table->fontMetrics().averageCharWidth();
        const int readable = readableCharacters * letter + cellPadding();
        const int least = leastCharacters * letter + cellPadding();
        QList<int> fixed;
        QList<int> texts;
        QList<int> fixedOneLine;
        QList<int> fixedTwoLines;
        QList<int> fixedFloors;
        QList<int> textWanted;
        QList<int> textFloors;
        for (int column = 0; column < model->columnCount(); ++column) {
            const auto [oneLine, twoLine] = needs(column);
            if (m_textColumns.contains(column)) {
                texts.append(column);
                textWanted.append(oneLine);
                textFloors.append(std::min(oneLine, readable));
            } else {
                fixed.append(column);
                fixedOneLine.append(oneLine);
                fixedTwoLines.append(twoLine);
                fixedFloors.append(std::min(twoLine, least));
            }
        }
        const auto sum = [](const QList<int> &widths) { return std::accumulate(widths.cbegin(), widths.cend(), 0); };

        // The text columns' floors come first, then the other columns on the
        // row's two lines (the widest giving way first when even that is too
        // much), then the text columns up to their contents; only then may the
        // other columns spread to one line, and what is left goes to the text.
        QList<int> fixedWidths = levelled(fixedTwoLines, fixedFloors, room - sum(textFloors));
        QList<int> textWidths = levelled(textWanted, textFloors, room - sum(fixedWidths));
        fixedWidths = levelled(fixedOneLine, fixedWidths, room - sum(textWidths));
        const int spare = room + barRoom - sum(textWidths) - sum(fixedWidths);
        for (qsizetype i = 0; spare > 0 && i < textWidths.size(); ++i)
            textWidths[i] += spare / int(textWidths.size())
                             + (i == textWidths.size() - 1 ? spare % int(textWidths.size()) : 0);

        // A caption too wide for its column takes two lines, and the header their height.
        QHeaderView *header = m_table->horizontalHeader();
        int headerHeight = 0;
        for (qsizetype i = 0; i < fixed.size(); ++i) {
            header->resizeSection(fixed[i], fixedWidths[i]);
            if (fixedWidths[i] < header->sectionSizeHint(fixed[i])) {
                const QString caption = model->headerData(fixed[i], Qt::Horizontal).toString();
                const auto captionLine = [this](const QString &text) { return captionWidth(text); };
                const QString wrapped = twoLines(caption, captionLine).join(QLatin1Char('\n'));
                headerHeight = std::max(headerHeight, captionSize(wrapped).height());
            }
        }
        for (qsizetype i = 0; i < texts.size(); ++i)
            header->resizeSection(texts[i], textWidths[i]);
        header->setMinimumHeight(headerHeight);
    }

    QTableView *m_table;
    const QList<int> m_textColumns;
    QTimer m_pending;
};

} // namespace

void fitTextColumnsFirst(QTableView *table, const QList<int> &textColumns)
{
    new ColumnFitter(table, textColumns);
}

} // namespace kvel
