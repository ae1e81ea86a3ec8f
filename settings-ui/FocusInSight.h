#pragma once

#include <QObject>

class QEvent;

namespace kvel {

// A control inside a scroll area that is not whole in view comes into view, its
// focus ring and some room around it, whenever it takes the keyboard focus: by Tab
// or Shift+Tab from outside the area (Qt scrolls only for a Tab pressed inside it),
// from a tab page being shown, or from code that hands it the focus after an
// action. Not for a click: the person pointed at it where they see it, and
// content moving under the pointer between press and release would lose the
// click. Nor when the window comes back to the front: a page the person scrolled
// stays where they left it.
class FocusInSight : public QObject {
public:
    // Watches every window of the application; once, however often it is called.
    static void install();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};

} // namespace kvel
