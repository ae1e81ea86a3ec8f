// The widgets of the cloud page and what their signals start.
#include "ipc/IpcClient.h"
#include "settings-ui/CloudSettingsImpl.h"
#include "settings-ui/Theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace kvel {
namespace {

// Texts on this page can come from the collector or the cloud server: never rich text.
QLabel *plainLabel(const QString &text, const char *objectName = nullptr)
{
    auto *label = new QLabel(text);
    if (objectName != nullptr)
        label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    // Word wrap lets long status and error texts grow downward instead of widening the page.
    label->setWordWrap(true);
    label->setIndent(0);
    return label;
}

// objectName may be null, which leaves the button unnamed.
QPushButton *button(const QString &text, const char *objectName = nullptr)
{
    auto *created = new QPushButton(text);
    if (objectName != nullptr)
        created->setObjectName(QLatin1String(objectName));
    return created;
}

QLineEdit *lineEdit(const char *objectName, int maxLength)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(QLatin1String(objectName));
    // Each field's cap: 2048 characters for the server address, 200 for the username, 4096 for the
    // password and 100 for the timezone.
    edit->setMaxLength(maxLength);
    return edit;
}

QTimeEdit *timeEdit(QTime initial)
{
    auto *edit = new QTimeEdit(initial);
    // Must stay the same pattern as timeFormat in CloudSettings.cpp, which render parses and
    // saveSchedule writes.
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    edit->setFixedWidth(120);
    return edit;
}

QComboBox *comboBox(const char *objectName)
{
    auto *box = new QComboBox;
    box->setObjectName(QLatin1String(objectName));
    // The box is sized from 15 characters rather than from its entries, so long customer or
    // printer names don't widen the page; Expanding lets it fill its share of the row.
    box->setMinimumContentsLength(15);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return box;
}

// A caption stacked above its field, used for the two printer boxes.
QVBoxLayout *column(const QString &title, QWidget *field)
{
    auto *layout = new QVBoxLayout;
    layout->setSpacing(6);
    layout->addWidget(plainLabel(title));
    layout->addWidget(field);
    return layout;
}

// Each tab's content gets a 12-pixel gap below the tab bar and 12 pixels between its groups.
QVBoxLayout *tabLayout(QWidget *content)
{
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 12, 0, 0);
    layout->setSpacing(12);
    return layout;
}

} // namespace

// Lays out the page top to bottom: status, next and last sync times, queue counts, the two tabs
// and the error label. connectControls and updateControls run last because both use widget
// pointers that stay null until the builders assign them.
void CloudSettings::Impl::build()
{
    auto *layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    // Shown until a rendered state or disconnected replaces it.
    statusLabel = plainLabel(QStringLiteral("Connecting to the local collector…"), "cloudStatus");
    layout->addWidget(statusLabel);

    auto *times = new QWidget;
    times->setObjectName(QStringLiteral("syncTimes"));
    auto *grid = new QGridLayout(times);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(8);
    // Column 1 takes the spare width, so the values line up after the longest caption.
    grid->setColumnStretch(1, 1);
    nextSyncValue = plainLabel(QStringLiteral("Not scheduled"), "nextSyncValue");
    lastSyncValue = plainLabel(QStringLiteral("Not yet recorded"), "lastSyncValue");
    grid->addWidget(plainLabel(QStringLiteral("Next sync"), "nextSyncLabel"), 0, 0);
    grid->addWidget(nextSyncValue, 0, 1);
    grid->addWidget(plainLabel(QStringLiteral("Last sync"), "lastSyncLabel"), 1, 0);
    grid->addWidget(lastSyncValue, 1, 1);
    layout->addWidget(times);

    queueLabel = plainLabel(QString(), "cloudQueue");
    layout->addWidget(queueLabel);

    sections = new QTabWidget;
    sections->setObjectName(QStringLiteral("cloudSections"));
    sections->setDocumentMode(true);
    // The tab order matters: on the first state, render selects index 0 for this tab and index 1
    // for the server tab.
    sections->addTab(framelessScrollArea(buildScheduleTab()), QStringLiteral("Daily sync"));
    sections->addTab(framelessScrollArea(buildServerTab()), QStringLiteral("Server and printers"));
    // Stretch 1 gives the tabs all remaining height and keeps the error label at the bottom.
    layout->addWidget(sections, 1);

    // Empty until showError sets it; call clears it when the next request starts.
    errorLabel = plainLabel(QString(), "cloudError");
    layout->addWidget(errorLabel);

    connectControls();
    updateControls();
}

