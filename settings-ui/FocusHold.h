#pragma once

#include <QPointer>
#include <QWidget>

namespace kvel {

// Keeps the keyboard focus where the person left it while a request disables a
// page's controls. Qt hands the focus of a widget being disabled to the next
// enabled one, which may be a button that a following Space presses (on the
// settings page, "Quit Inkrow and stop monitoring"). Held, the focus rests on the
// page itself, or on rest where one is named (a widget that shows it has the focus
// and says what is going on), and goes back once the widget that had it is enabled
// again.
class FocusHold {
public:
    explicit FocusHold(QWidget *page, QWidget *rest = nullptr);

    // Before disabling: takes the focus from a widget of the page. When that widget
    // stays disabled after the request, the focus goes to fallback instead.
    void hold(QWidget *fallback = nullptr);
    // After enabling: gives it back, or to next where the request's outcome says the
    // person goes on there, unless the person moved it meanwhile.
    void release(QWidget *next = nullptr);

private:
    QWidget *m_page;
    QWidget *m_rest;
    QPointer<QWidget> m_held;
    QPointer<QWidget> m_fallback;
};

} // namespace kvel
