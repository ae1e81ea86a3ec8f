// The "Email notifications" page: notification preferences, their load and save.
#include "settings-ui/EmailNotifications.h"

#include "email/model/Settings.h"
#include "ipc/IpcClient.h"
#include "settings-ui/EmailNotificationsImpl.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/LatestReply.h"
#include "settings-ui/PlainLabel.h"
#include "settings-ui/Theme.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHash>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kvel {
namespace {

// label is the check box text; suffix completes its object name after "emailEvent".
struct EventBox {
    const char *label;
    const char *suffix;
};

// In email::EventKind order.
const EventBox eventChoices[] = {
    {"Printer unreachable", "Unreachable"},
    {"Low toner", "LowToner"},
    {"Paper jam", "PaperJam"},
    {"Paper empty", "PaperEmpty"},
    {"Cover open", "CoverOpen"},
    {"Other printer faults / warnings", "OtherFault"},
    {"Recovery", "Recovery"},
};

// A null objectName leaves the button's object name unset.
QPushButton *button(const QString &text, const char *objectName)
{
    auto *created = new QPushButton(text);
    if (objectName != nullptr)
        created->setObjectName(QLatin1String(objectName));
    return created;
}

// A non-string value counts as empty, like an empty string.
bool nonEmptyString(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty();
}

// apply() compares the notice text against this to know the page was showing unsaved edits.
const QString unsavedNotice = QStringLiteral("Unsaved changes — save before sending a test email");

// A test that the server refused for some recipients and accepted for all the others
// names the refused addresses (the settings hold only one-line ASCII addresses); any
// other mix is told as before. Empty when the test did not end so.
QString partlyRefusedNotice(const QJsonArray &recipients)
{
    QStringList refused;
    qsizetype accepted = 0;
    for (const QJsonValue &value : recipients) {
        const QJsonObject outcome = value.toObject();
        const QString state = outcome.value(QStringLiteral("testState")).toString();
        const QString error = outcome.value(QStringLiteral("error")).toString();
        if (state == QLatin1String("accepted"))
            ++accepted;
        else if (state == QLatin1String("failed") && error == QLatin1String("recipient"))
            refused.append(outcome.value(QStringLiteral("recipient")).toString());
        else
            return {};
    }
    // All refused, all accepted or no recipients at all fall back to the general notice.
    if (refused.isEmpty() || accepted == 0)
        return {};
    const QString reason = refused.size() == 1 ? QStringLiteral("The SMTP server refused this recipient address.")
                                               : QStringLiteral("The SMTP server refused these recipient addresses.");
    const QString others = accepted == 1 ? QStringLiteral("Accepted by SMTP for the other recipient.")
                                         : QStringLiteral("Accepted by SMTP for the other %1 recipients.").arg(accepted);
    return QStringLiteral("Test email: Failed for %1 · %2 %3").arg(refused.join(QStringLiteral(", ")), reason, others);
}

QString deliveryNotice(const QJsonObject &delivery)
{
    const QString error = delivery.value(QStringLiteral("error")).toString();
    const QString testState = delivery.value(QStringLiteral("testState")).toString();
    // Only a delivery whose overall error is "recipient" is checked for the partly refused case.
    if (error == QLatin1String("recipient")) {
        if (QString partly = partlyRefusedNotice(delivery.value(QStringLiteral("testRecipients")).toArray());
            !partly.isEmpty())
            return partly;
    }
    const QString test = QStringLiteral("Test email: ") + deliveryStateText(testState);
    // With no error and no test state, the empty result tells apply() there is nothing to show.
    if (error.isEmpty())
        return testState.isEmpty() ? QString() : test;
    // A test that failed or stayed unconfirmed names its state and reason; any other state with an
    // error gives the reason alone.
    if (testState == QLatin1String("failed") || testState == QLatin1String("unconfirmed"))
        return test + QStringLiteral(" · ") + deliveryErrorText(error);
    return deliveryErrorText(error);
}

} // namespace

// Maps a delivery state to the text the history table and the test notice show.
QString deliveryStateText(const QString &state)
{
    if (state == QLatin1String("accepted"))
        return QStringLiteral("Accepted by SMTP");
    if (state == QLatin1String("retry-scheduled"))
        return QStringLiteral("Retry scheduled");
    if (state == QLatin1String("unconfirmed"))
        return QStringLiteral("Unconfirmed");
    if (state.isEmpty())
        return {};
    // Any other state shows with its first letter raised, so "failed" reads "Failed".
    return state.at(0).toUpper() + state.mid(1);
}

