// The reports page's layout and its job runner: one request at a time, report
// jobs started, followed and cancelled, and the rules for the buttons.
#include "settings-ui/ReportsPanel.h"

#include "ipc/IpcClient.h"
#include "settings-ui/ReportsPanelImpl.h"
#include "settings-ui/TextColumnsFirst.h"
#include "settings-ui/Theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimeZone>
#include <QVBoxLayout>

namespace kvel {
namespace {

// While a job waits, "reports.state" is asked every half second. poll() skips a tick while another
// request is still out, so ticks never pile up.
constexpr int pollIntervalMs = 500;
// The bar's range is 0 to 1000, so it moves in tenths of a percent: showProgress maps done/all
// onto it, e.g. 32768 of 65536 bytes gives 500.
constexpr int progressSteps = 1000;

void addSectionTitle(QVBoxLayout *layout, const QString &text)
{
    auto *title = new QLabel(text);
    title->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(title);
}

// The object name is optional: null leaves the button unnamed, as for "Next 50 rows", "Next backup
// names" and "Cancel", which the code reaches through Impl's fields instead.
QPushButton *button(const QString &text, const char *objectName = nullptr)
{
    auto *created = new QPushButton(text);
    if (objectName != nullptr)
        created->setObjectName(QLatin1String(objectName));
    return created;
}

// A calendar popup with a fixed yyyy-MM-dd display, whatever the system locale's date format.
QDateEdit *dateField(const QDate &date)
{
    auto *field = new QDateEdit(date);
    field->setCalendarPopup(true);
    field->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    field->setFixedWidth(150);
    return field;
}

} // namespace

ReportsPanel::Impl::Impl(ReportsPanel *panel, IpcClient &client)
    : panel(panel)
    , client(client)
{
}

ReportsPanel::Impl::~Impl() = default;

// Builds the sections inside a scroll area, then the pinned status row, then wires every button
// and client signal. The final updateControls starts all actions off while generation is still -1.
void ReportsPanel::Impl::build()
{
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    addSectionTitle(layout, QStringLiteral("Usage by period"));
    auto *form = new QFormLayout;
    auto *range = new QHBoxLayout;
    range->setSpacing(12);
    // The default range runs from seven days before today to today.
    const QDate today = QDate::currentDate();
    fromDate = dateField(today.addDays(-7));
    toDate = dateField(today);
    range->addWidget(fromDate);
    range->addWidget(new QLabel(QStringLiteral("to")));
    range->addWidget(toDate);
    range->addStretch(1);
    groupBox = new QComboBox;
    groupBox->addItems({QStringLiteral("day"), QStringLiteral("month")});
    groupBox->setFixedWidth(150);
    // Starts with the computer's own IANA zone id; the user may type another, up to 100
    // characters.
    timezoneEdit = new QLineEdit(QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    timezoneEdit->setMaxLength(100);
    form->addRow(QStringLiteral("Date range"), range);
    form->addRow(QStringLiteral("Group by"), groupBox);
    form->addRow(QStringLiteral("Timezone"), timezoneEdit);
    styleForm(form, 168);
    layout->addLayout(form);

    auto *usageButtons = new QHBoxLayout;
    QPushButton *loadUsage = button(QStringLiteral("Calculate usage"), "loadUsage");
    QPushButton *exportUsage = button(QStringLiteral("Export usage CSV"), "exportUsage");
    nextRowsButton = button(QStringLiteral("Next 50 rows"));
    usageButtons->addWidget(loadUsage);
    usageButtons->addWidget(exportUsage);
    usageButtons->addStretch(1);
    usageButtons->addWidget(nextRowsButton);
    layout->addLayout(usageButtons);

    // Seven columns, matching the seven header labels below.
    usageTable = new QTableWidget(0, 7);
    usageTable->setObjectName(QStringLiteral("usageTable"));
    usageTable->setHorizontalHeaderLabels({QStringLiteral("Printer"), QStringLiteral("Period"), QStringLiteral("Unit"),
                                           QStringLiteral("Colour"), QStringLiteral("Mono"), QStringLiteral("Total"),
                                           QStringLiteral("Coverage notes")});
    usageTable->setMinimumHeight(180);
    // Rows are results to read, not edit.
    usageTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The printer and its coverage notes get the room first and elide (the tool
    // tip holds the whole text): the status line points to the notes, so they
    // stay in sight beside the counts, with no sideways scroll.
    fitTextColumnsFirst(usageTable, {0, 6});
    // Without wrapping, each row stays one line and long text elides instead of growing the row.
    usageTable->setWordWrap(false);
    layout->addWidget(usageTable, 1);

    layout->addSpacing(8);
    addSectionTitle(layout, QStringLiteral("Export records"));
    auto *exports = new QHBoxLayout;
    QPushButton *exportFleet = button(QStringLiteral("Fleet CSV"), "exportFleet");
    QPushButton *exportCounters = button(QStringLiteral("Counter report CSV"), "exportCounters");
    QPushButton *exportHistory = button(QStringLiteral("Fault history CSV"), "exportHistory");
    exports->addWidget(exportFleet);
    exports->addWidget(exportCounters);
    exports->addWidget(exportHistory);
    exports->addStretch(1);
    layout->addLayout(exports);

    layout->addSpacing(8);
    addSectionTitle(layout, QStringLiteral("Configuration backup"));
    auto *backupButtons = new QHBoxLayout;
    QPushButton *saveBackup = button(QStringLiteral("Save configuration backup"), "saveBackup");
    chooseBackupButton = button(QStringLiteral("Choose backup to import"), "chooseBackup");
    backupButtons->addWidget(saveBackup);
    backupButtons->addWidget(chooseBackupButton);
    backupButtons->addStretch(1);
    layout->addLayout(backupButtons);

    backupText = new QPlainTextEdit;
    backupText->setReadOnly(true);
    backupText->setPlaceholderText(QStringLiteral("Choose a backup to review its printers before importing."));
    backupText->setMaximumHeight(90);
    layout->addWidget(backupText);
    nextNamesButton = button(QStringLiteral("Next backup names"));
    layout->addWidget(nextNamesButton, 0, Qt::AlignLeft);
    restorePreferences = new QCheckBox(QStringLiteral("Also restore polling interval and low toner threshold"));
    layout->addWidget(restorePreferences);
    restoreButton = button(QStringLiteral("Import reviewed printers"), "restoreBackup");
    layout->addWidget(restoreButton, 0, Qt::AlignLeft);
    auto *notice = new QLabel(QStringLiteral(
        "Configuration backups contain no credentials. Existing printers are kept; imported printers need "
        "credentials entered separately. Startup and background preferences are preserved."));
    notice->setWordWrap(true);
    layout->addWidget(notice);

    auto *statusRow = new QHBoxLayout;
    statusLabel = new QLabel;
    statusLabel->setObjectName(QStringLiteral("reportStatus"));
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    // Shown while a file crosses the channel; the status text gives the bytes.
    progressBar = new QProgressBar;
    progressBar->setObjectName(QStringLiteral("transferProgress"));
    progressBar->setRange(0, progressSteps);
    progressBar->setTextVisible(false);
    progressBar->setFixedWidth(160);
    cancelButton = button(QStringLiteral("Cancel"));
    statusRow->addWidget(statusLabel, 1);
    statusRow->addWidget(progressBar);
    statusRow->addWidget(cancelButton);

    // The sections scroll; the status row stays pinned below them, so a running
    // job, its progress, its Cancel and its outcome are never out of sight.
    auto *outer = new QVBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(14);
    outer->addWidget(framelessScrollArea(content), 1);
    outer->addLayout(statusRow);

    // The seven buttons that start a request; updateControls enables them together, only when
    // idle. Next rows, next names, import and Cancel each have their own rule there.
    actionButtons = {loadUsage, exportUsage, exportFleet, exportCounters, exportHistory, saveBackup, chooseBackupButton};
    pollTimer.setInterval(pollIntervalMs);

    // Usage passes an empty file name: applyState reads an empty target as "show rows in the
    // table" rather than "download to a file".
    QObject::connect(loadUsage, &QPushButton::clicked, panel, [this] { start(QStringLiteral("usage"), {}, usageFilters()); });
    QObject::connect(exportUsage, &QPushButton::clicked, panel, [this] { saveExport(QStringLiteral("usage-csv")); });
    QObject::connect(nextRowsButton, &QPushButton::clicked, panel, [this] { nextRows(); });
    QObject::connect(exportFleet, &QPushButton::clicked, panel, [this] { saveExport(QStringLiteral("fleet")); });
    QObject::connect(exportCounters, &QPushButton::clicked, panel, [this] { saveExport(QStringLiteral("report")); });
    QObject::connect(exportHistory, &QPushButton::clicked, panel, [this] { saveExport(QStringLiteral("history")); });
    QObject::connect(saveBackup, &QPushButton::clicked, panel, [this] { saveExport(QStringLiteral("backup")); });
    QObject::connect(chooseBackupButton, &QPushButton::clicked, panel, [this] { chooseBackup(); });
    QObject::connect(nextNamesButton, &QPushButton::clicked, panel, [this] { nextNames(); });
    QObject::connect(restoreButton, &QPushButton::clicked, panel, [this] { restore(); });
    // reset bumps sequence, so a reply still on its way is dropped, and it asks the collector to
    // cancel the job or upload. The status text is set afterwards because reset leaves the label
    // alone.
    QObject::connect(cancelButton, &QPushButton::clicked, panel, [this] {
        reset();
        statusLabel->setText(QStringLiteral("Cancelled"));
    });
    QObject::connect(&pollTimer, &QTimer::timeout, panel, [this] { poll(); });
    // A pushed "reports.changed" can move the job on without waiting for the next poll tick.
    QObject::connect(&client, &IpcClient::notification, panel,
                     [this](const QString &event, const Json &params) { handleNotification(event, params); });
    // reset sends its cancel requests only while client.isReady(), so a dead connection gets none.
    QObject::connect(&client, &IpcClient::disconnected, panel, [this] {
        reset();
        statusLabel->setText(QStringLiteral("Collector disconnected"));
        updateControls();
    });
    updateControls();
}

// Runs one request at a time: a call made while another is out is dropped and its done never runs.
// A reply is ignored if the panel is gone or its sequence moved on, e.g. captured 3 after Cancel
// made it 4. An error resets the job and shows the message; done runs only on success.
void ReportsPanel::Impl::call(const QString &method, const QJsonObject &params,
                              std::function<void(const QJsonObject &)> done)
{
    if (requestInFlight)
        return;
    requestInFlight = true;
    const quint64 captured = sequence;
    QPointer<ReportsPanel> guard(panel);
    client.request(method, params, [guard, captured, done = std::move(done)](Result<QJsonObject> reply) {
        if (guard.isNull() || guard->d->sequence != captured)
            return;
        Impl &self = *guard->d;
        // Cleared before done runs, so done may start the next call itself.
        self.requestInFlight = false;
        if (isError(reply)) {
            // The failed request leaves the job unusable, so reset cancels it on the collector
            // before the error is shown.
            self.reset();
            self.statusLabel->setText(errorOf(reply).message);
            return;
        }
        done(std::get<QJsonObject>(reply));
    });
}

// Does nothing while a job runs. reset first clears whatever the last finished job left: its id,
// cursor, save file and upload. The hash restarts because each download's checksum is computed
// afresh.
void ReportsPanel::Impl::start(const QString &kind, const QString &file, const QJsonObject &filters)
{
    if (running)
        return;
    reset();
    focus.hold();
    running = true;
    target = file;
    stage = QStringLiteral("waiting");
    hash.reset();
    offset = 0;
    updateControls();
    statusLabel->setText(QStringLiteral("Preparing report…"));
    // Backups go through "backup.download" and everything else through "reports.start"; both get
    // the same kind and filters.
    const QString method = kind == QLatin1String("backup") ? QStringLiteral("backup.download")
                                                           : QStringLiteral("reports.start");
    call(method, {{"kind", kind}, {"filters", filters}}, [this](const QJsonObject &state) {
        jobId = state.value(QStringLiteral("jobId")).toString();
        // A reply without a job id leaves nothing to follow, so the job fails at once.
        if (jobId.isEmpty()) {
            fail(QStringLiteral("Invalid report response"));
            return;
        }
        applyState(state);
        // applyState may already have finished or failed the job (fail clears stage), so the timer
        // starts only while the stage is still waiting.
        if (stage == QLatin1String("waiting"))
            pollTimer.start();
    });
}

void ReportsPanel::Impl::poll()
{
    // Skips a tick when a request is out, when there is no job, or when the job has left the
    // waiting stage. The timer itself keeps running.
    if (requestInFlight || jobId.isEmpty() || stage != QLatin1String("waiting"))
        return;
    call(QStringLiteral("reports.state"), {{"jobId", jobId}}, [this](const QJsonObject &state) { applyState(state); });
}

void ReportsPanel::Impl::handleNotification(const QString &event, const QJsonObject &params)
{
    // Only a push for this job, while it waits and no request is out, is applied. A push cannot
    // land between a poll and its reply.
    if (event == QLatin1String("reports.changed") && params.value(QStringLiteral("jobId")) == QJsonValue(jobId)
        && stage == QLatin1String("waiting") && !requestInFlight)
        applyState(params);
}

// Only "failed", "cancelled" and "ready" act here. Any other status changes nothing and leaves
// polling on.
void ReportsPanel::Impl::applyState(const QJsonObject &state)
{
    const QString status = state.value(QStringLiteral("status")).toString();
    const QJsonObject result = state.value(QStringLiteral("result")).toObject();
    if (status == QLatin1String("failed") || status == QLatin1String("cancelled")) {
        const QJsonValue message = result.value(QStringLiteral("message"));
        // A failure without a string message reads "Report cancelled".
        fail(message.isString() ? message.toString() : QStringLiteral("Report cancelled"));
    } else if (status == QLatin1String("ready")) {
        pollTimer.stop();
        // An empty target means a usage job, so the rows go to the table. Otherwise the finished
        // file is fetched to the chosen path.
        if (target.isEmpty())
            showUsage(result);
        else
            beginDownload(result);
    }
}

// Returns the runner to idle. Bumping sequence voids every reply still pending in call. Collector
// work is cancelled fire-and-forget, with empty callbacks. The status text, backup preview and
// names paging survive.
void ReportsPanel::Impl::reset()
{
    ++sequence;
    pollTimer.stop();
    running = false;
    requestInFlight = false;
    stage.clear();
    nextCursor.clear();
    // cancelWriting comes before the reset, so the target file is never committed.
    if (saveFile) {
        saveFile->cancelWriting();
        saveFile.reset();  // removes the temporary file; the target stays as it was
    }
    uploadFile.reset();
    if (!jobId.isEmpty() && client.isReady())
        client.request(QStringLiteral("reports.cancel"), {{"jobId", jobId}}, [](Result<QJsonObject>) {});
    if (!uploadId.isEmpty() && client.isReady())
        client.request(QStringLiteral("backup.cancel"), {}, [](Result<QJsonObject>) {});
    jobId.clear();
    uploadId.clear();
    progressBar->setValue(0);
    updateControls();
}

void ReportsPanel::Impl::fail(const QString &message)
{
    reset();
    statusLabel->setText(message);
}

void ReportsPanel::Impl::updateControls()
{
    // Actions need a ready connection and a known generation (not -1); idle also needs no running
    // job.
    const bool available = client.isReady() && generation >= 0;
    const bool idle = available && !running;
    for (QPushButton *action : std::as_const(actionButtons))
        action->setEnabled(idle);
    cancelButton->setEnabled(running);
    // Further rows exist only while the last usage page left a cursor.
    nextRowsButton->setEnabled(idle && !nextCursor.isEmpty());
    const bool reviewed = idle && !previewId.isEmpty();
    restoreButton->setEnabled(reviewed);
    restorePreferences->setEnabled(reviewed);
    nextNamesButton->setEnabled(reviewed && namesPaged);
    // The focus hold that start took is released once the page is idle again.
    if (idle)
        focus.release();
    // The bar shows only while a file crosses the channel, in the download or upload stage.
    progressBar->setVisible(stage == QLatin1String("download") || stage == QLatin1String("upload"));
}

void ReportsPanel::Impl::showProgress(qint64 done, qint64 all)
{
    // all of zero or less shows a full bar, as for an empty file. Otherwise the value is
    // proportional, e.g. 196608 of 262144 bytes gives 750.
    progressBar->setValue(all > 0 ? int(done * progressSteps / all) : progressSteps);
}

void ReportsPanel::Impl::setGeneration(qint64 next)
{
    // A new cloud generation voids the reviewed backup, so its preview is dropped. An upload in
    // progress fails, since it belongs to the old state. The same generation only refreshes the
    // controls.
    if (next != generation) {
        previewId.clear();
        backupText->clear();
        if (stage == QLatin1String("upload"))
            fail(QStringLiteral("Cloud connection changed; choose the backup again"));
    }
    generation = next;
    updateControls();
}

ReportsPanel::ReportsPanel(IpcClient &client, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Impl>(this, client))
{
    d->build();
}

// Runs before the QWidget base deletes the children, so reset still finds its widgets and cancels
// the collector work this page started.
ReportsPanel::~ReportsPanel()
{
    d->reset();
}

void ReportsPanel::setGeneration(qint64 generation)
{
    d->setGeneration(generation);
}

} // namespace kvel
