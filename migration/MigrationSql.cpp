#include "migration/MigrationSql.h"

#include <sqlite3.h>

namespace kvel {

Error recordTooLarge()
{
    return Error{QStringLiteral("size-limit"), QStringLiteral("Migration record exceeds supported size")};
}

Error migrationStorageError(int resultCode)
{
    if ((resultCode & 0xff) == SQLITE_TOOBIG)
        return recordTooLarge();
    return storageError(resultCode);
}

bool stepRow(Statement &statement)
{
    const int result = sqlite3_step(statement.get());
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    throw migrationStorageError(result);
}

} // namespace kvel
