// The forwarding journal: snapshots of printers bound to the cloud, waiting to be
// sealed and moved into the cloud outbox.
#include "core/Repository.h"

#include "core/CloudStore.h"
#include "core/Envelope.h"
#include "core/RepositoryImpl.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "core/Time.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUuid>

namespace kvel {

namespace {

qint64 journalBytes(const Connection &connection)
{
    return queryInt64(connection, "SELECT COALESCE(SUM(length(CAST(payload AS BLOB))+length(CAST("
                                  "identity AS BLOB))),0) FROM forwarding_journal");
}

constexpr int IdentityTextLimit = 200;
constexpr int JournalRetentionDays = 7;

const QStringList &identityTexts()
{
    static const QStringList keys{QStringLiteral("serverId"), QStringLiteral("customerId"),
                                  QStringLiteral("collectorId"), QStringLiteral("keyId")};
    return keys;
}

bool isValidRegistration(const QJsonObject &registration, const QJsonObject &identity)
{
    const QJsonValue version = identity.value(QStringLiteral("version"));
    if (!version.isDouble() || version.toDouble() != 1.0)
        return false;
    if (registration.value(QStringLiteral("queueId")).toString().isEmpty()
        || registration.value(QStringLiteral("serverPrinterId")).toString().isEmpty())
        return false;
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
    QJsonObject forwarded;
    for (const QString &key :
         {QStringLiteral("attemptedAt"), QStringLiteral("reachable"), QStringLiteral("model"),
          QStringLiteral("supplies"), QStringLiteral("counters"), QStringLiteral("printCounts"),
          QStringLiteral("counterProfile"), QStringLiteral("countSources"), QStringLiteral("status"),
          QStringLiteral("errors")}) {
        if (recorded.contains(key))
            forwarded.insert(key, recorded.value(key));
    }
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
    Statement statement = prepare(connection,
                                  "SELECT batchId,queueId,created,identity,payload FROM forwarding_journal "
                                  "WHERE status='pending' ORDER BY created,rowid LIMIT 1");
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
    for (const QString &member : {QStringLiteral("version"), QStringLiteral("serverId"),
                                 QStringLiteral("customerId"), QStringLiteral("collectorId"),
                                 QStringLiteral("keyId"), QStringLiteral("batchId")}) {
        if (identity.value(member) != queued.value(member))
            throw conflict(QStringLiteral("Queued registration differs"));
    }
    if (unwrap(openEnvelope(key, queued)) != entry.value(QStringLiteral("payload")).toObject())
        throw conflict(QStringLiteral("Queued payload differs"));
}

} // namespace

qint64 writeJournalRow(const Connection &connection, const QJsonObject &recorded,
                       const QString &created, const QJsonObject &registration)
{
    QJsonObject identity = registration.value(QStringLiteral("identity")).toObject();
    const QString batchId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    identity.insert(QStringLiteral("batchId"), batchId);
    if (!isValidRegistration(registration, identity))
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid forwarding registration")};
    const QString serverPrinterId = registration.value(QStringLiteral("serverPrinterId")).toString();
    const QJsonObject payload{
        {QStringLiteral("readings"),
         QJsonArray{QJsonObject{{QStringLiteral("printerId"), serverPrinterId},
                                {QStringLiteral("snapshot"), forwardedSnapshot(recorded, serverPrinterId)}}}}};
    const QByteArray identityText = compactJson(identity);
    const QByteArray payloadText = compactJson(payload);
    run(connection,
        "INSERT INTO forwarding_journal(batchId,queueId,created,identity,payload) VALUES(?,?,?,?,?)",
        {batchId, registration.value(QStringLiteral("queueId")).toString(), created, identityText, payloadText});
    return identityText.size() + payloadText.size();
}

Result<QJsonObject> Repository::nextJournal() const
{
    return storeCall([&] { return readNextJournal(d->connection); });
}

Result<QJsonObject> Repository::forward(CloudStore &cloudStore, const SecureBytes &key,
                                        const QString &queueId)
{
    return storeCall([&] {
        const QJsonObject entry = readNextJournal(d->connection);
        if (entry.isEmpty())
            return QJsonObject();
        const QString batchId = entry.value(QStringLiteral("batchId")).toString();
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
        if (queued.isEmpty()) {
            const QJsonObject envelope =
                unwrap(sealEnvelope(key, entry.value(QStringLiteral("identity")).toObject(),
                                    entry.value(QStringLiteral("payload")).toObject()));
            unwrap(cloudStore.enqueue(envelope, entry.value(QStringLiteral("created")).toString(), queueId));
        } else {
            verifyQueued(entry, queued, key);
        }
        run(d->connection, "DELETE FROM forwarding_journal WHERE batchId=?", {batchId});
        return QJsonObject{{QStringLiteral("status"), QStringLiteral("queued")},
                           {QStringLiteral("batchId"), batchId}};
    });
}

qint64 Repository::journalBytesWritten() const
{
    return d->journalBytesWritten;
}

Result<QJsonObject> Repository::journalStats() const
{
    return storeCall([&] {
        const Connection &connection = d->connection;
        return QJsonObject{
            {QStringLiteral("pending"),
             queryInt64(connection, "SELECT COUNT(*) FROM forwarding_journal WHERE status='pending'")},
            {QStringLiteral("quarantined"),
             queryInt64(connection, "SELECT COUNT(*) FROM forwarding_journal WHERE status='quarantined'")},
            {QStringLiteral("bytes"), journalBytes(connection)},
            {QStringLiteral("dropped"),
             queryInt64(connection, "SELECT value FROM native_metadata WHERE key='forwardingDropped'")}};
    });
}

Result<QJsonObject> Repository::trimJournal(const QString &now, qint64 maxBytes)
{
    return storeCall([&] {
        const QDateTime time = QDateTime::fromString(now, Qt::ISODateWithMs);
        if (!time.isValid() || maxBytes < 0)
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid retention options")};
        const QString cutoff = isoUtc(time.toUTC().addDays(-JournalRetentionDays));
        const Connection &connection = d->connection;
        // The budget is enforced after every recorded snapshot: when no row is too old
        // and all of them fit, nothing is written (no transaction, no sync).
        Statement old = prepareBound(connection, "SELECT EXISTS(SELECT 1 FROM forwarding_journal WHERE created<?)",
                                     {cutoff});
        if (step(old) && columnInt64(old, 0) == 0 && journalBytes(connection) <= maxBytes)
            return QJsonObject{{QStringLiteral("dropped"), 0}};
        old.reset();
        const qint64 dropped = inTransaction(connection, [&] {
            qint64 count = run(connection, "DELETE FROM forwarding_journal WHERE created<?", {cutoff});
            count += run(connection,
                         "DELETE FROM forwarding_journal WHERE rowid IN (SELECT rid FROM (SELECT rowid "
                         "AS rid,SUM(length(CAST(payload AS BLOB))+length(CAST(identity AS BLOB))) "
                         "OVER (ORDER BY created DESC,rowid DESC ROWS UNBOUNDED PRECEDING) AS total "
                         "FROM forwarding_journal) WHERE total>?)",
                         {maxBytes});
            run(connection,
                "UPDATE native_metadata SET value=value+? WHERE key='forwardingDropped'", {count});
            return count;
        });
        return QJsonObject{{QStringLiteral("dropped"), dropped}};
    });
}

} // namespace kvel
