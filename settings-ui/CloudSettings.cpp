/*
 * Drives the cloud sync page from the collector's state. reload fetches cloud.state, render copies
 * it into the widgets and emits stateChanged, and updateControls works out which controls apply
 * from that state, the sign-in and the busy flag. Changes go through call, one at a time, and each
 * carries the last generation read. A reply is dropped when the page is gone, a newer call was
 * sent, or clearSession advanced the epoch meanwhile; a stale-generation error rereads the state.
 */
#include "settings-ui/CloudSettings.h"

#include "base/CountedText.h"
#include "ipc/IpcClient.h"
#include "settings-ui/CloudSettingsImpl.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/PrinterStatus.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QUrl>

namespace kvel {
namespace {

const QString timeFormat = QStringLiteral("HH:mm");

// Builds the status text: on or off, the status string or "Not registered", and a syncing mark,
// then one line each for session-only credentials, a pending setup and an error. Example: enabled
// with no other keys gives "Cloud sync enabled · Not registered".
QString cloudStatusText(const QJsonObject &state)
{
    QString text = state.value(QStringLiteral("enabled")).toBool() ? QStringLiteral("Cloud sync enabled")
                                                                    : QStringLiteral("Cloud sync off");
    const QJsonValue status = state.value(QStringLiteral("status"));
    text += QStringLiteral(" · ") + (status.isString() ? status.toString() : QStringLiteral("Not registered"));
    if (state.value(QStringLiteral("syncing")).toBool())
        text += QStringLiteral(" · Syncing…");
    if (state.value(QStringLiteral("credentialMode")).toString() == QLatin1String("session"))
        text += QStringLiteral("\nCredentials last only for this collector session. Sign in again after restart.");
    if (state.value(QStringLiteral("pendingSetup")).toBool())
        text += QStringLiteral("\nSetup is pending. Sign in to its server, then resume or cancel.");
    const QJsonValue error = state.value(QStringLiteral("error"));
    if (error.isString())
        text += QLatin1Char('\n') + error.toString();
    return text;
}

} // namespace

QString normalizedServerUrl(const QString &text)
{
    QUrl url(text.trimmed(), QUrl::TolerantMode);
    const QString path = url.path();
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host(QUrl::FullyDecoded).isEmpty()
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || !(path.isEmpty() || path == QLatin1String("/")))
        return {};
    url.setPath(QString());
    return url.toString();
}

CloudSettings::Impl::Impl(CloudSettings *owner, IpcClient &client)
    : owner(owner)
    , client(client)
{
}

CloudSettings::CloudSettings(IpcClient &client, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Impl>(this, client))
{
    setObjectName(QStringLiteral("cloudPage"));
    d->build();
}

CloudSettings::~CloudSettings() = default;

void CloudSettings::reload()
{
    d->reload();
}

// While a call is outstanding, a new one is dropped without notice. onSuccess runs only for a
// non-error reply that arrives with the page alive, its sequence newest and the epoch unchanged.
void CloudSettings::Impl::call(const QString &method, QJsonObject params,
                               std::function<void(const QJsonObject &)> onSuccess)
{
    if (busy)
        return;
    busy = true;
    focus.hold();
    updateControls();
    errorLabel->clear();
    params.insert(QStringLiteral("generation"), generation);
    const quint64 sequence = ++callSequence;
    const quint64 sentEpoch = epoch;
    // The page may be destroyed before the reply arrives; the guard is then null and the reply is
    // ignored.
    QPointer<CloudSettings> guard(owner);
    client.request(method, params, [guard, sequence, sentEpoch, onSuccess = std::move(onSuccess)](Result<QJsonObject> reply) {
        if (guard.isNull() || guard->d->callSequence != sequence)
            return;
        Impl &self = *guard->d;
        // Busy is cleared before the epoch test, so a reply for a discarded sign-in still unlocks
        // the controls.
        self.busy = false;
        self.updateControls();
        self.focus.release();
        if (self.epoch != sentEpoch)
            return;
        if (isError(reply)) {
            const Error &error = errorOf(reply);
            self.showError(error.message);
            // Rereading gives render the current generation, which also clears the sign-in, so the
            // next call carries it.
            if (error.code == QLatin1String("stale-generation"))
                self.reload();
            return;
        }
        onSuccess(std::get<QJsonObject>(reply));
        // The success step may have destroyed the page (a question box runs inside it).
        if (!guard.isNull())
            guard->d->updateControls();
    });
}

