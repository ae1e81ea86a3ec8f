/*
 * Turns one printer snapshot into its active conditions and the ones that opened or ended since
 * the previous set. Issue readings from the "bits" and "alerts" sources and low toner levels
 * become Events keyed by text, and an unreachable printer becomes one "offline" Event. An earlier
 * condition missing from the new set ends only when its own source, or for toner its own supply,
 * was freshly read. Keys drive both the matching against earlier events and the order of the
 * output lists.
 */
#include "email/Conditions.h"

#include "core/CredentialsUnavailable.h"
#include "core/IssueRule.h"
#include "email/NotificationCard.h"
#include "email/model/Settings.h"

#include <QJsonArray>
#include <QLocale>
#include <QMap>
#include <QSet>

#include <cmath>

namespace kvel::email {
namespace {

const QString reachabilitySource = QStringLiteral("reachability");
const QString suppliesSource = QStringLiteral("supplies");

QDateTime parseTime(const QJsonValue &value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

// A detected-error-state bit names the kind: no paper, input tray empty, jam, door open.
int bitsKind(const QString &issueKey)
{
    // The bit number is the text after the last colon and must be all ASCII digits, so "bits:x:"
    // or "bits:x:1a" give OtherFault, as does a digit run too long for toInt.
    if (!issueKey.startsWith(QLatin1StringView("bits:")))
        return OtherFault;
    const QString number = issueKey.mid(issueKey.lastIndexOf(QLatin1Char(':')) + 1);
    bool ok = !number.isEmpty();
    for (const QChar c : number)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const int bit = ok ? number.toInt(&ok) : -1;
    if (!ok)
        return OtherFault;
    switch (bit) {
    case 1:
    case 13:
        return PaperEmpty;
    case 5:
        return PaperJam;
    case 4:
        return CoverOpen;
    default:
        return OtherFault;
    }
}

void addIssueConditions(const QString &source, const QJsonObject &reading, const QDateTime &observedAt,
                        QMap<QString, Event> &current)
{
    for (const QJsonValue &value : reading.value(QStringLiteral("value")).toArray()) {
        const QJsonObject issue = value.toObject();
        if (!isActionableIssue(issue))
            continue;
        const QString issueKey = issue.value(QStringLiteral("key")).toString();
        // Severity is part of the key, e.g. "error:alerts:K:warning", so the same issue at a new
        // severity is a new condition and the old key can end.
        const QString key = QStringLiteral("error:") + source + QLatin1Char(':') + issueKey + QLatin1Char(':')
                            + issue.value(QStringLiteral("severity")).toString();
        // Only "bits" keys map to named kinds; every "alerts" issue is OtherFault.
        const int kind = source == QLatin1StringView("bits") ? bitsKind(issueKey) : OtherFault;
        current.insert(key, Event{key, kind, issue.value(QStringLiteral("message")).toString(), source,
                                  QString(), observedAt});
    }
}

void addTonerConditions(const QJsonObject &supplies, const QDateTime &observedAt, int lowTonerPercent,
                        QMap<QString, Event> &current, QSet<QString> &evaluatedSupplies)
{
    for (const QJsonValue &value : supplies.value(QStringLiteral("value")).toArray()) {
        const QJsonObject supply = value.toObject();
        const int type = supply.value(QStringLiteral("type")).toInt(0);
        const QJsonValue percentValue = supply.value(QStringLiteral("percent"));
        // toInt(0) turns a missing or non-integer type into 0, so only types 3 and 21 with a
        // numeric percent are judged.
        if ((type != 3 && type != 21) || !percentValue.isDouble())
            continue;
        const double percent = percentValue.toDouble();
        // A non-finite or out-of-range level is skipped before its index is recorded, so it cannot
        // end an earlier toner condition.
        if (!std::isfinite(percent) || percent < 0 || percent > 100)
            continue;
        const QString index = jsonText(supply.value(QStringLiteral("index")));
        if (index.isEmpty())
            continue;
        // Recorded before the threshold test: with threshold 10, a fresh 42% opens nothing yet
        // lets an earlier "toner:" condition for this index end.
        evaluatedSupplies.insert(index);
        // A level equal to the threshold counts as low: 10% with lowTonerPercent 10 opens a
        // condition.
        if (percent > lowTonerPercent)
            continue;
        const QString key = QStringLiteral("toner:") + index;
        const QString message = supply.value(QStringLiteral("description")).toString() + QStringLiteral(": ")
                                + printfNumber(percent, 6) + QStringLiteral("% remaining");
        current.insert(key, Event{key, LowToner, message, suppliesSource, index, observedAt});
    }
}

} // namespace

QString jsonText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // A number prints in its shortest form, so 3.0 gives "3" and 1.5 gives "1.5".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    return QString();
}

bool isFreshReading(const QJsonObject &reading, const QDateTime &observedAt)
{
    // observedAt must be valid because all invalid QDateTimes compare equal; equality is by
    // instant, so the same moment written with another offset still matches.
    return reading.value(QStringLiteral("availability")) == QJsonValue(QStringLiteral("available"))
           && observedAt.isValid() && parseTime(reading.value(QStringLiteral("observedAt"))) == observedAt;
}

ConditionUpdate evaluateConditions(const QList<Event> &previous, const QJsonObject &snapshot,
                                   int lowTonerPercent)
{
    QMap<QString, Event> previousByKey;
    // QMap::insert replaces, so an earlier event with a duplicate key leaves only the last one
    // here.
    for (const Event &event : previous)
        previousByKey.insert(event.key, event);
    // A poll that never asked the printer observes nothing: every condition stays as it
    // was, and none opens or ends.
    if (credentialsWereUnavailable(snapshot)) {
        ConditionUpdate unchanged;
        // resolved and opened stay empty; active is the earlier set in key order, one event per
        // key.
        unchanged.active = previousByKey.values();
        return unchanged;
    }

    const QDateTime observedAt = parseTime(snapshot.value(QStringLiteral("attemptedAt")));
    // A missing or non-boolean "reachable" counts as unreachable.
    const bool reachable = snapshot.value(QStringLiteral("reachable")).toBool(false);
    QMap<QString, Event> current;
    QSet<QString> evaluatedSources;
    // Supply indexes with a fresh valid level: only these can end a toner condition.
    QSet<QString> evaluatedSupplies;

    if (reachable) {
        // Reachability counts as evaluated only on a reachable poll, which is what lets an earlier
        // "offline" condition end.
        evaluatedSources.insert(reachabilitySource);
        const QJsonObject errors = snapshot.value(QStringLiteral("errors")).toObject();
        for (const QString &source : {QStringLiteral("bits"), QStringLiteral("alerts")}) {
            const QJsonObject reading = errors.value(source).toObject();
            // A stale or unavailable reading leaves its source unevaluated, so its earlier
            // conditions carry over unchanged.
            if (!isFreshReading(reading, observedAt))
                continue;
            evaluatedSources.insert(source);
            addIssueConditions(source, reading, observedAt, current);
        }
        const QJsonObject supplies = snapshot.value(suppliesSource).toObject();
        // Supplies never enter evaluatedSources; toner conditions end per supply index through
        // evaluatedSupplies instead.
        if (isFreshReading(supplies, observedAt))
            addTonerConditions(supplies, observedAt, lowTonerPercent, current, evaluatedSupplies);
    } else {
        // While unreachable, ended below is false for every earlier event, so all of them stay
        // active beside "offline".
        const QString key = QStringLiteral("offline");
        current.insert(key, Event{key, Unreachable, QStringLiteral("Printer is unreachable through SNMP"),
                                  reachabilitySource, QString(), observedAt});
    }

    ConditionUpdate update;
    for (const Event &event : previous) {
        // An event seen again is already in current, and the new copy with its new message and
        // observedAt replaces the earlier one.
        if (current.contains(event.key))
            continue;
        // An earlier "toner:2" ends only if supply 2 had a fresh valid level in this poll; an
        // earlier "alerts" error ends only if "alerts" was freshly read.
        const bool ended = reachable
                           && (event.source != suppliesSource ? evaluatedSources.contains(event.source)
                                                              : evaluatedSupplies.contains(event.supplyId));
        if (ended)
            update.resolved.append(event);
        else
            current.insert(event.key, event);
    }
    // current is keyed, so active and opened come out in key order; carried-over events appear in
    // active but never in opened, since their keys are in previousByKey.
    for (const Event &event : std::as_const(current)) {
        update.active.append(event);
        if (!previousByKey.contains(event.key))
            update.opened.append(event);
    }
    return update;
}

} // namespace kvel::email
