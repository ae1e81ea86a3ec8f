/*
 * A dialog that adds a printer, or edits one, by having the collector detect the address first.
 * build lays out the fields and connects signals. begin sends printers.detect, and detected keeps
 * the detection id and host it returns. submit then either renames the printer (address unchanged,
 * no detection in hand) or sends printers.addDetected with that id. invalidate is the shared
 * reset: it bumps the sequence the detection reply checks, stops the expiry timer, asks the
 * collector to cancel a recorded detection request and clears the result; address edits, expiry,
 * cloud changes, disconnects, closing and destruction call it. updateState derives the buttons'
 * state from these fields and ends by refitting the dialog's height.
 */
#include "settings-ui/PrinterEditor.h"

#include "base/ReadableText.h"
#include "ipc/IpcClient.h"
#include "settings-ui/FocusHold.h"
#include "settings-ui/PrinterStatus.h"
#include "settings-ui/Theme.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <functional>

namespace kvel {
namespace {

// Detection results and errors carry printer-supplied text, so these labels read it as plain text
// and wrap it.
QLabel *resultText(const char *objectName)
{
    auto *label = new QLabel;
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // The theme's padding is its only inset, also inside the result's focus ring.
    label->setIndent(0);
    return label;
}

// Smallest dialog size; fitHeight never sets a minimum height below smallestHeight.
constexpr int smallestWidth = 480;
constexpr int smallestHeight = 390;

// Calls back whenever a widget's layout is to be redone, as it is once a label
// in it has a new text.
class LayoutWatch : public QObject {
public:
    // Parented to the watched widget, so it is deleted with it; the filter only observes and never
    // consumes an event.
    LayoutWatch(QWidget *watched, std::function<void()> changed)
        : QObject(watched)
        , m_changed(std::move(changed))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            m_changed();
        return false;
    }

private:
    std::function<void()> m_changed;
};

} // namespace

class PrinterEditor::Impl {
public:
    Impl(PrinterEditor *owner, IpcClient &client, long long generation, QJsonObject printer, int lifetimeMs);

    PrinterEditor *owner;
    // Detect printer is disabled while it checks; the focus waits on the result
    // line ("Checking printer…"), where it is seen and read, rather than moving on
    // to Cancel.
    std::unique_ptr<FocusHold> focus;
    IpcClient &client;
    const QJsonObject printer;
    const qint64 generation;
    // How long a finished detection stays usable before expiryTimer invalidates it and Save needs
    // a new detection.
    const int detectionLifetimeMs;
    // Incremented by invalidate; a detection reply captured with an older value is dropped in
    // begin's callback.
    quint64 sequence = 0;
    bool detecting = false;
    bool saving = false;
    // requestId names the detect request so invalidate can cancel it, detectionId is the
    // collector's handle for a finished detection, and detectedHost is the address that detection
    // was made for; Save needs the current address to equal detectedHost exactly.
    QString requestId;
    QString detectionId;
    QString detectedHost;
    QLineEdit *nameEdit = nullptr;
    QLineEdit *hostEdit = nullptr;
    QLabel *modelLabel = nullptr;
    QLabel *resultLabel = nullptr;
    QLabel *errorLabel = nullptr;
    QScrollArea *readings = nullptr;
    QPushButton *detectButton = nullptr;
    QPushButton *saveButton = nullptr;
    // Initialized from owner, so owner must stay declared above this member.
    QTimer expiryTimer{owner};

    // A printer object with no id means the dialog adds a new printer.
    bool editing() const { return !printerId().isEmpty(); }
    QString printerId() const { return printer.value(QStringLiteral("id")).toString(); }
    QString host() const { return hostEdit->text().trimmed(); }
    QString storedName() const { return printer.value(QStringLiteral("name")).toString(); }
    QString shownName() const { return readableText(storedName()); }
    // While the field still shows the readable form, the stored text is sent back, so text that
    // readableText alters is kept unless the person types a different name; the result is trimmed
    // either way.
    QString name() const { return (nameEdit->text() == shownName() ? storedName() : nameEdit->text()).trimmed(); }
    bool keepsAddress() const
    {
        // The compare uses the trimmed field text and ignores case, so "Printer.local " matches a
        // stored "printer.local".
        return editing() && host().compare(printer.value(QStringLiteral("host")).toString(), Qt::CaseInsensitive) == 0;
    }

