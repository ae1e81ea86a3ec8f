#pragma once

#include "core/Sqlite.h"

#include <QString>

namespace kvel {

// The statements through which the storage budget trims one table: its rows carry a
// creation time (indexed, so the oldest are found without reading the table) and the
// file keeps the table's byte total up to date on every write.
struct OldestFirstTrim {
    const char *anyOlder;     // SELECT EXISTS(... WHERE created<?)
    const char *deleteOlder;  // DELETE ... WHERE created<?
    const char *bytes;        // the kept byte total of the table
    const char *deleteOldest; // deletes the oldest row, by created then rowid
    const char *countDropped; // adds ? to the table's dropped counter
};

// Deletes the rows older than 7 days before now (ISO 8601), then the oldest until the
// rest take at most maxBytes, and counts them as dropped, in one transaction; returns
// how many went. Writes nothing when nothing has to go. Throws Error: "invalid-input"
// for a time that does not parse or a negative maxBytes, before anything changes.
qint64 trimOldestFirst(const Connection &connection, const OldestFirstTrim &statements, const QString &now,
                       qint64 maxBytes);

} // namespace kvel
