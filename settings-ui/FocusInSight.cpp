#include "settings-ui/FocusInSight.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

namespace kvel {
namespace {

// Room kept around the control where the view has it, as Qt keeps for a Tab
// inside an area: the label or neighbour beside a field shows with it.
constexpr int room = 50;

// How far the content moves along one axis so that [start, end), in the view's
// coordinates, shows within [0, length): not at all where it shows whole; else
// with up to room to spare where it fits, and from its start where it does not.
int shiftToShow(int start, int end, int length)
{
    if (start >= 0 && end <= length)
        return 0;
    const int spare = qBound(0, (length - (end - start)) / 2, room);
    if (start < 0 || end - start > length)
        return start - spare;
    return end + spare - length;
}

void bringIntoView(QScrollArea *area, const QWidget *control)
{
    const QRect place(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
    const QSize view = area->viewport()->size();
    QScrollBar *vertical = area->verticalScrollBar();
    vertical->setValue(vertical->value() + shiftToShow(place.top(), place.bottom() + 1, view.height()));
    // Right to left, the horizontal offset counts from the right.
    const int across = shiftToShow(place.left(), place.right() + 1, view.width());
    QScrollBar *horizontal = area->horizontalScrollBar();
    horizontal->setValue(horizontal->value() + (area->isRightToLeft() ? -across : across));
}

} // namespace

void FocusInSight::install()
{
    static QPointer<FocusInSight> installed;
    if (installed != nullptr)
        return;
    installed = new FocusInSight(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(installed);
}

bool FocusInSight::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::FocusIn || !watched->isWidgetType())
        return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
    if (reason == Qt::MouseFocusReason || reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
        return false;
    auto *control = static_cast<QWidget *>(watched);
    // A page that holds the focus while a request runs is no control: it stays
    // scrolled where the person had it.
    if ((control->focusPolicy() & Qt::TabFocus) != Qt::TabFocus)
        return false;
    // Innermost first, so that each area around shows where the one inside put it.
    for (QWidget *around = control->parentWidget(); around != nullptr; around = around->parentWidget()) {
        auto *area = qobject_cast<QScrollArea *>(around);
        if (area != nullptr && area->widget() != nullptr && area->widget()->isAncestorOf(control))
            bringIntoView(area, control);
    }
    return false;
}

} // namespace kvel
