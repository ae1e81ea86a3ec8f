/*
 * Persists cloud data in one SQLite file: a single-row public state merged over defaults, a single
 * pending setup operation keyed by its requestId, an installation id set once, and an outbox of
 * sealed envelopes tagged with their queue. Every accessor runs its work inside storeCall and
 * hands back a Result instead of throwing. Schema triggers keep the outbox's UTF-8 byte total in
 * cloud_metadata, so outboxBytes and the size-bounded trim read one figure instead of summing
 * rows. The state is cached in Impl and reread only after another connection writes the file or
 * this store saves it.
 */
#include "core/CloudStore.h"

#include "core/OldestFirstTrim.h"
#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "core/Time.h"

#include <QJsonArray>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <optional>

namespace kvel {

namespace {

// The UTF-8 bytes of all envelopes, as the file's triggers keep them.
constexpr const char *OutboxBytes = "SELECT CAST(value AS INTEGER) FROM cloud_metadata WHERE key='outboxBytes'";

// The statements passed to trimOldestFirst: whether any entry is older than a cutoff, deleting all
// such entries, the byte figure, deleting the single oldest entry (ties broken by insertion order
// through rowid), and adding a count to 'nativeDropped', which the stats report as dropped.
constexpr OldestFirstTrim OutboxTrim{
    "SELECT EXISTS(SELECT 1 FROM cloud_outbox WHERE created<?)",
    "DELETE FROM cloud_outbox WHERE created<?",
    OutboxBytes,
    "DELETE FROM cloud_outbox WHERE rowid=(SELECT rowid FROM cloud_outbox ORDER BY created,rowid LIMIT 1)",
    "UPDATE cloud_metadata SET value=CAST(value AS INTEGER)+? WHERE key='nativeDropped'"};

// Checked against the compact JSON bytes that would be stored, not against the object's size in
// memory.
constexpr qsizetype EnvelopeLimit = 8 * 1024 * 1024;
// Counted in QString units, after the empty identity has already been refused.
constexpr int QueueIdentityLimit = 200;

// Every statement is idempotent, so opening an existing file only adds what it lacks. cloud_state,
// cloud_secret and cloud_pending each use only row id 1, and nativeDropped starts at 0 only when
// it is absent. The outboxBytes sum, found as the length of each envelope cast to BLOB in bytes,
// is recomputed only while fewer than three of the triggers exist or the figure is missing.
constexpr const char *Schema =
    "CREATE TABLE IF NOT EXISTS cloud_state(id INTEGER PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_secret(id INTEGER PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_outbox(id TEXT PRIMARY KEY,collector TEXT NOT NULL,"
    "created TEXT NOT NULL,envelope TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS cloud_queue ON cloud_outbox(collector,created);"
    "CREATE TABLE IF NOT EXISTS cloud_metadata(key TEXT PRIMARY KEY,value TEXT);"
    "CREATE TABLE IF NOT EXISTS cloud_pending(id INTEGER PRIMARY KEY,value TEXT);"
    "INSERT OR IGNORE INTO cloud_metadata VALUES('nativeDropped','0');"
    // The storage budget finds the oldest envelopes by this index and reads their
    // bytes from 'outboxBytes', which the triggers keep for every writer of the file.
    // Counted once, when the triggers are new (an earlier build's file) or the figure
    // is missing.
    "CREATE INDEX IF NOT EXISTS cloud_created ON cloud_outbox(created);"
    "INSERT OR REPLACE INTO cloud_metadata SELECT 'outboxBytes',(SELECT COALESCE(SUM("
    "length(CAST(envelope AS BLOB))),0) FROM cloud_outbox) WHERE (SELECT COUNT(*) FROM sqlite_master WHERE "
    "type='trigger' AND name IN('cloud_outbox_added','cloud_outbox_removed','cloud_outbox_changed'))<3 "
    "OR NOT EXISTS(SELECT 1 FROM cloud_metadata WHERE key='outboxBytes');"
    "CREATE TRIGGER IF NOT EXISTS cloud_outbox_added AFTER INSERT ON cloud_outbox BEGIN UPDATE cloud_metadata "
    "SET value=CAST(value AS INTEGER)+length(CAST(NEW.envelope AS BLOB)) WHERE key='outboxBytes'; END;"
    "CREATE TRIGGER IF NOT EXISTS cloud_outbox_removed AFTER DELETE ON cloud_outbox BEGIN UPDATE cloud_metadata "
    "SET value=CAST(value AS INTEGER)-length(CAST(OLD.envelope AS BLOB)) WHERE key='outboxBytes'; END;"
    "CREATE TRIGGER IF NOT EXISTS cloud_outbox_changed AFTER UPDATE OF envelope ON cloud_outbox BEGIN UPDATE "
    "cloud_metadata SET value=CAST(value AS INTEGER)+length(CAST(NEW.envelope AS BLOB))-length(CAST(OLD.envelope "
    "AS BLOB)) WHERE key='outboxBytes'; END;";

// Every key a reader may expect. Stored members override these, so a file saved before a key
// existed still yields that key's default.
QJsonObject defaultState()
{
    return QJsonObject{
        {QStringLiteral("enabled"), false},
        {QStringLiteral("accessState"), QStringLiteral("allowed")},
        {QStringLiteral("serverUrl"), QString()},
        {QStringLiteral("customerId"), QString()},
        {QStringLiteral("collectorId"), QString()},
        {QStringLiteral("queueId"), QString()},
        {QStringLiteral("status"), QStringLiteral("disconnected")},
        {QStringLiteral("schedule"), QJsonObject{{QStringLiteral("start"), QStringLiteral("10:00")},
                                                 {QStringLiteral("end"), QStringLiteral("17:00")},
                                                 {QStringLiteral("timezone"),
                                                  QStringLiteral("Asia/Kuala_Lumpur")}}},
        {QStringLiteral("nextSync"), QJsonValue::Null},
        {QStringLiteral("lastSync"), QJsonValue::Null},
        {QStringLiteral("dropped"), 0},
        {QStringLiteral("error"), QJsonValue::Null},
        {QStringLiteral("bindings"), QJsonArray()},
        {QStringLiteral("retryAt"), QJsonValue::Null},
        {QStringLiteral("failures"), 0},
        {QStringLiteral("credentialRef"), QString()},
        {QStringLiteral("credentialMode"), QStringLiteral("unavailable")},
        {QStringLiteral("generation"), 0},
    };
}

// Refuses the whole state if a secret-looking key sits anywhere in it; otherwise the single row is
// inserted or overwritten.
void storeState(const Connection &connection, const QJsonObject &state)
{
    if (hasSecretField(state))
        throw Error{QStringLiteral("secret-field"),
                    QStringLiteral("Private credentials cannot be saved as public state")};
    run(connection,
        "INSERT INTO cloud_state VALUES(1,?) ON CONFLICT(id) DO UPDATE SET value=excluded.value",
        {compactJson(state)});
}

// Deletes only when the stored operation carries this requestId. A newer setup that replaced the
// pending row makes the count 0, and the call throws "stale-operation", which aborts any enclosing
// transaction.
void deletePending(const Connection &connection, const QString &requestId)
{
    if (run(connection,
            "DELETE FROM cloud_pending WHERE id=1 AND json_extract(value,'$.input.requestId')=?",
            {requestId})
        != 1)
        throw Error{QStringLiteral("stale-operation"), QStringLiteral("Pending setup changed")};
}

qint64 droppedCount(const Connection &connection)
{
    return queryInt64(connection,
                      "SELECT CAST(value AS INTEGER) FROM cloud_metadata WHERE key='nativeDropped'");
}

} // namespace

struct CloudStore::Impl {
    Connection connection;
    // The state is read for every recorded snapshot and every runtime.info: kept
    // while no other connection wrote the file (its data_version), dropped by our
    // own writes of it.
    std::optional<QJsonObject> state;
    // Starts at -1. With state still empty, the first state() call always reads the table whatever
    // changedElsewhere reports.
    qint64 stateVersion = -1;
};

void CloudStore::ImplCloser::operator()(Impl *impl) const
{
    closeStore(impl);
}

// Keys match exactly and case-sensitively at any depth, inside arrays too:
// {"bindings":[{"community":"x"}]} is true, while {"Token":1} is false. Each object's own keys are
// checked before its values are searched.
bool hasSecretField(const QJsonValue &value)
{
    static const QSet<QString> secretKeys{
        QStringLiteral("token"),  QStringLiteral("key"),     QStringLiteral("password"),
        QStringLiteral("previousToken"), QStringLiteral("authKey"), QStringLiteral("privKey"),
        QStringLiteral("community")};
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(),
                           [](const QJsonValue &element) { return hasSecretField(element); });
    }
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (secretKeys.contains(it.key()))
            return true;
    }
    return std::any_of(object.begin(), object.end(),
                       [](const QJsonValue &member) { return hasSecretField(member); });
}

