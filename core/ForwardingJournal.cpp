// The forwarding journal: snapshots of printers bound to the cloud, waiting to be
// sealed and moved into the cloud outbox.
#include "core/Repository.h"

#include "core/CloudStore.h"
#include "core/Envelope.h"
#include "core/OldestFirstTrim.h"
#include "core/RepositoryImpl.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"

#include <QJsonArray>
#include <QUuid>

namespace kvel {

namespace {

// The UTF-8 bytes of payload and identity over all rows, the journal's size measure,
// as the file's triggers keep it.
constexpr const char *JournalBytes = "SELECT value FROM native_metadata WHERE key='forwardingBytes'";

// Statements for trimOldestFirst over the journal: a test for rows created before a given time and
// their delete, the size query, a delete of the single oldest row by created and then rowid, and
// an update that adds to the forwardingDropped count.
constexpr OldestFirstTrim JournalTrim{
    "SELECT EXISTS(SELECT 1 FROM forwarding_journal WHERE created<?)",
    "DELETE FROM forwarding_journal WHERE created<?",
    JournalBytes,
    "DELETE FROM forwarding_journal WHERE rowid=(SELECT rowid FROM forwarding_journal ORDER BY created,rowid "
    "LIMIT 1)",
    "UPDATE native_metadata SET value=value+? WHERE key='forwardingDropped'"};

constexpr int IdentityTextLimit = 200;

// Unlike the envelope's list, batchId is absent: writeJournalRow makes it for each row instead of
// taking it from the registration.
const QStringList &identityTexts()
{
    static const QStringList keys{QStringLiteral("serverId"), QStringLiteral("customerId"),
                                  QStringLiteral("collectorId"), QStringLiteral("keyId")};
    return keys;
}

bool isValidRegistration(const QJsonObject &registration, const QJsonObject &identity)
{
    // The version must be the number 1, as the envelope's associated data requires, or the row
    // could not be sealed later.
    const QJsonValue version = identity.value(QStringLiteral("version"));
    if (!version.isDouble() || version.toDouble() != 1.0)
        return false;
    // Both ids must be non-empty: queueId is matched at forward time and serverPrinterId replaces
    // the local id in the payload.
    if (registration.value(QStringLiteral("queueId")).toString().isEmpty()
        || registration.value(QStringLiteral("serverPrinterId")).toString().isEmpty())
        return false;
    // The same 1 to 200 length the envelope checks; a member that is not a string reads as empty
    // here and is rejected.
    for (const QString &key : identityTexts()) {
        const QString text = identity.value(key).toString();
        if (text.isEmpty() || text.size() > IdentityTextLimit)
            return false;
    }
    return true;
}

// What of a recorded snapshot leaves the collector: never the local printer id nor
// the poll diagnostics.
QJsonObject forwardedSnapshot(const QJsonObject &recorded, const QString &serverPrinterId)
{
    // Built from an allow-list, so a member not named here is left out, and one named but absent
    // from the record stays absent.
    QJsonObject forwarded;
    for (const QString &key :
         {QStringLiteral("attemptedAt"), QStringLiteral("reachable"), QStringLiteral("model"),
          QStringLiteral("supplies"), QStringLiteral("counters"), QStringLiteral("printCounts"),
          QStringLiteral("counterProfile"), QStringLiteral("countSources"), QStringLiteral("status"),
          QStringLiteral("errors")}) {
        if (recorded.contains(key))
            forwarded.insert(key, recorded.value(key));
    }
    // printerId and diagnostics are set after the copy: the server's id for the printer and an
    // empty array.
    forwarded.insert(QStringLiteral("printerId"), serverPrinterId);
    forwarded.insert(QStringLiteral("diagnostics"), QJsonArray());
    return forwarded;
}

Error conflict(const QString &message)
{
    return Error{QStringLiteral("batch-conflict"), message};
}

QJsonObject readNextJournal(const Connection &connection)
{
    // The oldest pending row first, rowid breaking ties between rows created at the same time;
    // quarantined rows are never returned.
    Statement statement = prepare(connection,
                                  "SELECT batchId,queueId,created,identity,payload FROM forwarding_journal "
                                  "WHERE status='pending' ORDER BY created,rowid LIMIT 1");
    // An empty object means no row is pending, which forward treats as nothing to do.
    if (!step(statement))
        return QJsonObject();
    return QJsonObject{{QStringLiteral("batchId"), columnText(statement, 0)},
                       {QStringLiteral("queueId"), columnText(statement, 1)},
                       {QStringLiteral("created"), columnText(statement, 2)},
                       {QStringLiteral("identity"), storedObject(statement, 3)},
                       {QStringLiteral("payload"), storedObject(statement, 4)}};
}

// A batch found already queued (an earlier forward stopped after the outbox commit)
// must be this very entry before its journal row may go.
void verifyQueued(const QJsonObject &entry, const QJsonObject &queued, const SecureBytes &key)
{
    const QJsonObject identity = entry.value(QStringLiteral("identity")).toObject();
    // Every identity member bound into the associated data must equal the queued envelope's clear
    // member, batchId included.
    for (const QString &member : {QStringLiteral("version"), QStringLiteral("serverId"),
                                 QStringLiteral("customerId"), QStringLiteral("collectorId"),
                                 QStringLiteral("keyId"), QStringLiteral("batchId")}) {
        if (identity.value(member) != queued.value(member))
            throw conflict(QStringLiteral("Queued registration differs"));
    }
    // Opening also fails, as an invalid-envelope error, when the queued envelope was sealed under
    // another key or altered.
    if (unwrap(openEnvelope(key, queued)) != entry.value(QStringLiteral("payload")).toObject())
        throw conflict(QStringLiteral("Queued payload differs"));
}

} // namespace

// Called by recordSnapshot inside its transaction; a throw here ends that recording with an error.
void writeJournalRow(const Connection &connection, const QJsonObject &recorded,
                     const QString &created, const QJsonObject &registration)
{
    QJsonObject identity = registration.value(QStringLiteral("identity")).toObject();
    // Each row gets its own random UUID, which joins the identity and becomes the envelope's
    // batchId.
    const QString batchId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    identity.insert(QStringLiteral("batchId"), batchId);
    // Checked after batchId is added; other members the registration's identity carries are stored
    // as they are.
    if (!isValidRegistration(registration, identity))
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid forwarding registration")};
    const QString serverPrinterId = registration.value(QStringLiteral("serverPrinterId")).toString();
    // The payload holds a single reading: the forwarded snapshot under the server's printer id.
    const QJsonObject payload{
        {QStringLiteral("readings"),
         QJsonArray{QJsonObject{{QStringLiteral("printerId"), serverPrinterId},
                                {QStringLiteral("snapshot"), forwardedSnapshot(recorded, serverPrinterId)}}}}};
    const QByteArray identityText = compactJson(identity);
    const QByteArray payloadText = compactJson(payload);
    run(connection,
        "INSERT INTO forwarding_journal(batchId,queueId,created,identity,payload) VALUES(?,?,?,?,?)",
        {batchId, registration.value(QStringLiteral("queueId")).toString(), created, identityText, payloadText});
}

// Reads without changing anything: the row that forward would take next.
Result<QJsonObject> Repository::nextJournal() const
{
    return storeCall([&] { return readNextJournal(d->connection); });
}

// Moves at most one journal row per call, the oldest pending one.
Result<QJsonObject> Repository::forward(CloudStore &cloudStore, const SecureBytes &key,
                                        const QString &queueId)
{
    return storeCall([&] {
        const QJsonObject entry = readNextJournal(d->connection);
        if (entry.isEmpty())
            return QJsonObject();
        const QString batchId = entry.value(QStringLiteral("batchId")).toString();
        // A row made for another queue is never sent to this one: it is marked quarantined, which
        // takes it out of the pending order, so the next call moves on to the row after it.
        if (entry.value(QStringLiteral("queueId")).toString() != queueId) {
            run(d->connection, "UPDATE forwarding_journal SET status='quarantined' WHERE batchId=?",
                {batchId});
            return QJsonObject{{QStringLiteral("status"), QStringLiteral("quarantined")},
                               {QStringLiteral("batchId"), batchId}};
        }
        // The outbox commits first and the journal row goes after it: a stop in between
        // leaves a pending row whose batch is already queued, which the next call only
        // verifies and deletes, so every batch reaches the outbox exactly once.
        const QJsonObject queued = unwrap(cloudStore.outboxEnvelope(batchId));
        // No batch with this id is queued yet: the stored identity and payload are sealed under
        // key and enqueued with the row's creation time.
        if (queued.isEmpty()) {
            const QJsonObject envelope =
                unwrap(sealEnvelope(key, entry.value(QStringLiteral("identity")).toObject(),
                                    entry.value(QStringLiteral("payload")).toObject()));
            unwrap(cloudStore.enqueue(envelope, entry.value(QStringLiteral("created")).toString(), queueId));
        } else {
            // An already queued batch is only checked; a mismatch throws batch-conflict before the
            // delete, so the row stays pending.
            verifyQueued(entry, queued, key);
        }
        // Reached only once the batch is in the outbox, whether newly enqueued or verified.
        run(d->connection, "DELETE FROM forwarding_journal WHERE batchId=?", {batchId});
        return QJsonObject{{QStringLiteral("status"), QStringLiteral("queued")},
                           {QStringLiteral("batchId"), batchId}};
    });
}

Result<QJsonObject> Repository::journalStats() const
{
    return storeCall([&] {
        const Connection &connection = d->connection;
        // Four separate reads: the counts come from the rows, while bytes and dropped come from
        // the metadata counters.
        return QJsonObject{
            {QStringLiteral("pending"),
             queryInt64(connection, "SELECT COUNT(*) FROM forwarding_journal WHERE status='pending'")},
            {QStringLiteral("quarantined"),
             queryInt64(connection, "SELECT COUNT(*) FROM forwarding_journal WHERE status='quarantined'")},
            {QStringLiteral("bytes"), queryInt64(connection, JournalBytes)},
            {QStringLiteral("dropped"),
             queryInt64(connection, "SELECT value FROM native_metadata WHERE key='forwardingDropped'")}};
    });
}

// The same size measure as the bytes member of journalStats, read alone.
Result<qint64> Repository::journalBytes() const
{
    return storeCall([&] { return queryInt64(d->connection, JournalBytes); });
}

Result<QJsonObject> Repository::trimJournal(const QString &now, qint64 maxBytes)
{
    return storeCall([&] {
        // Reports under dropped whatever trimOldestFirst returns for now and maxBytes.
        return QJsonObject{{QStringLiteral("dropped"), trimOldestFirst(d->connection, JournalTrim, now, maxBytes)}};
    });
}

} // namespace kvel
