/*
 * Summarises legacy databases for change detection: hashTable streams every row of one table into
 * a digest, inventoryDatabase collects one digest per listed table after an integrity check, and
 * readCloudState reads the single cloud state record.
 */
#include "migration/ChangeDetection.h"

#include "core/StoredJson.h"
#include "migration/MigrationFiles.h"
#include "migration/MigrationSql.h"
#include "migration/StreamDigest.h"
#include "migration/VerifiedCopy.h"


#include <sqlite3.h>

namespace kvel {

namespace {

// Per-value bound in bytes; a longer column aborts the hash with recordTooLarge.
constexpr int ValueLimit = 9 * 1024 * 1024;

} // namespace

QString hashTable(const Connection &connection, const QString &table)
{
    const QByteArray sql = "SELECT rowid,* FROM " + table.toUtf8() + " ORDER BY rowid";
    Statement rows = prepare(connection, sql.constData());
    sqlite3_stmt *raw = rows.get();
    StreamDigest hash;
    while (stepRow(rows)) {
        hash.addData(QByteArrayView("row;"));
        const int columns = sqlite3_column_count(raw);
        for (int column = 0; column < columns; ++column) {
            // The class is read first: SQLite does not promise it once a number was
            // turned into its text form by the blob read below.
            const int storageClass = sqlite3_column_type(raw, column);
            const void *bytes = sqlite3_column_blob(raw, column);
            const int length = sqlite3_column_bytes(raw, column);
            if (length > ValueLimit)
                throw recordTooLarge();
            // Length prefixes keep values from running together; for example the integer 42 reads
            // back as the text "42" and adds "1:2:42", while a NULL adds "5:0:" and no bytes.
            hash.addData(QByteArray::number(storageClass) + ':' + QByteArray::number(length) + ':');
            if (length > 0)
                hash.addData(QByteArrayView(static_cast<const char *>(bytes), length));
        }
    }
    return hash.hex();
}

QJsonObject inventoryDatabase(const QString &path, bool cloud)
{
    const Connection connection = openDatabase(path, true);
    checkIntegrity(connection);
    QJsonObject inventory;
    for (const QString &table : tablesOf(cloud))
        inventory.insert(table, hashTable(connection, table));
    return inventory;
}

QJsonObject readCloudState(const QString &path)
{
    const Connection connection = openDatabase(path, true);
    Statement state = prepare(connection, "SELECT value FROM cloud_state WHERE id=1");
    // Only the row with id 1 counts; a missing row gives an empty object.
    return stepRow(state) ? parseStoredObject(columnBytes(state, 0)) : QJsonObject();
}

} // namespace kvel
