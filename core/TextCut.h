#pragma once

#include <QString>

namespace kvel {

// The first maximum UTF-16 code units of text, one fewer when the cut would leave the
// high half of a surrogate pair behind (which UTF-8 would turn into U+FFFD).
QString cutText(const QString &text, qsizetype maximum);

} // namespace kvel
