// The inspector's "All readings" and "Fault history" tabs of the selected printer.
#include "base/ReadableText.h"
#include "ipc/IpcClient.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/MainWindowImpl.h"
#include "settings-ui/PlainLabel.h"
#include "settings-ui/PrinterOverview.h"
#include "settings-ui/PrinterStatus.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kvel {
namespace {

// Rows asked for per history page; showHistory treats a reply of exactly this many rows as a sign
// that older rows may exist.
constexpr int historyPage = 50;

QVBoxLayout *tabLayout(QWidget *tab)
{
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    return layout;
}

// Availability and the formatted observation time joined by a middle dot, e.g. "available · " plus
// the time; formatTime gets an empty second argument.
QString stateText(const QJsonObject &reading)
{
    return reading.value(QStringLiteral("availability")).toString() + QStringLiteral(" · ")
           + formatTime(reading.value(QStringLiteral("observedAt")).toString(), QString());
}

// Labels and values are mostly the printer's words (models, supplies, alerts).
QTreeWidgetItem *row(const QString &label, const QString &value, const QString &state)
{
    // All three cells pass through readableText; the value column stretches and may elide, so its
    // tool tip keeps the whole text.
    auto *item = new QTreeWidgetItem(QStringList{readableText(label), readableText(value), readableText(state)});
    item->setToolTip(1, item->text(1));
    return item;
}

// A session credential mode takes precedence over the needs-credentials check; the pause note is
// added only when canPoll is explicitly false, so a missing canPoll adds nothing.
QString credentialText(const QJsonObject &details)
{
    const QString mode = details.value(QStringLiteral("credentialMode")).toString();
    QString text = mode == QLatin1String("session")
                       ? QStringLiteral("Credentials are available only for this collector session. Re-enter them after restart.")
                   : needsCredentials(printerRow(details))
                       ? QStringLiteral("Credentials are unavailable. Choose Edit, then Detect printer and Save changes "
                                        "to enter them.")
                       : QStringLiteral("Credentials are protected by your operating system.");
    if (details.value(QStringLiteral("canPoll")) == QJsonValue(false))
        text += QStringLiteral(" Collection is paused by the server.");
    return text;
}

// A null cell reads "Active"; strings pass through readableText, numbers keep up to 16 significant
// digits, and arrays, objects or a missing key give an empty cell.
QString historyCell(const QJsonValue &value)
{
    if (value.isNull())
        return QStringLiteral("Active");
    if (value.isString())
        return readableText(value.toString());
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 16);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

} // namespace

// Missing and null both read "Unavailable"; numbers use up to 16 significant digits, so 12345678
// prints as 12345678 rather than in exponent form; arrays and objects give an empty string.
QString readingText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QStringLiteral("Unavailable");
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', 16);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("Yes") : QStringLiteral("No");
    default:
        return QString();
    }
}

QWidget *MainWindow::Impl::buildReadingsTab()
{
    auto *tab = new QWidget;
    QVBoxLayout *layout = tabLayout(tab);
    detailsLabel = new QLabel(QStringLiteral("Select a printer to view its latest readings."));
    detailsLabel->setWordWrap(true);
    detailsLabel->setTextFormat(Qt::PlainText);
    detailsTree = new QTreeWidget;
    detailsTree->setObjectName(QStringLiteral("printerDetails"));
    detailsTree->setColumnCount(3);
    detailsTree->setHeaderLabels({QStringLiteral("Reading"), QStringLiteral("Value"), QStringLiteral("Availability / observed")});
    // A long value (a model string, a diagnostic) is elided rather than pushing
    // the availability column off screen; its tool tip keeps the whole text.
    detailsTree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Every column first sizes to its contents, then the value column alone stretches; with
    // last-section stretch off, the third column keeps its content width.
    detailsTree->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    detailsTree->header()->setStretchLastSection(false);
    layout->addWidget(detailsLabel);
    layout->addWidget(detailsTree);
    return tab;
}

QWidget *MainWindow::Impl::buildHistoryTab()
{
    auto *tab = new QWidget;
    QVBoxLayout *layout = tabLayout(tab);
    historyTable = new QTableWidget(0, 4);
    historyTable->setHorizontalHeaderLabels(
        {QStringLiteral("Fault"), QStringLiteral("Severity"), QStringLiteral("First seen"), QStringLiteral("Resolved")});
    historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    historyTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    historyTable->verticalHeader()->hide();
    historyTable->setShowGrid(false);
    olderEventsButton = new QPushButton(QStringLiteral("Older events"));
    // The empty-page label and the table share the tab; showHistoryTable keeps exactly one of them
    // visible.
    historyEmptyLabel = plainLabel({}, "faultHistoryEmpty");
    historyEmptyLabel->hide();
    layout->addWidget(historyEmptyLabel);
    layout->addWidget(historyTable, 1);
    layout->addWidget(olderEventsButton, 0, Qt::AlignLeft);
    // Loads the page after historyCursor, which showHistory set from the last reply.
    QObject::connect(olderEventsButton, &QPushButton::clicked, window, [this] { loadHistory(historyCursor); });
    return tab;
}