QWidget *CloudSettings::Impl::buildScheduleTab()
{
    auto *content = new QWidget;
    QVBoxLayout *layout = tabLayout(content);
    auto *group = new QGroupBox(QStringLiteral("Customer upload schedule"));
    auto *form = new QFormLayout(group);

    enabledBox = new QCheckBox(QStringLiteral("Enable cloud sync"));
    enabledBox->setObjectName(QStringLiteral("cloudEnabled"));
    form->addRow(enabledBox);

    // These defaults, 10:00 to 17:00 and the timezone below, stay shown while no state carries a
    // schedule.
    startEdit = timeEdit(QTime(10, 0));
    endEdit = timeEdit(QTime(17, 0));
    auto *window = new QHBoxLayout;
    window->setSpacing(12);
    window->addWidget(startEdit);
    window->addWidget(plainLabel(QStringLiteral("to")));
    window->addWidget(endEdit);
    window->addStretch(1);
    form->addRow(plainLabel(QStringLiteral("Upload time window")), window);

    timezoneEdit = lineEdit("cloudTimezone", 100);
    timezoneEdit->setText(QStringLiteral("Asia/Kuala_Lumpur"));
    form->addRow(plainLabel(QStringLiteral("Timezone")), timezoneEdit);

    saveScheduleButton = button(QStringLiteral("Save sync settings"), "saveCloudSchedule");
    syncButton = button(QStringLiteral("Sync now"));
    // Rows inside a form whose two spacings differ inherit none: theirs is set.
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(saveScheduleButton);
    buttons->addWidget(syncButton);
    buttons->addStretch(1);
    form->addRow(buttons);
    form->addRow(plainLabel(
        QStringLiteral("No heartbeat is sent. Server deactivation is checked at the next scheduled or manual sync.")));
    styleForm(form, 168);

    layout->addWidget(group);
    layout->addStretch(1);
    return content;
}

QWidget *CloudSettings::Impl::buildServerTab()
{
    auto *content = new QWidget;
    QVBoxLayout *layout = tabLayout(content);

    auto *account = new QGroupBox(QStringLiteral("Cloud account"));
    auto *form = new QFormLayout(account);
    serverUrlEdit = lineEdit("serverUrl", 2048);
    serverUrlEdit->setPlaceholderText(QStringLiteral("https://cloud.example.com"));
    usernameEdit = lineEdit("cloudUsername", 200);
    passwordEdit = lineEdit("cloudPassword", 4096);
    passwordEdit->setEchoMode(QLineEdit::Password);
    loginButton = button(QStringLiteral("Sign in"), "cloudLogin");
    auto *login = new QHBoxLayout;
    login->addWidget(loginButton);
    login->addStretch(1);
    installationLabel = plainLabel(QString(), "collectorInstallation");
    accessIdentityLabel = plainLabel(QString(), "collectorAccessIdentity");
    // The collector ID and access identity can be selected with the mouse, so they can be copied.
    for (QLabel *identity : {installationLabel, accessIdentityLabel})
        identity->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(plainLabel(QStringLiteral("Server URL")), serverUrlEdit);
    form->addRow(plainLabel(QStringLiteral("Username")), usernameEdit);
    form->addRow(plainLabel(QStringLiteral("Password")), passwordEdit);
    // An empty caption puts the sign-in button in the field column under the password.
    form->addRow(plainLabel(QString()), login);
    form->addRow(plainLabel(QStringLiteral("Collector ID")), installationLabel);
    form->addRow(plainLabel(QStringLiteral("Access identity")), accessIdentityLabel);
    styleForm(form, 168);
    layout->addWidget(account);

    layout->addWidget(buildMappingGroup());

    // Resume and cancel are enabled together; updateControls gives these three buttons their rules
    // from the pending setup and the typed server.
    resumeButton = button(QStringLiteral("Resume setup"), "resumeSetup");
    recoverButton = button(QStringLiteral("Recover registration"), "recoverRegistration");
    cancelButton = button(QStringLiteral("Cancel pending setup"), "cancelSetup");
    auto *setup = new QHBoxLayout;
    setup->addWidget(resumeButton);
    setup->addWidget(recoverButton);
    setup->addWidget(cancelButton);
    setup->addStretch(1);
    layout->addLayout(setup);
    layout->addStretch(1);
    return content;
}

