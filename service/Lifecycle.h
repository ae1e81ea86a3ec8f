#pragma once

#include "base/Result.h"
#include "ipc/LocalProtocol.h"
#include "service/DesktopShell.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {

class IpcServer;

// Ties the collector to the desktop: owns the shell, keeps the one primary
// settings window, starts the settings window process, applies the desktop
// settings, shows alerts and runs the orderly quit. Serves "runtime.uiOpened",
// "runtime.uiClosed", "runtime.showSettings" and "runtime.quit".
class Lifecycle : public QObject {
    Q_OBJECT

public:
    // backgroundCheckMs: how long after the primary window left a new one may
    // still take its place before a collector without background mode quits.
    Lifecycle(IpcServer &server, std::unique_ptr<DesktopShell> shell, QString dataDirectory,
              int backgroundCheckMs = 300, QObject *parent = nullptr);
    // Ends a settings window process that is still running (at most 2.5 s).
    ~Lifecycle() override;

    void start(const QJsonObject &settings);
    int run(QCoreApplication &application);
    void showSettings();
    // showSettings, then answers whether a window shows: {"opened": true} once one
    // is registered, else an error when the started window process ended before it
    // registered or the collector began to stop.
    void openSettings(Reply answer);
    void requestQuit();
    // Applies "startAtLogin", runs save and restores the login registration when
    // save fails.
    Result<QJsonObject> applySettings(const QJsonObject &settings,
                                      const std::function<Result<QJsonObject>()> &save);
    // The shell's capabilities plus "uiConnected".
    QJsonObject status() const;
    void showAlert(const QString &title, const QString &message);

signals:
    void quitRequested();
    void refreshRequested();
    void resumed();
    void clockChanged();

private:
    void releasePrimary(quint64 session);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