CloudStore::CloudStore(const QString &path)
    : d(new Impl)
{
    d->connection = openDatabase(path, false);
    // The file is checked before the schema runs against it.
    quickCheckDatabase(d->connection);
    // One transaction: no other writer comes between counting the outbox and the
    // triggers that keep the count from then on.
    inTransaction(d->connection, [&] { execute(d->connection, Schema); });
    // OR IGNORE keeps the id from the first open; later opens generate a UUID and discard it.
    run(d->connection, "INSERT OR IGNORE INTO cloud_metadata VALUES('installationId',?)",
        {QUuid::createUuid().toString(QUuid::WithoutBraces)});
}

CloudStore::~CloudStore() = default;

Result<QJsonObject> CloudStore::state() const
{
    return storeCall([&] {
        // Served from the cache only while no other connection has written and no save here has
        // reset it.
        if (!changedElsewhere(d->connection, d->stateVersion) && d->state)
            return *d->state;
        QJsonObject state = defaultState();
        Statement statement = prepare(d->connection, "SELECT value FROM cloud_state WHERE id=1");
        if (step(statement)) {
            const QJsonObject stored = storedObject(statement, 0);
            // Stored keys replace defaults, and stored keys unknown to defaultState are kept as
            // well.
            for (auto it = stored.begin(); it != stored.end(); ++it)
                state.insert(it.key(), it.value());
        }
        d->state = state;
        return state;
    });
}

