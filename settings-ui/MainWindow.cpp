/*
 * Builds the settings window and keeps it in step with the collector connection. The constructor
 * creates the shared Impl, and build() assembles the window: a sidebar of six navigation buttons,
 * a header whose title and subtitle follow the chosen page, and a stack of pages in the same order
 * as pageTexts. After build, the client's signals drive the window: ready reloads every page,
 * notifications go to handleEvent, disconnection and cloud state changes set generation, and each
 * path ends in updateActions. The destructor cuts the client's connections to the window before
 * the Impl and the pages are destroyed.
 */
#include "settings-ui/MainWindow.h"

#include "ipc/IpcClient.h"
#include "settings-ui/CloudSettings.h"
#include "settings-ui/DiscoveryPanel.h"
#include "settings-ui/EmailNotifications.h"
#include "settings-ui/FocusInSight.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/MainWindowImpl.h"
#include "settings-ui/ReportsPanel.h"
#include "settings-ui/TabNavigation.h"
#include "settings-ui/Theme.h"
#include "settings-ui/WheelGuard.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

namespace kvel {
namespace {

// The texts of one page: the sidebar button label and the header's title and subtitle.
struct PageText {
    const char *button;
    const char *title;
    const char *subtitle;
};

// Indexed by navigation button id and by stack index, so entry i must describe the i-th widget
// that build adds to pages.
const PageText pageTexts[] = {
    {"Printers", "Printer fleet", "Spot issues, check supplies and keep your fleet ready."},
    {"Cloud sync", "Cloud sync", "Connect your fleet and choose when it syncs."},
    {"Reports", "Reports & backup", "Explore usage, export records and manage backups."},
    {"Discovery", "Discover printers", "Find nearby printers and add them to your fleet."},
    {"Email", "Email notifications", "Choose printer events and review email notifications."},
    {"Settings", "Settings", "Set polling, supply alerts and background monitoring."},
};

} // namespace

MainWindow::Impl::Impl(MainWindow *window, IpcClient &client)
    : window(window)
    , client(client)
    , model(client, window)
{
}

MainWindow::MainWindow(IpcClient &client, QWidget *parent)
    : QMainWindow(parent)
    , d(std::make_unique<Impl>(this, client))
{
    // Runs after d is set, because build's lambdas capture the Impl and later reach it through the
    // window.
    d->build();
}

MainWindow::~MainWindow()
{
    // The pages go after this window's state: what they still send or receive on
    // their way out must not reach it.
    QObject::disconnect(&d->client, nullptr, this, nullptr);
}

void MainWindow::Impl::build()
{
    window->setWindowTitle(QStringLiteral("Kvel Inkrow"));
    window->resize(1240, 840);
    window->setMinimumSize(1020, 700);
    applyTheme(window);

    auto *shell = new QWidget;
    shell->setObjectName(QStringLiteral("appShell"));
    auto *shellLayout = new QHBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->setSpacing(0);
    shellLayout->addWidget(buildSidebar());

    auto *content = new QVBoxLayout;
    content->setContentsMargins(24, 24, 24, 16);
    content->setSpacing(16);
    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    pageTitle = new QLabel;
    pageTitle->setObjectName(QStringLiteral("pageTitle"));
    pageSubtitle = new QLabel;
    pageSubtitle->setObjectName(QStringLiteral("pageSubtitle"));
    pageSubtitle->setWordWrap(true);
    header->addWidget(pageTitle);
    header->addWidget(pageSubtitle);
    content->addLayout(header);
    pages = new QStackedWidget;
    pages->setObjectName(QStringLiteral("mainPages"));
    content->addWidget(pages, 1);
    shellLayout->addLayout(content, 1);
    window->setCentralWidget(shell);

    // The stack is still empty here, so the index does nothing yet. It sets page 0's header texts,
    // and the first widget added becomes the stack's current page.
    navigation->button(0)->setChecked(true);
    showPage(0);

    pages->addWidget(buildFleetPage());
    cloudPage = new CloudSettings(client);
    pages->addWidget(cloudPage);
    reportsPage = new ReportsPanel(client);
    reportsPage->setObjectName(QStringLiteral("reportsPage"));
    pages->addWidget(reportsPage); // scrolls its sections itself, under a pinned status row
    discoveryPage = new DiscoveryPanel(client);
    pages->addWidget(discoveryPage);
    auto *emailPage = new EmailNotifications(client);
    emailPage->setObjectName(QStringLiteral("emailPage"));
    pages->addWidget(emailPage);
    // Added last, so it sits at index 5 and matches the Settings button, which sits apart at the
    // bottom of the sidebar.
    pages->addWidget(framelessScrollArea(buildPreferencesPage()));

    QObject::connect(discoveryPage, &DiscoveryPanel::printerAdded, window, [this] { model.reload(); });
    QObject::connect(quitButton, &QPushButton::clicked, window, [this] {
        client.request(QStringLiteral("runtime.quit"), {}, [](Result<QJsonObject>) {});
    });
    // Reports and Discovery start inactive, matching generation's initial -1, until the cloud page
    // reports a state.
    reportsPage->setGeneration(-1);
    discoveryPage->setGeneration(-1);
    // These steps search the widgets already under the shell. They must follow the page
    // construction above, or the tables and controls on those pages would be missed.
    styleTables();
    guardWheel(shell);
    letTabLeave(shell);
    FocusInSight::install(); // for the dialogs the window opens as well

    connectFleetPage();
    QObject::connect(saveButton, &QPushButton::clicked, window, [this] { savePreferences(); });
    QObject::connect(cloudPage, &CloudSettings::stateChanged, window, [this](const Json &state) { generationChanged(state); });
    QObject::connect(&client, &IpcClient::notification, window,
                     [this](const QString &event, const Json &params) { handleEvent(event, params); });
    QObject::connect(&client, &IpcClient::disconnected, window, [this] { disconnected(); });
    QObject::connect(&client, &IpcClient::ready, window, [this] { reload(); });
    // Nothing is loaded yet and generation is -1, so active() is false and every action starts
    // disabled.
    updateActions();
}

QWidget *MainWindow::Impl::buildSidebar()
{
    auto *sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(176);
    auto *layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(14, 24, 14, 18);
    layout->setSpacing(7);

    auto *brand = new QHBoxLayout;
    auto *mark = new QLabel;
    mark->setObjectName(QStringLiteral("brandMark"));
    mark->setFixedSize(40, 40);
    mark->setAlignment(Qt::AlignCenter);
    mark->setPixmap(navigationIcon(0, Qt::white).pixmap(24, 24));
    brand->addWidget(mark);
    auto *names = new QVBoxLayout;
    names->setSpacing(1);
    auto *name = new QLabel(QStringLiteral("Inkrow"));
    name->setObjectName(QStringLiteral("brandName"));
    auto *product = new QLabel(QStringLiteral("by Kvel"));
    product->setObjectName(QStringLiteral("brandProduct"));
    names->addWidget(name);
    names->addWidget(product);
    brand->addLayout(names);
    brand->addStretch(1);
    layout->addLayout(brand);
    layout->addSpacing(30);

    navigation = new QButtonGroup(window);
    navigation->setExclusive(true);
    // Six buttons, one per pageTexts entry. Button i gets id i, which idClicked passes to showPage
    // as the stack index.
    for (int i = 0; i < 6; ++i) {
        auto *button = new QPushButton(QLatin1String(pageTexts[i].button));
        button->setObjectName(QStringLiteral("nav%1").arg(i));
        button->setProperty("navigation", true);
        button->setIcon(navigationIcon(i, QColor()));
        button->setIconSize(QSize(20, 20));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        navigation->addButton(button, i);
        // The stretch goes before the last button, pushing Settings to the bottom of the sidebar.
        if (i == 5)
            layout->addStretch(1);
        layout->addWidget(button);
    }
    QObject::connect(navigation, &QButtonGroup::idClicked, window, [this](int id) { showPage(id); });
    return sidebar;
}

void MainWindow::Impl::styleTables()
{
    for (QTableView *table : window->centralWidget()->findChildren<QTableView *>()) {
        table->setShowGrid(false);
        table->verticalHeader()->hide();
        table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // The printer table keeps its own row height. Every other table gets 38-pixel rows.
        if (table->objectName() != QLatin1String("printerTable"))
            table->verticalHeader()->setDefaultSectionSize(38);
    }
    for (QTreeView *tree : window->centralWidget()->findChildren<QTreeView *>())
        tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void MainWindow::Impl::showPage(int index)
{
    pages->setCurrentIndex(index);
    pageTitle->setText(QLatin1String(pageTexts[index].title));
    pageSubtitle->setText(QLatin1String(pageTexts[index].subtitle));
}

void MainWindow::Impl::reload()
{
    // Before the connection is ready there is nothing to ask. The ready signal calls this again
    // once it is.
    if (!client.isReady())
        return;
    model.reload();
    cloudPage->reload();
    loadPreferences();
    // The runtime.info reply may arrive after the window is gone. The QPointer drops it in that
    // case.
    QPointer<MainWindow> guard(window);
    client.request(QStringLiteral("runtime.info"), {}, [guard](Result<QJsonObject> reply) {
        if (!guard.isNull())
            guard->d->applyRuntimeInfo(reply);
    });
    // Shown for 5000 ms. The messages from showStatus stay until they are replaced.
    window->statusBar()->showMessage(QStringLiteral("Connected to the local collector"), 5000);
}

void MainWindow::Impl::disconnected()
{
    // Setting -1 makes active() false, so the pages and every action go inactive until a cloud
    // state arrives again.
    generation = -1;
    reportsPage->setGeneration(generation);
    discoveryPage->setGeneration(generation);
    updateActions();
    showStatus(QStringLiteral("Collector disconnected. Reopen settings to reconnect."));
}

void MainWindow::Impl::handleEvent(const QString &event, const Json &params)
{
    // Events with any other name are ignored.
    if (event == QLatin1String("printers.changed")) {
        model.reload();
    } else if (event == QLatin1String("printer.changed")) {
        const QString id = params.value(QStringLiteral("id")).toString();
        model.printerChanged(params);
        // A full page reloads for no added printer: it lands after this page, which
        // the look ahead must see; a page that reloads looks when it arrives.
        if (params.value(QStringLiteral("added")).toBool() && !model.isLoading() && !nextPageHasPrinters)
            lookAtNextPage();
        // Only the selected printer's view is refreshed. Its history restarts at cursor 0.
        if (id == selectedId) {
            loadDetails();
            loadHistory(0);
        }
    } else if (event == QLatin1String("storage.changed")) {
        showStatus(params.value(QStringLiteral("error")).toString());
    } else if (event == QLatin1String("settings.changed")) {
        loadPreferences();
    }
}

void MainWindow::Impl::generationChanged(const Json &state)
{
    // A missing, fractional or out-of-range value falls back to 0, and a negative one is raised to
    // 0. So any cloud state leaves generation at 0 or above: "generation": 2.5 gives 0, and -3
    // gives 0.
    generation = qMax<qint64>(0, wholeNumber(state.value(QStringLiteral("generation"))));
    reportsPage->setGeneration(generation);
    discoveryPage->setGeneration(generation);
    updateActions();
}

bool MainWindow::Impl::active() const
{
    // Both conditions are needed. A ready client before any cloud state still has generation -1,
    // so it counts as inactive.
    return client.isReady() && generation >= 0;
}

void MainWindow::Impl::updateActions()
{
    const bool on = active();
    const bool selected = !selectedId.isEmpty();
    addButton->setEnabled(on);
    // Edit depends on the loaded record in config, not just on a selection. It stays off while
    // that record loads.
    editButton->setEnabled(on && !config.isEmpty());
    removeButton->setEnabled(on && selected);
    refreshSelectedButton->setEnabled(on && selected);
    refreshAllButton->setEnabled(on);
    saveButton->setEnabled(on && settingsLoaded && !savingPreferences);
    previousPageButton->setEnabled(on && model.hasPreviousPage() && !model.isLoading());
    // hasNextPage alone can be true after a full last page. The look ahead in nextPageHasPrinters
    // decides whether the button is enabled.
    nextPageButton->setEnabled(on && model.hasNextPage() && nextPageHasPrinters && !model.isLoading());
    // A cursor above 0 means the last history reply left older entries to fetch.
    olderEventsButton->setEnabled(on && selected && historyCursor > 0);
}

void MainWindow::Impl::showStatus(const QString &text)
{
    window->statusBar()->showMessage(text);
}

} // namespace kvel
