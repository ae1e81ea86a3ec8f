/*
 * Backs the fleet table with one page of printers fetched over IPC with "printers.list", and keeps
 * single rows current with "printers.get". load() starts a page request tagged with a new sequence
 * number, and only the reply carrying the newest number reaches pageArrived(). showPage() then
 * swaps in all rows inside a model reset. Change events reach updatePrinter(), which queues ids in
 * m_stale. refreshRows() keeps at most maxRefreshing requests in flight, and applyRow() replaces
 * one row in place. A later load() voids queued and in-flight refreshes through the same sequence
 * number. m_pageLoad decides whether a page may start and whether another is owed once it lands.
 */
#include "settings-ui/PrinterModel.h"

#include "base/ReadableText.h"
#include "core/CredentialsUnavailable.h"
#include "core/SupplySummary.h"
#include "ipc/IpcClient.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/PrinterStatus.h"

#include <QJsonObject>
#include <QPointer>

namespace kvel {
namespace {

// Must match the "limit" sent in load(): showPage() rejects longer pages, and printerChanged()
// treats a page with fewer rows as one with room.
constexpr int pageSize = 50;
// Caps applied by listItemOf() to a refreshed row: the count passed to summarySupplies, and the
// number of characters a supply description is cut to.
constexpr int maxSupplies = 8;
constexpr int maxDescription = 256;
// The number of "printers.get" requests refreshRows() keeps in flight at once.
constexpr int maxRefreshing = 4;

// A "printers.get" result in the shape of a "printers.list" item.
QJsonObject listItemOf(const QJsonObject &result)
{
    // The config fields become the row's top-level fields, such as "id", "name" and "host", which
    // setRows() and cellText() read.
    QJsonObject item = result.value(QStringLiteral("config")).toObject();
    const QJsonObject snapshot = result.value(QStringLiteral("snapshot")).toObject();
    QJsonObject summary;
    for (const char *key : {"attemptedAt", "reachable", "model", "status", "printCounts"}) {
        const QJsonValue value = snapshot.value(QLatin1String(key));
        // A missing key is stored as null because QJsonObject::insert with an undefined value
        // removes the key instead of storing it. The summary therefore always holds all five keys.
        summary.insert(QLatin1String(key), value.isUndefined() ? QJsonValue(QJsonValue::Null) : value);
    }
    if (credentialsWereUnavailable(snapshot))
        summary.insert(CredentialsUnavailableKey, true);
    QJsonObject supplies = snapshot.value(QStringLiteral("supplies")).toObject();
    QJsonArray entries;
    // Each kept supply has its description cut to maxDescription characters, so a 300-character
    // description keeps its first 256.
    for (const QJsonValue &entry : summarySupplies(supplies.value(QStringLiteral("value")).toArray(), maxSupplies)) {
        QJsonObject supply = entry.toObject();
        supply.insert(QStringLiteral("description"),
                      supply.value(QStringLiteral("description")).toString().left(maxDescription));
        entries.append(supply);
    }
    // Only "value" is replaced, so the reading's other fields, such as the "availability" that
    // suppliesText() checks, survive.
    supplies.insert(QStringLiteral("value"), entries);
    summary.insert(QStringLiteral("supplies"), supplies);
    item.insert(QStringLiteral("snapshot"), summary);
    // The same null rule as above keeps both keys present even when the reply lacks them.
    const QJsonValue mode = result.value(QStringLiteral("credentialMode"));
    item.insert(QStringLiteral("credentialMode"), mode.isUndefined() ? QJsonValue(QJsonValue::Null) : mode);
    const QJsonValue canPoll = result.value(QStringLiteral("canPoll"));
    item.insert(QStringLiteral("canPoll"), canPoll.isUndefined() ? QJsonValue(QJsonValue::Null) : canPoll);
    return item;
}

QString totalText(const QJsonObject &snapshot)
{
    // The total reading's "value" is itself an object holding the number and its unit.
    const QJsonObject total = snapshot.value(QStringLiteral("printCounts")).toObject().value(QStringLiteral("total")).toObject();
    const QJsonValue value = total.value(QStringLiteral("value"));
    // A missing, null or non-object reading shows an em dash.
    if (!value.isObject())
        return QStringLiteral("—");
    const QJsonObject count = value.toObject();
    // For example, {"value": 12345, "unit": "pages"} gives "12345 pages", and " · stale" is added
    // when the reading's availability is "failed".
    QString text = QString::number(wholeNumber(count.value(QStringLiteral("value")))) + QLatin1Char(' ')
                   + count.value(QStringLiteral("unit")).toString();
    if (total.value(QStringLiteral("availability")).toString() == QLatin1String("failed"))
        text += QStringLiteral(" · stale");
    return text;
}

QString suppliesText(const QJsonObject &snapshot)
{
    const QJsonObject supplies = snapshot.value(QStringLiteral("supplies")).toObject();
    QStringList parts;
    for (const QJsonValue &entry : supplies.value(QStringLiteral("value")).toArray()) {
        const QJsonObject supply = entry.toObject();
        const QJsonValue percent = supply.value(QStringLiteral("percent"));
        // The percent is truncated, so 42.7 shows as "Black toner 42%". A non-number shows as
        // "unknown".
        parts.append(supply.value(QStringLiteral("description")).toString() + QLatin1Char(' ')
                     + (percent.isDouble() ? QString::number(qint64(percent.toDouble())) + QLatin1Char('%')
                                           : QStringLiteral("unknown")));
    }
    // No entries, including a missing supplies object, give "Unavailable" and never the stale
    // suffix.
    if (parts.isEmpty())
        return QStringLiteral("Unavailable");
    QString text = parts.join(QStringLiteral(" · "));
    if (supplies.value(QStringLiteral("availability")).toString() == QLatin1String("failed"))
        text += QStringLiteral(" · stale");
    return text;
}

QString cellText(const QJsonObject &row, int column)
{
    const QJsonObject snapshot = row.value(QStringLiteral("snapshot")).toObject();
    switch (column) {
    case 0:
        return row.value(QStringLiteral("name")).toString();
    case 1:
        return row.value(QStringLiteral("host")).toString();
    case 2:
        return statusText(row);
    case 3:
        return totalText(snapshot);
    case 4:
        return suppliesText(snapshot);
    // Serves column 5; data() refuses higher columns before reaching this. Modes other than
    // "session" are shown as stored, and a missing mode shows as empty.
    default: {
        const QString mode = row.value(QStringLiteral("credentialMode")).toString();
        return mode == QLatin1String("session") ? QStringLiteral("This session only") : mode;
    }
    }
}

} // namespace

PrinterModel::PrinterModel(IpcClient &client, QObject *parent)
    : QAbstractTableModel(parent)
    , m_client(client)
{
}

PrinterModel::~PrinterModel() = default;

void PrinterModel::reload()
{
    // When oweReload() returns true, nothing starts here. pageArrived() loads m_cursor again once
    // m_pageLoad.finish() reports that a reload is owed.
    if (!m_pageLoad.oweReload())
        load(m_cursor);
}

void PrinterModel::fetchMore(const QModelIndex &parent)
{
    // Refused while loading, so repeated calls cannot push the same cursor twice. For example, the
    // stack {0} with a next cursor of 50 becomes {0, 50}, and load(50) runs.
    if (parent.isValid() || !m_hasMore || isLoading())
        return;
    m_cursors.append(m_nextCursor);
    load(m_nextCursor);
}

void PrinterModel::previousPage()
{
    // The top of the stack is the page on screen. {0, 50} drops 50 and reloads 0, while {0} stays
    // put.
    if (m_cursors.size() < 2 || isLoading())
        return;
    m_cursors.removeLast();
    load(m_cursors.constLast());
}

void PrinterModel::load(qint64 cursor)
{
    // If start() refuses, the model, stale queue and sequence stay untouched.
    if (!m_pageLoad.start())
        return;
    m_stale.clear(); // the page brings every row anew
    // Each load bumps m_sequence. Replies to older loads are ignored in the callback, and
    // refreshes that captured an older value are voided.
    const quint64 sequence = ++m_sequence;
    // The QPointer lets a reply that arrives after the model is destroyed do nothing.
    QPointer<PrinterModel> self(this);
    m_client.request(QStringLiteral("printers.list"), {{"cursor", cursor}, {"limit", pageSize}},
                     [self, sequence, cursor](Result<QJsonObject> reply) {
        if (!self.isNull() && self->m_sequence == sequence)
            self->pageArrived(cursor, reply);
    });
}

void PrinterModel::pageArrived(qint64 cursor, const Result<QJsonObject> &reply)
{
    // The owed flag is taken before the page is shown, so a reload asked for during the wait is
    // not lost.
    const bool owed = m_pageLoad.finish();
    const bool shown = showPage(cursor, reply);
    // Started before loaded(), so the fleet page sees the page still loading.
    if (owed)
        load(m_cursor);
    if (shown)
        Q_EMIT loaded();
}

bool PrinterModel::showPage(qint64 cursor, const Result<QJsonObject> &reply)
{
    // An IPC error emits error() yet returns true, so loaded() still follows while the old rows
    // stay.
    if (isError(reply)) {
        Q_EMIT error(errorOf(reply).message);
        return true;
    }
    const QJsonObject page = std::get<QJsonObject>(reply);
    const QJsonArray items = page.value(QStringLiteral("items")).toArray();
    // An oversized page changes nothing, rows and cursors included, and returns false so no
    // loaded() is emitted.
    if (items.size() > pageSize) {
        Q_EMIT error(QStringLiteral("Printer page is too large"));
        return false;
    }
    // Rows, m_rowOf and the cursors change together inside the reset, so views never see them
    // disagree.
    beginResetModel();
    setRows(items);
    m_cursor = cursor;
    m_nextCursor = wholeNumber(page.value(QStringLiteral("cursor")));
    // The next cursor must move forward. Cursor 50 with a reply cursor of 50 and hasMore true
    // gives false, so fetchMore() cannot reload the same page endlessly.
    m_hasMore = page.value(QStringLiteral("hasMore")).toBool() && m_nextCursor > cursor;
    endResetModel();
    return true;
}

void PrinterModel::setRows(const QJsonArray &rows)
{
    m_rows = rows;
    m_rowOf.clear();
    // With duplicate ids, the later row wins in m_rowOf.
    for (int row = 0; row < m_rows.size(); ++row)
        m_rowOf.insert(m_rows.at(row).toObject().value(QStringLiteral("id")).toString(), row);
}

void PrinterModel::updatePrinter(const QString &id)
{
    // Skipped while a page reload is owed, for printers not on this page, and for ids already
    // queued. A burst of events for one printer therefore queues it once.
    if (m_pageLoad.oweReload() || rowOf(id) < 0 || m_stale.contains(id))
        return;
    m_stale.append(id);
    refreshRows();
}

void PrinterModel::refreshRows()
{
    // With six ids queued and none in flight, four requests go out, and each reply sends the next.
    while (m_refreshing < maxRefreshing && !m_stale.isEmpty()) {
        const QString id = m_stale.takeFirst();
        // Captures the current sequence without bumping it, so only a later page load voids this
        // refresh.
        const quint64 sequence = m_sequence;
        QPointer<PrinterModel> self(this);
        ++m_refreshing;
        m_client.request(QStringLiteral("printers.get"), {{"id", id}}, [self, sequence, id](Result<QJsonObject> reply) {
            if (self.isNull())
                return;
            // The slot is freed even for a voided reply, or the queue would stall.
            --self->m_refreshing;
            // A page request started after this one makes the refresh void.
            if (self->m_sequence == sequence)
                self->applyRow(id, reply);
            // Each reply drains the queue further.
            self->refreshRows();
        });
    }
}

void PrinterModel::applyRow(const QString &id, const Result<QJsonObject> &reply)
{
    if (isError(reply)) {
        // "not-found" means the printer left the collector, so the page is reloaded. Other errors
        // keep the old row.
        if (errorOf(reply).code == QLatin1String("not-found"))
            reload();
        return;
    }
    const int row = rowOf(id);
    // A row whose id has left the page is not touched.
    if (row < 0)
        return;
    m_rows.replace(row, listItemOf(std::get<QJsonObject>(reply)));
    // All six columns are marked changed, and the empty role list means every role.
    Q_EMIT dataChanged(index(row, 0), index(row, 5), {});
}

void PrinterModel::printerChanged(const Json &event)
{
    // Which printers the page on its way holds is not known yet.
    if (m_pageLoad.oweReload())
        return;
    const QString id = event.value(QStringLiteral("id")).toString();
    if (event.value(QStringLiteral("added")).toBool()) {
        // A new printer takes the highest row id, so it lands on the last page,
        // the only one with room.
        if (m_rows.size() < pageSize)
            reload();
    } else if (event.value(QStringLiteral("removed")).toBool()) {
        // A removed printer that is not on this page leaves the page alone.
        if (rowOf(id) >= 0)
            reload();
    } else {
        updatePrinter(id);
    }
}

Json PrinterModel::printerAt(int row) const
{
    // Rows outside the page give an empty Json().
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).toObject() : Json();
}

int PrinterModel::rowCount(const QModelIndex &parent) const
{
    // A flat table: no index has children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int PrinterModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 6;
}

QVariant PrinterModel::data(const QModelIndex &index, int role) const
{
    // Only the display, tooltip and accessible-text roles answer, and all three give the same
    // text.
    if (!index.isValid() || index.column() > 5
        || (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole))
        return {};
    // Names and supply descriptions come from printers and people: each cell stays one line, in order.
    return readableText(cellText(printerAt(index.row()), index.column()));
}

QVariant PrinterModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The order matches the columns of cellText().
    static const char *const headers[] = {"Printer", "Address", "Status", "Total", "Supplies", "Credentials"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 5)
        return {};
    return QLatin1String(headers[section]);
}

} // namespace kvel
