#include "core/Sqlite.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace kvel {

namespace {

constexpr int BusyTimeoutMs = 3000;
constexpr int LengthLimit = 9 * 1024 * 1024;
constexpr int ReadLimit = 8 * 1024 * 1024;

constexpr const char *ReadOnlyPragmas =
    "PRAGMA query_only=ON;PRAGMA cache_size=-2048;PRAGMA temp_store=FILE;";
constexpr const char *ReadWritePragmas =
    "PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;PRAGMA cache_size=-2048;"
    "PRAGMA temp_store=FILE;PRAGMA synchronous=FULL;";

// SQLite would create a missing file with the umask's mode, and its -wal and -shm
// files copy the main file's mode; creating it first keeps all three owner-only.
// An existing path (also a symbolic link) is left to SQLite.
void createPrivateFile(const QByteArray &path)
{
    if (path.isEmpty() || path == ":memory:")
        return;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST)
        throw storageError(SQLITE_CANTOPEN);
}

bool isDamage(int resultCode)
{
    const int primary = resultCode & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Connections that met a damaged file; they take no more writes. Stores live on
// several threads (report jobs read on theirs), hence the lock.
std::mutex damagedMutex;
std::set<sqlite3 *> damagedConnections;

// Statements are prepared once per connection and SQL text: the stores run the
// same few statements for every poll. A statement is lent to one caller at a time
// (a second user of the same text gets one of its own) and reset when given back.
// Texts beyond the limit (built at run time, one-off) are not kept.
constexpr std::size_t CachedPerConnection = 96;

struct CachedStatement {
    sqlite3_stmt *statement = nullptr;
    bool lent = false;
};

std::mutex cacheMutex;
std::unordered_map<sqlite3 *, std::unordered_map<std::string, CachedStatement>> statementCaches;
std::unordered_map<sqlite3_stmt *, CachedStatement *> lentStatements;

sqlite3_stmt *borrowCached(sqlite3 *connection, const char *sql)
{
    std::lock_guard lock(cacheMutex);
    const auto cache = statementCaches.find(connection);
    if (cache == statementCaches.end())
        return nullptr;
    const auto entry = cache->second.find(sql);
    if (entry == cache->second.end() || entry->second.lent)
        return nullptr;
    entry->second.lent = true;
    lentStatements.emplace(entry->second.statement, &entry->second);
    return entry->second.statement;
}

// Keeps a freshly prepared statement for the next caller of the same text.
void keepPrepared(sqlite3 *connection, const char *sql, sqlite3_stmt *statement)
{
    std::lock_guard lock(cacheMutex);
    auto &cache = statementCaches[connection];
    if (cache.size() >= CachedPerConnection || cache.count(sql) > 0)
        return;
    CachedStatement &entry = cache[sql];
    entry = CachedStatement{statement, true};
    lentStatements.emplace(statement, &entry);
}

// True when the statement belongs to a cache: it is then reset for its next user.
bool giveBack(sqlite3_stmt *statement)
{
    std::lock_guard lock(cacheMutex);
    const auto lent = lentStatements.find(statement);
    if (lent == lentStatements.end())
        return false;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    lent->second->lent = false;
    lentStatements.erase(lent);
    return true;
}

void dropCache(sqlite3 *connection)
{
    std::lock_guard lock(cacheMutex);
    const auto cache = statementCaches.find(connection);
    if (cache == statementCaches.end())
        return;
    // A statement still lent out is finalized by its holder, as an uncached one.
    for (auto &[sql, entry] : cache->second) {
        if (entry.lent)
            lentStatements.erase(entry.statement);
        else
            sqlite3_finalize(entry.statement);
    }
    statementCaches.erase(cache);
}

bool isMarkedDamaged(sqlite3 *connection)
{
    std::lock_guard lock(damagedMutex);
    return damagedConnections.count(connection) > 0;
}

// The Error of a failed call on connection, marking the connection on damage.
Error failure(sqlite3 *connection, int resultCode)
{
    if (isDamage(resultCode) && connection != nullptr) {
        std::lock_guard lock(damagedMutex);
        damagedConnections.insert(connection);
    }
    return storageError(resultCode);
}

} // namespace

void closeConnection(sqlite3 *connection)
{
    {
        std::lock_guard lock(damagedMutex);
        damagedConnections.erase(connection);
    }
    dropCache(connection);
    sqlite3_close(connection);
}

void finalizeStatement(sqlite3_stmt *statement)
{
    if (!giveBack(statement))
        sqlite3_finalize(statement);
}

