#pragma once

class QWidget;

namespace kvel {

// Tab and Shift+Tab move the keyboard focus out of every table, tree and text box
// under root, so that they reach the controls after it. Qt's tables move between
// their cells on Tab and wrap from the last row to the first, and a text box takes
// Tab as a character: either way a keyboard user could not get past them. Arrow
// keys still move within a table, and no text box of the window needs a tab character.
void letTabLeave(QWidget *root);

} // namespace kvel
