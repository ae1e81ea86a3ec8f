/*
 * Turns one printer snapshot into queued email: the per-printer condition record is read and
 * rewritten, and newly opened or recovered conditions of chosen kinds become one incident with one
 * delivery per recipient. takeSnapshot does the work inside a transaction that is already open;
 * recordSnapshot opens its own, while recordSnapshotIn nests a savepoint on the caller's
 * connection. The stored record keeps the active conditions and the keys already notified, so a
 * condition is emailed once when it opens and, if recovery is chosen, once when it resolves. No
 * incident is created while pending incidents have reached 1000.
 */
#include "email/Conditions.h"
#include "email/Store.h"
#include "email/StoreImpl.h"

#include "core/StoreSql.h"
#include "core/StoredJson.h"

#include <QJsonArray>

#include <set>

namespace kvel::email {
namespace {

constexpr qint64 maxPendingIncidents = 1000;
// Added to the creation time to give expires_at; after it, purge expires the incident's waiting
// deliveries and retry refuses them.
constexpr qint64 incidentLifetimeSeconds = 86400;

// One incident with a queued delivery per recipient, all due at once; dropped (and
// counted) while 1000 incidents are still pending.
void createIncident(const Connection &connection, const QJsonObject &payload, const QList<Event> &events,
                    const QStringList &recipients, const QDateTime &now)
{
    // The distinct count reads every pending delivery, so two cheap bounds go first:
    // pending incidents are at most all incidents, and at most the pending deliveries.
    const auto atLimit = [&](const char *sql) { return queryInt64(connection, sql) >= maxPendingIncidents; };
    // The && chain stops at the first count below 1000: with, say, 800 incident rows, neither
    // delivery query runs. Only when all three counts reach 1000 is the snapshot dropped.
    const bool full = atLimit("SELECT COUNT(*) FROM email_incidents")
                      && atLimit("SELECT COUNT(*) FROM email_deliveries "
                                 "WHERE state IN ('queued','retry-scheduled','sending')")
                      && atLimit("SELECT COUNT(DISTINCT incident_id) FROM email_deliveries "
                                 "WHERE state IN ('queued','retry-scheduled','sending')");
    if (full) {
        // A dropped incident leaves no rows behind, only this counter in the single metadata row.
        run(connection, "UPDATE email_metadata SET overflow=overflow+1 WHERE id=1");
        return;
    }
    const qint64 created = now.toSecsSinceEpoch();
    const QString incidentId = newId();
    const QJsonObject incident{{QStringLiteral("snapshot"), payload},
                               {QStringLiteral("conditions"), eventsToJson(events)}};
    // Columns in order: id, printer id, JSON holding the snapshot and the chosen conditions,
    // created_at, and expires_at.
    run(connection, "INSERT INTO email_incidents VALUES(?,?,?,?,?)",
        {incidentId, payload.value(QStringLiteral("printerId")).toString(), compactJson(incident), created,
         created + incidentLifetimeSeconds});
    // next_at equals created_at, so each delivery is due at the next claim. An empty recipient
    // list leaves an incident with no deliveries, and purge later deletes it.
    for (const QString &recipient : recipients) {
        const QString id = newId();
        run(connection,
            "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
            "VALUES(?,?,?,?,'queued',?,?)",
            {id, incidentId, recipient, messageIdFor(id), created, created});
    }
}

// The intake of one snapshot inside the transaction open on connection.
bool takeSnapshot(const Connection &connection, const QJsonObject &payload, int lowTonerPercent,
                  const QDateTime &now)
{
    const Settings settings = loadSettings(connection);
    // When disabled, nothing is read or written, so the stored condition record stays as it was.
    if (!settings.enabled)
        return false;
    const QString printerId = payload.value(QStringLiteral("printerId")).toString();
    // Checked before any read or write, so a bad snapshot changes nothing.
    if (printerId.isEmpty() || !now.isValid())
        throw Error{QStringLiteral("invalid-snapshot"), QStringLiteral("Invalid event snapshot")};

    Statement select = prepareBound(connection, "SELECT payload FROM email_conditions WHERE printer_id=?",
                                    {printerId});
    // A printer without a stored row starts with no active conditions and no notified keys.
    const QJsonObject stored = step(select) ? storedObject(select, 0) : QJsonObject();
    const ConditionUpdate update =
        evaluateConditions(readEvents(stored.value(QStringLiteral("active"))), payload, lowTonerPercent);

    std::set<QString> notified;
    for (const QJsonValue &key : stored.value(QStringLiteral("notified")).toArray())
        notified.insert(key.toString());

    // A condition of a kind that is not chosen is neither sent nor remembered.
    QList<Event> pending;
    for (const Event &event : update.opened) {
        if (settings.events.contains(event.event)) {
            pending.append(event);
            notified.insert(event.key);
        }
    }
    const QDateTime attemptedAt =
        QDateTime::fromString(payload.value(QStringLiteral("attemptedAt")).toString(), Qt::ISODateWithMs);
    for (const Event &event : update.resolved) {
        // The key is erased before the kind check, so a resolved condition is forgotten even when
        // recovery mail is not chosen. Only keys that were notified produce a recovery.
        if (notified.erase(event.key) == 0 || !settings.events.contains(Recovery))
            continue;
        Event recovered = event;
        recovered.event = Recovery;
        recovered.message = QStringLiteral("Recovered: ") + event.message;
        // attemptedAt is parsed as ISO text with milliseconds; text that does not parse gives an
        // invalid QDateTime.
        recovered.observedAt = attemptedAt;
        pending.append(recovered);
    }

    QJsonArray notifiedKeys;
    for (const QString &key : notified)
        notifiedKeys.append(key);
    // The upsert replaces the whole record with the active conditions from the evaluation and the
    // remaining notified keys, which std::set keeps sorted.
    run(connection,
        "INSERT INTO email_conditions VALUES(?,?) ON CONFLICT(printer_id) DO UPDATE SET payload=excluded.payload",
        {printerId, compactJson(QJsonObject{{QStringLiteral("active"), eventsToJson(update.active)},
                                            {QStringLiteral("notified"), notifiedKeys}})});
    if (!pending.isEmpty())
        createIncident(connection, payload, pending, settings.recipients, now);
    // True whenever something was pending, including when createIncident dropped it at the limit.
    return !pending.isEmpty();
}

} // namespace

Result<bool> Store::recordSnapshot(const QJsonObject &payload, int lowTonerPercent, const QDateTime &now)
{
    return storeCall([&] {
        return inTransaction(d->connection, [&] { return takeSnapshot(d->connection, payload, lowTonerPercent, now); });
    });
}

Result<bool> Store::recordSnapshotIn(const Connection &connection, const QJsonObject &payload, int lowTonerPercent,
                                     const QDateTime &now)
{
    return storeCall([&] {
        bool notified = false;
        // The savepoint nests inside whatever transaction the caller holds on connection. The flag
        // is captured by reference because inSavepoint's own return is not used.
        inSavepoint(connection, [&] { notified = takeSnapshot(connection, payload, lowTonerPercent, now); });
        return notified;
    });
}

} // namespace kvel::email
