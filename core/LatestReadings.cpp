/*
 * Merges a freshly polled snapshot with the previous latest readings, so that a failed poll does
 * not erase known values. mergeReading holds the per-reading rule. mergeLatest applies it to fixed
 * readings, to the print counts under counter-profile rules, and to the two error readings. It
 * also carries count sources forward for failed counts.
 */
#include "core/LatestReadings.h"

#include <QStringList>

namespace kvel {

namespace {

const QString Availability = QStringLiteral("availability");
const QString Failed = QStringLiteral("failed");
const QString PrintCounts = QStringLiteral("printCounts");
const QString CounterProfile = QStringLiteral("counterProfile");
const QString CountSources = QStringLiteral("countSources");

const QStringList &countKeys()
{
    static const QStringList keys{QStringLiteral("color"), QStringLiteral("mono"), QStringLiteral("total")};
    return keys;
}

bool isFailed(const QJsonObject &reading)
{
    return reading.value(Availability).toString() == Failed;
}

void setOrRemove(QJsonObject &object, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
}

} // namespace

QJsonObject mergeReading(const QJsonObject &current, const QJsonObject &previous)
{
    const QJsonValue last = previous.value(QStringLiteral("value"));
    // If the previous reading has no value or a null value, the current reading is kept even when
    // it failed. For example, a failed {value:null} over a previous {availability:"available",
    // value:"X"} returns the previous object with availability set to "failed" and its other
    // fields, such as observedAt, unchanged.
    if (!isFailed(current) || last.isUndefined() || last.isNull())
        return current;
    QJsonObject kept = previous;
    kept.insert(Availability, Failed);
    return kept;
}

QJsonObject mergeLatest(const QJsonObject &snapshot, const QJsonObject &previous)
{
    QJsonObject result = snapshot;
    for (const QString &key : {QStringLiteral("model"), QStringLiteral("serial"), QStringLiteral("supplies"),
                              QStringLiteral("counters"), QStringLiteral("status")}) {
        // Only readings present in the snapshot are merged; a reading the snapshot lacks stays
        // absent, even if the previous readings have it.
        if (snapshot.contains(key))
            result.insert(key, mergeReading(snapshot.value(key).toObject(), previous.value(key).toObject()));
    }

    QJsonObject counts = snapshot.value(PrintCounts).toObject();
    const QJsonValue previousCounts = previous.value(PrintCounts);
    const bool sameProfile = snapshot.value(CounterProfile) == previous.value(CounterProfile);
    // When the poll produced no counts, the previous counts are reused and all three of color,
    // mono and total are marked failed. A key the previous counts lacked becomes
    // {availability:"failed"} with no value.
    if (counts.isEmpty() && previousCounts.isObject()) {
        counts = previousCounts.toObject();
        // The previous profile is restored, or removed if there was none, so that the profile
        // matches the counts carried forward.
        setOrRemove(result, CounterProfile, previous.value(CounterProfile));
        for (const QString &key : countKeys()) {
            QJsonObject reading = counts.value(key).toObject();
            reading.insert(Availability, Failed);
            counts.insert(key, reading);
        }
    } else if (!counts.isEmpty() && sameProfile) {
        const QJsonObject last = previousCounts.toObject();
        for (const QString &key : countKeys()) {
            if (counts.contains(key))
                counts.insert(key, mergeReading(counts.value(key).toObject(), last.value(key).toObject()));
        }
    }
    if (!counts.isEmpty()) {
        result.insert(PrintCounts, counts);
        QJsonObject sources = snapshot.value(CountSources).toObject();
        const QJsonObject lastSources = previous.value(CountSources).toObject();
        // The profile is taken from the result, after any restoration, so counts carried forward
        // from the previous readings keep their previous sources.
        const bool profileKept = result.value(CounterProfile) == previous.value(CounterProfile);
        for (const QString &key : countKeys()) {
            if (isFailed(counts.value(key).toObject()) && profileKept && lastSources.contains(key))
                sources.insert(key, lastSources.value(key));
        }
        if (!sources.isEmpty())
            result.insert(CountSources, sources);
    }

    QJsonObject errors = snapshot.value(QStringLiteral("errors")).toObject();
    const QJsonObject lastErrors = previous.value(QStringLiteral("errors")).toObject();
    // The errors object is always written, even when the snapshot had none. Its bits and alerts
    // are then merged from empty objects.
    for (const QString &key : {QStringLiteral("bits"), QStringLiteral("alerts")})
        errors.insert(key, mergeReading(errors.value(key).toObject(), lastErrors.value(key).toObject()));
    result.insert(QStringLiteral("errors"), errors);
    return result;
}

} // namespace kvel