void MainWindow::Impl::clearDetails()
{
    // Drops the record, the config and the history; the table rather than the empty-page label is
    // shown, so no earlier "No faults" text stays on screen.
    config = {};
    detailsTree->clear();
    current = {};
    inspector->render({}, lowTonerBox->value());
    historyTable->setRowCount(0);
    showHistoryTable(true);
}

// An empty page says so in place of a table of headers alone.
void MainWindow::Impl::showHistoryTable(bool shown)
{
    historyEmptyLabel->setVisible(!shown);
    historyTable->setVisible(shown);
}

void MainWindow::Impl::loadDetails()
{
    // Bumped before the empty-selection return, so a reply for an earlier printer is dropped even
    // when nothing is selected now.
    const quint64 sequence = ++detailsSequence;
    // If the Edit button had focus, editFocus holds it, with the printer table given, while config
    // is empty; showDetails releases the hold on both outcomes, and the early return below
    // releases it here.
    if (window->focusWidget() == editButton)
        editFocus->hold(printerTable);
    // Cleared before updateActions so it sees no config until the new record arrives.
    config = {};
    updateActions();
    if (selectedId.isEmpty()) {
        editFocus->release();
        return;
    }
    const QString id = selectedId;
    QPointer<MainWindow> guard(window);
    // Paging clears the selection without a new load: the id keeps the old
    // printer's record out of a page where nothing is selected.
    client.request(QStringLiteral("printers.get"), {{"id", id}}, [guard, sequence, id](Result<QJsonObject> reply) {
        // Applied only while the window exists, no later load has started and the same printer is
        // still selected.
        if (!guard.isNull() && sequence == guard->d->detailsSequence && id == guard->d->selectedId)
            guard->d->showDetails(reply);
    });
}

