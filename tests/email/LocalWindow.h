#pragma once

// A settings window's connection to an IpcServer in the test's own process: calls that
// wait for their reply while the event loop turns, and the events that arrived.

#include "ipc/IpcClient.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <optional>

namespace kvel::test {

inline SecureBytes localKey()
{
    return SecureBytes(QByteArray(32, 'k'));
}

class LocalWindow {
public:
    LocalWindow()
    {
        QObject::connect(&m_client, &IpcClient::notification, [this](const QString &event, const Json &) {
            m_events.append(event);
        });
    }

    bool open(const QString &dataDir)
    {
        QSignalSpy ready(&m_client, &IpcClient::ready);
        return !isError(m_client.open(dataDir, localKey())) && ready.wait(10000);
    }

    Result<QJsonObject> call(const QString &method, const QJsonObject &params = {}, int timeoutMs = 30000)
    {
        std::optional<Result<QJsonObject>> reply;
        m_client.request(method, params, [&reply](Result<QJsonObject> result) { reply = std::move(result); });
        if (!QTest::qWaitFor([&] { return reply.has_value(); }, timeoutMs))
            return Error{QStringLiteral("test-timeout"), QStringLiteral("No reply")};
        return std::move(*reply);
    }

    // The value of a call that must succeed.
    const QJsonObject value(const QString &method, const QJsonObject &params = {})
    {
        Result<QJsonObject> reply = call(method, params);
        if (isError(reply))
            qWarning("%s failed: %s %s", qPrintable(method), qPrintable(errorOf(reply).code),
                     qPrintable(errorOf(reply).message));
        return isError(reply) ? QJsonObject() : std::get<0>(reply);
    }

    int events(const QString &name) const { return int(m_events.count(name)); }

private:
    IpcClient m_client;
    QStringList m_events;
};

} // namespace kvel::test
