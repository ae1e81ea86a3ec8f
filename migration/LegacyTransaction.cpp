/*
 * Opens a legacy database and keeps its write lock in an uncommitted transaction until the object
 * is destroyed.
 */
#include "migration/LegacyTransaction.h"

#include <QFile>

#include <sqlite3.h>

namespace kvel {

LegacyTransaction LegacyTransaction::hold(const QString &path)
{
    sqlite3 *raw = nullptr;
    const int opened =
        sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite can return a handle even when opening fails; wrapping it before the check keeps it
    // owned by the Connection on the throwing path too.
    Connection connection(raw);
    if (opened != SQLITE_OK || sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw Error{QStringLiteral("legacy-busy"), QStringLiteral("Close the legacy collector before migrating")};
    return LegacyTransaction(std::move(connection));
}

LegacyTransaction::LegacyTransaction(Connection connection)
    : m_connection(std::move(connection))
{
}

LegacyTransaction::~LegacyTransaction()
{
    if (m_connection)
        sqlite3_exec(m_connection.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

} // namespace kvel