// Sends a change, then rereads the state. Every method except cloud.sync and cloud.configure, such
// as cloud.resume or cloud.cancelPending, also clears the sign-in and its lists, so a new sign-in
// is needed afterwards.
void CloudSettings::Impl::mutation(const QString &method, const QJsonObject &params)
{
    const bool clearsSession = method != QLatin1String("cloud.sync") && method != QLatin1String("cloud.configure");
    call(method, params, [this, clearsSession](const QJsonObject &) {
        if (clearsSession)
            clearSession();
        reload();
    });
}

// Not limited by busy: overlapping reloads can be in flight, and only the newest one's reply is
// rendered or shown as an error.
void CloudSettings::Impl::reload()
{
    const quint64 sequence = ++reloadSequence;
    QPointer<CloudSettings> guard(owner);
    client.request(QStringLiteral("cloud.state"), {}, [guard, sequence](Result<QJsonObject> reply) {
        if (guard.isNull() || guard->d->reloadSequence != sequence)
            return;
        if (isError(reply))
            guard->d->showError(errorOf(reply).message);
        else
            guard->d->render(std::get<QJsonObject>(reply));
    });
}

void CloudSettings::Impl::render(const QJsonObject &next)
{
    const qint64 nextGeneration = wholeNumber(next.value(QStringLiteral("generation")));
    // A different generation means the sign-in and lists were read under an older cloud state, so
    // they are cleared before it is replaced.
    if (nextGeneration != generation)
        clearSession();
    generation = nextGeneration;
    state = next;

    installationLabel->setText(next.value(QStringLiteral("installationId")).toString());
    accessIdentityLabel->setText(next.value(QStringLiteral("installationPublicKey")).toString());
    const QString serverUrl = next.value(QStringLiteral("serverUrl")).toString();
    // Only the first state picks the tab: the server tab (index 1) when no server is stored, else
    // the daily sync tab (index 0). Later states keep the user's choice.
    if (firstState) {
        sections->setCurrentIndex(serverUrl.isEmpty() ? 1 : 0);
        firstState = false;
    }
    // Filled only when empty, so typed text survives reloads; a pending setup shows its own
    // server. The textChanged this emits runs clearSession.
    if (serverUrlEdit->text().isEmpty()) {
        const bool pending = next.value(QStringLiteral("pendingSetup")).toBool();
        serverUrlEdit->setText(pending ? next.value(QStringLiteral("setupServerUrl")).toString() : serverUrl);
    }
    enabledBox->setChecked(next.value(QStringLiteral("enabled")).toBool());
    const QJsonObject schedule = next.value(QStringLiteral("schedule")).toObject();
    if (!schedule.isEmpty()) {
        startEdit->setTime(QTime::fromString(schedule.value(QStringLiteral("start")).toString(), timeFormat));
        endEdit->setTime(QTime::fromString(schedule.value(QStringLiteral("end")).toString(), timeFormat));
        timezoneEdit->setText(schedule.value(QStringLiteral("timezone")).toString());
    }
    statusLabel->setText(cloudStatusText(next));

    const QString zone = schedule.value(QStringLiteral("timezone")).toString();
    // The collector keeps its next sync time while sync is off; none is coming.
    const QJsonValue nextSync = next.value(QStringLiteral("nextSync"));
    const bool scheduled = next.value(QStringLiteral("enabled")).toBool() && nextSync.isString();
    nextSyncValue->setText(scheduled ? formatTime(nextSync.toString(), zone) : QStringLiteral("Not scheduled"));
    lastSyncValue->setText(formatTime(next.value(QStringLiteral("lastSync")).toString(), zone));
    queueLabel->setText(QStringLiteral("%1  ·  %2 quarantined  ·  %3 dropped")
                            .arg(countedText(wholeNumber(next.value(QStringLiteral("pending"))),
                                             QStringLiteral("pending upload"), QStringLiteral("pending uploads")))
                            .arg(wholeNumber(next.value(QStringLiteral("quarantined"))))
                            .arg(wholeNumber(next.value(QStringLiteral("dropped")))));
    updateControls();

    // A stateChanged receiver may destroy the page, so the guard is checked before the first local
    // page is loaded. That load happens only while the box is empty.
    QPointer<CloudSettings> guard(owner);
    Q_EMIT owner->stateChanged(next);
    if (!guard.isNull() && localPrinterBox->count() == 0)
        loadLocal(0);
}

