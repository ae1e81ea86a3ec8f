#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace kvel {

void closeConnection(sqlite3 *connection);
void finalizeStatement(sqlite3_stmt *statement);

struct ConnectionCloser {
    void operator()(sqlite3 *connection) const { closeConnection(connection); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt *statement) const { finalizeStatement(statement); }
};

// Exclusive owners of one connection and one prepared statement.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Opens and configures a connection (pragmas, 3000 ms busy timeout, 9 MiB length limit).
// A read-write open of a missing file creates it owner-only (0600). Once any call
// on a connection met a damaged file, the connection refuses every further write
// with "database-damaged" (reads go on), so nothing is written into damage.
Connection openDatabase(const QString &path, bool readOnly);
// sqlite3_prepare_v2 over the whole text; a failure throws storageError. A text is
// prepared once per connection and the statement reused, reset, by the next caller.
Statement prepare(const Connection &connection, const char *sql);
// A null QVariant binds NULL; int, uint, long long and an unsigned long long up to
// INT64_MAX bind as 64-bit integers (so json_extract comparisons match); a QByteArray
// binds its own bytes as UTF-8 text; anything else binds QVariant::toString as text.
Statement &bindValue(Statement &statement, int index, const QVariant &value);
bool step(Statement &statement);
qint64 queryInt64(const Connection &connection, const char *sql);
// Whether another connection committed to the file since seenVersion was taken (its
// data_version; this connection's own commits leave it as it is). seenVersion
// becomes the version now, so what a store keeps in memory is checked with one call.
bool changedElsewhere(const Connection &connection, qint64 &seenVersion);
QByteArray columnBytes(const Statement &statement, int column);
QString columnText(const Statement &statement, int column);
void execute(const Connection &connection, const char *sql);
// "disk-full" for SQLITE_FULL, "database-damaged" for a damaged file
// (SQLITE_CORRUPT, SQLITE_NOTADB), "database" for everything else.
Error storageError(int resultCode);
Error damagedDatabaseError();
// PRAGMA quick_check over the whole file: a damaged file throws
// "database-damaged", and the connection then refuses every write.
void quickCheckDatabase(const Connection &connection);

// Guard of one write transaction, made right after "BEGIN IMMEDIATE" succeeded:
// rolls back on destruction unless `committed` was set after "COMMIT".
struct Transaction {
    const Connection &connection;
    bool committed = false;

    explicit Transaction(const Connection &c) : connection(c) {}
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();
};

// Destroys a store holder whose first member is its Connection: the other members
// first, then the connection, then the holder.
template <typename Holder>
void closeStore(Holder *holder)
{
    if (!holder)
        return;
    Connection connection = std::move(holder->connection);
    delete holder;
    connection.reset();
}

} // namespace kvel
