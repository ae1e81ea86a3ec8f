/*
 * Keeps the printer fleet, credential references, settings and alert state in one SQLite file, on
 * one connection opened and brought to the current layout by the constructor. Every public method
 * runs its work inside storeCall. Three things are kept in memory in Impl: settings, alert states
 * and the address index. checkCache drops all three when another connection has written the file;
 * this repository's own writes update them. Printer writes go through changeAddresses, so a write
 * that fails leaves no index behind and it is read again on next use.
 */
#include "core/Repository.h"

#include "core/Records.h"
#include "core/RepositoryImpl.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"

#include <QHostAddress>
#include <QJsonDocument>

namespace kvel {

namespace {

constexpr qint64 SchemaVersion = 2;
// The most rows one printers page returns; the requested limit is clamped into 1..50, so 0 gives 1
// and 500 gives 50.
constexpr int PageLimit = 50;
// The longest credential reference savePrinter accepts, counted in QString units.
constexpr int ReferenceLimit = 200;
// The most printers one importBackup takes; a longer list is refused before anything is read or
// written.
constexpr int BackupLimit = 1000;

// Each statement is IF NOT EXISTS or OR IGNORE, so the whole script can run on every open of a
// version 0 or 2 file. The settings table holds at most the single row id 1, and forwardingDropped
// starts at 0 only when it is absent.
constexpr const char *Schema =
    "CREATE TABLE IF NOT EXISTS printers(id TEXT PRIMARY KEY,config TEXT NOT NULL,latest TEXT);"
    "CREATE TABLE IF NOT EXISTS native_credentials(printerId TEXT PRIMARY KEY REFERENCES "
    "printers(id) ON DELETE CASCADE,reference TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS snapshots(id INTEGER PRIMARY KEY,printerId TEXT REFERENCES "
    "printers(id) ON DELETE CASCADE,observedAt TEXT NOT NULL,data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS snapshots_time ON snapshots(observedAt);"
    "CREATE INDEX IF NOT EXISTS snapshots_printer_time ON snapshots(printerId,observedAt,id);"
    "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY,printerId TEXT REFERENCES "
    "printers(id) ON DELETE CASCADE,source TEXT NOT NULL,key TEXT NOT NULL,message TEXT NOT NULL,"
    "severity TEXT NOT NULL,firstSeen TEXT NOT NULL,lastSeen TEXT NOT NULL,resolvedAt TEXT);"
    "CREATE INDEX IF NOT EXISTS events_printer ON events(printerId,resolvedAt);"
    "CREATE TABLE IF NOT EXISTS secrets(id TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS alert_state(id TEXT PRIMARY KEY REFERENCES printers(id) ON DELETE "
    "CASCADE,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS forwarding_journal(batchId TEXT PRIMARY KEY,queueId TEXT NOT NULL,"
    "created TEXT NOT NULL,identity TEXT NOT NULL,payload TEXT NOT NULL,status TEXT NOT NULL "
    "DEFAULT 'pending');"
    "CREATE INDEX IF NOT EXISTS forwarding_status ON forwarding_journal(status,created);"
    "CREATE TABLE IF NOT EXISTS native_metadata(key TEXT PRIMARY KEY,value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO native_metadata VALUES('forwardingDropped',0);"
    // The storage budget finds the oldest rows by this index and reads the journal's
    // bytes from 'forwardingBytes', which the triggers keep for every writer of the
    // file, this program's earlier builds included. Counted once, when the triggers
    // are new (a file of an earlier build) or the figure is missing.
    "CREATE INDEX IF NOT EXISTS forwarding_created ON forwarding_journal(created);"
    "INSERT OR REPLACE INTO native_metadata SELECT 'forwardingBytes',(SELECT COALESCE(SUM("
    "length(CAST(payload AS BLOB))+length(CAST(identity AS BLOB))),0) FROM forwarding_journal) "
    "WHERE (SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN('forwarding_bytes_added',"
    "'forwarding_bytes_removed','forwarding_bytes_changed'))<3 "
    "OR NOT EXISTS(SELECT 1 FROM native_metadata WHERE key='forwardingBytes');"
    "CREATE TRIGGER IF NOT EXISTS forwarding_bytes_added AFTER INSERT ON forwarding_journal BEGIN "
    "UPDATE native_metadata SET value=value+length(CAST(NEW.payload AS BLOB))+length(CAST(NEW.identity AS BLOB)) "
    "WHERE key='forwardingBytes'; END;"
    "CREATE TRIGGER IF NOT EXISTS forwarding_bytes_removed AFTER DELETE ON forwarding_journal BEGIN "
    "UPDATE native_metadata SET value=value-length(CAST(OLD.payload AS BLOB))-length(CAST(OLD.identity AS BLOB)) "
    "WHERE key='forwardingBytes'; END;"
    "CREATE TRIGGER IF NOT EXISTS forwarding_bytes_changed AFTER UPDATE OF payload,identity ON forwarding_journal "
    "BEGIN UPDATE native_metadata SET value=value+length(CAST(NEW.payload AS BLOB))+length(CAST(NEW.identity AS "
    "BLOB))-length(CAST(OLD.payload AS BLOB))-length(CAST(OLD.identity AS BLOB)) WHERE key='forwardingBytes'; END;"
    "PRAGMA user_version=2;";

// What settings() returns while no settings row has been stored. A stored row is returned as it
// is, not merged with these.
QJsonObject defaultSettings()
{
    return QJsonObject{{QStringLiteral("intervalSeconds"), 1800},
                       {QStringLiteral("lowTonerPercent"), 20}};
}

// Only a text that parses as IPv4 or IPv6 is rewritten into QHostAddress's canonical form, so
// "0:0:0:0:0:0:0:1" and "::1" both give "::1". Anything else is only lower-cased.
QString hostKey(const QString &host)
{
    QHostAddress address;
    if (address.setAddress(host)
        && (address.protocol() == QAbstractSocket::IPv4Protocol
            || address.protocol() == QAbstractSocket::IPv6Protocol))
        return address.toString().toLower();
    return host.toLower();
}

QJsonObject readSettings(const Connection &connection)
{
    Statement statement = prepare(connection, "SELECT value FROM settings WHERE id=1");
    return step(statement) ? storedObject(statement, 0) : defaultSettings();
}

// Upserts the single settings row (id 1) with the compact JSON text.
void storeSettings(const Connection &connection, const QJsonObject &settings)
{
    run(connection,
        "INSERT INTO settings(id,value) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET value=excluded.value",
        {compactJson(settings)});
}

} // namespace

// For example "Printer.LAN" and 9100 give "printer.lan:9100".
QString printerAddressKey(const QString &host, qint64 port)
{
    return hostKey(host) + QLatin1Char(':') + QString::number(port);
}

Error duplicatePrinterError()
{
    return Error{QStringLiteral("duplicate-printer"), QStringLiteral("A printer already uses this host and port")};
}

namespace {

QHash<QString, QString> readAddresses(const Connection &connection)
{
    // Only the two members are taken out of each stored configuration, by SQLite; a
    // port that is not an integer never equals one.
    Statement statement = prepare(
        connection,
        "SELECT id,CASE json_type(config,'$.host') WHEN 'text' THEN json_extract(config,'$.host') ELSE '' END,"
        "json_extract(config,'$.port') FROM printers WHERE json_type(config,'$.port')='integer'");
    QHash<QString, QString> addresses;
    // A host that is not text was turned into '' by the query, so such a row's key is ":" and the
    // port, for example ":9100".
    while (step(statement))
        addresses.insert(columnText(statement, 0), printerAddressKey(columnText(statement, 1), columnInt64(statement, 2)));
    return addresses;
}

// Reads host and port from a configuration that is already validated. A missing host gives "" and
// a missing port gives 0.
QString addressOf(const QJsonObject &config)
{
    return printerAddressKey(config.value(QStringLiteral("host")).toString(),
                             config.value(QStringLiteral("port")).toInteger());
}

} // namespace

// Opens, runs the quick check and reads the version before any write, so a foreign or newer file
// is refused untouched. Version 1 must be imported first. Version 0 (a new file) and version 2 get
// Schema inside one transaction.
Repository::Repository(const QString &path)
    : d(std::make_unique<Impl>())
{
    d->connection = openDatabase(path, false);
    d->path = path;
    quickCheckDatabase(d->connection);
    const qint64 version = queryInt64(d->connection, "PRAGMA user_version");
    // Only 0 (new) and the known layouts are ours to touch; a negative version is
    // another program's layout like one from the future.
    if (version > SchemaVersion || version < 0)
        throw Error{QStringLiteral("schema-version"),
                    QStringLiteral("Database is newer than this application")};
    if (version == 1)
        throw Error{QStringLiteral("migration-required"),
                    QStringLiteral("Import a copy of the legacy database first")};
    inTransaction(d->connection, [&] { execute(d->connection, Schema); });
}

Repository::~Repository() = default;

// Clears the settings, the alert states and the address index together, so none of them outlives a
// write made by another connection.
void Repository::Impl::checkCache()
{
    if (!changedElsewhere(connection, readVersion))
        return;
    settings.reset();
    alertStates.clear();
    addresses.reset();
}

// Builds the index with one read when nothing is kept. The returned reference is only valid until
// the next cache drop or changeAddresses, so callers use it at once.
const QHash<QString, QString> &Repository::Impl::addressIndex()
{
    checkCache();
    if (!addresses)
        addresses = readAddresses(connection);
    return *addresses;
}

// The index is taken out before write runs. If write throws, the index stays empty and the next
// addressIndex reads it again. If nothing was kept, change is skipped and the next read builds the
// index from the file.
void Repository::Impl::changeAddresses(const std::function<void()> &write,
                                       const std::function<void(QHash<QString, QString> &)> &change)
{
    checkCache();
    std::optional<QHash<QString, QString>> kept = std::exchange(addresses, std::nullopt);
    write();
    if (kept) {
        change(*kept);
        addresses = std::move(kept);
    }
}

QString Repository::path() const
{
    return d->path;
}

// Keyset paging: each configuration gets its "rowId", and the caller passes the last one as
// afterRowId to get the next page.
Result<QJsonArray> Repository::printers(qint64 afterRowId, int limit) const
{
    return storeCall([&] {
        Statement statement = prepareBound(
            d->connection, "SELECT rowid,config FROM printers WHERE rowid>? ORDER BY rowid LIMIT ?",
            {afterRowId, qBound(1, limit, PageLimit)});
        QJsonArray page;
        while (step(statement)) {
            QJsonObject config = storedObject(statement, 1);
            config.insert(QStringLiteral("rowId"), columnInt64(statement, 0));
            page.append(config);
        }
        return page;
    });
}

Result<QJsonObject> Repository::printer(const QString &id) const
{
    return storeCall([&] {
        Statement statement = prepareBound(d->connection, "SELECT config FROM printers WHERE id=?", {id});
        // An unknown id gives an empty object, not an error.
        return step(statement) ? storedObject(statement, 0) : QJsonObject();
    });
}

Result<bool> Repository::hasPrinter(const QString &id) const
{
    return storeCall([&] {
        Statement statement = prepareBound(d->connection, "SELECT 1 FROM printers WHERE id=?", {id});
        return step(statement);
    });
}

// Compares the stored host text case-insensitively, not by hostKey, so "::1" does not find a
// printer stored as "0:0:0:0:0:0:0:1". At most 4 matches are returned.
Result<QJsonArray> Repository::findByHost(const QString &host) const
{
    return storeCall([&] {
        Statement statement = prepareBound(
            d->connection,
            "SELECT config FROM printers WHERE lower(json_extract(config,'$.host'))=lower(?) LIMIT 4",
            {host});
        QJsonArray found;
        while (step(statement))
            found.append(storedObject(statement, 0));
        return found;
    });
}

// Scans the kept index. excludeId lets a printer being edited keep its own address without
// counting as a conflict.
Result<bool> Repository::portConflict(const QString &host, int port, const QString &excludeId) const
{
    return storeCall([&] {
        const QString key = printerAddressKey(host, port);
        const QHash<QString, QString> &addresses = d->addressIndex();
        for (auto it = addresses.cbegin(); it != addresses.cend(); ++it) {
            if (it.value() == key && it.key() != excludeId)
                return true;
        }
        return false;
    });
}

Result<QSet<QString>> Repository::addressKeys() const
{
    return storeCall([&] {
        const QHash<QString, QString> &addresses = d->addressIndex();
        // Building a set merges printers that share one key.
        return QSet<QString>(addresses.cbegin(), addresses.cend());
    });
}

// Validation and the reference length check come before any write.
Result<QJsonObject> Repository::savePrinter(const QJsonObject &config, const QString &reference)
{
    return storeCall([&] {
        const QJsonObject normalised = unwrap(validatePrinterConfig(config));
        if (reference.size() > ReferenceLimit)
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid credential reference")};
        const QString id = normalised.value(QStringLiteral("id")).toString();
        d->changeAddresses(
            [&] {
                inTransaction(d->connection, [&] {
                    // Read before the upsert, so the reference the printer named before this save
                    // can be marked pending if it is replaced.
                    const QString previous = storedCredentialReference(d->connection, id);
                    // The upsert updates the row in place. INSERT OR REPLACE would delete the row
                    // first, and its ON DELETE CASCADE children with it when foreign keys are
                    // enforced.
                    run(d->connection,
                        "INSERT INTO printers(id,config) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET "
                        "config=excluded.config",
                        {id, compactJson(normalised)});
                    // An empty reference keeps the printer's stored reference row unchanged. A new
                    // one is cleared from pending because the printer now names it; the old one
                    // becomes pending until its secret is removed.
                    if (!reference.isEmpty()) {
                        run(d->connection,
                            "INSERT INTO native_credentials VALUES(?,?) ON CONFLICT(printerId) DO UPDATE SET "
                            "reference=excluded.reference",
                            {id, reference});
                        clearPending(d->connection, reference);
                        if (!previous.isEmpty() && previous != reference)
                            markPending(d->connection, previous);
                    }
                });
            },
            [&](QHash<QString, QString> &addresses) { addresses.insert(id, addressOf(normalised)); });
        return normalised;
    });
}

Result<QJsonObject> Repository::removePrinter(const QString &id)
{
    return storeCall([&] {
        d->changeAddresses(
            [&] {
                inTransaction(d->connection, [&] {
                    // Read before the delete, because the cascade removes the native_credentials
                    // row. The secrets row is keyed by printer id without a foreign key, so it is
                    // deleted explicitly.
                    const QString previous = storedCredentialReference(d->connection, id);
                    run(d->connection, "DELETE FROM printers WHERE id=?", {id});
                    run(d->connection, "DELETE FROM secrets WHERE id=?", {id});
                    if (!previous.isEmpty())
                        markPending(d->connection, previous);
                });
            },
            [&](QHash<QString, QString> &addresses) { addresses.remove(id); });
        // Done after the transaction; the alert_state row itself went with the cascade.
        d->alertStates.remove(id);
        return QJsonObject{{QStringLiteral("id"), id}};
    });
}

Result<QString> Repository::credentialReference(const QString &printerId) const
{
    return storeCall([&] {
        Statement statement = prepareBound(
            d->connection, "SELECT reference FROM native_credentials WHERE printerId=?", {printerId});
        // With no recorded reference, including for an unknown printer, the printer id itself is
        // the reference.
        return step(statement) ? columnText(statement, 0) : printerId;
    });
}

Result<QJsonObject> Repository::settings() const
{
    return storeCall([&] {
        d->checkCache();
        if (!d->settings)
            d->settings = readSettings(d->connection);
        return *d->settings;
    });
}

// The kept copy is dropped before the write and not refilled, so the next settings() reads back
// what was stored. A failed write leaves no stale copy.
Result<QJsonObject> Repository::saveSettings(const QJsonObject &settings)
{
    return storeCall([&] {
        d->settings.reset();
        storeSettings(d->connection, settings);
        return settings;
    });
}

Result<QJsonArray> Repository::alertState(const QString &id) const
{
    return storeCall([&] {
        d->checkCache();
        if (const auto kept = d->alertStates.constFind(id); kept != d->alertStates.cend())
            return *kept;
        Statement statement = prepareBound(d->connection, "SELECT value FROM alert_state WHERE id=?", {id});
        // No row, or text that does not parse as JSON, gives an empty array. That empty array is
        // kept too, so repeated lookups of an unknown id do not query again.
        const QJsonArray keys =
            step(statement) ? QJsonDocument::fromJson(columnBytes(statement, 0)).array() : QJsonArray();
        d->alertStates.insert(id, keys);
        return keys;
    });
}

Result<QJsonObject> Repository::saveAlertState(const QString &id, const QJsonArray &keys)
{
    return storeCall([&] {
        // Dropped before the write so a failure leaves no stale entry; it is put back only after
        // the row is stored.
        d->alertStates.remove(id);
        run(d->connection,
            "INSERT INTO alert_state(id,value) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET "
            "value=excluded.value",
            {id, QJsonDocument(keys).toJson(QJsonDocument::Compact)});
        d->alertStates.insert(id, keys);
        return QJsonObject();
    });
}

Result<QJsonObject> Repository::importBackup(const QJsonArray &printers, const QJsonObject &settings)
{
    return storeCall([&] {
        if (printers.size() > BackupLimit)
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Too many printers in backup")};
        d->settings.reset();
        QHash<QString, QString> stored;
        qsizetype added = 0;
        qsizetype skipped = 0;
        inTransaction(d->connection, [&] {
            // Read once (or kept from before, when nobody else wrote since) inside the
            // transaction: a printer saved since the caller's own check is skipped here.
            stored = d->addressIndex();
            const QSet<QString> storedBefore(stored.cbegin(), stored.cend());
            QSet<QString> taken;
            for (const QJsonValue &element : printers) {
                const QJsonObject config = unwrap(validatePrinterConfig(element.toObject()));
                const QString id = config.value(QStringLiteral("id")).toString();
                const QString key = addressOf(config);
                if (storedBefore.contains(key)) {
                    ++skipped;
                    continue;
                }
                if (taken.contains(key))
                    throw duplicatePrinterError();
                taken.insert(key);
                run(d->connection, "INSERT INTO printers(id,config) VALUES(?,?)", {id, compactJson(config)});
                stored.insert(id, key);
                ++added;
            }
            // Only the two known members come from the backup. A member the backup lacks is
            // Undefined, and inserting Undefined removes that member from merged before
            // validateSettings checks it.
            if (!settings.isEmpty()) {
                QJsonObject merged = readSettings(d->connection);
                for (const QString &key : {QStringLiteral("intervalSeconds"), QStringLiteral("lowTonerPercent")})
                    merged.insert(key, settings.value(key));
                storeSettings(d->connection, unwrap(validateSettings(merged)));
            }
        });
        // Reached only after the transaction returned. `stored` is a copy, so a failed import
        // leaves the earlier index as it was.
        d->addresses = std::move(stored);
        return QJsonObject{{QStringLiteral("added"), added}, {QStringLiteral("skipped"), skipped}};
    });
}

} // namespace kvel
