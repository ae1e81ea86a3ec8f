/*
 * Maps SQLite failures of migration reads to migration errors.
 */
#include "migration/MigrationSql.h"

#include <sqlite3.h>

namespace kvel {

Error recordTooLarge()
{
    return Error{QStringLiteral("size-limit"), QStringLiteral("Migration record exceeds supported size")};
}

Error migrationStorageError(int resultCode)
{
    // Masking with 0xff reduces an extended result code to its primary code, so every TOOBIG
    // variant becomes recordTooLarge.
    if ((resultCode & 0xff) == SQLITE_TOOBIG)
        return recordTooLarge();
    return storageError(resultCode);
}

bool stepRow(Statement &statement)
{
    try {
        return step(statement);
    } catch (const Error &) {
        throw migrationStorageError(sqlite3_errcode(sqlite3_db_handle(statement.get())));
    }
}

} // namespace kvel
