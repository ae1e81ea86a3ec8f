/*
 * Implements Lifecycle by serving four local requests that track which client session is the
 * primary settings window, relaying the shell's tray, clock and resume signals, and starting the
 * settings window as a child run of the same executable. A caller of openSettings whose window has
 * not registered yet is parked under a number. All parked callers are answered together when a
 * session registers, when the window process ends or fails to start, when a quit begins, or when
 * the object is destroyed. Each parked entry is also dropped after the server's request timeout.
 * The stopping flag is set once by requestQuit and turns later window requests into "stopping"
 * errors.
 */
#include "service/Lifecycle.h"

#include "ipc/IpcServer.h"
#include "platform/FileMask.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <map>
#include <utility>

#include <sys/stat.h>

namespace kvel {

namespace {

// The destructor waits up to 1500 ms after terminate and then up to 1000 ms after kill, which
// gives the 2.5 s bound in the header.
constexpr int quitDelayMs = 100;
constexpr int terminateWaitMs = 1500;
constexpr int killWaitMs = 1000;
// Alerts are cut with left(), so a 200-character title reaches the shell as its first 120
// characters, and shorter texts pass unchanged.
constexpr qsizetype maxAlertTitle = 120;
constexpr qsizetype maxAlertMessage = 512;

const QString showSettingsEvent = QStringLiteral("runtime.showSettings");

Error stoppingError()
{
    return Error{QStringLiteral("stopping"), QStringLiteral("Collector is stopping")};
}

Error windowFailedError()
{
    return Error{QStringLiteral("startup"), QStringLiteral("Settings window could not start")};
}

QJsonObject opened()
{
    return QJsonObject{{QStringLiteral("opened"), true}};
}

// A missing or non-boolean value yields absent, so "notifications" and "background" count as on
// and "startAtLogin" as off until they are set.
bool flag(const QJsonObject &settings, const char *key, bool absent)
{
    return settings.value(QLatin1String(key)).toBool(absent);
}

} // namespace

struct Lifecycle::Impl {
    Impl(Lifecycle *owner, IpcServer &ipc, std::unique_ptr<DesktopShell> desktop, QString directory,
         int backgroundCheck)
        : q(owner)
        , server(ipc)
        , shell(std::move(desktop))
        , dataDirectory(std::move(directory))
        , backgroundCheckMs(backgroundCheck)
    {
    }

    Lifecycle *q;
    IpcServer &server;
    std::unique_ptr<DesktopShell> shell;
    QString dataDirectory;
    int backgroundCheckMs;
    QJsonObject settings;
    // 0 means no window is primary, and any nonzero session id is taken as the registered window.
    quint64 primarySession = 0;
    bool stopping = false;
    QProcess settingsWindow;
    // Waiting for the started window to register, by number; each is dropped once
    // answered or once its request timed out, whatever the window does meanwhile.
    std::map<quint64, Reply> openAnswers;
    // Numbers the parked answers so that each timeout erases only its own entry; the first number
    // is 1.
    quint64 lastAnswer = 0;

    void waitForWindow(Reply answer)
    {
        const quint64 number = ++lastAnswer;
        openAnswers.emplace(number, std::move(answer));
        // The timer is parented to q, so it cannot fire after the Lifecycle is gone; erasing a
        // number that was already answered does nothing.
        QTimer::singleShot(server.requestTimeoutMs(), q, [this, number] { openAnswers.erase(number); });
    }

