/*
 * Works on its by-value copy in place, one UTF-16 unit each; length stays.
 */
#include "base/PrinterText.h"

namespace kvel {

QString printerText(QString text)
{
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace kvel