    void build();
    void begin();
    void detected(const QString &host, const Result<QJsonObject> &reply);
    void invalidate();
    void submit();
    void updateState();
    void fitHeight();
};

PrinterEditor::Impl::Impl(PrinterEditor *owner, IpcClient &client, long long generation, QJsonObject printer,
                          int lifetimeMs)
    : owner(owner)
    , client(client)
    , printer(std::move(printer))
    , generation(generation)
    , detectionLifetimeMs(lifetimeMs)
{
    // One expiry per detection; detected() restarts it and invalidate stops it.
    expiryTimer.setSingleShot(true);
    expiryTimer.setTimerType(Qt::PreciseTimer);
}

void PrinterEditor::Impl::build()
{
    owner->setWindowTitle(editing() ? QStringLiteral("Edit printer") : QStringLiteral("Add printer"));
    applyTheme(owner);
    // Starting size; fitHeight may raise the minimum height later as result texts grow.
    owner->resize(540, 430);
    owner->setMinimumSize(smallestWidth, smallestHeight);

    auto *outer = new QVBoxLayout(owner);
    outer->setContentsMargins(24, 24, 24, 20);
    outer->setSpacing(16);
    auto *heading = new QLabel(editing() ? QStringLiteral("Update your printer") : QStringLiteral("Connect a printer"));
    heading->setObjectName(QStringLiteral("editorHeading"));
    outer->addWidget(heading);
    auto *intro = new QLabel(
        QStringLiteral("Enter the printer address. Inkrow checks the model and chooses its settings automatically."));
    intro->setWordWrap(true);
    outer->addWidget(intro);

    auto *form = new QFormLayout;
    hostEdit = new QLineEdit(printer.value(QStringLiteral("host")).toString());
    hostEdit->setObjectName(QStringLiteral("printerHost"));
    hostEdit->setMaxLength(255);
    hostEdit->setPlaceholderText(QStringLiteral("192.168.40.250"));
    // The name reads as on the card and in every list; the stored text is sent
    // back as it is unless the person changes it.
    nameEdit = new QLineEdit(shownName());
    nameEdit->setObjectName(QStringLiteral("printerName"));
    nameEdit->setMaxLength(120);
    // A long name (a discovered model) shows its start.
    nameEdit->setCursorPosition(0);
    nameEdit->setPlaceholderText(QStringLiteral("Optional · e.g. Reception"));
    form->addRow(QStringLiteral("Address"), hostEdit);
    form->addRow(QStringLiteral("Name"), nameEdit);
    styleForm(form, 90);
    outer->addLayout(form);

    auto *detectRow = new QHBoxLayout;
    detectButton = new QPushButton(QStringLiteral("Detect printer"));
    detectButton->setObjectName(QStringLiteral("detectPrinter"));
    detectRow->addWidget(detectButton);
    detectRow->addStretch(1);
    outer->addLayout(detectRow);

    readings = new QScrollArea;
    readings->setObjectName(QStringLiteral("detectedReadings"));
    readings->setFrameShape(QFrame::NoFrame);
    readings->setWidgetResizable(true);
    readings->setFocusPolicy(Qt::NoFocus); // text only: no Tab stop
    auto *readingsWidget = new QWidget;
    auto *readingsLayout = new QVBoxLayout(readingsWidget);
    readingsLayout->setContentsMargins(0, 0, 0, 0);
    readingsLayout->setSpacing(8);
    modelLabel = resultText("detectedBrandModel");
    QFont bold = modelLabel->font();
    bold.setWeight(QFont::Bold);
    modelLabel->setFont(bold);
    resultLabel = resultText("printerSetupResult");
    // Made only after resultLabel exists, since that label is where the held focus waits.
    focus = std::make_unique<FocusHold>(owner, resultLabel);
    readingsLayout->addWidget(modelLabel);
    readingsLayout->addWidget(resultLabel);
    readingsLayout->addStretch(1);
    readings->setWidget(readingsWidget);
    outer->addWidget(readings, 1);
    // Whenever a new detection text changes the readings' layout, the dialog's height is refitted.
    new LayoutWatch(readingsWidget, [this] { fitHeight(); });

    errorLabel = resultText("editorError");
    outer->addWidget(errorLabel);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    buttons->addWidget(cancel);
    saveButton = new QPushButton(editing() ? QStringLiteral("Save changes") : QStringLiteral("Add printer"));
    saveButton->setObjectName(QStringLiteral("addDetectedPrinter"));
    saveButton->setProperty("primary", true);
    saveButton->setDefault(true);
    buttons->addWidget(saveButton);
    outer->addLayout(buttons);

    // invalidate clears resultLabel, so the expiry message must be set after it.
    QObject::connect(&expiryTimer, &QTimer::timeout, owner, [this] {
        invalidate();
        resultLabel->setText(QStringLiteral("Detection expired. Detect the printer again."));
    });
    // Any address edit discards the detection, even one that returns to the detected host, because
    // invalidate clears detectedHost.
    QObject::connect(hostEdit, &QLineEdit::textChanged, owner, [this] {
        invalidate();
        errorLabel->clear();
        updateState();
    });
    QObject::connect(detectButton, &QPushButton::clicked, owner, [this] { begin(); });
    // Enter in the address detects it, until a detection of it is in hand: only a
    // printer that keeps its address and has its credentials is saved at once (Enter
    // then goes to Save, the default). A rename would leave a printer without
    // credentials as it was.
    QObject::connect(hostEdit, &QLineEdit::returnPressed, owner, [this] {
        const bool detected = !detectionId.isEmpty() && host() == detectedHost;
        if (!detected && !(keepsAddress() && !needsCredentials(printer)))
            detectButton->click();
    });
    QObject::connect(saveButton, &QPushButton::clicked, owner, [this] { submit(); });
    QObject::connect(cancel, &QPushButton::clicked, owner, &QDialog::reject);
    // Every close, accepted or rejected, invalidates, so a recorded detection request is
    // cancelled.
    QObject::connect(owner, &QDialog::finished, owner, [this] { invalidate(); });
    QObject::connect(&client, &IpcClient::notification, owner, [this](const QString &event, const Json &) {
        if (event != QLatin1String("cloud.changed"))
            return;
        // The message is set after invalidate, which would otherwise clear it.
        invalidate();
        resultLabel->setText(QStringLiteral("Cloud settings changed. Detect the printer again."));
    });
    QObject::connect(&client, &IpcClient::disconnected, owner, [this] {
        // invalidate skips its cancel request here because the client is not ready, and
        // updateState then disables both buttons.
        invalidate();
        errorLabel->setText(QStringLiteral("Collector disconnected. Reopen this window to retry."));
        updateState();
    });
    updateState();
}