Connection openDatabase(const QString &path, bool readOnly)
{
    const QByteArray utf8 = path.toUtf8();
    if (!readOnly)
        createPrivateFile(utf8);
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(utf8.constData(), &raw, flags, nullptr);
    Connection connection(raw);
    if (opened != SQLITE_OK)
        throw storageError(opened);

    sqlite3_busy_timeout(raw, BusyTimeoutMs);
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, LengthLimit);
    execute(connection, readOnly ? ReadOnlyPragmas : ReadWritePragmas);
    return connection;
}

Statement prepare(const Connection &connection, const char *sql)
{
    if (sqlite3_stmt *cached = borrowCached(connection.get(), sql))
        return Statement(cached);
    sqlite3_stmt *raw = nullptr;
    const int result = sqlite3_prepare_v2(connection.get(), sql, -1, &raw, nullptr);
    Statement statement(raw);
    if (result != SQLITE_OK)
        throw failure(connection.get(), result);
    if (raw != nullptr)
        keepPrepared(connection.get(), sql, raw);
    return statement;
}

Statement &bindValue(Statement &statement, int index, const QVariant &value)
{
    sqlite3_stmt *raw = statement.get();
    int result = SQLITE_OK;
    switch (value.isNull() ? QMetaType::UnknownType : value.typeId()) {
    case QMetaType::UnknownType:
        result = sqlite3_bind_null(raw, index);
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        result = sqlite3_bind_int64(raw, index, value.toLongLong());
        break;
    case QMetaType::ULongLong:
        if (value.toULongLong() <= quint64(std::numeric_limits<qint64>::max())) {
            result = sqlite3_bind_int64(raw, index, value.toLongLong());
            break;
        }
        [[fallthrough]];
    default: {
        const QByteArray text = value.typeId() == QMetaType::QByteArray ? value.toByteArray()
                                                                        : value.toString().toUtf8();
        result = sqlite3_bind_text64(raw, index, text.constData(), sqlite3_uint64(text.size()),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    }
    if (result != SQLITE_OK)
        throw storageError(result);
    return statement;
}

bool step(Statement &statement)
{
    sqlite3 *connection = sqlite3_db_handle(statement.get());
    if (!sqlite3_stmt_readonly(statement.get()) && isMarkedDamaged(connection))
        throw damagedDatabaseError();
    const int result = sqlite3_step(statement.get());
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    throw failure(connection, result);
}

qint64 queryInt64(const Connection &connection, const char *sql)
{
    Statement statement = prepare(connection, sql);
    return step(statement) ? sqlite3_column_int64(statement.get(), 0) : 0;
}

bool changedElsewhere(const Connection &connection, qint64 &seenVersion)
{
    const qint64 version = queryInt64(connection, "PRAGMA data_version");
    return std::exchange(seenVersion, version) != version;
}

QByteArray columnBytes(const Statement &statement, int column)
{
    // The size comes first so that an oversized value is never copied.
    const int size = sqlite3_column_bytes(statement.get(), column);
    if (size > ReadLimit)
        throw Error{QStringLiteral("size-limit"), QStringLiteral("Stored record exceeds limit")};
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), column));
    return text ? QByteArray(text, size) : QByteArray();
}

QString columnText(const Statement &statement, int column)
{
    return QString::fromUtf8(columnBytes(statement, column));
}

void execute(const Connection &connection, const char *sql)
{
    // Transactions, schema scripts and pragmas: all of them write or begin writing.
    if (isMarkedDamaged(connection.get()))
        throw damagedDatabaseError();
    const int result = sqlite3_exec(connection.get(), sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK)
        throw failure(connection.get(), result);
}

Error storageError(int resultCode)
{
    if (isDamage(resultCode))
        return damagedDatabaseError();
    const QString message = QStringLiteral("Local storage operation failed");
    // Extended codes keep the primary code in their low byte.
    if ((resultCode & 0xff) == SQLITE_FULL)
        return Error{QStringLiteral("disk-full"), message};
    return Error{QStringLiteral("database"), message};
}

Error damagedDatabaseError()
{
    return Error{QStringLiteral("database-damaged"),
                 QStringLiteral("Local database file is damaged")};
}

void quickCheckDatabase(const Connection &connection)
{
    Statement statement = prepare(connection, "PRAGMA quick_check");
    // One row "ok" for a sound file, else one row per problem found.
    if (!step(statement) || columnText(statement, 0) != QLatin1String("ok")) {
        failure(connection.get(), SQLITE_CORRUPT);
        throw damagedDatabaseError();
    }
}

Transaction::~Transaction()
{
    if (!committed)
        sqlite3_exec(connection.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

} // namespace kvel
