#pragma once

#include "base/Error.h"
#include "core/Sqlite.h"

namespace kvel {

// The migration's SQLite failures: the access layer's, except that a value beyond
// the connection's length limit (SQLITE_TOOBIG) is reported as the size limit it is.
Error migrationStorageError(int resultCode);

// Steps a statement: true on a row, false when done, else the error above.
bool stepRow(Statement &statement);

// The one error of a value the migration cannot carry.
Error recordTooLarge();

} // namespace kvel
