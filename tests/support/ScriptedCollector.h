#pragma once

#include "base/Error.h"
#include "base/Result.h"
#include "core/SecureBytes.h"
#include "ipc/LocalProtocol.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {
class IpcClient;
class IpcServer;
}

namespace kvel::test {

// A stand-in collector for settings window tests: the project's own IpcServer on
// a private data directory, answering each local method as the test scripts it:
// a canned result or error, a result computed from the params, after a delay, or
// held until the test answers it, so that late and reordered replies can be
// staged. "runtime.uiOpened" answers {"primary": true} until scripted otherwise.
class ScriptedCollector : public QObject {
    Q_OBJECT

public:
    using Script = std::function<Result<QJsonObject>(const QJsonObject &params)>;

    struct Request {
        QString method;
        QJsonObject params;
        quint64 session = 0;
    };

    explicit ScriptedCollector(QObject *parent = nullptr);
    ~ScriptedCollector() override;

    // Listens on dataDir (made private when missing) under the given key.
    bool listen(const QString &dataDir, SecureBytes key);
    // Listens under the directory's installation key, created as the collector
    // creates it (run isolateUserFolders first), so a window can read it itself.
    bool listenWithInstallationKey(const QString &dataDir);
    // The canonical data directory.
    QString directory() const;
    // Opens the client on this collector (listen's key) and waits for ready().
    bool connectClient(IpcClient &client, int timeoutMs = 10000);

    void reply(const QString &method, const QJsonObject &result);
    void fail(const QString &method, const Error &error);
    void respond(const QString &method, Script script);
    // Replies of the method leave this much later (0: at once).
    void setDelay(const QString &method, int delayMs);
    // Requests of the method wait until answerHeld; off again with false.
    void hold(const QString &method, bool holding = true);
    int heldCount(const QString &method) const;
    // Answers the index-th waiting request of the method (0 the oldest) and drops it.
    void answerHeld(const QString &method, int index, const Result<QJsonObject> &result);

    // Every request received so far, oldest first.
    QList<Request> requests() const { return m_requests; }
    QList<QJsonObject> paramsOf(const QString &method) const;
    // Waits until the method was requested count times in all.
    bool waitForRequests(const QString &method, int count, int timeoutMs = 10000) const;

    // One event frame to every connected window.
    void notify(const QString &event, const QJsonObject &params = {});
    // The channel server, for the collector's own event code to drive.
    IpcServer &server() { return *m_server; }
    // Ends every connection and stops listening, as a collector that went away.
    void close();

Q_SIGNALS:
    void requested(const QString &method, const QJsonObject &params);

private:
    struct Entry {
        Script script;
        int delayMs = 0;
        bool hold = false;
    };
    struct Held {
        QString method;
        Reply reply;
    };

    void ensureHandler(const QString &method);
    void handle(const QString &method, quint64 session, const QJsonObject &params, Reply reply);

    std::unique_ptr<IpcServer> m_server;
    SecureBytes m_key;
    QHash<QString, Entry> m_scripts;
    QList<Request> m_requests;
    QList<Held> m_held;
};

} // namespace kvel::test
