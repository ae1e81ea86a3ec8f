/*
 * Truncates text to a UTF-16 length without splitting a surrogate pair at the cut.
 */
#include "core/TextCut.h"

namespace kvel {

QString cutText(const QString &text, qsizetype maximum)
{
    if (text.size() <= maximum)
        return text;
    qsizetype length = maximum;
    if (length > 0 && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

} // namespace kvel
