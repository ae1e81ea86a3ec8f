#pragma once

// A printers.sqlite in a private temporary folder, with printers, snapshots and events
// written straight into its tables: report tests need many rows fast, and the report
// code reads nothing but the tables.
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

namespace kvel::test {

class ReportStore {
public:
    ReportStore()
        : m_path(m_dir.filePath("printers.sqlite"))
    {
        Repository schema(m_path);
        m_connection = openDatabase(m_path, false);
    }

    QString path() const { return m_path; }
    // The private folder of the file, where a report may keep its scratch files.
    QString folder() const { return m_dir.path(); }
    const Connection &connection() const { return m_connection; }

    void addPrinter(const QString &id, const QString &name, const QString &host = "10.0.0.1", int port = 161)
    {
        run("INSERT INTO printers(id,config) VALUES(?,?)",
            {id, compactJson({{"id", id}, {"name", name}, {"host", host}, {"port", port}, {"version", "2c"}})});
    }

    void setLatest(const QString &id, const QJsonObject &snapshot)
    {
        run("UPDATE printers SET latest=? WHERE id=?", {compactJson(snapshot), id});
    }

    void addSnapshot(const QString &printerId, const QString &observedAt, const QJsonObject &data)
    {
        run("INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)", {printerId, observedAt, compactJson(data)});
    }

    void addEvent(const QString &printerId, const QString &message, const QString &severity,
                  const QVariant &resolvedAt = QVariant())
    {
        run("INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen,resolvedAt) "
            "VALUES(?,'alerts','alert:1:1',?,?,'2026-01-05T09:00:00.000Z','2026-01-05T10:00:00.000Z',?)",
            {printerId, message, severity, resolvedAt});
    }

    void run(const char *sql, const QVariantList &values)
    {
        Statement statement = prepare(m_connection, sql);
        for (int i = 0; i < values.size(); ++i)
            bindValue(statement, i + 1, values.at(i));
        step(statement);
    }

private:
    TempDataDir m_dir;
    QString m_path;
    Connection m_connection;
};

// The counter members of one stored reading, as the usage report reads them: each
// measure given as {"name": count} with its unit, counter profile and model.
inline QJsonObject countReading(const QString &at, const QJsonObject &counts, const QString &unit = "impressions",
                                const QString &profile = "profile-a", const QString &model = "Model 1")
{
    QJsonObject printCounts;
    QJsonObject sources;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        const bool failed = it.value().isNull();
        printCounts.insert(it.key(),
                           QJsonObject{{"value", failed ? QJsonValue() : QJsonObject{{"value", it.value()}, {"unit", unit}}},
                                       {"availability", failed ? "failed" : "available"},
                                       {"observedAt", failed ? QJsonValue() : QJsonValue(at)}});
        sources.insert(it.key(), "oid:" + it.key());
    }
    return {{"printerId", "ignored"},
            {"attemptedAt", at},
            {"reachable", true},
            {"counterProfile", profile},
            {"model", QJsonObject{{"value", model}, {"observedAt", at}, {"availability", "available"}}},
            {"counters", QJsonObject{{"value", QJsonArray()}, {"observedAt", at}, {"availability", "available"}}},
            {"printCounts", printCounts},
            {"countSources", sources}};
}

// A black-and-white printer's reading as the decoder stores it: one marker counter and
// no print counts, so its measures come from the counters reading.
inline QJsonObject markerReading(const QString &at, qint64 pages, const QString &index)
{
    const QJsonObject available{{"observedAt", at}, {"availability", "available"}};
    QJsonObject counters = available;
    counters.insert("value", QJsonArray{QJsonObject{{"index", index}, {"value", pages}, {"unit", "impressions"},
                                                    {"processColorants", 1}, {"spotColorants", 0}}});
    QJsonObject model = available;
    model.insert("value", "Model 1");
    return {{"printerId", "ignored"}, {"attemptedAt", at}, {"reachable", true}, {"counterProfile", "profile-a"},
            {"model", model},         {"counters", counters}};
}

} // namespace kvel::test