QString deliveryErrorText(const QString &error)
{
    static const QHash<QString, QString> reasons{
        {"connection", "The SMTP server could not be reached or closed the connection."},
        {"timeout", "The SMTP server did not answer in time."},
        {"authentication", "The SMTP server refused the username or password."},
        {"certificate", "The SMTP server's certificate could not be verified."},
        {"recipient", "The SMTP server refused a recipient address. Check the recipients."},
        {"protocol", "The SMTP server gave an unexpected answer."},
        {"render", "The notification image could not be drawn."},
        {"storage", "Local email storage failed while sending."},
        {"cancelled", "Sending stopped because email settings changed or delivery was paused."},
        {"restart", "Sending was interrupted when the collector restarted."},
        {"configuration", "The email settings changed or are incomplete."},
        {"busy", "The email sender was busy."},
    };
    // A lowercase, hyphen-joined word such as "quota-exceeded" is an error class with no entry and
    // gets the generic sentence; any other text is shown unchanged.
    static const QRegularExpression classWord(QStringLiteral("^[a-z]+(-[a-z]+)*$"));
    if (const auto known = reasons.constFind(error); known != reasons.constEnd())
        return known.value();
    return classWord.match(error).hasMatch() ? QStringLiteral("The email could not be sent.") : error;
}

EmailNotifications::Impl::Impl(EmailNotifications *q, IpcClient &client)
    : q(q)
    , client(client)
{
}

// build() comes before connectSignals(), whose connections need the widgets. reload() returns
// early while the page is hidden, so the first load happens in showEvent().
EmailNotifications::EmailNotifications(IpcClient &client, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Impl>(this, client))
{
    d->build();
    d->connectSignals();
    d->updateControls();
    reload();
}

EmailNotifications::~EmailNotifications() = default;

// Each time the page is shown its settings and history are fetched again.
void EmailNotifications::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    reload();
}

void EmailNotifications::Impl::build()
{
    auto *outer = new QVBoxLayout(q);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);

    enableBox = new QCheckBox(QStringLiteral("Send email notifications"));
    enableBox->setObjectName(QStringLiteral("emailEnabled"));
    layout->addWidget(enableBox);
    layout->addWidget(plainLabel(QStringLiteral("Choose which printer events send an image notification. SMTP is "
                                                "configured on the Settings page. The Collector must be running to "
                                                "send email.")));
    layout->addWidget(plainLabel(QStringLiteral("Recipients (one address per line, maximum 20)")));
    recipientsEdit = new QPlainTextEdit;
    recipientsEdit->setObjectName(QStringLiteral("emailRecipients"));
    recipientsEdit->setMaximumHeight(90);
    recipientsEdit->setPlaceholderText(QStringLiteral("it-support@example.com"));
    layout->addWidget(recipientsEdit);

    auto *grid = new QGridLayout;
    // Boxes follow eventChoices, and eventBoxes index i pairs with email::eventName(i) in apply()
    // and submit(); in two columns the seventh box sits alone on the fourth row.
    for (int i = 0; i < 7; ++i) {
        auto *box = new QCheckBox(QLatin1String(eventChoices[i].label));
        box->setObjectName(QStringLiteral("emailEvent") + QLatin1String(eventChoices[i].suffix));
        grid->addWidget(box, i / 2, i % 2);
        eventBoxes.append(box);
    }
    layout->addLayout(grid);
    threshold = plainLabel({}, "emailThreshold");
    layout->addWidget(threshold);

    auto *buttons = new QHBoxLayout;
    saveButton = button(QStringLiteral("Save notifications"), "emailSave");
    saveButton->setProperty("primary", true);
    previewButton = button(QStringLiteral("Preview email"), "emailPreview");
    testButton = button(QStringLiteral("Send test email"), "emailTest");
    reloadButton = button(QStringLiteral("Reload saved settings"), nullptr);
    for (QPushButton *each : {saveButton, previewButton, testButton, reloadButton})
        buttons->addWidget(each);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    notice = plainLabel({}, "emailNotice");
    layout->addWidget(notice);
    buildHistory(layout);
    // showPicked() scrolls this area to bring the history detail into sight.
    pageArea = framelessScrollArea(content);
    outer->addWidget(pageArea);
}

