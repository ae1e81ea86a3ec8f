#pragma once

#include <QList>

class QTableView;

namespace kvel {

// Keeps a table's columns fitted to its width, its text columns served first.
// Each text column is given at least a readable width (or its content's, when
// that is less); the other columns take what their content needs from the rest,
// their cells and captions wrapping at blanks onto the two lines that the table's
// rows hold; when the rest is too little the widest of them give way first and
// elide (a cell's tool tip keeps its whole text); room to spare goes to the text
// columns. Nothing scrolls sideways.
void fitTextColumnsFirst(QTableView *table, const QList<int> &textColumns);

} // namespace kvel