// The row is replaced by exactly this object, so callers pass the full state. The cache is dropped
// before writing, so a refused or failed write cannot leave a stale copy behind.
Result<QJsonObject> CloudStore::saveState(const QJsonObject &state)
{
    return storeCall([&] {
        d->state.reset();
        storeState(d->connection, state);
        return state;
    });
}

Result<QJsonObject> CloudStore::pending() const
{
    return storeCall([&] {
        Statement statement = prepare(d->connection, "SELECT value FROM cloud_pending WHERE id=1");
        // An empty object means no operation is pending.
        return step(statement) ? storedObject(statement, 0) : QJsonObject();
    });
}

Result<QJsonObject> CloudStore::savePending(const QJsonObject &operation)
{
    return storeCall([&] {
        const QJsonValue requestId =
            operation.value(QStringLiteral("input")).toObject().value(QStringLiteral("requestId"));
        // A missing, empty or non-string requestId is refused, because clearPending and
        // commitRegistration find the row by it. Any earlier pending operation is overwritten.
        if (hasSecretField(operation) || requestId.toString().isEmpty())
            throw Error{QStringLiteral("invalid-pending"), QStringLiteral("Invalid pending cloud operation")};
        run(d->connection,
            "INSERT INTO cloud_pending VALUES(1,?) ON CONFLICT(id) DO UPDATE SET value=excluded.value",
            {compactJson(operation)});
        return operation;
    });
}

Result<QJsonObject> CloudStore::clearPending(const QString &requestId)
{
    return storeCall([&] {
        deletePending(d->connection, requestId);
        return QJsonObject{{QStringLiteral("cleared"), true}};
    });
}

// The pending delete and the state write succeed or fail together: if the requestId no longer
// matches, the state is not written either.
Result<QJsonObject> CloudStore::commitRegistration(const QJsonObject &state, const QString &requestId)
{
    return storeCall([&] {
        d->state.reset();
        inTransaction(d->connection, [&] {
            deletePending(d->connection, requestId);
            storeState(d->connection, state);
        });
        return state;
    });
}

Result<QString> CloudStore::installationId() const
{
    return storeCall([&] {
        Statement statement =
            prepare(d->connection, "SELECT value FROM cloud_metadata WHERE key='installationId'");
        const QString id = step(statement) ? columnText(statement, 0) : QString();
        // A missing row and an empty value are both reported as corrupt data.
        if (id.isEmpty())
            throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Installation identity unavailable")};
        return id;
    });
}

