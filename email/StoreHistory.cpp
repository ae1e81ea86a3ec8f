/*
 * Builds one page of delivery history, newest first. It joins each delivery to its incident and
 * shapes each row into JSON, cutting every free text to a fixed length. Pages are keyed on the
 * delivery rowid: when more rows follow, a page returns the rowid of its last row as nextCursor,
 * and the caller passes that back as afterRow. Each incident's conditions are capped at a fixed
 * count.
 */
#include "email/Store.h"
#include "email/StoreImpl.h"

#include "base/CountedText.h"
#include "base/ReadableText.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "core/TextCut.h"
#include "email/NotificationCard.h"

#include <QJsonArray>

namespace kvel::email {
namespace {

constexpr int maxPageRows = 100;
constexpr qint64 maxPageBytes = 512000;
constexpr int maxConditions = 32;

// Keeps the first maxConditions entries, each with a cut message and a named event when the event
// is a number, then adds one summary entry for the rest. Example: 40 conditions give 32 entries
// and a 33rd entry that counts the 8 left out.
QJsonArray conditionEntries(const QJsonArray &conditions)
{
    QJsonArray entries;
    for (qsizetype i = 0; i < std::min<qsizetype>(conditions.size(), maxConditions); ++i) {
        const QJsonObject condition = conditions.at(i).toObject();
        const QJsonValue kind = condition.value(QStringLiteral("event"));
        entries.append(QJsonObject{
            {QStringLiteral("message"), readableText(cutText(condition.value(QStringLiteral("message")).toString(), 512))},
            {QStringLiteral("event"), kind.isDouble() ? eventName(kind.toInt(-1)) : QString()}});
    }
    if (conditions.size() > maxConditions)
        entries.append(QJsonObject{{QStringLiteral("message"),
                                    countedText(conditions.size() - maxConditions, QStringLiteral("additional event"),
                                                QStringLiteral("additional events"))}});
    return entries;
}

} // namespace

// afterRow 0 reads from the newest row; limit must be between 1 and 100.
Result<QJsonObject> Store::history(qint64 afterRow, int limit) const
{
    return storeCall([&] {
        if (afterRow < 0 || limit < 1 || limit > maxPageRows)
            throw Error{QStringLiteral("invalid-page"), QStringLiteral("Invalid history page")};
        Statement statement = prepareBound(
            d->connection,
            "SELECT d.rowid,d.id,i.printer_id,d.recipient,d.state,d.attempt,d.next_at,d.error,i.created_at,i.payload "
            "FROM email_deliveries d JOIN email_incidents i ON i.id=d.incident_id WHERE (?=0 OR d.rowid<?) "
            "ORDER BY d.rowid DESC LIMIT ?",
            {afterRow, afterRow, limit + 1});
        QJsonArray rows;
        qint64 cursor = 0;
        qint64 bytes = 0;
        bool more = false;
        while (step(statement)) {
            const QJsonObject incident = storedObject(statement, 9);
            const QJsonObject row{
                {QStringLiteral("row"), columnInt64(statement, 0)},
                {QStringLiteral("id"), columnText(statement, 1)},
                {QStringLiteral("printerId"), cutText(columnText(statement, 2), 512)},
                {QStringLiteral("printerName"),
                 readableText(cutText(
                     incident.value(QStringLiteral("snapshot")).toObject().value(QStringLiteral("name")).toString(), 512))},
                {QStringLiteral("recipient"), cutText(columnText(statement, 3), 254)},
                {QStringLiteral("state"), columnText(statement, 4)},
                {QStringLiteral("attempt"), columnInt64(statement, 5)},
                {QStringLiteral("nextAt"), columnInt64(statement, 6)},
                {QStringLiteral("error"), cutText(columnText(statement, 7), 256)},
                {QStringLiteral("createdAt"), columnInt64(statement, 8)},
                {QStringLiteral("conditions"),
                 conditionEntries(incident.value(QStringLiteral("conditions")).toArray())}};
            const qint64 size = compactJson(row).size();
            // A page also stops before it exceeds maxPageBytes of compact JSON, counting one extra
            // byte per row; the row that did not fit opens the next page. Example: with limit 2
            // and rowids 9, 8 and 7, the third row sets more, nextCursor is 8, and the next call
            // reads from 7.
            if (rows.size() >= limit || bytes + size > maxPageBytes) {
                more = true;
                break;
            }
            rows.append(row);
            cursor = columnInt64(statement, 0);
            bytes += size + 1;
        }
        return QJsonObject{{QStringLiteral("rows"), rows},
                           {QStringLiteral("nextCursor"), more ? cursor : 0},
                           {QStringLiteral("overflowCount"),
                            queryInt64(d->connection, "SELECT overflow FROM email_metadata WHERE id=1")}};
    });
}

} // namespace kvel::email
