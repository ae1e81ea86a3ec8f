// The fleet page of the settings window: the table of printer cards, the
// inspector below it and the printer actions.
#include "base/CountedText.h"
#include "base/ReadableText.h"
#include "ipc/IpcClient.h"
#include "settings-ui/FleetDelegate.h"
#include "settings-ui/MainWindowImpl.h"
#include "settings-ui/PrinterEditor.h"
#include "settings-ui/PrinterOverview.h"
#include "settings-ui/PrinterStatus.h"
#include "settings-ui/PrintersAfter.h"
#include "settings-ui/QuestionBox.h"
#include "settings-ui/Theme.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kvel {
namespace {

constexpr int rowsInSight = 3;
// What the fleet table needs beside its rows: the column header (43 px in the
// theme's font and padding) and the 2 px frame that turns into the focus ring,
// above and below the rows, with a pixel to spare.
constexpr int headerAndFrameHeight = 48;

QPushButton *button(const QString &text, const char *objectName)
{
    auto *button = new QPushButton(text);
    if (objectName != nullptr)
        button->setObjectName(QLatin1String(objectName));
    return button;
}

} // namespace

QWidget *MainWindow::Impl::buildFleetPage()
{
    auto *page = new QWidget;
    editFocus = std::make_unique<FocusHold>(page);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto *toolbar = new QHBoxLayout;
    addButton = button(QStringLiteral("Add printer"), "addPrinter");
    addButton->setProperty("primary", true);
    editButton = button(QStringLiteral("Edit"), "editPrinter");
    removeButton = button(QStringLiteral("Remove"), "removePrinter");
    refreshSelectedButton = button(QStringLiteral("Refresh selected"), "refreshPrinter");
    refreshAllButton = button(QStringLiteral("Refresh all"), "refreshAll");
    toolbar->addWidget(addButton);
    toolbar->addWidget(editButton);
    toolbar->addWidget(removeButton);
    toolbar->addStretch(1);
    toolbar->addWidget(refreshSelectedButton);
    toolbar->addWidget(refreshAllButton);
    layout->addLayout(toolbar);

    auto *split = new QSplitter(Qt::Vertical);
    split->setObjectName(QStringLiteral("fleetSplit"));
    split->setChildrenCollapsible(false);
    split->setHandleWidth(12);
    printerTable = new QTableView;
    printerTable->setObjectName(QStringLiteral("printerTable"));
    printerTable->setModel(&model);
    printerTable->setSelectionMode(QAbstractItemView::SingleSelection);
    printerTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    printerTable->setAlternatingRowColors(false);
    printerTable->setShowGrid(false);
    printerTable->verticalHeader()->setDefaultSectionSize(66);
    printerTable->verticalHeader()->hide();
    printerTable->setWordWrap(false);
    printerTable->setSortingEnabled(false);
    printerTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    printerTable->setItemDelegate(new FleetDelegate(printerTable));
    for (int column : {1, 3, 5})
        printerTable->setColumnHidden(column, true);
    for (int column : {0, 2, 4})
        printerTable->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    // A handful of cards stay in sight on a small screen; the inspector below
    // scrolls for the rest.
    printerTable->setMinimumHeight(rowsInSight * printerTable->verticalHeader()->defaultSectionSize()
                                   + headerAndFrameHeight);
    split->addWidget(printerTable);

    auto *tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("printerInspector"));
    tabs->setDocumentMode(true);
    inspector = new PrinterOverview;
    tabs->addTab(framelessScrollArea(inspector), QStringLiteral("Overview"));
    tabs->addTab(buildReadingsTab(), QStringLiteral("All readings"));
    tabs->addTab(buildHistoryTab(), QStringLiteral("Fault history"));
    split->addWidget(tabs);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    split->setSizes({230, 330});
    layout->addWidget(split, 1);

    auto *paging = new QHBoxLayout;
    previousPageButton = button(QStringLiteral("Previous page"), nullptr);
    nextPageButton = button(QStringLiteral("Next page"), nullptr);
    pageLabel = new QLabel;
    paging->addWidget(previousPageButton);
    paging->addWidget(pageLabel);
    paging->addStretch(1);
    paging->addWidget(nextPageButton);
    layout->addLayout(paging);
    return page;
}

