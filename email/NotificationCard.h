#pragma once

#include "email/Delivery.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kvel::email {

// The card the renderer draws and the message repeats as text:
// {"title", "severity", "lines"}, 5 to 56 lines of at most 512 UTF-16 code units.
QJsonObject buildCard(const Delivery &delivery);

// The text of one Reading for a header line: its value, "Stale: ..." or "Unavailable".
QString readingText(const QJsonValue &reading);

// Text as people read it in a card line, a subject or the delivery history: every
// C0 and C1 control and DEL (below U+0020, U+007F to U+009F), the line and paragraph
// separators (U+2028, U+2029) and every bidirectional embedding, override or isolate
// (U+202A to U+202E, U+2066 to U+2069) becomes a space, so printer-supplied text
// stays on its line and in its order.
QString readableText(const QString &text);

// Appends readableText(text) as one line; a text over 512 code units is cut to 511
// (never inside a surrogate pair) followed by an ellipsis.
void appendCardLine(QJsonArray &lines, const QString &text);

// printf's "%.Ng" of value, whatever the locale.
QString printfNumber(double value, int significantDigits);

} // namespace kvel::email
