#pragma once

#include <QPointer>
#include <QWidget>

namespace kvel {

// Keeps the keyboard focus where the person left it while a request disables a
// page's controls. Qt hands the focus of a widget being disabled to the next
// enabled one, which may be a button that a following Space presses (on the
// settings page, "Quit Inkrow and stop monitoring"). Held, the focus rests on the
// page itself, and goes back once the widget that had it is enabled again.
class FocusHold {
public:
    explicit FocusHold(QWidget *page);

    // Before disabling: takes the focus from a widget of the page.
    void hold();
    // After enabling: gives it back, unless the person moved it meanwhile.
    void release();

private:
    QWidget *m_page;
    QPointer<QWidget> m_held;
};

} // namespace kvel
