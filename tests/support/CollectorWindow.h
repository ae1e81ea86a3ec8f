#pragma once

#include <QJsonObject>
#include <QString>

namespace kvel {
class IpcClient;
}

namespace kvel::test {

// Opens an authenticated window connection to the collector running on dataDir.
// The time limit is for a collector that never answers (generous beside busy loops).
bool openCollectorWindow(IpcClient &window, const QString &dataDir, int timeoutMs = 120000);

// One request over an open window, answered as request mode prints it: {"result"} or
// {"error": {"code", "message"}}; empty when no answer came in time. Much cheaper than
// a request-mode process per call where a test makes many.
QJsonObject callCollector(IpcClient &window, const QString &method, const QJsonObject &params = {},
                          int timeoutMs = 60000);

} // namespace kvel::test
