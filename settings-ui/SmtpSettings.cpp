/*
 * Edits the collector's SMTP settings. reload fetches them with "email.get" only while the page is
 * visible, connected and not saving, and apply fills the fields without counting as an edit. Edits
 * set dirty, which keeps reload replies and change notifications from overwriting them. submit
 * checks the form locally with email::parseSettings, then sends "email.save" built from the last
 * reply. reload and submit each take a new sequence number for latestReply, and connectionLost
 * bumps the counter. The password is only ever sent, and the field is emptied after every save
 * reply.
 */
#include "settings-ui/SmtpSettings.h"

#include "email/model/Settings.h"
#include "ipc/IpcClient.h"
#include "settings-ui/FocusHold.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/LatestReply.h"
#include "settings-ui/PlainLabel.h"
#include "settings-ui/Theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kvel {
namespace {

// Ordinary fields take at most 256 characters; the password field takes up to 4096.
constexpr int fieldLength = 256;
constexpr int passwordLength = 4096;

QLineEdit *lineEdit(const char *objectName, int maximumLength = fieldLength)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(QLatin1String(objectName));
    edit->setMaxLength(maximumLength);
    return edit;
}

// Any status other than the two known ones, including a missing or empty one, reads as "no
// password".
QString passwordStatusText(const QString &status)
{
    if (status == QLatin1String("persistent"))
        return QStringLiteral("Password saved securely on this computer");
    if (status == QLatin1String("session"))
        return QStringLiteral("Password available for this session only; re-enter it after restarting");
    return QStringLiteral("No password available; enter one if your server requires authentication");
}

} // namespace

class SmtpSettings::Impl {
public:
    Impl(SmtpSettings *q, IpcClient &client)
        : q(q)
        , client(client)
    {
    }

    SmtpSettings *q;
    IpcClient &client;
    // Keeps the focus on the page while a save disables its fields.
    FocusHold focus{q};
    // The last "email.get" or "email.save" reply, whole; never holds the password.
    QJsonObject last;
    quint64 sequence = 0;
    // Set by apply and cleared when the connection drops. submit needs it because it builds the
    // request from last.
    bool loaded = false;
    // A save is in flight: the fields are disabled, and reload and submit return at once.
    bool busy = false;
    // The user changed something since the last apply. Replies to reload then leave the fields
    // alone, and "email.changed" no longer triggers a reload.
    bool dirty = false;
    // True only inside apply, so the change signals its setters fire neither mark the form edited
    // nor let securityChanged replace the port.
    bool applying = false;
    QLineEdit *host = nullptr;
    QLineEdit *username = nullptr;
    QLineEdit *password = nullptr;
    QLineEdit *senderName = nullptr;
    QLineEdit *senderEmail = nullptr;
    QSpinBox *port = nullptr;
    QComboBox *security = nullptr;
    QCheckBox *clearPassword = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *reloadButton = nullptr;
    QLabel *passwordStatus = nullptr;
    QLabel *notice = nullptr;

    void build();
    void connectSignals();
    void apply(const QJsonObject &reply);
    void markEdited();
    void securityChanged();
    void clearToggled(bool on);
    void updateControls();
    void submit();
    void connectionLost();
    // Empties the password field; emptying it is no edit of the user's.
    void forgetPassword();
};

// reload returns early while the page is hidden; showEvent then fetches the settings once it
// appears.
SmtpSettings::SmtpSettings(IpcClient &client, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Impl>(this, client))
{
    d->build();
    d->connectSignals();
    d->updateControls();
    reload();
}

SmtpSettings::~SmtpSettings() = default;

void SmtpSettings::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing refetches, but a dirty form keeps the user's edits.
    reload();
}

