// The delivery history of the "Email notifications" page: pages of deliveries,
// newest first, and the retry of a failed or unconfirmed one.
#include "base/CountedText.h"
#include "ipc/IpcClient.h"
#include "settings-ui/EmailNotificationsImpl.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/LatestReply.h"
#include "settings-ui/PlainLabel.h"
#include "settings-ui/QuestionBox.h"
#include "settings-ui/TextColumnsFirst.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kvel {
namespace {

constexpr int pageSize = 50;
constexpr int idRole = Qt::UserRole;
constexpr int stateRole = Qt::UserRole + 1;
constexpr int detailRole = Qt::UserRole + 2;
constexpr int reasonColumn = 6;

QString epochText(const QJsonValue &seconds)
{
    const qint64 value = wholeNumber(seconds);
    if (value < 1)
        return {};
    return QDateTime::fromSecsSinceEpoch(value).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString printerOf(const QJsonObject &row)
{
    const QJsonValue name = row.value(QStringLiteral("printerName"));
    return name.isString() ? name.toString() : row.value(QStringLiteral("printerId")).toString();
}

QString eventsOf(const QJsonObject &row)
{
    QStringList messages;
    for (const QJsonValue &condition : row.value(QStringLiteral("conditions")).toArray())
        messages.append(condition.toObject().value(QStringLiteral("message")).toString());
    return messages.join(QStringLiteral("; "));
}

QString reasonOf(const QJsonObject &row)
{
    return deliveryErrorText(row.value(QStringLiteral("error")).toString());
}

QStringList rowTexts(const QJsonObject &row)
{
    const QString state = row.value(QStringLiteral("state")).toString();
    return {printerOf(row) + QLatin1Char('\n') + eventsOf(row),
            row.value(QStringLiteral("recipient")).toString(),
            epochText(row.value(QStringLiteral("createdAt"))),
            deliveryStateText(state),
            QString::number(wholeNumber(row.value(QStringLiteral("attempt")))),
            state == QLatin1String("retry-scheduled") ? epochText(row.value(QStringLiteral("nextAt"))) : QString(),
            reasonOf(row)};
}

// The whole of what the table's narrow columns may cut: the printer with its
// events, the recipient and the reason.
QString detailText(const QJsonObject &row)
{
    QString text = printerOf(row);
    const QString events = eventsOf(row);
    if (!events.isEmpty())
        text += QStringLiteral(" · ") + events;
    text += QStringLiteral("\nTo ") + row.value(QStringLiteral("recipient")).toString();
    const QString reason = reasonOf(row);
    if (!reason.isEmpty())
        text += QStringLiteral(" · Reason: ") + reason;
    return text;
}

const QString pickHint = QStringLiteral("Select a notification to read it in full.");

} // namespace

void EmailNotifications::Impl::buildHistory(QVBoxLayout *layout)
{
    layout->addWidget(plainLabel(QStringLiteral("Delivery history")));
    overflow = plainLabel({}, "emailOverflow");
    layout->addWidget(overflow);

    historyTable = new QTableWidget(0, 7);
    historyTable->setObjectName(QStringLiteral("emailHistory"));
    historyTable->setHorizontalHeaderLabels({QStringLiteral("Printer / events"), QStringLiteral("Recipient"),
                                             QStringLiteral("Observed"), QStringLiteral("Status"),
                                             QStringLiteral("Attempts"), QStringLiteral("Next retry"),
                                             QStringLiteral("Reason")});
    historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    historyTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    historyTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // The printer with its events and the reason get the room first and elide
    // (the tool tip holds the whole text); the short columns take what their
    // contents need, so a row's printer and reason are in sight together, with no
    // sideways scroll.
    fitTextColumnsFirst(historyTable, {0, reasonColumn});
    historyTable->setWordWrap(false);
    historyTable->verticalHeader()->hide();
    historyTable->setMinimumHeight(200);
    historyEmpty = plainLabel({}, "emailHistoryEmpty");
    historyEmpty->hide();
    layout->addWidget(historyEmpty);
    layout->addWidget(historyTable);
    // The picked delivery in full, under the table, where the arrow keys that pick
    // it leave it in sight: its cells may be cut and their tool tips need a mouse.
    historyDetail = plainLabel(pickHint, "emailHistoryDetail");
    historyDetail->hide();
    layout->addWidget(historyDetail);

    auto *buttons = new QHBoxLayout;
    olderButton = new QPushButton(QStringLiteral("Older notifications"));
    olderButton->setObjectName(QStringLiteral("emailHistoryNext"));
    retryButton = new QPushButton(QStringLiteral("Retry selected notification"));
    retryButton->setObjectName(QStringLiteral("emailRetry"));
    buttons->addWidget(olderButton);
    buttons->addWidget(retryButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
}

void EmailNotifications::Impl::loadHistory(qint64 afterRow)
{
    if (!client.isReady())
        return;
    const quint64 number = ++historySequence;
    client.request(QStringLiteral("email.history"),
                   {{QStringLiteral("afterRow"), afterRow}, {QStringLiteral("limit"), pageSize}},
                   latestReply(q, historySequence, number, [this, afterRow](Result<QJsonObject> reply) {
        if (isError(reply))
            notice->setText(errorOf(reply).message);
        else
            showHistory(std::get<QJsonObject>(reply), afterRow);
    }));
}

void EmailNotifications::Impl::showHistory(const QJsonObject &page, qint64 afterRow)
{
    // Pages shift as deliveries arrive: the selection follows its delivery, never
    // its row number, so a retry cannot reach a delivery the user did not pick.
    const QTableWidgetItem *selected = historyTable->currentRow() < 0 ? nullptr : historyTable->item(historyTable->currentRow(), 0);
    const QString selectedId = selected == nullptr ? QString() : selected->data(idRole).toString();
    // The focus goes back to Retry, or to the table when the delivery can no
    // longer be retried, rather than on to the next control.
    if (q->window()->focusWidget() == retryButton)
        retryFocus.hold(historyTable);
    historyTable->setCurrentItem(nullptr);
    historyTable->clearSelection();

    const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
    historyTable->setRowCount(int(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonObject row = rows.at(i).toObject();
        const QStringList texts = rowTexts(row);
        for (int column = 0; column < texts.size(); ++column) {
            auto *item = new QTableWidgetItem(texts.at(column));
            item->setToolTip(texts.at(column));
            historyTable->setItem(i, column, item);
        }
        QTableWidgetItem *first = historyTable->item(i, 0);
        first->setData(idRole, row.value(QStringLiteral("id")).toString());
        first->setData(stateRole, row.value(QStringLiteral("state")).toString());
        first->setData(detailRole, detailText(row));
        if (!selectedId.isEmpty() && first->data(idRole).toString() == selectedId)
            historyTable->selectRow(i);
    }
    // Tall enough for the printer's line and its events' line.
    historyTable->resizeRowsToContents();
    // An empty page says so in place of a table of headers alone.
    historyEmpty->setText(afterRow > 0 ? QStringLiteral("No older notifications.")
                                       : QStringLiteral("No notifications have been sent yet."));
    historyEmpty->setVisible(rows.isEmpty());
    historyTable->setVisible(!rows.isEmpty());
    historyDetail->setVisible(!rows.isEmpty());
    showPicked();
    nextCursor = wholeNumber(page.value(QStringLiteral("nextCursor")));
    const qint64 dropped = wholeNumber(page.value(QStringLiteral("overflowCount")));
    overflow->setText(dropped == 0
                          ? QString()
                          : QStringLiteral("Queue limit reached: %1 dropped. Monitoring continued.")
                                .arg(countedText(dropped, QStringLiteral("incident was"),
                                                 QStringLiteral("incidents were"))));
    updateControls();
    retryFocus.release();
}

const QTableWidgetItem *EmailNotifications::Impl::picked() const
{
    const int row = historyTable->currentRow();
    const QTableWidgetItem *first = row < 0 ? nullptr : historyTable->item(row, 0);
    return first != nullptr && first->isSelected() ? first : nullptr;
}

void EmailNotifications::Impl::showPicked()
{
    const QTableWidgetItem *first = picked();
    const QString detail = first == nullptr ? QString() : first->data(detailRole).toString();
    historyDetail->setText(detail.isEmpty() ? pickHint : detail);
    // A screen reader gives it with the table, whose cells hold only their column.
    historyTable->setAccessibleDescription(detail);
    // Picked by the keyboard, it comes into sight below the table once the page's
    // layout took its new lines.
    if (first != nullptr && historyTable->hasFocus())
        QTimer::singleShot(0, historyDetail, [this] { pageArea->ensureWidgetVisible(historyDetail, 0, 0); });
}

bool EmailNotifications::Impl::retryableSelected() const
{
    const QTableWidgetItem *first = picked();
    if (first == nullptr)
        return false;
    const QString state = first->data(stateRole).toString();
    return state == QLatin1String("failed") || state == QLatin1String("unconfirmed");
}

void EmailNotifications::Impl::retrySelected()
{
    if (!retryableSelected())
        return;
    const QTableWidgetItem *first = picked();
    const QString id = first->data(idRole).toString();
    const bool unconfirmed = first->data(stateRole).toString() == QLatin1String("unconfirmed");
    // NoButton when the page went away while the question waited.
    if (unconfirmed
        && askQuestion(q, QStringLiteral("Possible duplicate email"),
                       QStringLiteral("This email may already have been accepted. Retrying can send a duplicate. Retry it?"),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
               != QMessageBox::Yes)
        return;
    action(QStringLiteral("email.retry"), {{QStringLiteral("id"), id}, {QStringLiteral("acknowledgeDuplicate"), unconfirmed}},
           QStringLiteral("Notification queued for retry"));
}

} // namespace kvel