    void answerOpen(const Result<QJsonObject> &result)
    {
        // The map is emptied before any reply runs, so a reply that parks a new answer adds it to
        // a fresh map, and no caller is answered twice.
        for (const auto &[number, answer] : std::exchange(openAnswers, {}))
            answer(result);
    }
};

Lifecycle::Lifecycle(IpcServer &server, std::unique_ptr<DesktopShell> shell, QString dataDirectory,
                     int backgroundCheckMs, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, server, std::move(shell), std::move(dataDirectory), backgroundCheckMs))
{
    // The server may outlive this object; requests that arrive after it went are
    // answered as during a quit.
    const QPointer<Lifecycle> self(this);
    // If another session is already primary, the caller is told it is not primary and the primary
    // window is asked to show itself. Otherwise the session becomes primary, or stays primary if
    // it registers again, and every parked caller receives {"opened": true}.
    server.handleSession(QStringLiteral("runtime.uiOpened"),
                         [self](quint64 session, const QJsonObject &, Reply reply) {
                             if (!self || self->d->stopping) {
                                 reply(stoppingError());
                                 return;
                             }
                             Impl &d = *self->d;
                             if (d.primarySession != 0 && d.primarySession != session) {
                                 d.server.notify(showSettingsEvent, {});
                                 reply(QJsonObject{{QStringLiteral("primary"), false}});
                                 return;
                             }
                             d.primarySession = session;
                             reply(QJsonObject{{QStringLiteral("primary"), true}});
                             d.answerOpen(opened());
                         });
    // Always answers "closed", even after the Lifecycle is gone; releasePrimary ignores any
    // session that is not primary.
    server.handleSession(QStringLiteral("runtime.uiClosed"),
                         [self](quint64 session, const QJsonObject &, Reply reply) {
                             if (self)
                                 self->releasePrimary(session);
                             reply(QJsonObject{{QStringLiteral("closed"), true}});
                         });
    server.handle(QStringLiteral("runtime.showSettings"), [self](const QJsonObject &, Reply reply) {
        if (self)
            self->openSettings(std::move(reply));
        else
            reply(stoppingError());
    });
    // Answers before quitting, so the caller gets its reply before "runtime.stopping" goes out and
    // the loop ends.
    server.handle(QStringLiteral("runtime.quit"), [self](const QJsonObject &, Reply reply) {
        reply(QJsonObject{{QStringLiteral("stopping"), true}});
        if (self)
            self->requestQuit();
    });
    // A peer that drops its connection without sending uiClosed releases the primary slot the same
    // way.
    connect(&server, &IpcServer::peerClosed, this, &Lifecycle::releasePrimary);
    // A window process that ends before it registered never showed.
    connect(&d->settingsWindow, &QProcess::finished, this, [this] { d->answerOpen(windowFailedError()); });
    // Only a failed start answers here; a window that started and then ended is answered by the
    // finished connection above.
    connect(&d->settingsWindow, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            d->answerOpen(windowFailedError());
    });

    // Tray "open" goes through showSettings with no reply, and tray "quit" goes through
    // requestQuit, so it takes the same delayed path as "runtime.quit".
    DesktopShell *desktop = d->shell.get();
    connect(desktop, &DesktopShell::openRequested, this, &Lifecycle::showSettings);
    connect(desktop, &DesktopShell::refreshRequested, this, &Lifecycle::refreshRequested);
    connect(desktop, &DesktopShell::quitRequested, this, &Lifecycle::requestQuit);
    connect(desktop, &DesktopShell::resumed, this, &Lifecycle::resumed);
    connect(desktop, &DesktopShell::clockChanged, this, &Lifecycle::clockChanged);
}

// Parked callers get "stopping" first. The process is then disconnected so that its finished and
// error handlers, which use d, do not run while it is being ended here.
Lifecycle::~Lifecycle()
{
    d->answerOpen(stoppingError());
    QProcess &window = d->settingsWindow;
    window.disconnect(this);
    if (window.state() != QProcess::NotRunning) {
        window.terminate();
        if (!window.waitForFinished(terminateWaitMs)) {
            window.kill();
            window.waitForFinished(killWaitMs);
        }
    }
}

void Lifecycle::start(const QJsonObject &settings)
{
    // Kept as the baseline that applySettings, showAlert and releasePrimary read.
    d->settings = settings;
    d->shell->start();
}

int Lifecycle::run(QCoreApplication &application)
{
    return d->shell->run(application);
}

void Lifecycle::showSettings()
{
    openSettings({});
}