void EmailNotifications::Impl::connectSignals()
{
    // apply() sets applying, so its own setChecked and setPlainText calls do not mark the page
    // edited.
    for (QCheckBox *box : QList<QCheckBox *>{enableBox} + eventBoxes)
        QObject::connect(box, &QCheckBox::toggled, q, [this] { markEdited(); });
    QObject::connect(recipientsEdit, &QPlainTextEdit::textChanged, q, [this] { markEdited(); });
    QObject::connect(saveButton, &QPushButton::clicked, q, [this] { submit(); });
    // Clearing dirty first lets the coming reply replace the edits; reload() applies nothing while
    // the page is dirty.
    QObject::connect(reloadButton, &QPushButton::clicked, q, [this] {
        dirty = false;
        q->reload();
    });
    QObject::connect(testButton, &QPushButton::clicked, q, [this] {
        // The coming result is news even when it reads as the last one did.
        action(QStringLiteral("email.test"), {}, QStringLiteral("Test queued. See the result below."),
               [this] { shownDelivery.clear(); });
    });
    QObject::connect(previewButton, &QPushButton::clicked, q, [this] { showPreview(); });
    // nextCursor comes from the last history page shown.
    QObject::connect(olderButton, &QPushButton::clicked, q, [this] { loadHistory(nextCursor); });
    QObject::connect(retryButton, &QPushButton::clicked, q, [this] { retrySelected(); });
    QObject::connect(historyTable, &QTableWidget::itemSelectionChanged, q, [this] {
        showPicked();
        updateControls();
    });
    // The current cell can move without the selection changing, and the detail follows it too.
    QObject::connect(historyTable, &QTableWidget::currentCellChanged, q, [this] { showPicked(); });
    // A fresh connection loads the page again.
    QObject::connect(&client, &IpcClient::ready, q, [this] { q->reload(); });
    QObject::connect(&client, &IpcClient::disconnected, q, [this] { connectionLost(); });
    QObject::connect(&client, &IpcClient::notification, q, [this](const QString &event) { handleEvent(event); });
}

// Nothing is fetched while hidden, disconnected or waiting on a save or action.
void EmailNotifications::reload()
{
    if (!isVisible() || !d->client.isReady() || d->busy)
        return;
    // The callback reaches the state through the Impl pointer, and latestReply is given this
    // widget along with the counter and this request's number.
    Impl *page = d.get();
    const quint64 number = ++d->sequence;
    d->client.request(QStringLiteral("email.get"), {},
                      latestReply(this, d->sequence, number, [page](Result<QJsonObject> reply) {
        if (isError(reply))
            page->notice->setText(errorOf(reply).message);
        else if (!page->dirty)
            page->apply(std::get<QJsonObject>(reply));
        page->updateControls();
    }));
    // The history always restarts at its first page.
    d->loadHistory(0);
}

void EmailNotifications::Impl::apply(const QJsonObject &reply)
{
    // Blocks markEdited() while the reply's values are put into the controls.
    applying = true;
    // Kept whole: submit() starts from it, so fields this page does not edit go back unchanged,
    // and updateControls() reads SMTP and saved recipients from it.
    last = reply;
    const QJsonObject prefs = reply.value(QStringLiteral("preferences")).toObject();
    enableBox->setChecked(prefs.value(QStringLiteral("enabled")).toBool(false));
    QStringList recipients;
    for (const QJsonValue &recipient : prefs.value(QStringLiteral("recipients")).toArray())
        recipients.append(recipient.toString());
    recipientsEdit->setPlainText(recipients.join(QLatin1Char('\n')));
    const QJsonArray events = prefs.value(QStringLiteral("events")).toArray();
    for (int i = 0; i < eventBoxes.size(); ++i)
        eventBoxes[i]->setChecked(events.contains(QJsonValue(email::eventName(i))));
    threshold->setText(QStringLiteral("Low toner: %1% or below. Change this threshold in Settings.")
                           .arg(wholeNumber(reply.value(QStringLiteral("lowTonerPercent")), 20)));

    const QString delivered = deliveryNotice(reply.value(QStringLiteral("delivery")).toObject());
    // Edits the notice spoke of are gone now.
    const bool editsDropped = notice->text() == unsavedNotice;
    if (editsDropped)
        notice->clear();
    // Shown only when the text is new, or when it replaces the unsaved notice just cleared; the
    // test button clears shownDelivery so a repeat of the same text still shows.
    if (!delivered.isEmpty() && (delivered != shownDelivery || editsDropped))
        notice->setText(delivered);
    shownDelivery = delivered;

    // loaded enables saving from now on.
    loaded = true;
    dirty = false;
    applying = false;
    updateControls();
}

void EmailNotifications::Impl::markEdited()
{
    // Changes made by apply() are not user edits.
    if (applying)
        return;
    dirty = true;
    notice->setText(unsavedNotice);
    updateControls();
}