void PrinterEditor::Impl::begin()
{
    // Ignores a second start while a detection or save is running.
    if (detecting || saving)
        return;
    // Clears any earlier detection first: its request is cancelled and its reply no longer matches
    // the sequence.
    invalidate();
    errorLabel->clear();
    detecting = true;
    // A fresh id for each attempt, so a cancel names only this request.
    requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Read after invalidate has bumped it, so this reply is accepted only until the next
    // invalidate.
    const quint64 seq = sequence;
    // The address as sent is captured so detected() can check that the reply refers to it.
    const QString sent = host();
    resultLabel->setText(QStringLiteral("Checking printer…"));
    focus->hold();
    updateState();
    QJsonObject params{{"host", sent}, {"generation", generation}, {"requestId", requestId}};
    // An edit sends the printer's id with the request; adding a printer sends none.
    if (editing())
        params.insert(QStringLiteral("printerId"), printerId());
    QPointer<PrinterEditor> guard(owner);
    client.request(QStringLiteral("printers.detect"), params, [guard, seq, sent](Result<QJsonObject> reply) {
        if (guard.isNull() || seq != guard->d->sequence)
            return;
        guard->d->detected(sent, reply);
    });
}

void PrinterEditor::Impl::detected(const QString &sent, const Result<QJsonObject> &reply)
{
    detecting = false;
    if (isError(reply)) {
        // A "busy" code gets its own retry text and any other error a generic one; requestId stays
        // set, so a later invalidate still sends a cancel for it.
        errorLabel->setText(errorOf(reply).code == QLatin1String("busy")
                                ? QStringLiteral("Printer detection is busy. Try again.")
                                : QStringLiteral("Could not detect this printer. Check the address and connection, or "
                                                 "ask your administrator to update printer access."));
        resultLabel->setText(QStringLiteral("Printer not connected"));
        updateState();
        focus->release();
        return;
    }
    const QJsonObject detection = std::get<QJsonObject>(reply);
    const QString id = detection.value(QStringLiteral("detectionId")).toString();
    // The reply must name the sent host, ignoring case, and carry a non-empty id; otherwise
    // nothing is kept, detectionId stays empty and Save stays off unless the address is unchanged.
    if (detection.value(QStringLiteral("host")).toString().compare(sent, Qt::CaseInsensitive) != 0 || id.isEmpty()) {
        errorLabel->setText(QStringLiteral("Printer setup changed. Detect the printer again."));
        updateState();
        focus->release();
        return;
    }
    detectionId = id;
    detectedHost = sent;
    modelLabel->setText(readableText(detection.value(QStringLiteral("model")).toString()));
    const QJsonObject readings = detection.value(QStringLiteral("readings")).toObject();
    // Each availability passes through readingAvailability, so any word outside its list reads
    // "unavailable".
    resultLabel->setText(QStringLiteral("Health: %1 · Supplies: %2\nCounters: %3")
                             .arg(readingAvailability(readings, QStringLiteral("status")),
                                  readingAvailability(readings, QStringLiteral("supplies")),
                                  readingAvailability(readings, QStringLiteral("counters"))));
    // The expiry clock starts only once a detection has succeeded.
    expiryTimer.start(detectionLifetimeMs);
    updateState();
    focus->release(nameEdit); // a name is what the person gives next
}

