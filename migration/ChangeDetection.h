#pragma once

#include "core/Sqlite.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

// Content digest of one table, independent of the file's page layout: SHA-256 (64
// lower-case hex characters) over "row;" and, for every column of
// "SELECT rowid,* ... ORDER BY rowid", its storage class, ":", its length as a blob,
// ":" and those bytes. table is always one of the fixed table lists. Throws Error.
QString hashTable(const Connection &connection, const QString &table);

// {table: digest} for every listed table of a database file, after an integrity
// check. Throws Error.
QJsonObject inventoryDatabase(const QString &path, bool cloud);

// The cloud state object of a cloud database file, {} when it has none. Throws Error.
QJsonObject readCloudState(const QString &path);

} // namespace kvel
