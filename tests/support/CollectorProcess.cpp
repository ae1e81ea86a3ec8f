/*
 * Gives tests a private home for collector programs and drives one collector as child processes.
 * isolateUserFolders changes this process's environment, so it belongs before any collector
 * starts. start launches the headless server and waits for its ready line. request then starts a
 * second, short-lived process of the same program for each call, on the same data directory.
 */
#include "tests/support/CollectorProcess.h"

#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>

namespace kvel::test {
namespace {

// Limits for a collector that hangs, not speed goals: beside busy loops a sanitized
// collector has needed more than 20 s to start and open a window connection.
constexpr int startMs = 120000;
constexpr int requestMs = 40000;

} // namespace

bool isolateUserFolders(const QString &root)
{
    const std::pair<const char *, const char *> folders[] = {
        {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto &[variable, name] : folders) {
        const QString path = root + QLatin1Char('/') + QLatin1String(name);
        // Owner-only folders (read, write, search); the first one that cannot be made or
        // restricted ends the loop, with earlier variables already changed.
        if (!QDir().mkpath(path) || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return false;
        qputenv(variable, QFile::encodeName(path));
    }
    // Unset so that started programs find no display and no data directory inherited from the
    // machine.
    for (const char *variable : {"KVEL_DATA_DIR", "DISPLAY", "WAYLAND_DISPLAY"})
        qunsetenv(variable);
    return true;
}

CollectorProcess::CollectorProcess(QString program)
    : m_program(std::move(program))
{
}

CollectorProcess::~CollectorProcess()
{
    stop();
}

bool CollectorProcess::start(const QString &dataDir)
{
    m_dataDir = dataDir;
    startCommand(m_server, m_prefix, m_program, {QStringLiteral("--headless"), QStringLiteral("--data-dir"), dataDir});
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Stops at the first newline, after 120 s in all, or when no output comes within the wait, as
    // happens when the program exits.
    while (!out.contains('\n') && timer.elapsed() < startMs && m_server.waitForReadyRead(startMs))
        out += m_server.readAllStandardOutput();
    // Only this exact line, with nothing before or after it, counts as ready.
    return out == "{\"ready\":true,\"native\":true}\n";
}

void CollectorProcess::stop()
{
    stopProcess(m_server, 5000);
}

void CollectorProcess::kill()
{
    m_server.kill();
    m_server.waitForFinished(5000);
}

QJsonObject CollectorProcess::request(const QString &method, const QJsonObject &params) const
{
    QProcess client;
    startCommand(client, m_prefix, m_program,
                 {QStringLiteral("--data-dir"), m_dataDir, QStringLiteral("--request"), method});
    if (!client.waitForStarted())
        return {};
    // Parameters go on standard input as one compact JSON document; closing the channel marks its
    // end.
    client.write(QJsonDocument(params).toJson(QJsonDocument::Compact));
    client.closeWriteChannel();
    // A client still running after 40 s is killed and the answer is {}.
    if (!client.waitForFinished(requestMs)) {
        client.kill();
        client.waitForFinished();
        return {};
    }
    return QJsonDocument::fromJson(client.readAllStandardOutput().trimmed()).object();
}

QString CollectorProcess::log()
{
    // Reading standard error empties Qt's buffer, so the text is kept in m_errors and each call
    // returns everything so far.
    m_errors += m_server.readAllStandardError();
    return QString::fromUtf8(m_errors);
}

} // namespace kvel::test
