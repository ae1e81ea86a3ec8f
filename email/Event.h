#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace kvel::email {

// One notification condition of one printer.
struct Event {
    QString key;      // identity within the printer: "offline", "error:...", "toner:..."
    int event = 0;    // EventKind
    QString message;  // shown on the card and in the e-mail
    QString source;   // "reachability", "bits", "alerts" or "supplies"
    QString supplyId; // the supply's index text for "supplies", else empty
    QDateTime observedAt;
};

// An array of {"key", "event", "message", "source", "supplyId", "observedAt"}, every
// member present; an invalid time is written as "".
QJsonArray eventsToJson(const QList<Event> &events);
// Reads what eventsToJson wrote, leniently: anything missing reads empty or 0.
QList<Event> readEvents(const QJsonValue &array);

} // namespace kvel::email
