/*
 * Builds the compact list form of a printer. snapshotSummary copies selected readings and trims
 * the model, status and supplies readings. printerListItem places that summary into a copy of the
 * stored configuration, together with the credential mode and "canPoll".
 */
#include "service/PrinterListItem.h"

#include "core/CredentialsUnavailable.h"
#include "core/SupplySummary.h"

#include <QJsonArray>

namespace kvel {
namespace {

// Limits in characters for text readings and for supply descriptions, and the number of supplies
// kept.
constexpr qsizetype maxTextLength = 1024;
constexpr qsizetype maxSupplies = 8;
constexpr qsizetype maxDescriptionLength = 256;

QJsonObject withShortText(QJsonObject reading)
{
    const QJsonValue value = reading.value(QLatin1String("value"));
    // Only string values are cut, and a number or a missing value passes unchanged. Example: a
    // 2000-character status keeps its first 1024 characters.
    if (value.isString())
        reading.insert(QLatin1String("value"), value.toString().left(maxTextLength));
    return reading;
}

QJsonObject withFewSupplies(QJsonObject reading)
{
    const QJsonValue value = reading.value(QLatin1String("value"));
    if (!value.isArray())
        return reading;
    QJsonArray supplies;
    // summarySupplies picks at most 8 supplies. Each description is then cut to 256 characters,
    // and a missing description becomes an empty string.
    for (const QJsonValue &element : summarySupplies(value.toArray(), maxSupplies)) {
        QJsonObject supply = element.toObject();
        supply.insert(QLatin1String("description"),
                      supply.value(QLatin1String("description")).toString().left(maxDescriptionLength));
        supplies.append(supply);
    }
    reading.insert(QLatin1String("value"), supplies);
    return reading;
}

} // namespace

QJsonObject snapshotSummary(const QJsonObject &latest)
{
    QJsonObject summary;
    for (const QLatin1String name : {QLatin1String("attemptedAt"), QLatin1String("reachable"),
                                     QLatin1String("printCounts"), CredentialsUnavailableKey}) {
        if (latest.contains(name))
            summary.insert(name, latest.value(name));
    }
    // A missing reading becomes an empty object here, so these three keys are present in every
    // summary.
    summary.insert(QLatin1String("model"), withShortText(latest.value(QLatin1String("model")).toObject()));
    summary.insert(QLatin1String("status"), withShortText(latest.value(QLatin1String("status")).toObject()));
    summary.insert(QLatin1String("supplies"),
                   withFewSupplies(latest.value(QLatin1String("supplies")).toObject()));
    return summary;
}

QJsonObject printerListItem(const QJsonObject &config, const QJsonObject &latest,
                            const QString &credentialMode)
{
    // Configuration keys named "snapshot", "credentialMode" or "canPoll" are overwritten by the
    // values set below.
    QJsonObject item = config;
    item.insert(QLatin1String("snapshot"), snapshotSummary(latest));
    item.insert(QLatin1String("credentialMode"), credentialMode);
    item.insert(QLatin1String("canPoll"), true);
    return item;
}

} // namespace kvel
