/*
 * Builds the placeholder reading used when no value was read, with null value and observation
 * time.
 */
#include "monitoring/Reading.h"

#include <QJsonValue>

namespace kvel {

QJsonObject emptyReading(const QString &availability)
{
    return QJsonObject{{QStringLiteral("value"), QJsonValue::Null},
                       {QStringLiteral("observedAt"), QJsonValue::Null},
                       {QStringLiteral("availability"), availability}};
}

} // namespace kvel