QWidget *CloudSettings::Impl::buildMappingGroup()
{
    auto *group = new QGroupBox(QStringLiteral("Customer and printer mapping"));
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    customerBox = comboBox("cloudCustomer");
    layout->addWidget(plainLabel(QStringLiteral("Customer")));
    layout->addWidget(customerBox);

    localPrinterBox = comboBox("localPrinter");
    remotePrinterBox = comboBox("remotePrinter");
    remotePrinterBox->setEditable(true);
    // A typed unique ID is read from the edit field; it never becomes an entry.
    remotePrinterBox->setInsertPolicy(QComboBox::NoInsert);
    remotePrinterBox->lineEdit()->setPlaceholderText(QStringLiteral("Enter a unique printer ID"));
    remotePrinterBox->lineEdit()->setMaxLength(200);
    mapButton = button(QStringLiteral("Map printer"), "addMapping");
    auto *pair = new QHBoxLayout;
    pair->addLayout(column(QStringLiteral("Local printer"), localPrinterBox), 1);
    pair->addLayout(column(QStringLiteral("Unique printer ID"), remotePrinterBox), 1);
    // Bottom alignment lines the button up with the boxes rather than with their captions.
    pair->addWidget(mapButton, 0, Qt::AlignBottom);
    layout->addLayout(pair);

    localPageLabel = plainLabel(QString());
    // No wrap keeps the page text on one line beside the button.
    localPageLabel->setWordWrap(false);
    nextLocalButton = button(QStringLiteral("Next local page"));
    auto *paging = new QHBoxLayout;
    paging->addWidget(localPageLabel);
    paging->addStretch(1);
    paging->addWidget(nextLocalButton);
    layout->addLayout(paging);

    // Two columns, local printer and server printer; clearSession empties the rows.
    bindingsTable = new QTableWidget(0, 2);
    bindingsTable->setObjectName(QStringLiteral("cloudBindings"));
    bindingsTable->setHorizontalHeaderLabels({QStringLiteral("Local printer"), QStringLiteral("Server printer")});
    // Only one whole row can be selected, and its cells are read-only.
    bindingsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    bindingsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    bindingsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    bindingsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // A fixed height of 134 pixels keeps the table from stretching the scrolled tab.
    bindingsTable->setFixedHeight(134);
    layout->addWidget(bindingsTable);

    removeMappingButton = button(QStringLiteral("Remove mapping"));
    enrollButton = button(QStringLiteral("Save authenticated selection"), "enrollCloud");
    auto *actions = new QHBoxLayout;
    actions->addWidget(removeMappingButton);
    actions->addStretch(1);
    actions->addWidget(enrollButton);
    layout->addLayout(actions);

    layout->addWidget(plainLabel(
        QStringLiteral("Adding or switching printers requires a new sign-in. Only one server is active for this collector.")));
    return group;
}

// Wires the controls and the client's signals to Impl methods. Each connection uses owner as its
// context, so it is removed when the page is destroyed.
void CloudSettings::Impl::connectControls()
{
    // Any edit to the server address drops the sign-in, including the text render fills in.
    QObject::connect(serverUrlEdit, &QLineEdit::textChanged, owner, [this] { clearSession(); });
    // A new customer selection loads that customer's remote printers; clearSession blocks this
    // signal while it empties the box.
    QObject::connect(customerBox, &QComboBox::currentIndexChanged, owner, [this] { loadRemote(); });
    QObject::connect(loginButton, &QPushButton::clicked, owner, [this] { signIn(); });
    // Continues from the next page's cursor; updateControls disables this while a load is in
    // flight or when there is a single page.
    QObject::connect(nextLocalButton, &QPushButton::clicked, owner, [this] { loadLocal(localCursor); });
    QObject::connect(mapButton, &QPushButton::clicked, owner, [this] { map(); });
    QObject::connect(removeMappingButton, &QPushButton::clicked, owner, [this] { removeMapping(); });
    QObject::connect(enrollButton, &QPushButton::clicked, owner, [this] { enrollSelection(); });
    // Resume, recover and cancel send only the generation that call adds, and clear the sign-in on
    // success.
    QObject::connect(resumeButton, &QPushButton::clicked, owner, [this] { mutation(QStringLiteral("cloud.resume"), {}); });
    QObject::connect(recoverButton, &QPushButton::clicked, owner,
                     [this] { mutation(QStringLiteral("cloud.recover"), {}); });
    QObject::connect(cancelButton, &QPushButton::clicked, owner,
                     [this] { mutation(QStringLiteral("cloud.cancelPending"), {}); });
    // Sync keeps the sign-in, since mutation exempts cloud.sync.
    QObject::connect(syncButton, &QPushButton::clicked, owner, [this] { mutation(QStringLiteral("cloud.sync"), {}); });
    QObject::connect(saveScheduleButton, &QPushButton::clicked, owner, [this] { saveSchedule(); });
    // Collector notifications: a cloud change rereads the state, a printer list change reloads the
    // local page, and a single printer change passes its parameters on. Other events are ignored.
    QObject::connect(&client, &IpcClient::notification, owner, [this](const QString &event, const Json &params) {
        if (event == QLatin1String("cloud.changed"))
            reload();
        else if (event == QLatin1String("printers.changed"))
            reloadLocal();
        else if (event == QLatin1String("printer.changed"))
            localPrinterChanged(params);
    });
    // A lost connection disables the page's collector actions and replaces the status text.
    QObject::connect(&client, &IpcClient::disconnected, owner, [this] { disconnected(); });
}

} // namespace kvel
