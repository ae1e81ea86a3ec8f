#pragma once

#include <QString>

namespace kvel::theme {

// The colour of every focus ring, one for each scheme: the sheets' focus rules
// and the views that paint their own ring take it from here.
inline constexpr char focusLight[] = "#2766dc";
inline constexpr char focusDark[] = "#8db8ff";

// The window's style sheet in light-scheme colours.
QString baseSheet();
// Rules appended as they are in the dark scheme (their colours are dark already).
QString darkAdditions();
// Spin box and combo box arrows, check boxes and radio buttons, and the focus
// ring of controls without a border; "%1" names the images' scheme.
QString controlsSheet();

} // namespace kvel::theme
