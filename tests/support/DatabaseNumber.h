#pragma once

#include "core/Sqlite.h"

#include <QString>

namespace kvel::test {

// The one number a query gives on the database file at path, read on a fresh connection.
inline qint64 queryNumber(const QString &path, const char *sql)
{
    Connection connection = openDatabase(path, true);
    return queryInt64(connection, sql);
}

} // namespace kvel::test
