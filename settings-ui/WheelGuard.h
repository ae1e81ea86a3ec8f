#pragma once

class QWidget;

namespace kvel {

// Spin boxes, combo boxes and date and time fields under root change on the mouse
// wheel only once the user picked them, by click or tab (the wheel gives them no
// focus). Until then the wheel scrolls the page they sit in, so scrolling past a
// field never changes it.
void guardWheel(QWidget *root);

} // namespace kvel
