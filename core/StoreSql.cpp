/*
 * Helpers over the SQLite layer that bind value lists, run statements for their change count, read
 * columns and nest a savepoint inside an open transaction.
 */
#include "core/StoreSql.h"

#include "core/StoredJson.h"

#include <sqlite3.h>

namespace kvel {

Statement prepareBound(const Connection &connection, const char *sql,
                       std::initializer_list<QVariant> values)
{
    Statement statement = prepare(connection, sql);
    // SQLite numbers "?" placeholders from 1, so the first value goes to index 1.
    int index = 1;
    for (const QVariant &value : values)
        bindValue(statement, index++, value);
    return statement;
}

qint64 run(const Connection &connection, const char *sql, std::initializer_list<QVariant> values)
{
    Statement statement = prepareBound(connection, sql, values);
    // Only one step runs, and the count is the connection's last INSERT, UPDATE or DELETE change
    // count.
    step(statement);
    return sqlite3_changes64(connection.get());
}

QJsonObject storedObject(const Statement &statement, int column)
{
    return parseStoredObject(columnBytes(statement, column));
}

qint64 columnInt64(const Statement &statement, int column)
{
    return sqlite3_column_int64(statement.get(), column);
}

bool columnIsNull(const Statement &statement, int column)
{
    return sqlite3_column_type(statement.get(), column) == SQLITE_NULL;
}

void inSavepoint(const Connection &connection, const std::function<void()> &work)
{
    execute(connection, "SAVEPOINT step");
    try {
        work();
    } catch (...) {
        // Uses sqlite3_exec directly rather than execute, so the undo still runs on a connection
        // marked damaged and cannot throw over the exception rethrown next.
        sqlite3_exec(connection.get(), "ROLLBACK TO step;RELEASE step", nullptr, nullptr, nullptr);
        throw;
    }
    execute(connection, "RELEASE step");
}

Error storageFailure()
{
    return Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")};
}

} // namespace kvel
