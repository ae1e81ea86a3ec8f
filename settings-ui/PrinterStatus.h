#pragma once

#include "base/Error.h"

#include <QColor>
#include <QString>

namespace kvel {

// The window's one vocabulary for a printer's state: the fleet table, its painted
// rows and the inspector all call these. Colours come already themed.
// A printer is a list row: its configuration with "snapshot", "canPoll" and
// "credentialMode" beside it.
QString statusText(const Json &printer);
QColor statusColour(const Json &printer);
QColor supplyColour(const Json &supply);
// Whether the printer waits for its credentials: none are stored, or its last poll
// could not read them (an unreadable secret still reads as stored).
bool needsCredentials(const Json &printer);
// A "printers.get" reply in the shape of a list row.
Json printerRow(const Json &details);
// An ISO 8601 UTC time for people, in the IANA zone named (the computer's own for
// an empty or unknown name); "Not yet recorded" when the text is not a time.
QString formatTime(const QString &isoTime, const QString &timeZone);

} // namespace kvel
