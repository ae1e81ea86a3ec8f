#include "settings-ui/FocusHold.h"

namespace kvel {

FocusHold::FocusHold(QWidget *page)
    : m_page(page)
{
}

void FocusHold::hold()
{
    // The window's focus widget, whether or not the window is active: Qt moves it
    // in either case.
    QWidget *focused = m_page->window()->focusWidget();
    if (focused == nullptr || !m_page->isAncestorOf(focused))
        return;
    m_held = focused;
    m_page->setFocus(Qt::OtherFocusReason);
}

void FocusHold::release()
{
    QWidget *held = m_held;
    m_held = nullptr;
    if (held != nullptr && held->isEnabled() && m_page->window()->focusWidget() == m_page)
        held->setFocus(Qt::OtherFocusReason);
}

} // namespace kvel
