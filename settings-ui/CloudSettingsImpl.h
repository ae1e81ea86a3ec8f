#pragma once

#include "base/Error.h"
#include "settings-ui/CloudSettings.h"
#include "settings-ui/FocusHold.h"
#include "settings-ui/PageLoad.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimeEdit;
class QWidget;

namespace kvel {

// The page's state, shared by the files that build it: the layout
// (CloudSettingsLayout.cpp), the state, requests and control rules
// (CloudSettings.cpp) and sign-in with printer mapping (CloudMapping.cpp).
class CloudSettings::Impl {
public:
    Impl(CloudSettings *owner, IpcClient &client);

    CloudSettings *owner;
    IpcClient &client;
    // Parks the keyboard focus on the page while a call disables its controls.
    FocusHold focus{owner};
    Json state;
    qint64 generation = -1;
    // The next local page's cursor, 0 once nothing follows, and the shown page's:
    // after the last page "Next local page" starts again from the first, and a
    // single page offers no next one.
    qint64 localCursor = 0;
    qint64 localPageCursor = 0;
    // The shown page's last row id: a printer added after it starts the next page.
    qint64 localPageEnd = 0;
    // Advanced whenever the sign-in is cleared or the customer's lists reload: a
    // reply sent under an older epoch belongs to a selection that is gone.
    quint64 epoch = 0;
    quint64 callSequence = 0;
    quint64 reloadSequence = 0;
    bool busy = false;
    bool signedIn = false;
    // The local printers' page on its way, or their look ahead.
    PageLoad localLoad;
    bool firstState = true;

    QLabel *statusLabel = nullptr;
    QLabel *nextSyncValue = nullptr;
    QLabel *lastSyncValue = nullptr;
    QLabel *queueLabel = nullptr;
    QTabWidget *sections = nullptr;
    QLabel *errorLabel = nullptr;

    QCheckBox *enabledBox = nullptr;
    QTimeEdit *startEdit = nullptr;
    QTimeEdit *endEdit = nullptr;
    QLineEdit *timezoneEdit = nullptr;
    QPushButton *saveScheduleButton = nullptr;
    QPushButton *syncButton = nullptr;

    QLineEdit *serverUrlEdit = nullptr;
    QLineEdit *usernameEdit = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QPushButton *loginButton = nullptr;
    QLabel *installationLabel = nullptr;
    QLabel *accessIdentityLabel = nullptr;

    QComboBox *customerBox = nullptr;
    QComboBox *localPrinterBox = nullptr;
    QComboBox *remotePrinterBox = nullptr;
    QPushButton *mapButton = nullptr;
    QLabel *localPageLabel = nullptr;
    QPushButton *nextLocalButton = nullptr;
    QTableWidget *bindingsTable = nullptr;
    QPushButton *removeMappingButton = nullptr;
    QPushButton *enrollButton = nullptr;

    QPushButton *resumeButton = nullptr;
    QPushButton *recoverButton = nullptr;
    QPushButton *cancelButton = nullptr;

    // Layout
    void build();
    QWidget *buildScheduleTab();
    QWidget *buildServerTab();
    QWidget *buildMappingGroup();
    void connectControls();

    // State, requests and control rules
    void call(const QString &method, QJsonObject params, std::function<void(const QJsonObject &)> onSuccess);
    void mutation(const QString &method, const QJsonObject &params);
    void reload();
    void render(const QJsonObject &next);
    void saveSchedule();
    void clearSession();
    void updateControls();
    void disconnected();
    void showError(const QString &message);

    // Sign-in and printer mapping
    void signIn();
    void loadRemote();
    void loadPrinterList();
    void loadLocal(qint64 cursor);
    void localLoaded();
    void reloadLocal();
    void localPrinterChanged(const Json &event);
    void map();
    bool addBindingRow(const QString &localId, const QString &localLabel, const QString &cloudId,
                       const QString &cloudLabel);
    void removeMapping();
    void enrollSelection();
    QString selectedCustomer() const;
};

} // namespace kvel
