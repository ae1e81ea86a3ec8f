/*
 * Decides whether a legacy database is one the migration can read. validateLegacySchema opens its
 * own connection, runs an integrity check, requires user_version 1 for the printers file or 0 for
 * the cloud file, then checks the schema objects and finally the records of that kind of file.
 * Each helper throws an Error at the first broken rule, and the error codes tell the caller which
 * kind of rule failed.
 */
#include "migration/LegacySchema.h"

#include "core/Records.h"
#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "migration/MigrationFiles.h"
#include "migration/MigrationSql.h"
#include "migration/VerifiedCopy.h"

#include <QSet>

#include <sqlite3.h>

namespace kvel {

namespace {

// Highest printer count accepted: 1000 rows pass, 1001 fail.
constexpr qint64 PrinterLimit = 1000;

qint64 queryNumber(const Connection &connection, const char *sql)
{
    Statement statement = prepare(connection, sql);
    // No row reads as 0.
    return stepRow(statement) ? sqlite3_column_int64(statement.get(), 0) : 0;
}

// Only the listed tables may exist, besides indexes and SQLite's own tables. Names
// are compared exactly: "sqlite_" in any other case, or a name that merely starts
// like it, is an object of someone else, and so is every view and trigger.
void checkSchemaObjects(const Connection &connection, bool cloud)
{
    const QStringList &allowed = tablesOf(cloud);
    const Error unknown{QStringLiteral("schema-version"), QStringLiteral("Unknown legacy schema objects")};
    QSet<QString> seen;
    Statement objects = prepare(connection, "SELECT name,type FROM sqlite_schema");
    while (stepRow(objects)) {
        const QString type = columnText(objects, 1);
        const QString name = columnText(objects, 0);
        // Indexes are skipped before the name is looked at, so an index of any name is accepted.
        if (type == QLatin1String("index"))
            continue;
        if (type != QLatin1String("table"))
            throw unknown;
        // SQLite's internal tables, such as sqlite_sequence, are allowed without being listed.
        if (name.startsWith(QLatin1String("sqlite_"), Qt::CaseSensitive))
            continue;
        if (!allowed.contains(name))
            throw unknown;
        seen.insert(name);
    }
    // seen holds only allowed names, so an equal count means every listed table exists; a printers
    // file with five of its six tables gives 5 against 6 and is refused.
    if (seen.size() != allowed.size())
        throw Error{QStringLiteral("schema-version"), QStringLiteral("Legacy database is missing required tables")};
}

void checkCloudRecords(const Connection &connection)
{
    for (const char *sql : {"SELECT count(*) FROM cloud_state WHERE id<>1",
                            "SELECT count(*) FROM cloud_secret WHERE id<>1",
                            "SELECT count(*) FROM cloud_pending WHERE id<>1"}) {
        if (queryNumber(connection, sql) != 0)
            throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Unexpected cloud singleton record")};
    }
    Statement identity = prepare(connection, "SELECT value FROM cloud_metadata WHERE key='installationId'");
    // The identity must be present and non-empty; a row holding an empty value fails just like no
    // row.
    if (!stepRow(identity) || columnBytes(identity, 0).isEmpty())
        throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Missing legacy installation identity")};
}

void checkPrinterRecords(const Connection &connection)
{
    if (queryNumber(connection, "SELECT count(*) FROM printers") > PrinterLimit)
        throw Error{QStringLiteral("size-limit"), QStringLiteral("Migration supports at most 1000 printers")};
    Statement printers = prepare(connection, "SELECT id,config FROM printers");
    while (stepRow(printers)) {
        const QJsonObject config = parseStoredObject(columnBytes(printers, 1));
        unwrap(validatePrinterConfig(config));
        // The stored config must name the same id as its row; columnText reads the row's id as
        // text, so both sides compare as JSON strings.
        if (config.value(QStringLiteral("id")) != QJsonValue(columnText(printers, 0)))
            throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Printer identity mismatch")};
    }
    Statement settings = prepare(connection, "SELECT value FROM settings WHERE id=1");
    // The settings row is optional; when present it must pass validateSettings.
    if (stepRow(settings))
        unwrap(validateSettings(parseStoredObject(columnBytes(settings, 0))));
}

} // namespace

void validateLegacySchema(const QString &path, bool cloud)
{
    const Connection connection = openDatabase(path, true);
    checkIntegrity(connection);
    if (queryNumber(connection, "PRAGMA user_version") != (cloud ? 0 : 1))
        throw Error{QStringLiteral("schema-version"),
                    QStringLiteral("Legacy schema is unsupported; leave the original installation intact")};
    checkSchemaObjects(connection, cloud);
    if (cloud)
        checkCloudRecords(connection);
    else
        checkPrinterRecords(connection);
}

} // namespace kvel
