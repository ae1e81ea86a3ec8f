#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kvel::test {

// Points HOME and the XDG folders of this process, and so of every program it
// starts, at fresh owner-only folders under root, so that a collector's secret
// store and settings never touch the machine's own.
bool isolateUserFolders(const QString &root);

// A collector program running in server mode on one data directory, headless, until
// the object goes (stopped by its process id). Requests go through the program's own
// request mode, as a script would send them.
class CollectorProcess {
public:
    explicit CollectorProcess(QString program);
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;

    // Runs the server and every request behind this command prefix (see startCommand).
    void setCommandPrefix(const QStringList &prefix) { m_prefix = prefix; }
    // True once the ready line arrived.
    bool start(const QString &dataDir);
    void stop();
    // Ends the server at once (SIGKILL), as a crash would.
    void kill();
    // The program's answer line: {"result": ...} or {"error": {"code", "message"}};
    // {} when it gave no parsable line.
    QJsonObject request(const QString &method, const QJsonObject &params = {}) const;
    // What the server printed on standard error, for failure messages.
    QString log();
    qint64 processId() const { return m_server.processId(); }

private:
    QString m_program;
    QString m_dataDir;
    QStringList m_prefix;
    QProcess m_server;
    QByteArray m_errors;
};

} // namespace kvel::test