void PrinterEditor::Impl::invalidate()
{
    // Bumped first so a detection reply already in flight is dropped.
    ++sequence;
    expiryTimer.stop();
    // The cancel's reply is ignored, and no cancel is sent while the client is not ready.
    if (!requestId.isEmpty() && client.isReady())
        client.request(QStringLiteral("printers.cancelDetection"), {{"requestId", requestId}}, [](Result<QJsonObject>) {});
    requestId.clear();
    detectionId.clear();
    detectedHost.clear();
    detecting = false;
    modelLabel->clear();
    resultLabel->clear();
    updateState();
    focus->release();
}

void PrinterEditor::Impl::submit()
{
    // A click during a running save is ignored.
    if (!saveButton->isEnabled() || saving)
        return;
    saving = true;
    errorLabel->clear();
    updateState();
    const QString name = this->name();
    QJsonObject params{{"generation", generation}, {"name", name}};
    QString method;
    // The rename branch needs an unchanged address and no detection in hand; a cleared name field
    // then sends the stored name, so the printer keeps its old name.
    if (keepsAddress() && detectionId.isEmpty()) {
        method = QStringLiteral("printers.rename");
        params.insert(QStringLiteral("id"), printerId());
        if (name.isEmpty())
            params.insert(QStringLiteral("name"), storedName());
    } else {
        method = QStringLiteral("printers.addDetected");
        // The detected host is sent rather than the field text; Save is enabled on this branch
        // only when the two are equal.
        params.insert(QStringLiteral("host"), detectedHost);
        params.insert(QStringLiteral("detectionId"), detectionId);
    }
    QPointer<PrinterEditor> guard(owner);
    client.request(method, params, [guard](Result<QJsonObject> reply) {
        if (guard.isNull())
            return;
        Impl &self = *guard->d;
        self.saving = false;
        if (isError(reply)) {
            // A failed save also discards the detection, so adding again needs a new one; the
            // error is set after invalidate, which leaves errorLabel untouched.
            self.invalidate();
            self.errorLabel->setText(errorOf(reply).message);
            self.updateState();
            return;
        }
        Q_EMIT guard->saved(std::get<QJsonObject>(reply).value(QStringLiteral("id")).toString());
        // A receiver of saved() may have closed and deleted the dialog already.
        if (!guard.isNull())
            guard->accept();
    });
}

