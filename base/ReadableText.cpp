/*
 * Copies the text and blanks each listed UTF-16 unit in place, so the result keeps the input's
 * length; surrogate units pass untouched.
 */
#include "base/ReadableText.h"

namespace kvel {

QString readableText(const QString &text)
{
    QString readable = text;
    for (QChar &c : readable) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E)
            || (u >= 0x2066 && u <= 0x2069))
            c = QLatin1Char(' ');
    }
    return readable;
}

} // namespace kvel
