// Recording of polled snapshots: history rows, latest readings and fault events.
#include "core/Repository.h"

#include "core/IssueRule.h"
#include "core/LatestReadings.h"
#include "core/Records.h"
#include "core/RepositoryImpl.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "core/Time.h"

#include <QDateTime>
#include <QList>
#include <QSet>

namespace kvel {

namespace {

// Upper bound, in bytes of compact JSON, on a snapshot that recordSnapshot accepts.
constexpr qsizetype SnapshotLimit = 1024 * 1024;
// Most rows one events page returns; a requested limit is clamped into 1 to 50.
constexpr int PageLimit = 50;
// Snapshots observed, and events resolved, more than this many days before cleanup's time are
// deleted.
constexpr int RetentionDays = 90;
// Old rows go in batches of this many, each its own short write transaction, so a
// long history never keeps the file's write lock (and other writers) waiting long.
constexpr int CleanupBatch = 1000;

// The printer's stored latest reading; an empty object when the printer is unknown or its latest
// column is null.
QJsonObject readLatest(const Connection &connection, const QString &printerId)
{
    Statement statement = prepareBound(connection, "SELECT latest FROM printers WHERE id=?", {printerId});
    if (!step(statement) || columnIsNull(statement, 0))
        return QJsonObject();
    return storedObject(statement, 0);
}

// Opens, refreshes and resolves the events of one source from the polled reading.
// `at` is the poll's time in the stored form.
void updateEvents(const Connection &connection, const QString &printerId, const QString &source,
                  const QJsonObject &snapshot, const QString &at)
{
    const QJsonObject reading =
        snapshot.value(QStringLiteral("errors")).toObject().value(source).toObject();
    const QJsonValue issues = reading.value(QStringLiteral("value"));
    // An unavailable or non-list reading returns before the resolve pass below, so a poll that
    // could not read this source leaves its open events open.
    if (reading.value(QStringLiteral("availability")).toString() != QLatin1String("available")
        || !issues.isArray())
        return;

    // Keys handled in this poll: a repeated key is handled once, its first occurrence winning, and
    // the set also decides below which open events get resolved.
    QSet<QString> seen;
    for (const QJsonValue &element : issues.toArray()) {
        const QJsonObject issue = element.toObject();
        const QString message = issue.value(QStringLiteral("message")).toString();
        const QString severity = issue.value(QStringLiteral("severity")).toString();
        // A non-actionable issue stays out of seen, so an open event with its key is resolved
        // below rather than kept open.
        if (!isActionableIssue(severity, message))
            continue;
        const QString key = issue.value(QStringLiteral("key")).toString();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        Statement open = prepareBound(connection,
                                      "SELECT id FROM events WHERE printerId=? AND source=? AND key=? "
                                      "AND resolvedAt IS NULL LIMIT 1",
                                      {printerId, source, key});
        // An open event with this key is refreshed in place, keeping its firstSeen; otherwise a
        // new one starts with firstSeen and lastSeen both at this poll, so a fault seen over many
        // polls stays one row.
        if (step(open))
            run(connection, "UPDATE events SET lastSeen=?,message=?,severity=? WHERE id=?",
                {at, message, severity, columnInt64(open, 0)});
        else
            run(connection,
                "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) "
                "VALUES(?,?,?,?,?,?,?)",
                {printerId, source, key, message, severity, at, at});
    }

    // Ids are collected first and updated only after the select has been stepped through, so rows
    // are not changed while that statement still walks them.
    QList<qint64> gone;
    Statement open = prepareBound(
        connection, "SELECT id,key FROM events WHERE printerId=? AND source=? AND resolvedAt IS NULL",
        {printerId, source});
    while (step(open)) {
        if (!seen.contains(columnText(open, 1)))
            gone.append(columnInt64(open, 0));
    }
    for (const qint64 id : gone)
        run(connection, "UPDATE events SET resolvedAt=? WHERE id=?", {at, id});
}

// Runs a batch delete (parameters: the cutoff, the batch size) until a batch comes
// out short, each batch in its own bounded transaction.
void deleteInBatches(const Connection &connection, const char *sql, const QString &cutoff)
{
    qint64 deleted = 0;
    do {
        // Each pass deletes at most CleanupBatch rows in its own transaction, and run's count of
        // changed rows decides whether another pass follows: 2500 old rows take passes of 1000,
        // 1000 and 500, the short last one ending the loop, while exactly 1000 take one further
        // empty pass.
        deleted = inTransaction(connection, [&] { return run(connection, sql, {cutoff, CleanupBatch}); });
    } while (deleted >= CleanupBatch);
}

} // namespace

Result<QJsonObject> Repository::recordSnapshot(const QJsonObject &snapshot,
                                               const QJsonObject &registration)
{
    return storeCall([&] {
        // Validation runs before any transaction is opened, so a malformed snapshot writes
        // nothing.
        unwrap(validateSnapshot(snapshot));
        const QByteArray snapshotData = compactJson(snapshot);
        if (snapshotData.size() > SnapshotLimit)
            throw Error{QStringLiteral("size-limit"), QStringLiteral("Snapshot exceeds limit")};
        const QString printerId = snapshot.value(QStringLiteral("printerId")).toString();
        // Stored times are compared as text, so they are all kept in one UTC form.
        const QString at = canonicalIsoUtc(snapshot.value(QStringLiteral("attemptedAt")).toString());
        const Connection &connection = d->connection;
        // The existence check, merge, events, latest, history, journal row and recording step all
        // run within one inTransaction call, so the printer checked to exist is the one written
        // and the writes commit together.
        return inTransaction(connection, [&] {
            // A printer removed between poll and record makes the whole recording fail as
            // not-found.
            Statement exists = prepareBound(connection, "SELECT 1 FROM printers WHERE id=?", {printerId});
            if (!step(exists))
                throw Error{QStringLiteral("not-found"), QStringLiteral("Printer was removed")};
            // The merged result, not the raw snapshot, is what the latest column, the history row,
            // the journal row, the recording step and the caller receive.
            const QJsonObject recorded = mergeLatest(snapshot, readLatest(connection, printerId));
            // Events are updated from the raw snapshot, so only this poll's own readings open or
            // resolve them.
            updateEvents(connection, printerId, QStringLiteral("bits"), snapshot, at);
            updateEvents(connection, printerId, QStringLiteral("alerts"), snapshot, at);
            // A poll that read everything leaves nothing to merge: one serialisation.
            const QByteArray data = recorded == snapshot ? snapshotData : compactJson(recorded);
            run(connection, "UPDATE printers SET latest=? WHERE id=?", {data, printerId});
            // History rows carry the canonical attempt time as observedAt, the column cleanup
            // compares with its cutoff.
            run(connection, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)",
                {printerId, at, data});
            // Only a non-empty registration adds a forwarding journal row, with the poll's time as
            // the row's created time.
            if (!registration.isEmpty())
                writeJournalRow(connection, recorded, at, registration);
            // The optional step runs last, inside the same transaction and on the same connection,
            // and gets the merged record.
            if (d->recordingStep)
                d->recordingStep(connection, recorded);
            return recorded;
        });
    });
}

