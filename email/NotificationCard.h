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

// Appends readableText(text) as one line; a text over 512 code units is cut to 511
// (never inside a surrogate pair) followed by an ellipsis.
void appendCardLine(QJsonArray &lines, const QString &text);

// printf's "%.Ng" of value, whatever the locale.
QString printfNumber(double value, int significantDigits);

} // namespace kvel::email