void MainWindow::Impl::showDetails(const Result<QJsonObject> &reply)
{
    if (isError(reply)) {
        showStatus(errorOf(reply).message);
        editFocus->release();
        return;
    }
    const QJsonObject details = std::get<QJsonObject>(reply);
    // config holds the record's config object; current keeps the whole record, which
    // applyPreferences renders again when the threshold changes.
    config = details.value(QStringLiteral("config")).toObject();
    current = details;
    inspector->render(details, lowTonerBox->value());
    detailsTree->clear();
    detailsLabel->setText(credentialText(details));

    const QJsonObject snapshot = details.value(QStringLiteral("snapshot")).toObject();
    // Model and status are single readings with value, availability and observedAt; a missing
    // reading is an empty object, so its value reads "Unavailable".
    for (const auto &[key, label] : {std::pair{"model", "Model"}, std::pair{"status", "Status"}}) {
        const QJsonObject reading = snapshot.value(QLatin1String(key)).toObject();
        detailsTree->addTopLevelItem(row(QLatin1String(label), readingText(reading.value(QStringLiteral("value"))), stateText(reading)));
    }
    const QJsonObject printCounts = snapshot.value(QStringLiteral("printCounts")).toObject();
    for (const auto &[key, label] :
         {std::pair{"color", "Colour count"}, std::pair{"mono", "Mono count"}, std::pair{"total", "Total count"}}) {
        const QJsonObject reading = printCounts.value(QLatin1String(key)).toObject();
        const QJsonObject count = reading.value(QStringLiteral("value")).toObject();
        // Counts sit one level deeper, as reading.value = {value, unit}: {"value": 1200, "unit":
        // "pages"} shows "1200 pages", and an absent count shows "Unavailable".
        const QString value = count.isEmpty() ? QStringLiteral("Unavailable")
                                              : readingText(count.value(QStringLiteral("value"))) + QLatin1Char(' ')
                                                    + count.value(QStringLiteral("unit")).toString();
        detailsTree->addTopLevelItem(row(QLatin1String(label), value, stateText(reading)));
    }
    // Supplies and counters become parent rows labelled with the raw group key, whose children are
    // the entries of the reading's value array; a missing array leaves a parent with no children.
    for (const char *group : {"supplies", "counters"}) {
        const QJsonObject reading = snapshot.value(QLatin1String(group)).toObject();
        auto *parent = row(QLatin1String(group), QString(), stateText(reading));
        for (const QJsonValue &entryValue : reading.value(QStringLiteral("value")).toArray()) {
            const QJsonObject entry = entryValue.toObject();
            const QJsonValue description = entry.value(QStringLiteral("description"));
            const QJsonValue index = entry.value(QStringLiteral("index"));
            // The description is preferred, then the index only if it is a string, so a numeric
            // index gives an empty label.
            const QString label = description.isString() ? description.toString() : index.isString() ? index.toString() : QString();
            QString value;
            if (QLatin1String(group) == QLatin1String("supplies")) {
                const QJsonValue percent = entry.value(QStringLiteral("percent"));
                // A supply without a numeric percent shows "Unknown"; a percent of 42 shows "42%".
                value = percent.isDouble() ? readingText(percent) + QLatin1Char('%') : QStringLiteral("Unknown");
            } else {
                value = readingText(entry.value(QStringLiteral("value"))) + QLatin1Char(' ')
                        + entry.value(QStringLiteral("unit")).toString();
            }
            parent->addChild(row(label, value, QString()));
        }
        detailsTree->addTopLevelItem(parent);
    }
    const QJsonObject errors = snapshot.value(QStringLiteral("errors")).toObject();
    // Fault bits and alerts each add one top-level row per entry; a missing severity reads
    // "Fault", and the group's availability is shown without its observation time.
    for (const char *key : {"bits", "alerts"}) {
        const QJsonObject reading = errors.value(QLatin1String(key)).toObject();
        for (const QJsonValue &entryValue : reading.value(QStringLiteral("value")).toArray()) {
            const QJsonObject entry = entryValue.toObject();
            detailsTree->addTopLevelItem(row(entry.value(QStringLiteral("severity")).toString(QStringLiteral("Fault")),
                                             entry.value(QStringLiteral("message")).toString(),
                                             reading.value(QStringLiteral("availability")).toString()));
        }
    }
    for (const QJsonValue &diagnostic : snapshot.value(QStringLiteral("diagnostics")).toArray())
        detailsTree->addTopLevelItem(row(QStringLiteral("Diagnostic"), diagnostic.toString(), QString()));
    // Expanded so the supply and counter entries show without a click.
    detailsTree->expandAll();
    updateActions();
    editFocus->release();
}

void MainWindow::Impl::loadHistory(qint64 cursor)
{
    // With no selection nothing is requested and the table is left as it is.
    if (selectedId.isEmpty())
        return;
    const quint64 sequence = ++historySequence;
    const QString id = selectedId;
    QPointer<MainWindow> guard(window);
    client.request(QStringLiteral("printers.history"), {{"id", id}, {"cursor", cursor}, {"limit", historyPage}},
                   [guard, sequence, id, cursor](Result<QJsonObject> reply) {
        // Dropped when the window is gone, another printer is selected, or a newer history load
        // has started.
        if (guard.isNull() || id != guard->d->selectedId || sequence != guard->d->historySequence)
            return;
        guard->d->showHistory(reply, cursor);
    });
}

void MainWindow::Impl::showHistory(const Result<QJsonObject> &reply, qint64 cursor)
{
    if (isError(reply)) {
        showStatus(errorOf(reply).message);
        return;
    }
    const QJsonObject page = std::get<QJsonObject>(reply);
    const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
    // Each page replaces the table; rows from earlier pages are not kept.
    historyTable->setRowCount(int(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonObject event = rows.at(i).toObject();
        int column = 0;
        for (const char *key : {"message", "severity", "firstSeen", "resolvedAt"}) {
            auto *item = new QTableWidgetItem(historyCell(event.value(QLatin1String(key))));
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            historyTable->setItem(i, column++, item);
        }
    }
    // A cursor above zero means this page was reached through Older events, so the empty text
    // speaks of older faults.
    historyEmptyLabel->setText(cursor > 0 ? QStringLiteral("No older faults recorded")
                                          : QStringLiteral("No faults recorded"));
    showHistoryTable(!rows.isEmpty());
    const QJsonValue next = page.value(QStringLiteral("nextCursor"));
    // A full page takes nextCursor for the next Older events request, and a shorter page sets 0:
    // 50 rows with nextCursor 9876 give 9876, while 49 rows give 0.
    historyCursor = rows.size() == historyPage ? wholeNumber(next) : 0;
    updateActions();
}

} // namespace kvel
