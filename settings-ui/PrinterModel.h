#pragma once

#include "base/Error.h"
#include "base/Result.h"
#include "settings-ui/PageLoad.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QStringList>

namespace kvel {

class IpcClient;

// One page (at most 50) of the collector's printers for the fleet table, walked
// forward and back with a stack of cursors. Single rows are refreshed when the
// collector reports a printer changed. Read-only: it never changes a printer.
class PrinterModel : public QAbstractTableModel {
    Q_OBJECT

public:
    PrinterModel(IpcClient &client, QObject *parent = nullptr);
    ~PrinterModel() override;

    // The page on screen once more; asked while a page is on its way, once that is in.
    void reload();
    void fetchMore(const QModelIndex &parent) override;
    void previousPage();
    void updatePrinter(const QString &id);
    // The event "printer.changed": a printer another client added reloads the page
    // only where it can land, a removed one only the page it was on; any other
    // change refreshes the printer's row. Events for printers elsewhere cost a lookup.
    // While a page is on its way, any change loads it once more when it is in.
    void printerChanged(const Json &event);
    // A copy of the row, {} outside the page.
    Json printerAt(int row) const;

    bool isLoading() const { return m_pageLoad.isLoading(); }
    bool hasNextPage() const { return m_hasMore; }
    // True when a page before this one exists on the cursor stack.
    bool hasPreviousPage() const { return m_cursors.size() >= 2; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

Q_SIGNALS:
    void loaded();
    void error(const QString &message);

private:
    void load(qint64 cursor);
    void pageArrived(qint64 cursor, const Result<QJsonObject> &reply);
    // False when the reply brought no page to show and no loaded() follows.
    bool showPage(qint64 cursor, const Result<QJsonObject> &reply);
    void setRows(const QJsonArray &rows);
    int rowOf(const QString &id) const { return m_rowOf.value(id, -1); }
    void refreshRows();
    void applyRow(const QString &id, const Result<QJsonObject> &reply);

    IpcClient &m_client;
    QJsonArray m_rows;
    // Row of each printer id on the page.
    QHash<QString, int> m_rowOf;
    // Rows waiting for a refresh, oldest first, and the refreshes in flight: polls
    // end in bursts, and the client carries only a few requests at a time.
    QStringList m_stale;
    int m_refreshing = 0;
    QList<qint64> m_cursors{0};
    qint64 m_cursor = 0;
    qint64 m_nextCursor = 0;
    quint64 m_sequence = 0;
    PageLoad m_pageLoad;
    bool m_hasMore = false;
};

} // namespace kvel
