#pragma once

#include "base/Error.h"
#include "base/Result.h"
#include "settings-ui/FocusHold.h"
#include "settings-ui/MainWindow.h"
#include "settings-ui/PrinterModel.h"

#include <QString>

#include <memory>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableView;
class QTableWidget;
class QTreeWidget;

namespace kvel {

class CloudSettings;
class DiscoveryPanel;
class PrinterOverview;
class ReportsPanel;

// The window's state, shared by the files that build its pages: the shell
// (MainWindow.cpp), the fleet page (FleetPage.cpp), the printer details
// (PrinterDetails.cpp) and the preferences (PreferencesPage.cpp).
class MainWindow::Impl {
public:
    Impl(MainWindow *window, IpcClient &client);

    MainWindow *window;
    IpcClient &client;
    PrinterModel model;
    CloudSettings *cloudPage = nullptr;
    QStackedWidget *pages = nullptr;
    QButtonGroup *navigation = nullptr;
    ReportsPanel *reportsPage = nullptr;
    DiscoveryPanel *discoveryPage = nullptr;
    QTableView *printerTable = nullptr;
    PrinterOverview *inspector = nullptr;
    Json current;
    QTreeWidget *detailsTree = nullptr;
    QTableWidget *historyTable = nullptr;
    QLabel *historyEmptyLabel = nullptr;
    QSpinBox *intervalBox = nullptr;
    QSpinBox *lowTonerBox = nullptr;
    QCheckBox *backgroundBox = nullptr;
    QCheckBox *loginStartBox = nullptr;
    QCheckBox *notificationBox = nullptr;
    QPushButton *addButton = nullptr;
    QPushButton *editButton = nullptr;
    QPushButton *removeButton = nullptr;
    QPushButton *refreshSelectedButton = nullptr;
    QPushButton *refreshAllButton = nullptr;
    QPushButton *previousPageButton = nullptr;
    QPushButton *nextPageButton = nullptr;
    QPushButton *olderEventsButton = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *quitButton = nullptr;
    QLabel *pageLabel = nullptr;
    QLabel *detailsLabel = nullptr;
    QLabel *pageTitle = nullptr;
    QLabel *pageSubtitle = nullptr;
    qint64 generation = -1;
    qint64 historyCursor = 0;
    quint64 detailsSequence = 0;
    quint64 historySequence = 0;
    quint64 preferencesSequence = 0;
    Json config;
    Json settings;
    QString selectedId;
    bool modelResetting = false;
    // A full page's "hasMore" holds even when nothing follows it; a look at the next
    // page decides whether "Next page" leads anywhere.
    bool nextPageHasPrinters = false;
    quint64 nextPageSequence = 0;
    // Save stays off until a settings object was read: saving replaces the whole
    // stored object, so one the page never saw would lose the keys it does not show.
    bool settingsLoaded = false;
    // A save in flight keeps Save off whatever else refreshes the actions.
    bool savingPreferences = false;
    std::unique_ptr<FocusHold> preferencesFocus;
    // Edit is off while the selected printer's record loads, as it does after every
    // save in the editor: the focus waits for it rather than passing on to Remove.
    std::unique_ptr<FocusHold> editFocus;
    // Where the desktop shows no notifications the box is off and unticked, and a
    // save keeps the stored choice.
    bool notificationsSupported = false;

    // Shell
    void build();
    QWidget *buildSidebar();
    void reload();
    void disconnected();
    void handleEvent(const QString &event, const Json &params);
    void generationChanged(const Json &state);
    void showPage(int index);
    void updateActions();
    void showStatus(const QString &text);
    void styleTables();
    bool active() const;

    // Fleet page
    QWidget *buildFleetPage();
    void connectFleetPage();
    void pageLoaded();
    // The row of the printer with this id on the current page; -1 when it is not there.
    int rowOf(const QString &id) const;
    void showNoSelection();
    void lookAtNextPage();
    void selectPrinter();
    void openEditor(const Json &printer);
    void removeSelected();
    void poll(const QString &id);

    // Details and history
    QWidget *buildReadingsTab();
    QWidget *buildHistoryTab();
    void loadDetails();
    void showDetails(const Result<QJsonObject> &reply);
    void loadHistory(qint64 cursor);
    void showHistory(const Result<QJsonObject> &reply, qint64 cursor);
    void showHistoryTable(bool shown);
    void clearDetails();

    // Preferences
    QWidget *buildPreferencesPage();
    void loadPreferences();
    void applyPreferences(const Result<QJsonObject> &reply);
    void showNotificationChoice();
    void applyRuntimeInfo(const Result<QJsonObject> &reply);
    void savePreferences();
};

// The text of one reading value in the details tree.
QString readingText(const QJsonValue &value);

} // namespace kvel
