#include "settings-ui/FocusHold.h"

namespace kvel {

FocusHold::FocusHold(QWidget *page, QWidget *rest)
    : m_page(page)
    , m_rest(rest != nullptr ? rest : page)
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
    m_rest->setFocus(Qt::OtherFocusReason);
}

void FocusHold::release(QWidget *next)
{
    QWidget *target = next != nullptr ? next : m_held.data();
    if (target != nullptr && !target->isEnabled())
        target = m_fallback;
    m_held = nullptr;
    m_fallback = nullptr;
    if (target != nullptr && target->isEnabled() && m_page->window()->focusWidget() == m_rest)
        target->setFocus(Qt::OtherFocusReason);
}

} // namespace kvel
