#pragma once

#include "base/Result.h"
#include "platform/ClockWatcher.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

namespace kvel {

// The collector's contact with the desktop: tray icon and menu, notifications,
// session, clock and resume events, and the login start registration.
class DesktopShell : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // {"startupSupported", "notificationsSupported", "trayAvailable"}
    virtual QJsonObject capabilities() const = 0;
    // {} on success; "startup" errors otherwise.
    virtual Result<QJsonObject> setStartAtLogin(bool enable) = 0;
    virtual void showNotification(const QString &title, const QString &message) = 0;
    virtual void start() = 0;
    // Runs the event loop and returns its exit code.
    virtual int run(QCoreApplication &application) = 0;
    virtual void hideTray() = 0;
    // The "notifications" setting was turned on.
    virtual void notificationsEnabled() = 0;

signals:
    void openRequested();
    void refreshRequested();
    void quitRequested();
    void resumed();
    void clockChanged();
};

// Where the shell finds the desktop; the defaults are the user's session.
struct ShellOptions {
    QString autostartFolder;  // empty: the user's XDG autostart folder
    ClockSources clock;
};

// The tray part needs a QApplication and a tray host; without them the shell runs
// without a tray and reports so in its capabilities.
std::unique_ptr<DesktopShell> makeDesktopShell(const QString &dataDirectory, bool trayEnabled,
                                               ShellOptions options = {});

} // namespace kvel
