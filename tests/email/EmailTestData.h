#pragma once

// Settings and snapshots shared by the e-mail tests.

#include "email/model/Settings.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <set>

namespace kvel::test {

// The card program's time limit where a test draws cards but checks something else. A
// quiet machine draws a card in under a second, yet beside busy loops the sanitized
// program has needed more than the product's 10 s; the limit itself is tested with a
// stand-in that sleeps past a short one.
constexpr int cardRenderLimitMs = 60000;

inline email::Settings enabledEmailSettings(const QStringList &recipients,
                                            const std::set<int> &events = {email::LowToner, email::Recovery})
{
    email::Settings settings;
    settings.host = QStringLiteral("smtp.example.com");
    settings.senderEmail = QStringLiteral("collector@example.com");
    settings.senderName = QStringLiteral("Inkrow");
    settings.enabled = true;
    settings.recipients = recipients;
    settings.events = events;
    return settings;
}

inline QString isoMs(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// An incident payload of a reachable printer whose one toner (index 1) is at percent,
// every reading fresh at `at`.
inline QJsonObject tonerPayload(const QString &printerId, const QDateTime &at, double percent)
{
    const QString time = isoMs(at);
    const auto fresh = [&](const QJsonValue &value) {
        return QJsonObject{{"value", value}, {"observedAt", time}, {"availability", "available"}};
    };
    return QJsonObject{
        {"printerId", printerId},
        {"name", "Printer " + printerId},
        {"host", "192.0.2.20"},
        {"attemptedAt", time},
        {"reachable", true},
        {"model", fresh("Example ColorLaser 4200")},
        {"supplies", fresh(QJsonArray{QJsonObject{
                         {"index", 1}, {"description", "Black Toner"}, {"type", 21}, {"percent", percent}}})},
        {"counters", fresh(QJsonArray{QJsonObject{{"index", 1}, {"value", 4711}, {"unit", "impressions"}}})},
        {"errors", QJsonObject{{"bits", fresh(QJsonArray{})}, {"alerts", fresh(QJsonArray{})}}}};
}

} // namespace kvel::test