Result<QJsonObject> CloudStore::enqueue(const QJsonObject &envelope, const QString &created,
                                        const QString &queueIdentity)
{
    return storeCall([&] {
        const QString batchId = envelope.value(QStringLiteral("batchId")).toString();
        const QByteArray text = compactJson(envelope);
        // Creation times are compared as text when trimming by age, so they are stored
        // in the one UTC form whatever ISO form the caller used.
        const QString stored = canonicalIsoUtc(created);
        if (queueIdentity.isEmpty() || queueIdentity.size() > QueueIdentityLimit || stored.isEmpty()
            || batchId.isEmpty() || text.size() > EnvelopeLimit)
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid queued envelope")};
        inTransaction(d->connection, [&] {
            Statement existing = prepareBound(
                d->connection, "SELECT collector,envelope FROM cloud_outbox WHERE id=?", {batchId});
            // The same batchId with the same queue and envelope is a repeat and succeeds without a
            // new row; any difference throws "batch-conflict". The existence check and the insert
            // share one transaction.
            if (step(existing)) {
                if (columnText(existing, 0) != queueIdentity || storedObject(existing, 1) != envelope)
                    throw Error{QStringLiteral("batch-conflict"),
                                QStringLiteral("Queued batch identity is already in use")};
                return;
            }
            run(d->connection, "INSERT INTO cloud_outbox VALUES(?,?,?,?)",
                {batchId, queueIdentity, stored, text});
        });
        return QJsonObject{{QStringLiteral("batchId"), envelope.value(QStringLiteral("batchId"))}};
    });
}

Result<QJsonObject> CloudStore::outboxEnvelope(const QString &batchId) const
{
    return storeCall([&] {
        Statement statement =
            prepareBound(d->connection, "SELECT envelope FROM cloud_outbox WHERE id=?", {batchId});
        // An empty object means no batch with that id is queued.
        return step(statement) ? storedObject(statement, 0) : QJsonObject();
    });
}

Result<OutboxEntry> CloudStore::nextOutbox(const QString &queueIdentity) const
{
    return storeCall([&] {
        Statement statement = prepareBound(
            d->connection,
            "SELECT id,envelope FROM cloud_outbox WHERE collector=? ORDER BY created,rowid LIMIT 1",
            {queueIdentity});
        if (!step(statement))
            return OutboxEntry{};
        return OutboxEntry{columnText(statement, 0), columnBytes(statement, 1)};
    });
}

Result<QJsonObject> CloudStore::removeOutbox(const QString &batchId)
{
    return storeCall([&] {
        // Removing an id that is no longer queued still succeeds; the delete trigger lowers
        // outboxBytes by the removed envelope's length.
        run(d->connection, "DELETE FROM cloud_outbox WHERE id=?", {batchId});
        return QJsonObject{{QStringLiteral("batchId"), batchId}};
    });
}

Result<QJsonObject> CloudStore::trimOutbox(const QString &now, qint64 maxBytes)
{
    return storeCall([&] {
        // "dropped" is whatever trimOldestFirst returns for this call.
        return QJsonObject{{QStringLiteral("dropped"), trimOldestFirst(d->connection, OutboxTrim, now, maxBytes)}};
    });
}

Result<qint64> CloudStore::outboxBytes() const
{
    return storeCall([&] { return queryInt64(d->connection, OutboxBytes); });
}

Result<QJsonObject> CloudStore::outboxStats(const QString &queueIdentity) const
{
    return storeCall([&] {
        Statement queued =
            prepareBound(d->connection, "SELECT COUNT(*) FROM cloud_outbox WHERE collector=?", {queueIdentity});
        step(queued);
        const qint64 pending = columnInt64(queued, 0);
        const qint64 all = queryInt64(d->connection, "SELECT COUNT(*) FROM cloud_outbox");
        // Entries tagged with any other queue, such as those left from an earlier queueId, count
        // as quarantined; they are never offered by nextOutbox for this queue.
        return QJsonObject{{QStringLiteral("pending"), pending},
                           {QStringLiteral("quarantined"), all - pending},
                           {QStringLiteral("dropped"), droppedCount(d->connection)}};
    });
}

// Counts every queue together, with the byte figure read from the trigger-kept total.
Result<QJsonObject> CloudStore::stats() const
{
    return storeCall([&] {
        return QJsonObject{
            {QStringLiteral("pending"), queryInt64(d->connection, "SELECT COUNT(*) FROM cloud_outbox")},
            {QStringLiteral("bytes"), queryInt64(d->connection, OutboxBytes)},
            {QStringLiteral("dropped"), droppedCount(d->connection)}};
    });
}

} // namespace kvel
