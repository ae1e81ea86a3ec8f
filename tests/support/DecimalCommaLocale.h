#pragma once

#include <QByteArray>
#include <QLocale>

namespace kvel::test {

// While it lives, the C library (LC_ALL) and Qt's default locale are German, whose
// decimal separator is a comma: what a program started under LC_ALL=de_DE.UTF-8 gets
// once Qt has set the process locale from the environment. active() is false on a
// machine without that locale (tools/setup-debian.sh test generates it).
class DecimalCommaLocale {
public:
    DecimalCommaLocale();
    ~DecimalCommaLocale();
    DecimalCommaLocale(const DecimalCommaLocale &) = delete;
    DecimalCommaLocale &operator=(const DecimalCommaLocale &) = delete;

    bool active() const { return m_active; }

private:
    QByteArray m_previous;
    QLocale m_previousDefault;
    bool m_active = false;
};

} // namespace kvel::test

// Declares a DecimalCommaLocale named name, or skips the current Qt test with a clear
// message when the machine has no such locale.
#define KVEL_USE_DECIMAL_COMMA(name)                                                              \
    const kvel::test::DecimalCommaLocale name;                                                    \
    if (!name.active())                                                                           \
    QSKIP("the de_DE.UTF-8 locale is not generated on this machine (tools/setup-debian.sh test)")
