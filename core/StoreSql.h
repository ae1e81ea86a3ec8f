#pragma once

#include "base/Result.h"
#include "core/Sqlite.h"

#include <QJsonObject>
#include <QVariant>

#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace kvel {

// Small conveniences shared by the stores over the SQLite layer.

// Prepares sql and binds the values to its "?" placeholders from 1 on.
Statement prepareBound(const Connection &connection, const char *sql,
                       std::initializer_list<QVariant> values = {});
// Runs one statement for its effect; returns the number of rows it changed.
qint64 run(const Connection &connection, const char *sql, std::initializer_list<QVariant> values = {});
// A stored JSON object column (8 MiB limit, anything but an object is corrupt-data).
QJsonObject storedObject(const Statement &statement, int column);
qint64 columnInt64(const Statement &statement, int column);
bool columnIsNull(const Statement &statement, int column);

// The failure every store reports for anything that is not an Error.
Error storageFailure();

template <typename F>
auto storeCall(F &&work) -> Result<decltype(work())>
{
    return resultOf(storageFailure(), std::forward<F>(work));
}

// Runs work inside one "BEGIN IMMEDIATE" transaction; anything thrown rolls it back.
template <typename F>
auto inTransaction(const Connection &connection, F &&work) -> decltype(work())
{
    execute(connection, "BEGIN IMMEDIATE");
    Transaction transaction(connection);
    if constexpr (std::is_void_v<decltype(work())>) {
        work();
        execute(connection, "COMMIT");
        transaction.committed = true;
    } else {
        auto value = work();
        execute(connection, "COMMIT");
        transaction.committed = true;
        return value;
    }
}

// Runs work inside a savepoint of the transaction open on connection: what work throws
// undoes its own writes only (and is thrown on), and the transaction goes on.
void inSavepoint(const Connection &connection, const std::function<void()> &work);

} // namespace kvel
