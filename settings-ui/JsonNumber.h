#pragma once

#include <QJsonValue>

namespace kvel {

// A whole JSON number as an integer; the fallback for anything else.
inline qint64 wholeNumber(const QJsonValue &value, qint64 fallback = 0)
{
    const double number = value.toDouble();
    return value.isDouble() && number >= -9007199254740992.0 && number <= 9007199254740992.0
                   && number == double(qint64(number))
               ? qint64(number)
               : fallback;
}

} // namespace kvel