// Replaces any earlier step; an empty function turns the step off, since recordSnapshot tests it
// before calling.
void Repository::setRecordingStep(RecordingStep step)
{
    d->recordingStep = std::move(step);
}

Result<QJsonObject> Repository::events(const QString &printerId, qint64 cursor, int limit) const
{
    return storeCall([&] {
        const int pageSize = qBound(1, limit, PageLimit);
        // A cursor of 0 asks for the newest rows; any other cursor continues with the ids below
        // it, newest first.
        Statement statement = prepareBound(
            d->connection,
            "SELECT id,source,key,message,severity,firstSeen,lastSeen,resolvedAt FROM events "
            "WHERE printerId=? AND (?=0 OR id<?) ORDER BY id DESC",
            {printerId, cursor, cursor});
        QJsonArray rows;
        qint64 lastWalked = 0;
        while (rows.size() < pageSize && step(statement)) {
            // The cursor moves over every row walked, skipped ones included, so the next page
            // starts past rows that were filtered out.
            lastWalked = columnInt64(statement, 0);
            const QString message = columnText(statement, 3);
            const QString severity = columnText(statement, 4);
            // Events whose stored severity and message isActionableIssue rejects are walked but
            // not returned, so a page can hold fewer rows than asked.
            if (!isActionableIssue(severity, message))
                continue;
            rows.append(QJsonObject{
                {QStringLiteral("id"), lastWalked},
                {QStringLiteral("printerId"), printerId},
                {QStringLiteral("source"), columnText(statement, 1)},
                {QStringLiteral("key"), columnText(statement, 2)},
                {QStringLiteral("message"), message},
                {QStringLiteral("severity"), severity},
                {QStringLiteral("firstSeen"), columnText(statement, 5)},
                {QStringLiteral("lastSeen"), columnText(statement, 6)},
                {QStringLiteral("resolvedAt"), columnIsNull(statement, 7)
                                                   ? QJsonValue(QJsonValue::Null)
                                                   : QJsonValue(columnText(statement, 7))},
            });
        }
        // nextCursor is the last id walked, or 0 when no row lay past the cursor.
        return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("nextCursor"), lastWalked}};
    });
}

Result<QJsonObject> Repository::latest(const QString &printerId) const
{
    return storeCall([&] { return readLatest(d->connection, printerId); });
}

Result<QJsonObject> Repository::cleanup(const QString &now)
{
    return storeCall([&] {
        // Only ISO 8601 text, with or without milliseconds, parses; anything else throws before
        // any row is deleted.
        const QDateTime time = QDateTime::fromString(now, Qt::ISODateWithMs);
        if (!time.isValid())
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid cleanup time")};
        // The time is turned to UTC before the retention days are taken off, so the cutoff lands
        // in the same UTC text form as the stored times it is compared with as text.
        const QString cutoff = isoUtc(time.toUTC().addDays(-RetentionDays));
        // Snapshots go oldest first, each batch taking the oldest rows below the cutoff.
        deleteInBatches(d->connection,
                        "DELETE FROM snapshots WHERE id IN (SELECT id FROM snapshots "
                        "WHERE observedAt<? ORDER BY observedAt LIMIT ?)",
                        cutoff);
        // Open events are never deleted here, however old; only those resolved before the cutoff
        // are.
        deleteInBatches(d->connection,
                        "DELETE FROM events WHERE id IN (SELECT id FROM events "
                        "WHERE resolvedAt IS NOT NULL AND resolvedAt<? LIMIT ?)",
                        cutoff);
        return QJsonObject{{QStringLiteral("cutoff"), cutoff}};
    });
}

} // namespace kvel
