/*
 * Table-driven Qt tests for two quoting functions: one quotes an argument for a Windows command
 * line, the other quotes it for a desktop entry's Exec value. Each _data slot lists an input and
 * the exact quoted text expected, and the matching slot fetches one row at a time and compares.
 * The C++ escapes double every backslash, so "\\\\" in a row is one backslash in the real string.
 */
#include "platform/ArgumentQuoting.h"
#include "platform/LoginStart.h"

#include <QtTest>

using namespace kvel;

class TestArgumentQuoting : public QObject {
    Q_OBJECT

private slots:
    void windowsArgument_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("quoted");
        QTest::addRow("path with a space") << "C:\\Program Files\\x" << "\"C:\\Program Files\\x\"";
        // A trailing backslash is doubled so that it cannot escape the closing quote.
        QTest::addRow("trailing backslash") << "C:\\data\\" << "\"C:\\data\\\\\"";
        // Two backslashes before a quote become four, plus one more that escapes the quote itself.
        QTest::addRow("two backslashes then a quote") << "a\\\\\"b" << "\"a\\\\\\\\\\\"b\"";
        QTest::addRow("lone quote") << "say \"hi\"" << "\"say \\\"hi\\\"\"";
        // Backslashes that are not followed by a quote pass through unchanged, even a leading
        // pair.
        QTest::addRow("backslashes inside stay single") << "\\\\server\\share" << "\"\\\\server\\share\"";
        QTest::addRow("empty") << "" << "\"\"";
        QTest::addRow("no space still quoted") << "plain" << "\"plain\"";
    }

    void windowsArgument()
    {
        QFETCH(QString, argument);
        QFETCH(QString, quoted);
        // The function works on wide strings, so both sides go through std::wstring.
        QCOMPARE(QString::fromStdWString(quoteWindowsArgument(argument.toStdWString())), quoted);
    }

    // What a desktop entry file holds after "Exec=" for one argument.
    void execArgument_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("quoted");
        QTest::addRow("space") << "/opt/kvel inkrow/bin" << "\"/opt/kvel inkrow/bin\"";
        // The quote becomes backslash-quote inside the quotes, and that backslash is then doubled
        // once more by the desktop entry's own escaping.
        QTest::addRow("quote") << "a\"b" << "\"a\\\\\"b\"";
        QTest::addRow("backslash") << "a\\b" << "\"a\\\\\\\\b\"";
        // Dollar and backtick each get an escaping backslash, which is doubled in turn like any
        // other backslash.
        QTest::addRow("dollar and backtick") << "$HOME`id`" << "\"\\\\$HOME\\\\`id\\\\`\"";
        // Percent is doubled so that "%u" is not read as a field code.
        QTest::addRow("percent is no field code") << "50%u" << "\"50%%u\"";
        // The newline and tab come out as the two-character escapes \n and \t, so the value stays
        // on one line.
        QTest::addRow("line break stays inside the line") << "a\nb\tc" << "\"a\\nb\\tc\"";
        QTest::addRow("empty") << "" << "\"\"";
    }

    void execArgument()
    {
        QFETCH(QString, argument);
        QFETCH(QString, quoted);
        QCOMPARE(quoteExecArgument(argument), quoted);
    }
};

QTEST_GUILESS_MAIN(TestArgumentQuoting)
#include "tst_argumentquoting.moc"
