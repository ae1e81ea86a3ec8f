#pragma once

#include "core/Sqlite.h"

#include <QString>

namespace kvel {

// A consistent, checked and self-contained copy of the SQLite database at source,
// made through the online backup interface in a work file (destination + ".partial")
// and installed atomically; the destination appears only complete, without the log
// or journals of the file it replaced. Throws Error.
void copyDatabase(const QString &source, const QString &destination);

// An atomic owner-only byte copy; a failed copy leaves an existing destination as it
// was, a finished one drops the log and journals of the file it replaced. Throws Error.
void copyFile(const QString &source, const QString &destination);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters. Throws Error.
QString hashFile(const QString &path);

// SQLite's quick check and foreign-key check of the connection's main database.
// Throws Error.
void checkIntegrity(const Connection &connection);

} // namespace kvel
