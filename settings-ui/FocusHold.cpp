#include "settings-ui/FocusHold.h"

namespace kvel {

FocusHold::FocusHold(QWidget *page)
    : m_page(page)
{
}

void FocusHold::hold(QWidget *fallback)
{
    // The window's focus widget, whether or not the window is active: Qt moves it
    // in either case.
    QWidget *focused = m_page->window()->focusWidget();
    if (focused == nullptr || !m_page->isAncestorOf(focused))
        return;
    m_held = focused;
    m_fallback = fallback;
    m_page->setFocus(Qt::OtherFocusReason);
}

void FocusHold::release(QWidget *next)
{
    QWidget *target = next != nullptr ? next : m_held.data();
    if (target != nullptr && !target->isEnabled())
        target = m_fallback;
    m_held = nullptr;
    m_fallback = nullptr;
    if (target != nullptr && target->isEnabled() && m_page->window()->focusWidget() == m_page)
        target->setFocus(Qt::OtherFocusReason);
}

} // namespace kvel