// If a primary window exists, it is asked to show and the answer is immediate. Otherwise the
// answer is parked, and a process is started only when none is running, so a second request during
// startup waits for the same window. An empty Reply from showSettings is never parked.
void Lifecycle::openSettings(Reply answer)
{
    if (d->stopping) {
        if (answer)
            answer(stoppingError());
        return;
    }
    if (d->primarySession != 0) {
        d->server.notify(showSettingsEvent, {});
        if (answer)
            answer(opened());
        return;
    }
    if (answer)
        d->waitForWindow(std::move(answer));
    QProcess &window = d->settingsWindow;
    if (window.state() != QProcess::NotRunning)
        return;
    window.setProgram(QCoreApplication::applicationFilePath());
    // Relaunches this executable in settings mode on the same data directory, with its output
    // discarded.
    window.setArguments({QStringLiteral("--settings"), QStringLiteral("--data-dir"), d->dataDirectory});
    window.setStandardOutputFile(QProcess::nullDevice(), QIODevice::Truncate);
    window.setStandardErrorFile(QProcess::nullDevice(), QIODevice::Truncate);
    // The window saves exports for the user: with the user's mask, not ours.
    if (const std::optional<mode_t> mask = userFileMask())
        window.setChildProcessModifier([mask = *mask] { ::umask(mask); });
    window.start();
}

void Lifecycle::requestQuit()
{
    if (d->stopping)
        return;
    // Set before anything else, so later quit requests return early and window requests fail with
    // "stopping".
    d->stopping = true;
    d->answerOpen(stoppingError());
    d->server.notify(QStringLiteral("runtime.stopping"), {});
    // Gives the event frame time to leave before the loop ends.
    QTimer::singleShot(quitDelayMs, this, [this] {
        d->shell->hideTray();
        emit quitRequested();
    });
}

Result<QJsonObject> Lifecycle::applySettings(const QJsonObject &settings,
                                             const std::function<Result<QJsonObject>()> &save)
{
    // The registration changes before saving. If save throws, the registration is restored, with
    // its result ignored, and the exception is rethrown. Example: old off, new on, save returns an
    // error: setStartAtLogin(false) runs, and if that also fails the caller gets
    // "startup-rollback" instead of the save error.
    const bool oldStart = flag(d->settings, "startAtLogin", false);
    const bool newStart = flag(settings, "startAtLogin", false);
    const bool changed = oldStart != newStart;
    if (changed) {
        Result<QJsonObject> registered = d->shell->setStartAtLogin(newStart);
        if (isError(registered))
            return registered;
    }

    Result<QJsonObject> saved = QJsonObject{};
    try {
        saved = save();
    } catch (...) {
        if (changed)
            d->shell->setStartAtLogin(oldStart);
        throw;
    }

    if (isError(saved)) {
        if (changed && isError(d->shell->setStartAtLogin(oldStart)))
            return Error{QStringLiteral("startup-rollback"),
                         QStringLiteral("Settings were not saved and login registration could not be restored")};
        return saved;
    }
    // Fires only on an off-to-on change; since a missing key counts as on, an empty old setting
    // never triggers it.
    if (flag(settings, "notifications", true) && !flag(d->settings, "notifications", true))
        d->shell->notificationsEnabled();
    // The stored settings are replaced only after a successful save.
    d->settings = settings;
    return saved;
}

QJsonObject Lifecycle::status() const
{
    QJsonObject status = d->shell->capabilities();
    status.insert(QStringLiteral("uiConnected"), d->primarySession != 0);
    return status;
}

void Lifecycle::showAlert(const QString &title, const QString &message)
{
    // An alert is dropped without a call to the shell when "notifications" is explicitly false.
    if (!flag(d->settings, "notifications", true))
        return;
    try {
        d->shell->showNotification(title.left(maxAlertTitle), message.left(maxAlertMessage));
    } catch (...) {
        // an alert that cannot be shown is not worth failing the poll over
    }
}

void Lifecycle::releasePrimary(quint64 session)
{
    if (d->primarySession == 0 || d->primarySession != session)
        return;
    d->primarySession = 0;
    // Quits only if no window took the primary slot within backgroundCheckMs and "background" is
    // explicitly false.
    QTimer::singleShot(d->backgroundCheckMs, this, [this] {
        if (d->primarySession == 0 && !flag(d->settings, "background", true))
            requestQuit();
    });
}

} // namespace kvel
