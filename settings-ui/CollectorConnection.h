#pragma once

#include <QString>

namespace kvel {

class IpcClient;
class MainWindow;

// The window's one connection attempt: checks the data directory without creating
// it, reads the installation key without creating it and opens the client. A
// failure is left in the window's status bar; otherwise ready() or disconnected()
// follows from the client.
void connectToCollector(IpcClient &client, MainWindow &window, const QString &dataDir);

} // namespace kvel
