#include "settings-ui/CollectorConnection.h"

#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"
#include "platform/PrivateDirectory.h"
#include "settings-ui/MainWindow.h"

#include <QDir>
#include <QFileInfo>
#include <QStatusBar>

namespace kvel {

void connectToCollector(IpcClient &client, MainWindow &window, const QString &dataDir)
{
    const QFileInfo folder(dataDir);
    const auto directory = ensurePrivateDirectory(folder.absoluteFilePath(), false);
    if (isError(directory)) {
        // A folder that is not there is no ownership problem: no collector ever ran on it.
        const bool missing = !folder.exists() && !folder.isSymLink();
        window.statusBar()->showMessage(
            QStringLiteral("Start the native collector before opening settings. ")
            + (missing ? QStringLiteral("No collector runs for %1: the folder does not exist.")
                             .arg(QDir::toNativeSeparators(folder.absoluteFilePath()))
                       : errorOf(directory).message));
        return;
    }
    const QString canonical = std::get<QJsonObject>(directory).value(QStringLiteral("directory")).toString();
    auto key = loadInstallationKey(canonical, false);
    if (std::holds_alternative<Error>(key)) {
        window.statusBar()->showMessage(std::get<Error>(key).message
                                        + QStringLiteral(" Check secure storage and app signing."));
        return;
    }
    const auto opened = client.open(canonical, std::move(std::get<SecureBytes>(key)));
    std::get<SecureBytes>(key).clear();
    if (isError(opened))
        window.statusBar()->showMessage(errorOf(opened).message);
}

} // namespace kvel
