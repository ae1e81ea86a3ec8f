/*
 * Switches the C and Qt locales to German for a test and back again. m_previous and
 * m_previousDefault are both taken before any change. If German is missing or has no comma, the C
 * locale is restored at once and the destructor undoes nothing.
 */
#include "tests/support/DecimalCommaLocale.h"

#include <clocale>
#include <cstring>

namespace kvel::test {

DecimalCommaLocale::DecimalCommaLocale()
    : m_previous(std::setlocale(LC_ALL, nullptr))
{
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        return;
    if (std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
        std::setlocale(LC_ALL, m_previous.constData());
        return;
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    m_active = true;
}

DecimalCommaLocale::~DecimalCommaLocale()
{
    if (!m_active)
        return;
    std::setlocale(LC_ALL, m_previous.constData());
    QLocale::setDefault(m_previousDefault);
}

} // namespace kvel::test
