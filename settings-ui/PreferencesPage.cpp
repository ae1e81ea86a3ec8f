// The "Settings" page: the collector's monitoring preferences, the SMTP section and
// the quit button.
#include "ipc/IpcClient.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/MainWindowImpl.h"
#include "settings-ui/PrinterOverview.h"
#include "settings-ui/SmtpSettings.h"
#include "settings-ui/Theme.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>

namespace kvel {
namespace {

// The range is set before the value, so setValue clamps into it; the fixed 180-pixel width keeps
// the form's boxes aligned.
QSpinBox *spinBox(int minimum, int maximum, const QString &suffix, int value)
{
    auto *box = new QSpinBox;
    box->setRange(minimum, maximum);
    box->setSuffix(suffix);
    box->setValue(value);
    box->setFixedWidth(180);
    return box;
}

// Callers pass enabled false for options that applyRuntimeInfo later turns on when the collector
// supports them.
QCheckBox *checkBox(const QString &text, const char *objectName, bool checked, bool enabled)
{
    auto *box = new QCheckBox(text);
    box->setObjectName(QLatin1String(objectName));
    box->setChecked(checked);
    box->setEnabled(enabled);
    return box;
}

} // namespace

QWidget *MainWindow::Impl::buildPreferencesPage()
{
    auto *page = new QWidget;
    // Created with the page; savePreferences holds focus on it while a save is in flight, and the
    // save reply releases it.
    preferencesFocus = std::make_unique<FocusHold>(page);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    layout->setAlignment(Qt::AlignTop);

    auto *group = new QGroupBox(QStringLiteral("Monitoring preferences"));
    auto *form = new QFormLayout(group);
    // These bounds and the default of 1800 match the clamps in applyPreferences, so a loaded value
    // always fits the box.
    intervalBox = spinBox(15, 3600, QStringLiteral(" seconds"), 1800);
    intervalBox->setObjectName(QStringLiteral("pollInterval"));
    lowTonerBox = spinBox(0, 100, QStringLiteral("%"), 20);
    backgroundBox = checkBox(QStringLiteral("Keep monitoring when this window closes"), "backgroundMonitoring", true, true);
    // Both start disabled and unchecked; applyRuntimeInfo and showNotificationChoice enable them
    // when the collector reports support.
    loginStartBox = checkBox(QStringLiteral("Start monitoring when I sign in"), "loginStartup", false, false);
    notificationBox = checkBox(QStringLiteral("Show printer notifications"), "printerNotifications", false, false);
    form->addRow(QStringLiteral("Printer polling interval"), intervalBox);
    form->addRow(QStringLiteral("Low toner threshold"), lowTonerBox);
    form->addRow(backgroundBox);
    form->addRow(loginStartBox);
    form->addRow(notificationBox);
    styleForm(form, 168);
    layout->addWidget(group);

    auto *note = new QLabel(QStringLiteral(
        "Printer polling is separate from the daily cloud upload. The default polling interval is 30 minutes."));
    note->setWordWrap(true);
    layout->addWidget(note);
    saveButton = new QPushButton(QStringLiteral("Save settings"));
    saveButton->setProperty("primary", true);
    layout->addWidget(saveButton, 0, Qt::AlignLeft);
    // The SMTP section shares the client, but its values are not part of the settings.save request
    // built in savePreferences.
    layout->addWidget(new SmtpSettings(client));
    layout->addSpacing(24);
    quitButton = new QPushButton(QStringLiteral("Quit Inkrow and stop monitoring"));
    quitButton->setObjectName(QStringLiteral("quitInkrow"));
    layout->addWidget(quitButton, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return page;
}

void MainWindow::Impl::loadPreferences()
{
    // Without a ready client nothing is requested and the widgets keep their current values.
    if (!client.isReady())
        return;
    // Each load bumps the sequence, and a reply is applied only if no later load has started, so
    // an older reply that arrives late is dropped; the guard drops replies that arrive after the
    // window is gone.
    const quint64 sequence = ++preferencesSequence;
    QPointer<MainWindow> guard(window);
    client.request(QStringLiteral("settings.get"), {}, [guard, sequence](Result<QJsonObject> reply) {
        if (!guard.isNull() && sequence == guard->d->preferencesSequence)
            guard->d->applyPreferences(reply);
    });
}

void MainWindow::Impl::applyPreferences(const Result<QJsonObject> &reply)
{
    if (isError(reply)) {
        // settingsLoaded is cleared before updateActions runs, and the error message goes to the
        // status bar.
        settingsLoaded = false;
        updateActions();
        showStatus(errorOf(reply).message);
        return;
    }
    settings = std::get<QJsonObject>(reply);
    settingsLoaded = true;
    // wholeNumber's result, with the default given as fallback, is clamped to the box's range: an
    // intervalSeconds of 10 becomes 15 and 7200 becomes 3600.
    intervalBox->setValue(int(qBound(qint64(15), wholeNumber(settings.value(QStringLiteral("intervalSeconds")), 1800), qint64(3600))));
    lowTonerBox->setValue(int(qBound(qint64(0), wholeNumber(settings.value(QStringLiteral("lowTonerPercent")), 20), qint64(100))));
    // The threshold is pushed to the inspector and stored on the printer table as a property; the
    // viewport is repainted so rows show it at once.
    inspector->render(current, lowTonerBox->value());
    printerTable->setProperty("lowTonerPercent", lowTonerBox->value());
    printerTable->viewport()->update();
    backgroundBox->setChecked(settings.value(QStringLiteral("background")).toBool(true));
    loginStartBox->setChecked(settings.value(QStringLiteral("startAtLogin")).toBool(false));
    showNotificationChoice();
    updateActions();
}

void MainWindow::Impl::showNotificationChoice()
{
    notificationBox->setEnabled(notificationsSupported);
    // The box is checked only when supported, and a missing notifications key counts as on.
    notificationBox->setChecked(notificationsSupported && settings.value(QStringLiteral("notifications")).toBool(true));
}

void MainWindow::Impl::applyRuntimeInfo(const Result<QJsonObject> &reply)
{
    if (isError(reply))
        return;
    const QJsonObject info = std::get<QJsonObject>(reply);
    // A reply without startupSupported leaves the login box as it was.
    if (info.value(QStringLiteral("startupSupported")).toBool())
        loginStartBox->setEnabled(true);
    notificationsSupported = info.value(QStringLiteral("notificationsSupported")).toBool();
    notificationBox->setToolTip(notificationsSupported
                                    ? QString()
                                    : QStringLiteral("This desktop has no notification service, so printer notifications cannot be shown."));
    showNotificationChoice();
}

void MainWindow::Impl::savePreferences()
{
    // Starts from the last loaded settings, so keys this page does not edit are sent back
    // unchanged.
    QJsonObject copy = settings;
    copy.insert(QStringLiteral("intervalSeconds"), intervalBox->value());
    copy.insert(QStringLiteral("lowTonerPercent"), lowTonerBox->value());
    copy.insert(QStringLiteral("background"), backgroundBox->isChecked());
    copy.insert(QStringLiteral("startAtLogin"), loginStartBox->isChecked());
    // When notifications are unsupported, the stored choice is kept rather than replaced by the
    // disabled, unchecked box.
    if (notificationsSupported)
        copy.insert(QStringLiteral("notifications"), notificationBox->isChecked());
    // The saving flag and the focus hold are set before the request; the reply clears both on
    // either outcome, before checking for an error.
    savingPreferences = true;
    preferencesFocus->hold();
    updateActions();
    QPointer<MainWindow> guard(window);
    client.request(QStringLiteral("settings.save"), {{"generation", generation}, {"settings", copy}},
                   [guard](Result<QJsonObject> reply) {
        if (guard.isNull())
            return;
        guard->d->savingPreferences = false;
        guard->d->updateActions();
        guard->d->preferencesFocus->release();
        if (isError(reply)) {
            guard->d->showStatus(errorOf(reply).message);
            return;
        }
        // The reply replaces settings, so the next save starts from what the collector stored; the
        // widgets are not reloaded from it.
        guard->d->settings = std::get<QJsonObject>(reply);
        guard->statusBar()->showMessage(QStringLiteral("Settings saved"), 5000);
    });
}

} // namespace kvel
