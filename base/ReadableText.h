#pragma once

#include <QString>

namespace kvel {

// For what is shown (PrinterText.h is for what is stored).
// Text as people read it on one line: every C0 and C1 control and DEL (below
// U+0020, U+007F to U+009F), the line and paragraph separators (U+2028, U+2029) and
// every bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to
// U+2069) becomes a space. Printers name themselves, their models and supplies;
// cleaned, such a text stays on its line and in its order wherever it is shown (a
// card line, a subject, the window), whoever typed or sent it.
QString readableText(const QString &text);

} // namespace kvel
