/*
 * Runs a subnet scan on the collector through IpcClient requests and shows its progress in a
 * table. start() sends discovery.start; a successful reply is rendered and starts a one-second
 * timer whose poll() asks for discovery.state, with requestInFlight keeping at most one request
 * outstanding. Each reply callback carries the sequence number it was sent under, and stop() bumps
 * that number so every reply still on its way is dropped, then sends discovery.cancel while a scan
 * runs. The destructor calls stop(), so destroying the page cancels the scan.
 */
#include "settings-ui/DiscoveryPanel.h"

#include "base/CountedText.h"
#include "base/ReadableText.h"
#include "ipc/IpcClient.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/PrinterEditor.h"
#include "settings-ui/Theme.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kvel {
namespace {

// A tick that finds a request still in flight does nothing, so a slow collector stretches the real
// period.
constexpr int pollIntervalMs = 1000;
// A reply listing more printers than this stops the scan and leaves the table as it was.
constexpr int maxPrinters = 256;

} // namespace

class DiscoveryPanel::Impl {
public:
    Impl(DiscoveryPanel *owner, IpcClient &client)
        : owner(owner)
        , client(client)
    {
    }

    DiscoveryPanel *owner;
    IpcClient &client;
    // Stays -1 until setGeneration(); updateButtons() keeps every button disabled while it is
    // negative. Sent with discovery.start and handed to PrinterEditor.
    qint64 generation = -1;
    // Bumped by start() and stop(); a reply captured under an older value is ignored.
    quint64 sequence = 0;
    // Set by start(), then taken from each rendered state; cleared by an error or by stop().
    bool running = false;
    bool requestInFlight = false;
    QLineEdit *cidrEdit = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopButton = nullptr;
    QPushButton *addButton = nullptr;
    QLabel *statusLabel = nullptr;
    QTableWidget *resultsTable = nullptr;
    // Started only after the first start reply; stopped by stop() and by a state that reports the
    // scan finished.
    QTimer pollTimer;

    void build();
    void start();
    void poll();
    void render(const QJsonObject &state);
    void stop();
    void updateButtons();
    void addSelected();
};

