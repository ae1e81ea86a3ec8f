// Sign-in, the customer's cloud printers, the mapping of local printers to them
// and the enrolment of the selection. The sign-in lives only in the page.
#include "base/CountedText.h"
#include "base/ReadableText.h"
#include "ipc/IpcClient.h"
#include "settings-ui/CloudSettingsImpl.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/PrintersAfter.h"
#include "settings-ui/QuestionBox.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTableWidget>

namespace kvel {
namespace {

// addBindingRow refuses a row once the table holds this many.
constexpr int maxMappings = 1000;
// Printers per printers.list page; a shown page below this size still has room for a new printer.
constexpr int localPageSize = 50;
// Where a row added by "Map printer" keeps what enrolment sends for it.
constexpr int machineRole = Qt::UserRole + 1;

// A cell showing text while keeping an id under Qt::UserRole; the table owns it once set.
QTableWidgetItem *cell(const QString &text, const QString &data)
{
    auto *item = new QTableWidgetItem(text);
    item->setData(Qt::UserRole, data);
    return item;
}

} // namespace

QString CloudSettings::Impl::selectedCustomer() const
{
    return customerBox->currentData().toString();
}

// Each sign-in starts from a cleared session, and the password field is emptied once read, before
// any reply.
void CloudSettings::Impl::signIn()
{
    if (busy)
        return;
    clearSession();
    const QJsonObject params{{"serverUrl", serverUrlEdit->text().trimmed()},
                             {"username", usernameEdit->text()},
                             {"password", passwordEdit->text()}};
    passwordEdit->clear();
    call(QStringLiteral("cloud.login"), params, [this](const QJsonObject &result) {
        signedIn = true;
        {
            // Adding customers with signals blocked fires no selection change, so the list loads
            // once, through the loadRemote below.
            const QSignalBlocker blocker(customerBox);
            for (const QJsonValue &customer : result.value(QStringLiteral("customers")).toArray())
                customerBox->addItem(customer[QStringLiteral("name")].toString(), customer[QStringLiteral("id")].toString());
        }
        loadRemote();
    });
}

void CloudSettings::Impl::loadRemote()
{
    // Each call bumps epoch, so a question map opened for an earlier customer or session is
    // dropped when answered.
    ++epoch;
    remotePrinterBox->clear();
    bindingsTable->setRowCount(0);
    // Before sign-in or with no customer, nothing is requested and the cleared lists stay empty.
    if (!signedIn || customerBox->currentIndex() < 0)
        return;
    // Printer support is prepared first; only its success leads to the printer list.
    call(QStringLiteral("cloud.printerSupport.prepare"), {{"customerId", selectedCustomer()}},
         [this](const QJsonObject &) { loadPrinterList(); });
}

void CloudSettings::Impl::loadPrinterList()
{
    // Each cloud printer is labelled by uniqueId when that is a string, else by id; the id is
    // always the item data.
    call(QStringLiteral("cloud.printers"), {{"customerId", selectedCustomer()}}, [this](const QJsonObject &result) {
        for (const QJsonValue &printer : result.value(QStringLiteral("items")).toArray()) {
            const QJsonValue uniqueId = printer[QStringLiteral("uniqueId")];
            const QString id = printer[QStringLiteral("id")].toString();
            remotePrinterBox->addItem(uniqueId.isString() ? uniqueId.toString() : id, id);
        }
        // Stored bindings are shown only when the page targets the registered server, compared
        // after URL normalisation, and customer.
        const bool registeredHere =
            normalizedServerUrl(state.value(QStringLiteral("serverUrl")).toString()) == normalizedServerUrl(serverUrlEdit->text())
            && state.value(QStringLiteral("customerId")).toString() == selectedCustomer();
        if (!registeredHere)
            return;
        for (const QJsonValue &binding : state.value(QStringLiteral("bindings")).toArray()) {
            const QString localId = binding[QStringLiteral("localPrinterId")].toString();
            const QString printerId = binding[QStringLiteral("printerId")].toString();
            // Stored rows use the ids as labels and carry no machineRole data, so enrolment
            // rebuilds their entry.
            addBindingRow(localId, localId, printerId, printerId);
        }
    });
}

// localLoad.start refuses while a load runs, so at most one page load is in flight.
void CloudSettings::Impl::loadLocal(qint64 cursor)
{
    if (!localLoad.start())
        return;
    updateControls();
    // The reply may come after the page is closed; the guard makes it a no-op.
    QPointer<CloudSettings> guard(owner);
    client.request(QStringLiteral("printers.list"), {{"cursor", cursor}, {"limit", localPageSize}},
                   [guard, cursor](Result<QJsonObject> reply) {
        if (guard.isNull())
            return;
        Impl &self = *guard->d;
        if (isError(reply)) {
            self.showError(errorOf(reply).message);
            self.localLoaded();
            return;
        }
        const QJsonObject page = std::get<QJsonObject>(reply);
        const QJsonArray items = page.value(QStringLiteral("items")).toArray();
        // Removals emptied this page: the list starts again from the first.
        if (items.isEmpty() && cursor != 0) {
            self.localLoad.finish(); // the first page covers what it owed
            // Only a later page restarts; a cursor 0 reply with no items is a true empty list and
            // is shown.
            self.loadLocal(0);
            return;
        }
        // A page shown again (printers were added) keeps the printer chosen on it.
        const QString chosen = self.localPrinterBox->currentData().toString();
        self.localPrinterBox->clear();
        for (const QJsonValue &item : items)
            self.localPrinterBox->addItem(readableText(item[QStringLiteral("name")].toString() + QStringLiteral(" · ")
                                                       + item[QStringLiteral("host")].toString()),
                                          item[QStringLiteral("id")].toString());
        if (const int kept = self.localPrinterBox->findData(chosen); kept >= 0)
            self.localPrinterBox->setCurrentIndex(kept);
        self.localPageCursor = cursor;
        // localPageEnd is where the next page would start; localCursor keeps it only when more
        // follow, with 0 meaning no Next page.
        self.localPageEnd = wholeNumber(page.value(QStringLiteral("cursor")));
        self.localCursor = page.value(QStringLiteral("hasMore")).toBool() ? self.localPageEnd : 0;
        self.localPageLabel->setText(
            countedText(items.size(), QStringLiteral("local printer"), QStringLiteral("local printers"))
            + QStringLiteral(" on this page"));
        // A last page finishes at once; otherwise the following page is checked first.
        if (self.localCursor == 0) {
            self.localLoaded();
            return;
        }
        // The page counts as loading until it is known whether anything follows.
        askPrintersAfter(self.client, self.localCursor, guard, [&self](bool more) {
            // hasMore may be true with nothing left to show; the look-ahead's answer then clears
            // Next page.
            if (!more)
                self.localCursor = 0;
            self.localLoaded();
        });
    });
}

// If a reload was owed during the load, the same page loads again before the controls refresh.
void CloudSettings::Impl::localLoaded()
{
    if (localLoad.finish()) {
        loadLocal(localPageCursor);
        return;
    }
    updateControls();
}

// Reloads the shown page now or, while a load runs, leaves the reload owed to localLoaded.
void CloudSettings::Impl::reloadLocal()
{
    if (!localLoad.oweReload())
        loadLocal(localPageCursor);
}

// Another client changed a printer. A new one takes the highest row id: a shown
// page with room gains it; after a full last page it starts a page that "Next
// local page" must now offer. A removal may pull a later printer into the shown
// page or empty the page that button offers, and a new name or address changes a
// label: the shown page loads again, and with it the look ahead. A poll's plain
// change leaves the list alone.
void CloudSettings::Impl::localPrinterChanged(const Json &event)
{
    // A rename counts only when the renamed printer is on the shown page.
    const bool renamedHere = event.value(QStringLiteral("renamed")).toBool()
        && localPrinterBox->findData(event.value(QStringLiteral("id")).toString()) >= 0;
    const bool added = event.value(QStringLiteral("added")).toBool();
    if (event.value(QStringLiteral("removed")).toBool() || renamedHere
        || (added && (localLoad.isLoading() || localPrinterBox->count() < localPageSize))) {
        reloadLocal();
        return;
    }
    // Otherwise an addition can only start a new page, checked only when no Next page is known
    // yet.
    if (!added || localCursor != 0 || !localLoad.start())
        return;
    updateControls();
    // The look-ahead starts at the shown page's end; a yes turns on Next local page.
    askPrintersAfter(client, localPageEnd, owner, [this](bool more) {
        if (more)
            localCursor = localPageEnd;
        localLoaded();
    });
}

void CloudSettings::Impl::map()
{
    const QString uniqueId = remotePrinterBox->currentText().trimmed();
    if (localPrinterBox->currentIndex() < 0 || uniqueId.isEmpty())
        return;
    const QString localId = localPrinterBox->currentData().toString();
    const QString localLabel = localPrinterBox->currentText();
    // Column 0 is compared by local id and column 1 by shown text, so a side already mapped blocks
    // the row.
    for (int row = 0; row < bindingsTable->rowCount(); ++row) {
        if (bindingsTable->item(row, 0)->data(Qt::UserRole).toString() == localId
            || bindingsTable->item(row, 1)->text() == uniqueId) {
            showError(QStringLiteral("Remove the existing mapping before using this printer again."));
            return;
        }
    }
    call(QStringLiteral("cloud.lookup"), {{"customerId", selectedCustomer()}, {"uniqueId", uniqueId}},
         [this, localId, localLabel, uniqueId](const QJsonObject &result) {
        const QJsonObject printer = result.value(QStringLiteral("printer")).toObject();
        // An empty printer means the unique id is unknown in the cloud; the user decides whether
        // enrolment creates it.
        const bool create = printer.isEmpty();
        if (create) {
            // The question waits inside this reply: the page may be gone or its
            // selection cleared by the time it is answered.
            const quint64 askedEpoch = epoch;
            QPointer<CloudSettings> guard(owner);
            const auto answer = askQuestion(
                owner, QStringLiteral("Create new printer"),
                QStringLiteral("Printer ID ") + uniqueId
                    + QStringLiteral(" was not found in cloud. Create it for this customer when you save this selection?"),
                QMessageBox::Yes | QMessageBox::Cancel);
            // A changed epoch means loadRemote ran while the question was open, so the answer is
            // dropped.
            if (answer != QMessageBox::Yes || guard.isNull() || epoch != askedEpoch)
                return;
        }
        // A row to be created carries the unique id in place of a cloud id.
        const QString cloudId = create ? uniqueId : printer.value(QStringLiteral("id")).toString();
        if (!addBindingRow(localId, localLabel, cloudId, uniqueId))
            return;
        // Records the uniqueId and create flag that enrolment sends unchanged for this row.
        bindingsTable->item(bindingsTable->rowCount() - 1, 1)
            ->setData(machineRole, QJsonObject{{"uniqueId", uniqueId}, {"create", create}});
    });
}

bool CloudSettings::Impl::addBindingRow(const QString &localId, const QString &localLabel, const QString &cloudId,
                                        const QString &cloudLabel)
{
    const int row = bindingsTable->rowCount();
    // At the limit, false is returned and map adds no role data.
    if (row >= maxMappings)
        return false;
    bindingsTable->insertRow(row);
    bindingsTable->setItem(row, 0, cell(localLabel, localId));
    bindingsTable->setItem(row, 1, cell(cloudLabel, cloudId));
    return true;
}

void CloudSettings::Impl::removeMapping()
{
    const QModelIndexList selected = bindingsTable->selectionModel()->selectedRows();
    // Only the first selected row is removed; with no selection nothing happens.
    if (!selected.isEmpty())
        bindingsTable->removeRow(selected.first().row());
}

void CloudSettings::Impl::enrollSelection()
{
    QJsonArray machines;
    for (int row = 0; row < bindingsTable->rowCount(); ++row) {
        const QTableWidgetItem *server = bindingsTable->item(row, 1);
        QJsonObject machine = server->data(machineRole).toJsonObject();
        // A row loaded from stored bindings takes its uniqueId from the remote list by cloud id,
        // falling back to the id, and is never created.
        if (machine.isEmpty()) {
            const QString cloudId = server->data(Qt::UserRole).toString();
            const int entry = remotePrinterBox->findData(cloudId, Qt::UserRole, Qt::MatchExactly);
            machine = {{"uniqueId", entry >= 0 ? remotePrinterBox->itemText(entry) : cloudId}, {"create", false}};
        }
        machine.insert(QStringLiteral("localPrinterId"), bindingsTable->item(row, 0)->data(Qt::UserRole).toString());
        machines.append(machine);
    }
    // Every row is sent, stored ones included, for the customer selected now.
    mutation(QStringLiteral("cloud.enroll"), {{"customerId", selectedCustomer()}, {"machines", machines}});
}

} // namespace kvel