void EmailNotifications::Impl::updateControls()
{
    const bool ready = client.isReady();
    // Saving needs a loaded page, a ready client and no request in flight.
    const bool canSave = loaded && ready && !busy;
    const QJsonObject smtp = last.value(QStringLiteral("smtp")).toObject();
    const QJsonValue recipients = last.value(QStringLiteral("preferences")).toObject().value(QStringLiteral("recipients"));
    saveButton->setEnabled(canSave);
    reloadButton->setEnabled(ready && !busy);
    previewButton->setEnabled(ready && !busy);
    // The test button goes by the saved settings: it is off while edits are unsaved, and needs an
    // SMTP host, a sender address and at least one saved recipient.
    testButton->setEnabled(canSave && !dirty && nonEmptyString(smtp.value(QStringLiteral("host")))
                           && nonEmptyString(smtp.value(QStringLiteral("senderEmail"))) && recipients.isArray()
                           && !recipients.toArray().isEmpty());
    enableBox->setEnabled(!busy);
    recipientsEdit->setEnabled(!busy);
    for (QCheckBox *box : eventBoxes)
        box->setEnabled(!busy);
    // A cursor of zero or less means there is no older page.
    olderButton->setEnabled(canSave && nextCursor > 0);
    retryButton->setEnabled(canSave && retryableSelected());
    // Idle again: the focus a request parked on the page goes back to its control.
    if (!busy)
        focus.release();
}

void EmailNotifications::Impl::submit()
{
    // Starts from the last reply, so only the preferences change.
    QJsonObject config = last;
    QJsonArray events;
    for (int i = 0; i < eventBoxes.size(); ++i)
        if (eventBoxes[i]->isChecked())
            events.append(email::eventName(i));
    // Blank parts stay (as empty addresses the check refuses); only empty ones go.
    QJsonArray recipients;
    static const QRegularExpression separators(QStringLiteral("[,;\n]"));
    for (const QString &part : recipientsEdit->toPlainText().split(separators, Qt::SkipEmptyParts))
        recipients.append(part.trimmed());
    config.insert(QStringLiteral("preferences"), QJsonObject{{QStringLiteral("enabled"), enableBox->isChecked()},
                                                             {QStringLiteral("recipients"), recipients},
                                                             {QStringLiteral("events"), events}});
    // The settings are checked locally first; a refused one shows its message and nothing is sent.
    const Result<email::Settings> checked = email::parseSettings(config);
    if (isError(checked)) {
        notice->setText(errorOf(checked).message);
        return;
    }

    // The generation is the one from the last reply, and the stored password is kept.
    client.request(QStringLiteral("email.save"),
                   {{QStringLiteral("config"), config},
                    {QStringLiteral("generation"), last.value(QStringLiteral("generation"))},
                    {QStringLiteral("passwordAction"), QStringLiteral("preserve")}},
                   latestReply(q, sequence, startBusy(), [this](Result<QJsonObject> reply) {
        // busy is cleared first so the updateControls() call inside apply() enables the controls.
        busy = false;
        if (isError(reply)) {
            notice->setText(errorOf(reply).message);
        } else {
            // apply() replaces the edits with the saved settings, then the saved notice overrides
            // any delivery notice it set.
            apply(std::get<QJsonObject>(reply));
            notice->setText(QStringLiteral("Notification settings saved"));
            loadHistory(0);
        }
        updateControls();
    }));
}

// Sends one request at a time and ignored while busy; the result text shows on either outcome,
// succeeded runs only on success, and the history reloads in both cases.
void EmailNotifications::Impl::action(const QString &method, const QJsonObject &params, const QString &doneText,
                                      const std::function<void()> &succeeded)
{
    if (busy)
        return;
    client.request(method, params,
                   latestReply(q, sequence, startBusy(), [this, doneText, succeeded](Result<QJsonObject> reply) {
        finish(isError(reply) ? errorOf(reply).message : doneText);
        if (!isError(reply) && succeeded)
            succeeded();
        loadHistory(0);
    }));
}

// busy is set and the focus held before updateControls() disables the controls, and the returned
// number is the one given to latestReply.
quint64 EmailNotifications::Impl::startBusy()
{
    busy = true;
    const quint64 number = ++sequence;
    focus.hold();
    updateControls();
    return number;
}

// Clears busy before updateControls(), so the controls come back on and the held focus is
// released.
void EmailNotifications::Impl::finish(const QString &text)
{
    busy = false;
    notice->setText(text);
    updateControls();
}

// An email change is ignored while a request is in flight; with unsaved edits only the history
// reloads, so the edits stay. A settings change, which can alter SMTP or the threshold, reloads
// only a clean page.
void EmailNotifications::Impl::handleEvent(const QString &event)
{
    if (event == QLatin1String("email.changed")) {
        if (busy)
            return;
        if (dirty)
            loadHistory(0);
        else
            q->reload();
    } else if (event == QLatin1String("settings.changed")) {
        if (!dirty)
            q->reload();
    }
}

// Both counters move on past the numbers the pending requests were sent with. loaded turns false,
// so Save stays off until the next load, and busy is cleared so the page does not wait on a reply.
void EmailNotifications::Impl::connectionLost()
{
    ++sequence;
    ++historySequence;
    loaded = false;
    busy = false;
    updateControls();
}

} // namespace kvel
