/*
 * Helpers that drive a collector over an IpcClient window inside the test's event loop. One opens
 * the connection and authenticates it with the data directory's installation key; the other makes
 * a single request.
 */
#include "tests/support/CollectorWindow.h"

#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>

namespace kvel::test {

bool openCollectorWindow(IpcClient &window, const QString &dataDir, int timeoutMs)
{
    Result<SecureBytes> key = loadInstallationKey(dataDir, false);
    if (isError(key))
        return false;
    QSignalSpy ready(&window, &IpcClient::ready);
    return !isError(window.open(dataDir, unwrap(std::move(key)))) && ready.wait(timeoutMs);
}

QJsonObject callCollector(IpcClient &window, const QString &method, const QJsonObject &params, int timeoutMs)
{
    std::optional<Result<QJsonObject>> answer;
    window.request(method, params, [&answer](Result<QJsonObject> result) { answer = std::move(result); });
    // qWaitFor keeps the event loop running so the reply callback can fill answer; a time-out
    // gives {}.
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, timeoutMs))
        return {};
    if (isError(*answer))
        return {{"error", QJsonObject{{"code", errorOf(*answer).code}, {"message", errorOf(*answer).message}}}};
    return {{"result", std::get<QJsonObject>(*answer)}};
}

} // namespace kvel::test
