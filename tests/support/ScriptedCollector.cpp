/*
 * Stands in for the collector's IPC server, answering each local method from a per-method entry
 * that the test scripts. The first time a method is scripted, ensureHandler registers it with the
 * server. After that, handle records every request and answers it in one of three ways: at once,
 * after a timer, or by parking the reply in m_held until answerHeld is called. m_key is filled by
 * listen, or by the key loader passed in listenWithInstallationKey, so that connectClient can open
 * a client under the same key.
 */
#include "tests/support/ScriptedCollector.h"

#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"
#include "ipc/IpcServer.h"
#include "platform/PrivateDirectory.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace kvel::test {

ScriptedCollector::ScriptedCollector(QObject *parent)
    : QObject(parent)
    , m_server(std::make_unique<IpcServer>())
{
    // Scripted through reply like any other method, so a later reply, fail or respond for
    // runtime.uiOpened replaces this answer.
    reply(QStringLiteral("runtime.uiOpened"), {{"primary", true}});
}

ScriptedCollector::~ScriptedCollector() = default;

bool ScriptedCollector::listen(const QString &dataDir, SecureBytes key)
{
    // A failure while preparing the directory returns false before the server is asked to listen.
    if (isError(ensurePrivateDirectory(dataDir, true)))
        return false;
    // A copy is kept because the key is moved into the server next, and connectClient needs it
    // afterwards.
    m_key = key;
    return !isError(m_server->listen(dataDir, std::move(key)));
}

bool ScriptedCollector::listenWithInstallationKey(const QString &dataDir)
{
    if (isError(ensurePrivateDirectory(dataDir, true)))
        return false;
    // The server calls this loader itself; the key is remembered only when loading succeeded, and
    // the whole variant, error included, goes back to the server.
    return !isError(m_server->listen(dataDir, [this](const QString &owned) {
        auto key = loadInstallationKey(owned, true);
        if (std::holds_alternative<SecureBytes>(key))
            m_key = std::get<SecureBytes>(key);
        return key;
    }));
}

QString ScriptedCollector::directory() const
{
    return m_server->directory();
}

bool ScriptedCollector::connectClient(IpcClient &client, int timeoutMs)
{
    QSignalSpy ready(&client, &IpcClient::ready);
    if (isError(client.open(directory(), m_key)))
        return false;
    // ready may already have fired during open, before wait starts; wait then times out, but the
    // spy holds the emission, so isEmpty still reports success.
    return ready.wait(timeoutMs) || !ready.isEmpty();
}

void ScriptedCollector::reply(const QString &method, const QJsonObject &result)
{
    // The result is captured by value, so every request gets the same object whatever its params.
    respond(method, [result](const QJsonObject &) -> Result<QJsonObject> { return result; });
}

void ScriptedCollector::fail(const QString &method, const Error &error)
{
    respond(method, [error](const QJsonObject &) -> Result<QJsonObject> { return error; });
}

void ScriptedCollector::respond(const QString &method, Script script)
{
    ensureHandler(method);
    // After ensureHandler the entry exists, so only the script changes and any delay or hold
    // setting stays.
    m_scripts[method].script = std::move(script);
}

void ScriptedCollector::setDelay(const QString &method, int delayMs)
{
    ensureHandler(method);
    m_scripts[method].delayMs = delayMs;
}

void ScriptedCollector::hold(const QString &method, bool holding)
{
    ensureHandler(method);
    m_scripts[method].hold = holding;
}

int ScriptedCollector::heldCount(const QString &method) const
{
    // Only requests still waiting count, because answerHeld removes each one it answers.
    return int(std::count_if(m_held.begin(), m_held.end(), [&](const Held &held) { return held.method == method; }));
}

void ScriptedCollector::answerHeld(const QString &method, int index, const Result<QJsonObject> &result)
{
    // index counts down over matching entries only; with held [a, b, a] and index 1 for a, the
    // first a lowers index to 0 and is skipped, and the third a is answered.
    for (qsizetype i = 0; i < m_held.size(); ++i) {
        if (m_held[i].method != method || index-- > 0)
            continue;
        // The entry leaves the list before its reply runs, so anything the reply triggers already
        // sees it gone.
        const Reply reply = m_held.takeAt(i).reply;
        reply(result);
        return;
    }
    // With no such held request the test run aborts instead of leaving a request waiting
    // unnoticed.
    qFatal("ScriptedCollector: no held request of %s", qPrintable(method));
}

QList<QJsonObject> ScriptedCollector::paramsOf(const QString &method) const
{
    QList<QJsonObject> params;
    for (const Request &request : m_requests) {
        if (request.method == method)
            params.append(request.params);
    }
    return params;
}

bool ScriptedCollector::waitForRequests(const QString &method, int count, int timeoutMs) const
{
    // qWaitFor turns the event loop while polling, so requests arriving on this thread get
    // handled; requests from every session count.
    return QTest::qWaitFor([&] { return paramsOf(method).size() >= count; }, timeoutMs);
}

void ScriptedCollector::notify(const QString &event, const QJsonObject &params)
{
    m_server->notify(event, params);
}

void ScriptedCollector::close()
{
    m_server->close();
}

void ScriptedCollector::ensureHandler(const QString &method)
{
    if (m_scripts.contains(method))
        return;
    // The default script answers an empty object, so a method that only has a delay or a hold
    // still gets a reply.
    m_scripts.insert(method, Entry{[](const QJsonObject &) -> Result<QJsonObject> { return QJsonObject(); }});
    m_server->handleSession(method, [this, method](quint64 session, const QJsonObject &params, Reply reply) {
        handle(method, session, params, std::move(reply));
    });
}

void ScriptedCollector::handle(const QString &method, quint64 session, const QJsonObject &params, Reply reply)
{
    // Recorded before the script runs, so paramsOf and waitForRequests also see requests that are
    // held.
    m_requests.append(Request{method, params, session});
    const Entry entry = m_scripts.value(method); // a script may rescript
    if (entry.hold) {
        m_held.append(Held{method, std::move(reply)});
    } else {
        // The script runs at request time even when the reply is delayed; the timer only postpones
        // sending the result.
        Result<QJsonObject> result = entry.script(params);
        if (entry.delayMs <= 0)
            reply(result);
        else
            QTimer::singleShot(entry.delayMs, this, [reply = std::move(reply), result] { reply(result); });
    }
    // Emitted for every request after its reply was sent, scheduled or parked.
    Q_EMIT requested(method, params);
}

} // namespace kvel::test
