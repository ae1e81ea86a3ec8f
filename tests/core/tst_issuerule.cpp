/*
 * Table-driven checks of the issue rules: each row builds a JSON issue from an optional severity
 * and message and states whether isActionableIssue and isSleepState must hold, and the two-string
 * form of isActionableIssue must give the same answer as the object form. The remaining cases
 * check that non-text fields count as absent and that normalizeIssueMessage strips a leading
 * numeric code, a trailing brace counter and the surrounding spaces.
 */
#include "core/IssueRule.h"

#include <QtTest>

using namespace kvel;

class TestIssueRule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rule_data()
    {
        QTest::addColumn<QJsonObject>("issue");
        QTest::addColumn<bool>("actionable");
        QTest::addColumn<bool>("sleep");

        // A null severity or message pointer leaves that key out of the object, so a row can model
        // a missing field; an empty string still inserts the key with empty text.
        const auto row = [](const char *name, const char *severity, const char *message,
                            bool actionable, bool sleep) {
            QJsonObject issue;
            if (severity)
                issue.insert("severity", QString::fromUtf8(severity));
            if (message)
                issue.insert("message", QString::fromUtf8(message));
            QTest::newRow(name) << issue << actionable << sleep;
        };
        // With lowercase "critical" the issue stays actionable even when the message is a ready or
        // sleep text, and it never counts as a sleep state.
        row("critical ready", "critical", "Ready", true, false);
        // Severity is matched case-sensitively: capital "Critical" with "Ready" is not actionable.
        row("Critical ready", "Critical", "Ready", false, false);
        row("critical sleep", "critical", "Sleep", true, false);
        // These four rows show sleep phrases matched after trimming and without regard to case;
        // "Sleeping" and "Sleep mode active" are not sleep states and stay actionable.
        row("sleep mode", "warning", "Sleep Mode", false, true);
        row("deep sleep padded", "warning", "  DEEP SLEEP  ", false, true);
        row("power saving mode", "warning", "Power Saving Mode", false, true);
        row("energy saver", "warning", "Energy Saver", false, true);
        row("sleeping", "warning", "Sleeping", true, false);
        row("sleep mode active", "warning", "Sleep mode active", true, false);
        // A leading digits-hyphen-digits code followed by a space is stripped before matching, so
        // "Ready" remains; glued to the word or placed mid-message it is kept and the message
        // stays actionable.
        row("code then ready", "warning", "123-456 Ready", false, false);
        row("code glued to ready", "warning", "123-456Ready", true, false);
        row("code in the middle", "warning", "Ready 123-456 idle", true, false);
        // A brace counter at the end is stripped even when glued to the word, but one in the
        // middle of the message is kept.
        row("warming up with counter", "warning", "Warming up {3}", false, false);
        row("ready with glued counter", "warning", "Ready{12}", false, false);
        row("counter in the middle", "warning", "Ready {1} now", true, false);
        row("code, state and counter", "warning", "200-001  standby mode {7}", false, false);
        row("processing job", "warning", "PROCESSING JOB", false, false);
        row("warm-up", "warning", "warm-up", false, false);
        // The inner line feed stays part of the message, so it no longer matches a ready text.
        row("ready with line feed inside", "warning", "Ready\nnow", true, false);
        row("toner low", "warning", "Toner low", true, false);
        // An empty message and an issue with no fields at all are both actionable, while a missing
        // severity with an idle message is not.
        row("empty message", "warning", "", true, false);
        row("nothing", nullptr, nullptr, true, false);
        row("no severity, idle", nullptr, "Idle", false, false);
    }

    void rule()
    {
        QFETCH(QJsonObject, issue);
        QFETCH(bool, actionable);
        QFETCH(bool, sleep);
        QCOMPARE(isActionableIssue(issue), actionable);
        QCOMPARE(isSleepState(issue), sleep);
        // The form over stored rows must agree with the object form.
        QCOMPARE(isActionableIssue(issue.value("severity").toString(), issue.value("message").toString()),
                 actionable);
    }

    void nonTextFieldsCountAsMissing()
    {
        const QJsonObject issue{{"severity", 1}, {"message", QJsonArray{"Ready"}}};
        // A number severity and an array message are treated like missing keys: the normalised
        // message is a null string and the issue is actionable, even though the array holds
        // "Ready".
        QCOMPARE(normalizeIssueMessage(issue), QString());
        QVERIFY(isActionableIssue(issue));
    }

    void normalisation()
    {
        // Example: the leading code, the doubled space, the trailing "{15}" and the outer spaces
        // all go, leaving only the inner text with its own spaces.
        QCOMPARE(normalizeIssueMessage({{"message", " 123-456  Paper jam in tray 2 {15} "}}),
                 QStringLiteral("Paper jam in tray 2"));
    }
};

QTEST_GUILESS_MAIN(TestIssueRule)
#include "tst_issuerule.moc"
