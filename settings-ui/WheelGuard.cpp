#include "settings-ui/WheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace kvel {
namespace {

QAbstractScrollArea *scrollAreaAround(const QWidget *field)
{
    for (QWidget *above = field->parentWidget(); above != nullptr; above = above->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(above))
            return area;
    }
    return nullptr;
}

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto *field = static_cast<QWidget *>(watched);
        if (field->hasFocus())
            return false;
        // Handed to the page as if the field were not there. Sent on rather than
        // left to propagate: Qt passes only spontaneous wheel events to parents.
        if (QAbstractScrollArea *page = scrollAreaAround(field))
            QCoreApplication::sendEvent(page->viewport(), event);
        else
            event->ignore();
        return true;
    }
};

void guard(QWidget *field, WheelGuard *filter)
{
    field->setFocusPolicy(Qt::StrongFocus);
    field->installEventFilter(filter);
}

} // namespace

void guardWheel(QWidget *root)
{
    auto *filter = new WheelGuard(root);
    for (QAbstractSpinBox *field : root->findChildren<QAbstractSpinBox *>())
        guard(field, filter);
    for (QComboBox *field : root->findChildren<QComboBox *>())
        guard(field, filter);
}

} // namespace kvel
