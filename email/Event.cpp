/*
 * Converts condition events to and from JSON arrays; eventsToJson's output read back with
 * readEvents gives the same fields, with an invalid time written as an empty string and read back
 * as an invalid time.
 */
#include "email/Event.h"

#include <QJsonObject>

#include <cmath>
#include <limits>

namespace kvel::email {
namespace {

// Reads an integer strictly: a non-number reads 0, and so does any fractional or out-of-range
// number; for example 3.0 gives 3 and 2.5 gives 0.
int wholeNumber(const QJsonValue &value)
{
    const double number = value.toDouble(0);
    if (number != std::floor(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return 0;
    return int(number);
}

} // namespace

QJsonArray eventsToJson(const QList<Event> &events)
{
    QJsonArray array;
    for (const Event &event : events) {
        array.append(QJsonObject{
            {QStringLiteral("key"), event.key},
            {QStringLiteral("event"), event.event},
            {QStringLiteral("message"), event.message},
            {QStringLiteral("source"), event.source},
            {QStringLiteral("supplyId"), event.supplyId},
            {QStringLiteral("observedAt"),
             event.observedAt.isValid() ? event.observedAt.toUTC().toString(Qt::ISODateWithMs) : QString()}});
    }
    return array;
}

QList<Event> readEvents(const QJsonValue &array)
{
    QList<Event> events;
    // A non-array value reads as an empty list; an element that is not an object still adds an
    // Event, with every field empty or 0.
    for (const QJsonValue &element : array.toArray()) {
        const QJsonObject object = element.toObject();
        events.append(Event{
            object.value(QStringLiteral("key")).toString(),
            wholeNumber(object.value(QStringLiteral("event"))),
            object.value(QStringLiteral("message")).toString(),
            object.value(QStringLiteral("source")).toString(),
            object.value(QStringLiteral("supplyId")).toString(),
            QDateTime::fromString(object.value(QStringLiteral("observedAt")).toString(), Qt::ISODateWithMs)});
    }
    return events;
}

} // namespace kvel::email
