#pragma once

#include "core/SecureBytes.h"
#include "ipc/IpcClient.h"
#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kvel::test {

inline SecureBytes windowKey()
{
    return SecureBytes(QByteArray(32, 'w'));
}

// A client connected to a scripted collector on a fresh data directory.
struct ScriptedConnection {
    bool open()
    {
        return collector.listen(temp.filePath(QStringLiteral("data")), windowKey()) && collector.connectClient(client);
    }
    ~ScriptedConnection() { client.close(); }

    // Returns once everything the collector sent before this call reached the
    // client and every request the client sent before it reached the collector:
    // both directions keep their order on the one socket, so a round trip behind
    // them is a fence. Checks that something did not happen wait on this, not on a sleep.
    bool settle()
    {
        collector.reply(QStringLiteral("test.settle"), {});
        const auto answered = std::make_shared<bool>(false);
        client.request(QStringLiteral("test.settle"), {}, [answered](Result<QJsonObject>) { *answered = true; });
        return QTest::qWaitFor([answered] { return *answered; }, 10000);
    }

    TempDataDir temp;
    ScriptedCollector collector;
    IpcClient client;
};

// A "printers.list" item as the collector sends it.
inline QJsonObject listItem(int rowId, const QJsonObject &snapshot = {})
{
    const QString id = QStringLiteral("p%1").arg(rowId);
    return {{"id", id}, {"name", "Printer " + QString::number(rowId)}, {"host", QStringLiteral("10.0.0.%1").arg(rowId)},
            {"port", 161}, {"version", "2c"}, {"rowId", rowId}, {"snapshot", snapshot}, {"credentialMode", "persistent"},
            {"canPoll", true}};
}

// "printers.list" over a fleet of count printers with row ids 1 to count.
inline QJsonObject listPage(const QJsonObject &params, int count)
{
    const qint64 cursor = params.value("cursor").toInteger();
    const qint64 limit = params.value("limit").toInteger(50);
    QJsonArray items;
    for (qint64 row = cursor + 1; row <= count && items.size() < limit; ++row)
        items.append(listItem(int(row)));
    return {{"items", items},
            {"cursor", items.isEmpty() ? cursor : items.last().toObject().value("rowId").toInteger()},
            {"hasMore", items.size() == limit}};
}

// How many pixels of the region are within a small distance of the colour.
inline int pixelsOf(const QImage &image, const QRect &region, const QColor &colour)
{
    int count = 0;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - colour.red()) + qAbs(pixel.green() - colour.green())
                    + qAbs(pixel.blue() - colour.blue())
                < 24)
                ++count;
        }
    }
    return count;
}

// Contrast ratio of two colours as WCAG reckons it, from 1 (the same) to 21.
inline double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &colour) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
    };
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// A "printers.get" reply for printer id, named after it, with the snapshot.
inline QJsonObject printerDetails(const QString &id, const QJsonObject &snapshot)
{
    return {{"config", QJsonObject{{"id", id}, {"name", "Printer " + id}, {"host", "10.0.0.1"}}},
            {"snapshot", snapshot},
            {"credentialMode", "persistent"},
            {"canPoll", true}};
}

inline QJsonObject reading(const QJsonValue &value, const QString &availability = QStringLiteral("available"))
{
    return {{"value", value}, {"availability", availability}, {"observedAt", "2026-03-04T13:05:00.000Z"}};
}

inline QJsonObject supply(const QString &description, const QJsonValue &percent)
{
    return {{"description", description}, {"index", "1.1"}, {"percent", percent}};
}

// A reachable, idle printer's snapshot with the given supplies.
inline QJsonObject snapshotWith(const QJsonArray &supplies, bool reachable = true)
{
    return {{"attemptedAt", "2026-03-04T13:05:00.000Z"},
            {"reachable", reachable},
            {"model", reading("LaserJet 4000")},
            {"status", reading("idle")},
            {"supplies", reading(supplies)},
            {"printCounts", QJsonObject{{"total", reading(QJsonObject{{"value", 123456}, {"unit", "impressions"}})}}}};
}

} // namespace kvel::test