void DiscoveryPanel::Impl::build()
{
    auto *layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto *intro = new QLabel(QStringLiteral(
        "Find printers on a private IPv4 network (/24 to /32). Scanning stops when this window closes."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto *form = new QFormLayout;
    cidrEdit = new QLineEdit;
    cidrEdit->setObjectName(QStringLiteral("discoveryCidr"));
    cidrEdit->setPlaceholderText(QStringLiteral("192.168.40.0/24"));
    cidrEdit->setMaxLength(50);
    form->addRow(QStringLiteral("Network"), cidrEdit);
    styleForm(form, 168);
    layout->addLayout(form);

    auto *buttons = new QHBoxLayout;
    startButton = new QPushButton(QStringLiteral("Find printers"));
    startButton->setObjectName(QStringLiteral("startDiscovery"));
    stopButton = new QPushButton(QStringLiteral("Stop discovery"));
    buttons->addWidget(startButton);
    buttons->addWidget(stopButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    statusLabel = new QLabel;
    statusLabel->setObjectName(QStringLiteral("discoveryStatus"));
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    layout->addWidget(statusLabel);

    resultsTable = new QTableWidget(0, 2);
    resultsTable->setHorizontalHeaderLabels({QStringLiteral("Address"), QStringLiteral("Model")});
    resultsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    resultsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    resultsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    resultsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    layout->addWidget(resultsTable, 1);

    addButton = new QPushButton(QStringLiteral("Add selected printer…"));
    layout->addWidget(addButton, 0, Qt::AlignLeft);

    pollTimer.setInterval(pollIntervalMs);
    QObject::connect(startButton, &QPushButton::clicked, owner, [this] { start(); });
    // Enter acts as the Find button, so it gets the same running and in-flight guards in start().
    QObject::connect(cidrEdit, &QLineEdit::returnPressed, startButton, &QPushButton::click);
    QObject::connect(stopButton, &QPushButton::clicked, owner, [this] {
        stop();
        statusLabel->setText(QStringLiteral("Discovery stopped"));
    });
    QObject::connect(resultsTable, &QTableWidget::itemSelectionChanged, owner, [this] { updateButtons(); });
    QObject::connect(addButton, &QPushButton::clicked, owner, [this] { addSelected(); });
    QObject::connect(&pollTimer, &QTimer::timeout, owner, [this] { poll(); });
    // stop() sends its cancel only while the client still reports ready.
    QObject::connect(&client, &IpcClient::disconnected, owner, [this] {
        stop();
        statusLabel->setText(QStringLiteral("Collector disconnected"));
    });
    updateButtons();
}

void DiscoveryPanel::Impl::start()
{
    // Ignores a second click or Enter while a scan runs or its start reply is awaited.
    if (running || requestInFlight)
        return;
    running = true;
    requestInFlight = true;
    // A new number also drops any late reply from an earlier scan's poll.
    const quint64 captured = ++sequence;
    const QJsonObject params{{"generation", generation}, {"cidr", cidrEdit->text()}};
    updateButtons();
    // The callback may run after the panel is gone; it reaches the state through the guard rather
    // than a captured this, and gives up when the guard is null.
    QPointer<DiscoveryPanel> guard(owner);
    client.request(QStringLiteral("discovery.start"), params, [guard, captured](Result<QJsonObject> reply) {
        if (guard.isNull() || guard->d->sequence != captured)
            return;
        Impl &self = *guard->d;
        self.requestInFlight = false;
        if (isError(reply)) {
            self.running = false;
            self.statusLabel->setText(errorOf(reply).message);
            self.updateButtons();
            return;
        }
        self.render(std::get<QJsonObject>(reply));
        // No polling for a scan the collector already reports finished.
        if (self.running)
            self.pollTimer.start();
    });
}

void DiscoveryPanel::Impl::poll()
{
    if (!running || requestInFlight)
        return;
    requestInFlight = true;
    // Not bumped: a poll shares its scan's number, so stop() or a new start() drops its reply too.
    const quint64 captured = sequence;
    QPointer<DiscoveryPanel> guard(owner);
    client.request(QStringLiteral("discovery.state"), {}, [guard, captured](Result<QJsonObject> reply) {
        if (guard.isNull() || guard->d->sequence != captured)
            return;
        Impl &self = *guard->d;
        self.requestInFlight = false;
        if (isError(reply)) {
            // An error ends the scan; stop() also asks the collector to cancel, since running is
            // still true here.
            self.stop();
            self.statusLabel->setText(errorOf(reply).message);
            return;
        }
        self.render(std::get<QJsonObject>(reply));
    });
}

void DiscoveryPanel::Impl::render(const QJsonObject &state)
{
    // Taken from the collector, so a finished scan turns polling off below.
    running = state.value(QStringLiteral("running")).toBool();
    const QJsonArray printers = state.value(QStringLiteral("printers")).toArray();
    // running was just set from this state, so stop() still sends a cancel when the collector
    // reports the scan running.
    if (printers.size() > maxPrinters) {
        stop();
        statusLabel->setText(QStringLiteral("Discovery response exceeds limit"));
        return;
    }
    resultsTable->setRowCount(int(printers.size()));
    for (int i = 0; i < printers.size(); ++i) {
        const QJsonObject printer = printers.at(i).toObject();
        resultsTable->setItem(i, 0, new QTableWidgetItem(printer.value(QStringLiteral("host")).toString()));
        // Also the name the editor offers for the printer.
        resultsTable->setItem(i, 1, new QTableWidgetItem(readableText(printer.value(QStringLiteral("model")).toString())));
    }
    // The three-argument arg() fills %2, %3 and %4 at once; %4 adds " · finished" only when the
    // collector reports the scan done.
    statusLabel->setText(
        QStringLiteral("%1 of %2 checked · %3 found%4")
            .arg(wholeNumber(state.value(QStringLiteral("checked"))))
            .arg(countedText(wholeNumber(state.value(QStringLiteral("total"))), QStringLiteral("address"),
                             QStringLiteral("addresses")),
                 countedText(printers.size(), QStringLiteral("printer"), QStringLiteral("printers")),
                 running ? QString() : QStringLiteral(" · finished")));
    if (!running)
        pollTimer.stop();
    updateButtons();
}

void DiscoveryPanel::Impl::stop()
{
    // Bumped first, so any reply already on its way is ignored; requestInFlight is cleared so a
    // new start can send at once.
    ++sequence;
    pollTimer.stop();
    requestInFlight = false;
    // Cancel only a scan that runs; its reply is ignored.
    if (running && client.isReady())
        client.request(QStringLiteral("discovery.cancel"), {}, [](Result<QJsonObject>) {});
    running = false;
    updateButtons();
}

void DiscoveryPanel::Impl::updateButtons()
{
    // Connected means a known generation and a ready client; without it no button is enabled.
    const bool connected = generation >= 0 && client.isReady();
    startButton->setEnabled(connected && !running && !requestInFlight);
    stopButton->setEnabled(connected && running);
    // Adding waits until the scan ends, and needs a current row.
    addButton->setEnabled(connected && !running && resultsTable->currentRow() >= 0);
}

void DiscoveryPanel::Impl::addSelected()
{
    const int row = resultsTable->currentRow();
    if (row < 0)
        return;
    // A missing cell gives an empty string rather than a null dereference.
    const auto text = [this, row](int column) {
        const QTableWidgetItem *item = resultsTable->item(row, column);
        return item != nullptr ? item->text() : QString();
    };
    // The model column becomes the name and the address the host; the editor is a child of the
    // panel and is deleted when it closes.
    auto *editor = new PrinterEditor(client, generation, QJsonObject{{"name", text(1)}, {"host", text(0)}}, owner);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowTitle(QStringLiteral("Add discovered printer"));
    QObject::connect(editor, &PrinterEditor::saved, owner, [this] { Q_EMIT owner->printerAdded(); });
    editor->open();
}

DiscoveryPanel::DiscoveryPanel(IpcClient &client, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Impl>(this, client))
{
    d->build();
}

DiscoveryPanel::~DiscoveryPanel()
{
    // Cancels a running scan on the collector when the page is destroyed.
    d->stop();
}

void DiscoveryPanel::setGeneration(long long generation)
{
    // Only stored and reflected in the buttons; a scan already running keeps the generation it
    // started with.
    d->generation = generation;
    d->updateButtons();
}

} // namespace kvel
