/*
 * Turns one printer snapshot, plus the keys kept after the previous one, into the printer's
 * current alert keys and the messages of keys that are new. evaluateAlerts loads the previous keys
 * into a set that a KeySet reads. raiseErrors and raiseLowToner feed the KeySet from the
 * snapshot's "errors" and "supplies" readings; an unreachable printer raises only the offline key.
 * Previous keys whose condition this snapshot cannot observe are carried over without a message,
 * so a missing reading neither clears an alert nor announces it again.
 */
#include "monitoring/AlertKeys.h"

#include "core/CredentialsUnavailable.h"
#include "core/IssueRule.h"

#include <QJsonValue>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace kvel {

namespace {

const QString OfflineKey = QStringLiteral("offline");
const QString TonerPrefix = QStringLiteral("toner:");
const QString ErrorPrefix = QStringLiteral("error:");

// A missing or non-numeric type reads as 0 in isTonerType, so it never counts as toner.
constexpr int TonerType = 3;
constexpr int TonerCartridgeType = 21;

bool isAvailable(const QJsonValue &reading)
{
    return reading.toObject().value(QStringLiteral("availability")).toString() == QStringLiteral("available");
}

bool isTonerType(const QJsonValue &type)
{
    const double number = type.toDouble(0);
    return number == TonerType || number == TonerCartridgeType;
}

// A supply index may be a string or a number; keys carry it as text.
QString indexText(const QJsonValue &index)
{
    // Seventeen significant digits print an integer exactly, so the number 2 and the string "2"
    // both give the key "toner:2".
    return index.isDouble() ? QString::number(index.toDouble(), 'g', 17) : index.toString();
}

class KeySet {
public:
    // m_previous is a reference, so the set passed in must outlive this KeySet; evaluateAlerts
    // keeps both as locals in the same scope.
    explicit KeySet(const QSet<QString> &previous) : m_previous(previous) {}

    void raise(const QString &key, const QString &message)
    {
        // A key raised twice keeps only its first message.
        if (m_current.contains(key))
            return;
        m_current.insert(key);
        if (!m_previous.contains(key))
            m_fresh.append(message);
    }
    // Keeps a key without a message, even if the key is absent from the previous set.
    void carry(const QString &key) { m_current.insert(key); }

    QJsonObject result() const
    {
        QStringList keys(m_current.cbegin(), m_current.cend());
        // Sorting makes the output independent of QSet's hash order.
        std::sort(keys.begin(), keys.end()); // QString's operator< compares UTF-16 code units
        return {{QStringLiteral("keys"), QJsonArray::fromStringList(keys)},
                {QStringLiteral("fresh"), QJsonArray::fromStringList(m_fresh)}};
    }

private:
    const QSet<QString> &m_previous;
    QSet<QString> m_current;
    QStringList m_fresh;
};

void raiseErrors(KeySet &keys, const QJsonObject &errors)
{
    for (const QString &source : {QStringLiteral("bits"), QStringLiteral("alerts")}) {
        const QJsonObject reading = errors.value(source).toObject();
        if (!isAvailable(reading))
            continue;
        for (const QJsonValue &value : reading.value(QStringLiteral("value")).toArray()) {
            const QJsonObject issue = value.toObject();
            if (!isActionableIssue(issue))
                continue;
            // For example, source "bits", key "jam" and severity "warning" give
            // "error:bits:jam:warning". Because severity is part of the key, a change in severity
            // makes a new key with a fresh message.
            keys.raise(ErrorPrefix + source + ':' + issue.value(QStringLiteral("key")).toString() + ':'
                           + issue.value(QStringLiteral("severity")).toString(),
                       issue.value(QStringLiteral("message")).toString());
        }
    }
}

void raiseLowToner(KeySet &keys, const QJsonObject &supplies, int lowTonerPercent)
{
    if (!isAvailable(supplies))
        return;
    for (const QJsonValue &value : supplies.value(QStringLiteral("value")).toArray()) {
        const QJsonObject supply = value.toObject();
        const QJsonValue percent = supply.value(QStringLiteral("percent"));
        // A supply exactly at the limit counts as low: with lowTonerPercent 10, a reading of 10
        // raises and 10.5 does not. A percent that is not a JSON number is skipped.
        if (!isTonerType(supply.value(QStringLiteral("type"))) || !percent.isDouble()
            || percent.toDouble() > lowTonerPercent)
            continue;
        keys.raise(TonerPrefix + indexText(supply.value(QStringLiteral("index"))),
                   supply.value(QStringLiteral("description")).toString() + QStringLiteral(": ")
                       + QString::number(percent.toDouble(), 'g', 6) + QStringLiteral("% remaining"));
    }
}

// Whether a previous key names a condition this snapshot cannot observe.
bool isUnobservable(const QString &key, bool reachable, const QJsonObject &snapshot)
{
    if (!reachable)
        return true;
    if (key.startsWith(TonerPrefix))
        return !isAvailable(snapshot.value(QStringLiteral("supplies")));
    if (key.startsWith(ErrorPrefix)) {
        // Field 1 of "error:alerts:…" is "alerts", the reading the key was raised from.
        const QString source = key.section(':', 1, 1);
        return !isAvailable(snapshot.value(QStringLiteral("errors")).toObject().value(source));
    }
    return false;
}

} // namespace

QJsonObject evaluateAlerts(const QJsonArray &previousKeys, const QJsonObject &snapshot, int lowTonerPercent)
{
    QSet<QString> previous;
    for (const QJsonValue &key : previousKeys)
        previous.insert(key.toString());

    KeySet keys(previous);
    // A poll that never asked the printer observes nothing: every key stays, none is new.
    if (credentialsWereUnavailable(snapshot)) {
        for (const QString &key : previous)
            keys.carry(key);
        return keys.result();
    }
    // Only a JSON boolean true counts as reachable; a missing field or any other type counts as
    // offline.
    const bool reachable = snapshot.value(QStringLiteral("reachable")).toBool(false)
        && snapshot.value(QStringLiteral("reachable")).isBool();
    if (reachable) {
        raiseErrors(keys, snapshot.value(QStringLiteral("errors")).toObject());
        raiseLowToner(keys, snapshot.value(QStringLiteral("supplies")).toObject(), lowTonerPercent);
    } else {
        // Excluding OfflineKey from the carry loop below means that a reachable snapshot drops the
        // offline key.
        keys.raise(OfflineKey, QStringLiteral("Printer is unreachable through SNMP"));
    }

    // Previous keys that were observable but not raised again are dropped simply by not being
    // added here.
    for (const QString &key : previous) {
        if (key != OfflineKey && isUnobservable(key, reachable, snapshot))
            keys.carry(key);
    }
    return keys.result();
}

} // namespace kvel