void CloudSettings::Impl::saveSchedule()
{
    const QJsonObject schedule{{"start", startEdit->time().toString(timeFormat)},
                               {"end", endEdit->time().toString(timeFormat)},
                               {"timezone", timezoneEdit->text()}};
    mutation(QStringLiteral("cloud.configure"), {{"enabled", enabledBox->isChecked()}, {"schedule", schedule}});
}

void CloudSettings::Impl::clearSession()
{
    // A new epoch means replies already sent for the old selection only unlock the page.
    ++epoch;
    signedIn = false;
    {
        // Blocked so that clearing the customers does not emit currentIndexChanged and start
        // loadRemote.
        const QSignalBlocker blocker(customerBox);
        customerBox->clear();
    }
    remotePrinterBox->clear();
    bindingsTable->setRowCount(0);
    updateControls();
}

void CloudSettings::Impl::updateControls()
{
    // ready needs a generation from a state read (-1 before one and after a disconnect), a ready
    // client and no sync running.
    const bool ready = generation >= 0 && client.isReady() && !state.value(QStringLiteral("syncing")).toBool();
    const bool pending = state.value(QStringLiteral("pendingSetup")).toBool();
    const bool managed = state.value(QStringLiteral("customerScheduleManaged")).toBool();
    const bool hasCustomers = customerBox->count() > 0;
    const QString typedServer = normalizedServerUrl(serverUrlEdit->text());
    const auto isTypedServer = [&typedServer](const QJsonValue &stored) {
        return !typedServer.isEmpty() && typedServer == normalizedServerUrl(stored.toString());
    };
    const bool setupAction = ready && signedIn && !busy;

    loginButton->setEnabled(ready && !busy);
    customerBox->setEnabled(signedIn && !busy);
    mapButton->setEnabled(setupAction && hasCustomers);
    removeMappingButton->setEnabled(setupAction);
    enrollButton->setEnabled(setupAction && !pending && hasCustomers);
    // Resume and cancel act on the pending setup's server, and recover on the registered one, so
    // each needs that server typed in the field.
    resumeButton->setEnabled(setupAction && pending && isTypedServer(state.value(QStringLiteral("setupServerUrl"))));
    cancelButton->setEnabled(resumeButton->isEnabled());
    recoverButton->setEnabled(setupAction && !pending && isTypedServer(state.value(QStringLiteral("serverUrl"))));
    saveScheduleButton->setEnabled(ready && !busy && !managed);
    saveScheduleButton->setText(managed ? QStringLiteral("Managed on customer page in cloud")
                                        : QStringLiteral("Save sync settings"));
    for (QWidget *field : {static_cast<QWidget *>(startEdit), static_cast<QWidget *>(endEdit),
                           static_cast<QWidget *>(timezoneEdit)})
        field->setEnabled(!managed);
    syncButton->setEnabled(ready && !busy && state.value(QStringLiteral("enabled")).toBool());
    // Both cursors at 0 means a single page, so no next page is offered.
    nextLocalButton->setEnabled(ready && !localLoad.isLoading() && (localCursor != 0 || localPageCursor != 0));
}

void CloudSettings::Impl::disconnected()
{
    // -1 keeps ready false in updateControls until a state is rendered again.
    generation = -1;
    clearSession();
    updateControls();
    statusLabel->setText(QStringLiteral("Collector disconnected. Reopen settings to reconnect."));
}

void CloudSettings::Impl::showError(const QString &message)
{
    errorLabel->setText(message);
}

} // namespace kvel
