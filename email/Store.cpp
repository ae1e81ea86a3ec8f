/*
 * Opens the notification store on the given file with a short busy timeout and creates its tables.
 * It then reads and writes the single settings row under a generation counter. saveSettings and
 * forgetPrinter each work inside inTransaction and share cancelDeliveries to end pending
 * deliveries. That function marks deliveries that are past the data phase as unconfirmed rather
 * than cancelled.
 */
#include "email/Store.h"

#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "email/StoreImpl.h"

#include <sqlite3.h>

namespace kvel::email {
namespace {

// The one writer of printers.sqlite besides the Repository waits briefly, so the
// main thread never stalls long behind another holder of the write lock.
constexpr int busyTimeoutMs = 50;

// Every table and index is created only if missing, and the metadata row is inserted only once, so
// open can run on an existing file. The CHECK(id=1) keys keep settings and metadata to one row
// each.
constexpr const char *schema =
    "CREATE TABLE IF NOT EXISTS email_settings(id INTEGER PRIMARY KEY CHECK(id=1),"
    "generation INTEGER NOT NULL,payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS email_conditions(printer_id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS email_incidents(id TEXT PRIMARY KEY,printer_id TEXT NOT NULL,"
    "payload TEXT NOT NULL,created_at INTEGER NOT NULL,expires_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS email_deliveries(id TEXT PRIMARY KEY,incident_id TEXT NOT NULL "
    "REFERENCES email_incidents(id) ON DELETE CASCADE,recipient TEXT NOT NULL,message_id TEXT NOT NULL,"
    "state TEXT NOT NULL,phase INTEGER NOT NULL DEFAULT 0,attempt INTEGER NOT NULL DEFAULT 0,"
    "next_at INTEGER NOT NULL,error TEXT NOT NULL DEFAULT '',updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS email_due ON email_deliveries(state,next_at);"
    "CREATE INDEX IF NOT EXISTS email_incident_deliveries ON email_deliveries(incident_id);"
    "CREATE TABLE IF NOT EXISTS email_metadata(id INTEGER PRIMARY KEY CHECK(id=1),"
    "overflow INTEGER NOT NULL DEFAULT 0);"
    "INSERT OR IGNORE INTO email_metadata(id,overflow) VALUES(1,0);"
    // Finished deliveries by age, so the purge on every claim reads only the rows it
    // deletes instead of scanning and sorting up to 10000 of them.
    "CREATE INDEX IF NOT EXISTS email_finished ON email_deliveries(updated_at) "
    "WHERE state IN ('accepted','failed','unconfirmed','cancelled','expired');";

} // namespace

void Store::ImplCloser::operator()(Impl *impl) const
{
    closeStore(impl);
}

Store::Store() : d(new Impl) {}

Store::~Store() = default;

// The busy timeout is set before the schema runs, so creating the tables also waits at most
// busyTimeoutMs for another writer.
std::unique_ptr<Store> Store::open(const QString &path)
{
    std::unique_ptr<Store> store(new Store);
    store->d->connection = openDatabase(path, false);
    sqlite3_busy_timeout(store->d->connection.get(), busyTimeoutMs);
    execute(store->d->connection, schema);
    return store;
}

// Without a settings row the defaults are returned. Otherwise the payload is parsed, and the
// generation comes from its own column, not from the JSON.
Settings loadSettings(const Connection &connection)
{
    Statement statement = prepare(connection, "SELECT generation,payload FROM email_settings WHERE id=1");
    if (!step(statement))
        return Settings{};
    Settings settings = unwrap(parseSettings(storedObject(statement, 1)));
    settings.generation = columnInt64(statement, 0);
    return settings;
}

// Selects pending deliveries (queued, retry-scheduled or sending): all of them when all is set,
// otherwise those of printerId when it is given, otherwise those whose recipient is missing from
// recipients. Example: with recipients {"a"} and pending deliveries to "a" and "b", only "b" is
// selected.
void cancelDeliveries(const Connection &connection, const QString &printerId, const QStringList &recipients,
                      bool all)
{
    Statement pending = prepare(connection,
                                "SELECT d.id,d.recipient,d.phase,i.printer_id FROM email_deliveries d "
                                "JOIN email_incidents i ON i.id=d.incident_id "
                                "WHERE d.state IN ('queued','retry-scheduled','sending')");
    // Ids are collected first, so that no row is updated while the query over those rows is still
    // being stepped.
    QStringList beforeData;
    QStringList afterData;
    while (step(pending)) {
        const bool selected = all || (!printerId.isEmpty() ? columnText(pending, 3) == printerId
                                                            : !recipients.contains(columnText(pending, 1)));
        if (selected)
            (columnInt64(pending, 2) == DataSent ? afterData : beforeData).append(columnText(pending, 0));
    }
    // The message data may already have reached the server once the phase is 1.
    for (const QString &id : std::as_const(beforeData))
        run(connection, "UPDATE email_deliveries SET state='cancelled',error='cancelled' WHERE id=?", {id});
    for (const QString &id : std::as_const(afterData))
        run(connection, "UPDATE email_deliveries SET state='unconfirmed',error='cancelled' WHERE id=?", {id});
}

Result<Settings> Store::settings() const
{
    return storeCall([&] { return loadSettings(d->connection); });
}

Result<qint64> Store::generation() const
{
    return storeCall([&] { return queryInt64(d->connection, "SELECT generation FROM email_settings WHERE id=1"); });
}

// Compare-and-swap on the generation: the stored value must equal expectedGeneration, and the row
// is written with one more. Example: two editors both load generation 4; the first save stores 5,
// and the second finds 5 and fails with stale-generation.
Result<bool> Store::saveSettings(const Settings &settings, qint64 expectedGeneration, bool cancelUncovered)
{
    return storeCall([&] {
        return inTransaction(d->connection, [&] {
            const qint64 current = queryInt64(d->connection, "SELECT generation FROM email_settings WHERE id=1");
            if (current != expectedGeneration)
                throw Error{QStringLiteral("stale-generation"), QStringLiteral("Settings changed; reload before saving")};
            Settings stored = settings;
            stored.generation = expectedGeneration + 1;
            run(d->connection,
                "INSERT INTO email_settings(id,generation,payload) VALUES(1,?,?) "
                "ON CONFLICT(id) DO UPDATE SET generation=excluded.generation,payload=excluded.payload",
                {stored.generation, compactJson(settingsToJson(stored))});
            if (cancelUncovered)
                cancelDeliveries(d->connection, QString(), settings.recipients, !settings.enabled);
            return true;
        });
    });
}

// An empty id returns false before any transaction, because cancelDeliveries would treat an empty
// printerId as a recipient filter over an empty list and select every pending delivery.
Result<bool> Store::forgetPrinter(const QString &printerId)
{
    return storeCall([&] {
        if (printerId.isEmpty())
            return false;
        return inTransaction(d->connection, [&] {
            cancelDeliveries(d->connection, printerId, {}, false);
            run(d->connection, "DELETE FROM email_conditions WHERE printer_id=?", {printerId});
            return true;
        });
    });
}

} // namespace kvel::email
