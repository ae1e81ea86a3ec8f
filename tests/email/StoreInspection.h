#pragma once

// Reads the e-mail tables on a connection of the test's own.

#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "email/Store.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <sqlite3.h>

namespace kvel::test {

// A fresh printers.sqlite with an e-mail store on it and a connection of the test's own.
struct StoreFiles {
    TempDataDir dir;
    QString path = dir.filePath("printers.sqlite");
    std::unique_ptr<email::Store> store = email::Store::open(path);
    Connection db = openDatabase(path, false);
};

// Every row of a query as an object keyed by column name; integers stay integers.
inline QJsonArray queryRows(const Connection &connection, const char *sql)
{
    Statement statement = prepare(connection, sql);
    QJsonArray rows;
    while (step(statement)) {
        QJsonObject row;
        for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
            const QString name = QString::fromUtf8(sqlite3_column_name(statement.get(), i));
            if (sqlite3_column_type(statement.get(), i) == SQLITE_INTEGER)
                row.insert(name, columnInt64(statement, i));
            else
                row.insert(name, columnText(statement, i));
        }
        rows.append(row);
    }
    return rows;
}

// The deliveries in insertion order.
inline QJsonArray deliveryRows(const Connection &connection)
{
    return queryRows(connection, "SELECT d.id,d.recipient,d.state,d.phase,d.attempt,d.next_at,d.error,"
                                 "d.updated_at,i.printer_id,i.created_at FROM email_deliveries d "
                                 "JOIN email_incidents i ON i.id=d.incident_id ORDER BY d.rowid");
}

inline QStringList column(const QJsonArray &rows, const QString &name)
{
    QStringList values;
    for (const QJsonValue &row : rows)
        values.append(row[name].isString() ? row[name].toString() : QString::number(row[name].toInteger()));
    return values;
}

} // namespace kvel::test
