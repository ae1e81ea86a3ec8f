/*
 * Orders supplies for a capped summary in two passes over the list, marking supplies first and the
 * rest second, returning once limit entries are collected.
 */
#include "core/SupplySummary.h"

#include <QJsonObject>

namespace kvel {
namespace {

bool isMarkingSupply(const QJsonValue &supply)
{
    const QJsonValue type = supply.toObject().value(QLatin1String("type"));
    if (!type.isDouble())
        return false;
    const double code = type.toDouble();
    // Only a JSON number equal to one of these codes counts; a missing or string type is
    // non-marking.
    return code == 3 || code == 5 || code == 6 || code == 21;
}

} // namespace

QJsonArray summarySupplies(const QJsonArray &supplies, qsizetype limit)
{
    QJsonArray summary;
    for (const bool marking : {true, false}) {
        for (const QJsonValue &supply : supplies) {
            if (summary.size() >= limit)
                return summary;
            if (isMarkingSupply(supply) == marking)
                summary.append(supply);
        }
    }
    return summary;
}

} // namespace kvel