void PrinterEditor::Impl::updateState()
{
    // Save needs a ready client, no save or detection running, and either an unchanged address or
    // a detection made for exactly the current address text.
    const bool ready = client.isReady() && !saving;
    detectButton->setEnabled(ready && !detecting && !host().isEmpty());
    saveButton->setEnabled(ready && !detecting && (keepsAddress() || (!detectionId.isEmpty() && host() == detectedHost)));
    hostEdit->setEnabled(!saving);
    nameEdit->setEnabled(!saving);
    fitHeight();
}

// Every change of the editor's texts ends in updateState or a new layout of the
// detection result: a wrapped error and the detection result take the lines they
// need and the dialog grows, rather than pressing the fields together or making
// the result scroll. Only a dialog that would outgrow the screen lets it scroll.
void PrinterEditor::Impl::fitHeight()
{
    QLayout *outer = owner->layout();
    const QMargins margins = outer->contentsMargins();
    const QLayout *result = readings->widget()->layout();
    // readings gets the height its contents need at the dialog's inner width, so the result grows
    // the dialog rather than scrolling.
    readings->setMinimumHeight(result->hasHeightForWidth()
                                   ? result->totalHeightForWidth(owner->width() - margins.left() - margins.right())
                                   : result->totalSizeHint().height());
    int height = outer->totalMinimumHeightForWidth(owner->width());
    // frame is the height of the window decoration; screen is the available height left for the
    // dialog's contents.
    const int frame = owner->frameGeometry().height() - owner->height();
    const int screen = owner->screen()->availableGeometry().height() - frame;
    if (height > screen) {
        // When the dialog would outgrow the screen, the readings area gives up the overflow, never
        // going below zero: a need of 900 on a screen of 800 takes 100 from it, then the height is
        // recomputed.
        readings->setMinimumHeight(std::max(0, readings->minimumHeight() - (height - screen)));
        height = outer->totalMinimumHeightForWidth(owner->width());
    }
    owner->setMinimumHeight(qMax(smallestHeight, height));
}

PrinterEditor::PrinterEditor(IpcClient &client, long long generation, QJsonObject printer, QWidget *parent,
                             int detectionLifetimeMs)
    : QDialog(parent)
    , d(std::make_unique<Impl>(this, client, generation, std::move(printer), detectionLifetimeMs))
{
    // build runs once d exists; the detection and save replies reach the editor state through d.
    d->build();
}

PrinterEditor::~PrinterEditor()
{
    // Destruction invalidates too, so a recorded detection request is cancelled even without a
    // finished() signal.
    d->invalidate();
}

QString readingAvailability(const QJsonObject &readings, const QString &key)
{
    // Any value not in this list, a missing one included, becomes "unavailable".
    static const QStringList words{QStringLiteral("available"), QStringLiteral("unavailable"),
                                   QStringLiteral("unsupported"), QStringLiteral("partial"), QStringLiteral("stale")};
    const QString value = readings.value(key).toString();
    return words.contains(value) ? value : QStringLiteral("unavailable");
}

} // namespace kvel