void MainWindow::Impl::connectFleetPage()
{
    QObject::connect(&model, &QAbstractItemModel::modelAboutToBeReset, window, [this] { modelResetting = true; });
    QObject::connect(&model, &PrinterModel::loaded, window, [this] { pageLoaded(); });
    QObject::connect(&model, &PrinterModel::error, window, [this](const QString &message) { showStatus(message); });
    QObject::connect(printerTable->selectionModel(), &QItemSelectionModel::currentRowChanged, window,
                     [this](const QModelIndex &current) {
                         // Tab into the table makes a row current without selecting it; the
                         // inspector, Edit and Remove follow that row, so it is selected too.
                         if (current.isValid() && !printerTable->selectionModel()->isRowSelected(current.row()))
                             printerTable->selectionModel()->select(
                                 current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                         printerTable->viewport()->update(); // the focus ring follows the row
                         selectPrinter();
                     });
    QObject::connect(previousPageButton, &QPushButton::clicked, window, [this] {
        selectedId.clear();
        model.previousPage();
        updateActions();
    });
    QObject::connect(nextPageButton, &QPushButton::clicked, window, [this] {
        selectedId.clear();
        model.fetchMore(QModelIndex());
        updateActions();
    });
    QObject::connect(addButton, &QPushButton::clicked, window, [this] { openEditor({}); });
    // The editor also learns whether the printer waits for its credentials.
    QObject::connect(editButton, &QPushButton::clicked, window, [this] {
        if (!config.isEmpty())
            openEditor(printerRow(current));
    });
    QObject::connect(printerTable, &QTableView::doubleClicked, window, [this] {
        if (generation >= 0 && !config.isEmpty())
            openEditor(printerRow(current));
    });
    QObject::connect(removeButton, &QPushButton::clicked, window, [this] { removeSelected(); });
    QObject::connect(refreshSelectedButton, &QPushButton::clicked, window, [this] { poll(selectedId); });
    QObject::connect(refreshAllButton, &QPushButton::clicked, window, [this] { poll(QString()); });
}

void MainWindow::Impl::pageLoaded()
{
    modelResetting = false;
    const int match = rowOf(selectedId);
    if (match >= 0) {
        const quint64 before = detailsSequence;
        printerTable->selectRow(match);
        // A printer just added or saved may sit below the rows in sight.
        printerTable->scrollTo(model.index(match, 0));
        // A row that stayed current through the reset raises no change of its own.
        if (detailsSequence == before)
            selectPrinter();
    } else {
        selectedId.clear();
        showNoSelection();
    }
    pageLabel->setText(countedText(model.rowCount(), QStringLiteral("printer"), QStringLiteral("printers"))
                       + QStringLiteral(" on this page"));
    lookAtNextPage();
    updateActions();
}

int MainWindow::Impl::rowOf(const QString &id) const
{
    for (int row = 0; row < model.rowCount() && !id.isEmpty(); ++row) {
        if (model.printerAt(row).value(QStringLiteral("id")) == QJsonValue(id))
            return row;
    }
    return -1;
}

void MainWindow::Impl::showNoSelection()
{
    struct Texts {
        const char *title;
        const char *hint;
    };
    // The empty-fleet words only where the fleet is empty: a page past the last
    // printer (they were removed meanwhile) says so instead.
    const Texts texts = model.rowCount() > 0 ? Texts{"Select a printer", "View its health, supplies and lifetime counters."}
                        : model.hasPreviousPage() ? Texts{"No printers on this page", "Use Previous page to go back."}
                                                  : Texts{"No printers yet", "Add a printer or use Discovery to get started."};
    inspector->setPlaceholder(QLatin1String(texts.title), QLatin1String(texts.hint));
    clearDetails();
    detailsLabel->setText(model.rowCount() > 0 ? QStringLiteral("Select a printer to view its latest readings.")
                                               : QLatin1String(texts.title) + QStringLiteral(". ") + QLatin1String(texts.hint));
}

void MainWindow::Impl::lookAtNextPage()
{
    const quint64 sequence = ++nextPageSequence;
    nextPageHasPrinters = model.hasNextPage();
    // Printers are paged by row id: the next page starts after the last row's.
    const QJsonValue lastRow = model.printerAt(model.rowCount() - 1).value(QStringLiteral("rowId"));
    if (!nextPageHasPrinters || !lastRow.isDouble())
        return;
    nextPageHasPrinters = false;
    askPrintersAfter(client, qint64(lastRow.toDouble()), window, [this, sequence](bool more) {
        if (sequence != nextPageSequence)
            return;
        nextPageHasPrinters = more;
        updateActions();
    });
}

void MainWindow::Impl::selectPrinter()
{
    if (modelResetting)
        return;
    const QModelIndex current = printerTable->selectionModel()->currentIndex();
    selectedId = current.isValid() ? model.printerAt(current.row()).value(QStringLiteral("id")).toString() : QString();
    historyCursor = 0;
    loadDetails();
    loadHistory(0);
    updateActions();
}

void MainWindow::Impl::openEditor(const Json &printer)
{
    auto *editor = new PrinterEditor(client, generation, printer, window);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(editor, &PrinterEditor::saved, window, [this](const QString &id) {
        selectedId = id;
        model.reload();
    });
    editor->open();
}

void MainWindow::Impl::removeSelected()
{
    const QString asked = selectedId;
    if (asked.isEmpty())
        return;
    // Named as its card shows it, name above address; Enter keeps the printer.
    const Json printer = model.printerAt(rowOf(asked));
    if (askQuestion(window, QStringLiteral("Remove printer"),
                    QStringLiteral("Remove this printer and its locally stored readings?\n\n")
                        + readableText(printer.value(QStringLiteral("name")).toString()) + QLatin1Char('\n')
                        + readableText(printer.value(QStringLiteral("host")).toString()),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;
    // Events keep arriving while the question waits: a reload may have dropped the
    // printer from the page, or the connection may be gone.
    if (selectedId != asked || !active())
        return;
    QPointer<MainWindow> guard(window);
    client.request(QStringLiteral("printers.remove"), {{"generation", generation}, {"id", selectedId}},
                   [guard](Result<QJsonObject> reply) {
        if (guard.isNull())
            return;
        if (isError(reply)) {
            guard->d->showStatus(errorOf(reply).message);
            return;
        }
        guard->d->selectedId.clear();
        guard->d->model.reload();
    });
}

void MainWindow::Impl::poll(const QString &id)
{
    const QJsonObject params = id.isEmpty() ? QJsonObject() : QJsonObject{{"id", id}};
    QPointer<MainWindow> guard(window);
    client.request(QStringLiteral("printers.refresh"), params, [guard](Result<QJsonObject> reply) {
        if (guard.isNull())
            return;
        if (isError(reply))
            guard->d->showStatus(errorOf(reply).message);
        else
            guard->statusBar()->showMessage(QStringLiteral("Printer refresh queued"), 5000);
    });
}

} // namespace kvel
