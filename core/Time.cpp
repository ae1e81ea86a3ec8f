/*
 * Formats times in the one stored UTC form and rewrites accepted ISO text into it.
 */
#include "core/Time.h"

namespace kvel {

QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString canonicalIsoUtc(const QString &text)
{
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? isoUtc(time) : QString();
}

} // namespace kvel
