/*
 * Builds JSON fixtures in the collector's snapshot shape. It covers printer configs, readings
 * marked available with a time or failed with nulls, issues, a full colour snapshot, and a supply
 * list with the black toners last. withErrors adds an error source to an existing snapshot.
 */
#include "tests/support/SampleSnapshots.h"

namespace kvel::test {

QJsonObject samplePrinter(const QString &id, const QString &host, int port)
{
    return QJsonObject{{"id", id}, {"name", "Printer " + id}, {"host", host}, {"port", port},
                       {"version", "2c"}};
}

QJsonObject availableReading(const QJsonValue &value, const QString &observedAt)
{
    return QJsonObject{{"value", value}, {"observedAt", observedAt}, {"availability", "available"}};
}

QJsonObject failedReading()
{
    // Both value and observedAt are JSON null rather than absent.
    return QJsonObject{{"value", QJsonValue::Null}, {"observedAt", QJsonValue::Null},
                       {"availability", "failed"}};
}

QJsonObject issue(const QString &key, const QString &message, const QString &severity)
{
    return QJsonObject{{"key", key}, {"message", message}, {"severity", severity}};
}

QJsonObject sampleSnapshot(const QString &printerId, const QString &attemptedAt, qint64 pages,
                           const QJsonArray &alerts)
{
    QJsonArray supplies;
    const char *colours[] = {"Black", "Cyan", "Magenta", "Yellow"};
    // Four toners, Black, Cyan, Magenta and Yellow, at 80, 70, 60 and 50 percent of a capacity of
    // 100.
    for (int i = 0; i < 4; ++i)
        supplies.append(QJsonObject{{"index", QString::number(i + 1)},
                                    {"description", QString("%1 Toner Cartridge").arg(colours[i])},
                                    {"type", "toner"},
                                    {"colorant", QString(colours[i]).toLower()},
                                    {"level", 80 - i * 10},
                                    {"maxCapacity", 100},
                                    {"percent", 80 - i * 10}});
    // The second counter is a third of the first, by integer division.
    const QJsonArray counters{QJsonObject{{"index", "1.1"}, {"value", pages}, {"unit", "impressions"}},
                              QJsonObject{{"index", "1.2"}, {"value", pages / 3}, {"unit", "impressions"}}};
    // Wraps a page count as an available reading stamped with the snapshot's own time.
    const auto count = [&](qint64 value) {
        return availableReading(QJsonObject{{"value", value}, {"unit", "impressions"}}, attemptedAt);
    };
    // With pages = 1000, color is 333, mono is 667 and total is 1000, so color and mono always add
    // up to total. Every reading uses attemptedAt as its observation time, and counterProfile is
    // 'auto:' followed by 64 'a' characters.
    return QJsonObject{
        {"printerId", printerId},
        {"attemptedAt", attemptedAt},
        {"reachable", true},
        {"counterProfile", "auto:" + QString(64, 'a')},
        {"model", availableReading("Example ColorLaser 4200 series", attemptedAt)},
        {"supplies", availableReading(supplies, attemptedAt)},
        {"counters", availableReading(counters, attemptedAt)},
        {"status", availableReading("idle", attemptedAt)},
        {"errors", QJsonObject{{"bits", availableReading(QJsonArray(), attemptedAt)},
                               {"alerts", availableReading(alerts, attemptedAt)}}},
        {"printCounts", QJsonObject{{"color", count(pages / 3)}, {"mono", count(pages - pages / 3)},
                                    {"total", count(pages)}}},
        {"countSources", QJsonObject{{"color", "oid:1.3.6.1.4.1.1.1"}, {"mono", "oid:1.3.6.1.4.1.1.2"},
                                     {"total", "marker:1.1"}}},
        {"diagnostics", QJsonArray()},
    };
}

QJsonArray blackLastSupplies()
{
    struct Row {
        const char *index;
        int type;
        const char *description;
        int percent;
    };
    // Ten supplies in index order, with both black toners at the end at indexes 1.30 and 1.31; the
    // first black toner, at 5 percent, is the lowest of all.
    static const Row rows[] = {{"1.1", 21, "Yellow Toner", 80},   {"1.2", 21, "Magenta Toner", 70},
                               {"1.3", 21, "Cyan Toner", 60},     {"1.4", 4, "Waste Toner Box", 40},
                               {"1.5", 9, "Drum Unit", 90},       {"1.6", 10, "Developer Unit", 95},
                               {"1.7", 15, "Fuser Unit", 85},     {"1.8", 20, "Transfer Belt", 75},
                               {"1.30", 21, "Black Toner 1", 5},  {"1.31", 21, "Black Toner 2", 50}};
    QJsonArray supplies;
    for (const Row &row : rows)
        supplies.append(QJsonObject{{"index", row.index},  {"description", row.description}, {"type", row.type},
                                    {"level", row.percent}, {"capacity", 100},                 {"percent", row.percent}});
    return supplies;
}

// snapshot is taken by value, so the caller's object is untouched; a source already present under
// errors is replaced by reading.
QJsonObject withErrors(QJsonObject snapshot, const QString &source, const QJsonObject &reading)
{
    QJsonObject errors = snapshot.value("errors").toObject();
    errors.insert(source, reading);
    snapshot.insert("errors", errors);
    return snapshot;
}

} // namespace kvel::test
