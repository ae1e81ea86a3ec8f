/*
 * Opens the client to the collector in three steps: find the collector's directory, load the
 * installation key, then open with that key. It stops at the first failure and leaves its message
 * in the window's status bar.
 */
#include "settings-ui/CollectorConnection.h"

#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"
#include "settings-ui/MainWindow.h"

#include <QStatusBar>

namespace kvel {

void connectToCollector(IpcClient &client, MainWindow &window, const QString &dataDir)
{
    const Result<QString> directory = collectorDirectory(dataDir);
    if (isError(directory)) {
        window.statusBar()->showMessage(QStringLiteral("Start the native collector before opening settings. ")
                                        + errorOf(directory).message);
        return;
    }
    const QString canonical = std::get<QString>(directory);
    auto key = loadInstallationKey(canonical, false);
    if (std::holds_alternative<Error>(key)) {
        window.statusBar()->showMessage(std::get<Error>(key).message
                                        + QStringLiteral(" Check secure storage and app signing."));
        return;
    }
    const auto opened = client.open(canonical, std::move(std::get<SecureBytes>(key)));
    // The local copy is cleared once the key has been handed to open.
    std::get<SecureBytes>(key).clear();
    if (isError(opened))
        window.statusBar()->showMessage(errorOf(opened).message);
}

} // namespace kvel
