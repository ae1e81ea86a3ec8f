#pragma once

#include <QStyledItemDelegate>

namespace kvel {

// Paints the Printer, Status and Supplies cells of a fleet row as a small card;
// everything else is painted the standard way. The supply threshold is the view's
// "lowTonerPercent" property (20 without one).
class FleetDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    ~FleetDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace kvel