void SmtpSettings::Impl::build()
{
    auto *outer = new QVBoxLayout(q);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *group = new QGroupBox(QStringLiteral("Email server (SMTP)"));
    outer->addWidget(group);
    auto *layout = new QVBoxLayout(group);

    host = lineEdit("smtpHost");
    port = new QSpinBox;
    port->setObjectName(QStringLiteral("smtpPort"));
    // 587 is the default because the first security item, STARTTLS, is selected.
    port->setRange(1, 65535);
    port->setValue(587);
    security = new QComboBox;
    security->setObjectName(QStringLiteral("smtpSecurity"));
    // The item data is what gets saved. Index 1 is "tls", matching how apply picks the index.
    security->addItem(QStringLiteral("STARTTLS (recommended)"), QStringLiteral("starttls"));
    security->addItem(QStringLiteral("TLS from connection start"), QStringLiteral("tls"));
    username = lineEdit("smtpUsername");
    password = lineEdit("smtpPassword", passwordLength);
    password->setEchoMode(QLineEdit::Password);
    clearPassword = new QCheckBox(QStringLiteral("Clear saved password"));
    clearPassword->setObjectName(QStringLiteral("smtpClearPassword"));
    senderName = lineEdit("smtpSenderName");
    senderEmail = lineEdit("smtpSenderEmail");

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Server"), host);
    form->addRow(QStringLiteral("Port"), port);
    form->addRow(QStringLiteral("Security"), security);
    form->addRow(QStringLiteral("Username (optional)"), username);
    form->addRow(QStringLiteral("Password / app password"), password);
    form->addRow(QString(), clearPassword);
    form->addRow(QStringLiteral("Sender name"), senderName);
    form->addRow(QStringLiteral("Sender email"), senderEmail);
    styleForm(form, 168);
    layout->addLayout(form);

    passwordStatus = plainLabel({}, "smtpPasswordStatus");
    layout->addWidget(passwordStatus);
    layout->addWidget(plainLabel(QStringLiteral(
        "Connections require verified TLS. For accounts that require it, use an app password. Unauthenticated "
        "relays can leave username and password empty.")));
    notice = plainLabel({}, "smtpNotice");
    layout->addWidget(notice);
    auto *buttons = new QHBoxLayout;
    saveButton = new QPushButton(QStringLiteral("Save SMTP settings"));
    saveButton->setObjectName(QStringLiteral("smtpSave"));
    saveButton->setProperty("primary", true);
    reloadButton = new QPushButton(QStringLiteral("Reload saved settings"));
    reloadButton->setObjectName(QStringLiteral("smtpReload"));
    buttons->addWidget(saveButton);
    buttons->addWidget(reloadButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
}

void SmtpSettings::Impl::connectSignals()
{
    // The password counts too: typing one marks the form edited.
    for (QLineEdit *edit : {host, username, password, senderName, senderEmail})
        QObject::connect(edit, &QLineEdit::textChanged, q, [this] { markEdited(); });
    QObject::connect(port, &QSpinBox::valueChanged, q, [this] { markEdited(); });
    QObject::connect(security, &QComboBox::currentIndexChanged, q, [this] { securityChanged(); });
    QObject::connect(clearPassword, &QCheckBox::toggled, q, [this](bool on) { clearToggled(on); });
    QObject::connect(saveButton, &QPushButton::clicked, q, [this] { submit(); });
    // dirty is cleared first so the reply is applied, throwing away unsaved edits.
    QObject::connect(reloadButton, &QPushButton::clicked, q, [this] {
        dirty = false;
        q->reload();
    });
    QObject::connect(&client, &IpcClient::ready, q, [this] { q->reload(); });
    QObject::connect(&client, &IpcClient::disconnected, q, [this] { connectionLost(); });
    // A change saved elsewhere is picked up only when there are no unsaved edits and no save is
    // running.
    QObject::connect(&client, &IpcClient::notification, q, [this](const QString &event) {
        if (event == QLatin1String("email.changed") && !dirty && !busy)
            q->reload();
    });
}

void SmtpSettings::reload()
{
    // While busy the save reply will apply the fresh settings itself, so no separate fetch is
    // needed.
    if (!isVisible() || !d->client.isReady() || d->busy)
        return;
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
}

void SmtpSettings::Impl::apply(const QJsonObject &reply)
{
    applying = true;
    // Kept whole because submit copies it and replaces only "smtp", so the other keys, generation
    // among them, go back unchanged.
    last = reply;
    const QJsonObject smtp = reply.value(QStringLiteral("smtp")).toObject();
    host->setText(smtp.value(QStringLiteral("host")).toString());
    // The port first: the security change below must not replace a stored port.
    port->setValue(int(qBound(qint64(1), wholeNumber(smtp.value(QStringLiteral("port")), 587), qint64(65535))));
    // Anything but "tls", including a missing value, selects STARTTLS.
    security->setCurrentIndex(smtp.value(QStringLiteral("security")).toString() == QLatin1String("tls") ? 1 : 0);
    username->setText(smtp.value(QStringLiteral("username")).toString());
    senderName->setText(smtp.value(QStringLiteral("senderName")).toString());
    senderEmail->setText(smtp.value(QStringLiteral("senderEmail")).toString());
    // Clearing the field and the checkbox fires their signals, but applying keeps markEdited from
    // acting.
    password->clear();
    clearPassword->setChecked(false);
    const QString status = reply.value(QStringLiteral("passwordStatus")).toString();
    passwordStatus->setText(passwordStatusText(status));
    // Only a saved password can be kept by leaving the field blank.
    const bool saved = status == QLatin1String("persistent") || status == QLatin1String("session");
    password->setPlaceholderText(saved ? QStringLiteral("Leave blank to keep the saved password") : QString());
    // Saving becomes possible once a full reply has been applied.
    loaded = true;
    dirty = false;
    applying = false;
    updateControls();
}

void SmtpSettings::Impl::markEdited()
{
    if (applying)
        return;
    dirty = true;
    notice->setText(QStringLiteral("Unsaved SMTP changes"));
    updateControls();
}

void SmtpSettings::Impl::securityChanged()
{
    // Switching by hand picks the usual port, 465 for TLS and 587 otherwise. During apply the
    // stored port is kept. setValue still marks the form edited through valueChanged.
    if (!applying)
        port->setValue(security->currentData().toString() == QLatin1String("tls") ? 465 : 587);
    markEdited();
}

void SmtpSettings::Impl::clearToggled(bool on)
{
    // Checking the box empties and locks the password field, since a typed password would
    // contradict "clear".
    password->setEnabled(!on && !busy);
    if (on)
        password->clear();
    markEdited();
}

void SmtpSettings::Impl::updateControls()
{
    const bool ready = client.isReady();
    // Reload needs no loaded settings, but saving does.
    saveButton->setEnabled(loaded && !busy && ready);
    reloadButton->setEnabled(!busy && ready);
    for (QWidget *field : std::initializer_list<QWidget *>{host, username, senderName, senderEmail, port, security,
                                                           clearPassword})
        field->setEnabled(!busy);
    password->setEnabled(!busy && !clearPassword->isChecked());
}

void SmtpSettings::Impl::submit()
{
    if (!loaded || busy)
        return;
    // Every key except "smtp" is sent as the collector last returned it.
    QJsonObject config = last;
    config.insert(QStringLiteral("smtp"), QJsonObject{{QStringLiteral("host"), host->text()},
                                                      {QStringLiteral("port"), port->value()},
                                                      {QStringLiteral("security"), security->currentData().toString()},
                                                      {QStringLiteral("username"), username->text()},
                                                      {QStringLiteral("senderName"), senderName->text()},
                                                      {QStringLiteral("senderEmail"), senderEmail->text()}});
    // Invalid input is reported here and nothing is sent; busy stays false.
    const Result<email::Settings> checked = email::parseSettings(config);
    if (isError(checked)) {
        notice->setText(errorOf(checked).message);
        return;
    }
    // "clear" wins over any typed text. An empty field keeps the saved password, and typed text
    // replaces it, e.g. unchecked box with "abc" gives "replace".
    const QString action = clearPassword->isChecked() ? QStringLiteral("clear")
                           : password->text().isEmpty() ? QStringLiteral("preserve")
                                                        : QStringLiteral("replace");

    busy = true;
    const quint64 number = ++sequence;
    focus.hold();
    updateControls();
    client.request(QStringLiteral("email.save"),
                   {{QStringLiteral("config"), config},
                    {QStringLiteral("generation"), last.value(QStringLiteral("generation"))},
                    {QStringLiteral("passwordAction"), action},
                    {QStringLiteral("password"), password->text()}},
                   latestReply(q, sequence, number, [this](Result<QJsonObject> reply) {
        busy = false;
        // The field is emptied on success and on error alike, so after a failed save the password
        // must be typed again.
        forgetPassword();
        if (isError(reply)) {
            notice->setText(errorOf(reply).message);
        } else {
            apply(std::get<QJsonObject>(reply));
            // Set after apply so it replaces whatever apply's signals left in the notice.
            notice->setText(QStringLiteral("SMTP settings saved"));
        }
        updateControls();
        focus.release();
    }));
}

void SmtpSettings::Impl::forgetPassword()
{
    // Blocking textChanged keeps markEdited from flagging a dirty form.
    const QSignalBlocker blocker(password);
    password->clear();
}

void SmtpSettings::Impl::connectionLost()
{
    // Bumping the counter means a pending reply's number no longer matches it. With loaded false,
    // saving stays off until a reload after the next ready signal.
    ++sequence;
    loaded = false;
    busy = false;
    forgetPassword();
    updateControls();
}

} // namespace kvel
