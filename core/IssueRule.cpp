/*
 * Decides whether a printer issue needs attention by first normalizing its message and then
 * matching it against two case-insensitive lists of routine printer states, each of which must
 * match the whole message. Normalizing removes a leading "ddd-ddd " code and a trailing "{n}"
 * counter. A critical severity always makes an issue actionable. Otherwise, a message that is
 * wholly a sleep state or an ordinary state is not actionable. The JSON overload and the two-text
 * overload apply the same rule; the two-text overload uses one combined pattern. Each pattern is a
 * function-local static, built once on first use.
 */
#include "core/IssueRule.h"

#include <QJsonValue>
#include <QRegularExpression>

namespace kvel {

namespace {

// Each optional group widens one state word, so "Deep Sleep Mode" and "power saving" both match.
constexpr const char *SleepStates =
    "sleep(?: mode)?|deep sleep(?: mode)?|energy saver(?: mode)?|power sav(?:e|ing)(?: mode)?";
constexpr const char *OrdinaryStates =
    "ready(?: to print)?|idle|online|standby(?: mode)?|printing|warming up|warm-up|processing(?: job)?";

// The whole message must be the state: anchoredPattern also refuses a trailing line feed.
QRegularExpression statePattern(const QString &alternatives)
{
    // %1 receives the alternatives, so "Ready" and "READY TO PRINT" match, but "Ready, toner low"
    // does not.
    return QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("(?:%1)").arg(alternatives)),
                              QRegularExpression::CaseInsensitiveOption);
}

const QRegularExpression &sleepPattern()
{
    static const QRegularExpression pattern = statePattern(QLatin1String(SleepStates));
    return pattern;
}

const QRegularExpression &ordinaryPattern()
{
    static const QRegularExpression pattern = statePattern(QLatin1String(OrdinaryStates));
    return pattern;
}

// Stored event rows are classified by the thousand, so they get one pattern for both lists.
const QRegularExpression &anyStatePattern()
{
    static const QRegularExpression pattern =
        statePattern(QLatin1String(SleepStates) + QLatin1Char('|') + QLatin1String(OrdinaryStates));
    return pattern;
}

QString normalizeMessage(const QString &message)
{
    // Worked example: " 100-001 Sleep {3} " is trimmed to "100-001 Sleep {3}", then loses its code
    // prefix, then loses the counter suffix, leaving "Sleep".
    static const QRegularExpression codePrefix(QStringLiteral("^\\d{3}-\\d{3}\\s+"));
    static const QRegularExpression counterSuffix(QStringLiteral("\\s*\\{\\d+\\}\\z"));
    // The message is trimmed first so that a surrounding space cannot stop the start-anchored
    // prefix or the end-anchored suffix from matching.
    QString text = message.trimmed();
    text.remove(codePrefix);
    text.remove(counterSuffix);
    return text.trimmed();
}

bool isCritical(const QJsonObject &issue)
{
    // The comparison is exact and case-sensitive, so a missing, non-string or "Critical" severity
    // does not count as critical.
    return issue.value(QLatin1String("severity")) == QJsonValue(QStringLiteral("critical"));
}

} // namespace

QString normalizeIssueMessage(const QJsonObject &issue)
{
    return normalizeMessage(issue.value(QLatin1String("message")).toString());
}

bool isSleepState(const QJsonObject &issue)
{
    return !isCritical(issue) && sleepPattern().match(normalizeIssueMessage(issue)).hasMatch();
}

bool isActionableIssue(const QJsonObject &issue)
{
    if (isCritical(issue))
        return true;
    if (isSleepState(issue))
        return false;
    // Any message outside both lists is actionable, and that includes an empty message, because no
    // alternative matches empty text.
    return !ordinaryPattern().match(normalizeIssueMessage(issue)).hasMatch();
}

bool isActionableIssue(const QString &severity, const QString &message)
{
    if (severity == QLatin1String("critical"))
        return true;
    // Here the severity is compared case-sensitively as plain text. The combined pattern gives the
    // same answer as the sleep check followed by the ordinary check.
    return !anyStatePattern().match(normalizeMessage(message)).hasMatch();
}

} // namespace kvel
