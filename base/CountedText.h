#pragma once

#include <QString>

namespace kvel {

// A count and the words that agree with it: "1 printer", "3 printers".
inline QString countedText(qint64 count, const QString &one, const QString &many)
{
    return QString::number(count) + u' ' + (count == 1 ? one : many);
}

} // namespace kvel
