/*
 * Runs the delivery queue in the database. claim hands out one due delivery at a time and marks it
 * sending, setPhase records how far its send got, and recordResult moves it to a retry, a final
 * state or unconfirmed. recoverAfterRestart settles deliveries that a stopped process left
 * sending, and retry requeues a failed or unconfirmed delivery on request. purge runs inside claim
 * and after recovery: it expires deliveries whose incident has ended and bounds the finished rows
 * by age and by count. States are stored under the names deliveryStateName gives.
 */
#include "email/Store.h"
#include "email/StoreImpl.h"

#include "core/StoreSql.h"
#include "email/model/DeliveryState.h"

#include <QSet>

#include <array>

namespace kvel::email {
namespace {

constexpr qint64 restartDelaySeconds = 60;
// 2592000 seconds; finished rows last updated at or before now minus this are deleted by purge.
constexpr qint64 finishedKeptSeconds = 30 * 86400;
constexpr qint64 maxFinishedKept = 10000;
// Delay before the next try, by the number of the send that just failed transiently;
// the sixth failure is final.
constexpr std::array<qint64, 5> retryDelaySeconds{60, 300, 900, 3600, 14400};

Error retryUnavailable()
{
    return Error{QStringLiteral("retry-unavailable"), QStringLiteral("This notification cannot be retried")};
}

// attempt is the count already raised by claim. Acceptance wins over everything; once phase has
// left NothingSent, any other outcome becomes Unconfirmed, because the server may have taken the
// message.
DeliveryState stateAfter(const SmtpResult &result, qint64 attempt, qint64 phase)
{
    if (result.outcome == SmtpResult::Accepted)
        return DeliveryState::Accepted;
    if (phase != NothingSent)
        return DeliveryState::Unconfirmed;
    switch (result.outcome) {
    case SmtpResult::Transient:
        // Attempts 1 to 5 schedule a retry, after 60, 300, 900, 3600 and 14400 seconds in turn.
        // Attempt 6, or any count outside 1 to 5, fails.
        return attempt >= 1 && attempt <= qint64(retryDelaySeconds.size()) ? DeliveryState::RetryScheduled
                                                                           : DeliveryState::Failed;
    case SmtpResult::Permanent:
        return DeliveryState::Failed;
    case SmtpResult::Cancelled:
        return DeliveryState::Cancelled;
    default:
        // Any other outcome is treated like a send whose fate is unknown.
        return DeliveryState::Unconfirmed;
    }
}

} // namespace

// Keeps the stored error column to a fixed vocabulary. For example, "dns" is stored as
// "send-failed".
QString normaliseErrorClass(const QString &errorClass)
{
    static const QSet<QString> known{
        QStringLiteral("connection"), QStringLiteral("timeout"),   QStringLiteral("authentication"),
        QStringLiteral("certificate"), QStringLiteral("recipient"), QStringLiteral("protocol"),
        QStringLiteral("render"),     QStringLiteral("storage"),   QStringLiteral("cancelled"),
        QStringLiteral("restart"),    QStringLiteral("configuration")};
    return known.contains(errorClass) ? errorClass : QStringLiteral("send-failed");
}

void purge(const Connection &connection, const QDateTime &now)
{
    const qint64 seconds = now.toSecsSinceEpoch();
    // Only waiting deliveries expire; a sending one is left for its result. Setting updated_at to
    // now keeps the age deletion below from removing them in the same pass.
    run(connection,
        "UPDATE email_deliveries SET state='expired',updated_at=? WHERE state IN ('queued','retry-scheduled') "
        "AND incident_id IN (SELECT id FROM email_incidents WHERE expires_at<=?)",
        {seconds, seconds});
    // With now at 1000000000, this deletes finished rows updated at or before 997408000.
    run(connection,
        "DELETE FROM email_deliveries INDEXED BY email_finished "
        "WHERE state IN ('accepted','failed','unconfirmed','cancelled','expired') AND updated_at<=?",
        {seconds - finishedKeptSeconds});
    // Keeps the newest 10000 finished rows by deleting the oldest ones beyond them, in
    // the index's (updated_at, rowid) order.
    const qint64 finished = queryInt64(connection, "SELECT COUNT(*) FROM email_deliveries")
                            - queryInt64(connection, "SELECT COUNT(*) FROM email_deliveries "
                                                     "WHERE state IN ('queued','retry-scheduled','sending')");
    // Finished rows are all rows minus the pending ones. For example, 10250 finished rows deletes
    // the 250 oldest.
    if (finished > maxFinishedKept)
        run(connection,
            "DELETE FROM email_deliveries WHERE rowid IN (SELECT rowid FROM email_deliveries INDEXED BY "
            "email_finished WHERE state IN ('accepted','failed','unconfirmed','cancelled','expired') "
            "ORDER BY updated_at,rowid LIMIT ?)",
            {finished - maxFinishedKept});
    // Runs last, so incidents whose deliveries were just deleted go as well.
    run(connection, "DELETE FROM email_incidents WHERE NOT EXISTS"
                    "(SELECT 1 FROM email_deliveries WHERE incident_id=email_incidents.id)");
}

Result<std::optional<Delivery>> Store::claim(const QDateTime &now)
{
    return storeCall([&] {
        const Connection &connection = d->connection;
        return inTransaction(connection, [&]() -> std::optional<Delivery> {
            // Purging first removes expired deliveries from the candidates before one is chosen.
            purge(connection, now);
            // Nothing to claim still commits the purge.
            if (!loadSettings(connection).enabled
                || queryInt64(connection, "SELECT COUNT(*) FROM email_deliveries WHERE state='sending'") > 0)
                return std::nullopt;
            // The earliest due delivery, equal times in insertion order. Each state's part of
            // the due index is already in (next_at, rowid) order, so only the two heads are
            // compared and only the winner's incident is read.
            const qint64 seconds = now.toSecsSinceEpoch();
            Statement due = prepareBound(
                connection,
                "SELECT d.id,d.incident_id,i.printer_id,d.recipient,d.message_id,i.payload,i.created_at,"
                "i.expires_at,d.attempt FROM email_deliveries d JOIN email_incidents i ON i.id=d.incident_id "
                "WHERE d.rowid=(SELECT rowid FROM ("
                "SELECT * FROM (SELECT rowid,next_at FROM email_deliveries WHERE state='queued' AND next_at<=? "
                "ORDER BY next_at,rowid LIMIT 1) UNION ALL "
                "SELECT * FROM (SELECT rowid,next_at FROM email_deliveries WHERE state='retry-scheduled' "
                "AND next_at<=? ORDER BY next_at,rowid LIMIT 1)) ORDER BY next_at,rowid LIMIT 1)",
                {seconds, seconds});
            if (!step(due))
                return std::nullopt;
            const QJsonObject incident = storedObject(due, 5);
            Delivery delivery;
            delivery.id = columnText(due, 0);
            delivery.incidentId = columnText(due, 1);
            delivery.printerId = columnText(due, 2);
            delivery.recipient = columnText(due, 3);
            delivery.messageId = columnText(due, 4);
            delivery.snapshot = incident.value(QStringLiteral("snapshot")).toObject();
            delivery.conditions = readEvents(incident.value(QStringLiteral("conditions")));
            delivery.createdAt = QDateTime::fromSecsSinceEpoch(columnInt64(due, 6), Qt::UTC);
            delivery.expiresAt = QDateTime::fromSecsSinceEpoch(columnInt64(due, 7), Qt::UTC);
            // Reported as the stored count plus one, matching the increment below. A fresh
            // delivery is handed out as attempt 1.
            delivery.attempt = quint32(columnInt64(due, 8) + 1);
            // Once the state is sending, further claims return nothing until recordResult or
            // recovery moves the delivery on.
            run(connection,
                "UPDATE email_deliveries SET state='sending',attempt=attempt+1,phase=0,updated_at=? WHERE id=?",
                {seconds, delivery.id});
            return delivery;
        });
    });
}

Result<bool> Store::setPhase(const QString &id, int phase)
{
    return storeCall([&] {
        // Only a delivery that is still sending takes the phase. Once recovery or a result has
        // moved it on, the caller gets stale-delivery instead.
        if (run(d->connection, "UPDATE email_deliveries SET phase=? WHERE id=? AND state='sending'", {phase, id}) != 1)
            throw Error{QStringLiteral("stale-delivery"), QStringLiteral("Delivery no longer active")};
        return true;
    });
}

Result<bool> Store::recordResult(const QString &id, const SmtpResult &result, const QDateTime &now)
{
    return storeCall([&] {
        const Connection &connection = d->connection;
        return inTransaction(connection, [&] {
            Statement sending =
                prepareBound(connection, "SELECT attempt,phase FROM email_deliveries WHERE id=? AND state='sending'",
                             {id});
            // A result for a delivery that is no longer sending is ignored and reported as false.
            if (!step(sending))
                return false;
            const qint64 attempt = columnInt64(sending, 0);
            const DeliveryState state = stateAfter(result, attempt, columnInt64(sending, 1));
            const qint64 seconds = now.toSecsSinceEpoch();
            // For example, a transient failure on attempt 3 at time t sets next_at to t+900. Every
            // other state sets next_at to now.
            const qint64 nextAt =
                state == DeliveryState::RetryScheduled ? seconds + retryDelaySeconds[attempt - 1] : seconds;
            // The error column is cleared on acceptance; otherwise it stores the normalised class.
            run(connection, "UPDATE email_deliveries SET state=?,next_at=?,error=?,updated_at=? WHERE id=?",
                {deliveryStateName(state), nextAt,
                 result.outcome == SmtpResult::Accepted ? QString() : normaliseErrorClass(result.error), seconds,
                 id});
            return true;
        });
    });
}

Result<bool> Store::recoverAfterRestart(const QDateTime &now)
{
    return storeCall([&] {
        return inTransaction(d->connection, [&] {
            const qint64 seconds = now.toSecsSinceEpoch();
            // The interrupted send counts as one attempt; once its data went out, it may
            // have been accepted.
            run(d->connection,
                "UPDATE email_deliveries SET state=CASE WHEN phase=1 THEN 'unconfirmed' ELSE 'retry-scheduled' END,"
                "next_at=?,error='restart',updated_at=? WHERE state='sending'",
                {seconds + restartDelaySeconds, seconds});
            // Purging after the reset means that deliveries just made retry-scheduled expire at
            // once if their incident has already ended.
            purge(d->connection, now);
            return true;
        });
    });
}

Result<bool> Store::retry(const QString &id, bool acknowledgeDuplicate, const QDateTime &now)
{
    return storeCall([&] {
        const Connection &connection = d->connection;
        return inTransaction(connection, [&] {
            const Settings settings = loadSettings(connection);
            Statement row = prepareBound(connection,
                                         "SELECT d.state,d.recipient,i.expires_at FROM email_deliveries d "
                                         "JOIN email_incidents i ON i.id=d.incident_id WHERE d.id=?",
                                         {id});
            const qint64 seconds = now.toSecsSinceEpoch();
            // Refused when the delivery is missing, notifications are disabled, its recipient is
            // no longer configured, or now is at or past the incident's expires_at.
            if (!step(row) || !settings.enabled || !settings.recipients.contains(columnText(row, 1))
                || seconds >= columnInt64(row, 2))
                throw retryUnavailable();
            const QString state = columnText(row, 0);
            const bool unconfirmed = state == deliveryStateName(DeliveryState::Unconfirmed);
            if (!unconfirmed && state != deliveryStateName(DeliveryState::Failed))
                throw retryUnavailable();
            // A delivery that may already have been accepted is only requeued after the caller
            // acknowledges a possible duplicate.
            if (unconfirmed && !acknowledgeDuplicate)
                throw Error{QStringLiteral("duplicate-warning"),
                            QStringLiteral("This email may already have been accepted. Retry can send a duplicate.")};
            // Resetting attempt to 0 gives the requeued delivery the full five retries again; it
            // is due now and its error is cleared.
            run(connection,
                "UPDATE email_deliveries SET state='queued',phase=0,attempt=0,next_at=?,updated_at=?,error='' "
                "WHERE id=?",
                {seconds, seconds, id});
            return true;
        });
    });
}

} // namespace kvel::email
