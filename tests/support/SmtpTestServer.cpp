/*
 * Runs a Python SMTP server script as a child process, with the options passed as command-line
 * flags and a fresh temporary directory given as output. The child announces its port on the first
 * standard-output line as "port N". It then writes each accepted message as N.eml, with a JSON
 * summary N.json, into that directory, where messageCount, message and summary read them. Each
 * start stops the previous process and replaces the directory, dropping earlier messages.
 */
#include "tests/support/SmtpTestServer.h"

#include "tests/support/ChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

namespace kvel::test {

SmtpTestServer::SmtpTestServer() = default;

SmtpTestServer::~SmtpTestServer()
{
    stop();
}

bool SmtpTestServer::start(const TestCertificates &certificates, const Options &options)
{
    // Replacing m_dir below also deletes the previous directory and every message in it.
    stop();
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return false;
    // The script path is fixed at build time from the source tree macro.
    QStringList arguments{QStringLiteral(KVEL_SOURCE_DIR "/tests/support/smtp_test_server.py"),
                          "--security", options.implicitTls ? "tls" : "starttls",
                          "--cert", certificates.certFile, "--key", certificates.keyFile,
                          "--out", m_dir->path()};
    // A password is passed only together with a user; an empty user passes neither.
    if (!options.user.isEmpty())
        arguments << "--user" << options.user << "--password" << options.password;
    for (const QString &mechanism : options.excludeMechanisms)
        arguments << "--exclude-mechanism" << mechanism;
    for (const QString &refusal : options.refusals)
        arguments << "--refuse" << refusal;
    if (options.countOnly)
        arguments << "--count-only";
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
    // Waits up to 30 s for one whole line, polling every 100 ms, and stops early if the process
    // has exited.
    const QDeadlineTimer deadline(30000);
    while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
        m_process.waitForReadyRead(100);
    const QByteArray line = m_process.readLine().trimmed();
    // For "port 2525", mid(5) gives "2525". On failure the child's stderr joins the log before the
    // process is stopped.
    if (!line.startsWith("port ")) {
        m_log += m_process.readAllStandardError();
        qWarning("SMTP test server did not start: %s", m_log.constData());
        stop();
        return false;
    }
    // Text that does not parse gives 0, which makes start return false.
    m_port = quint16(line.mid(5).toUInt());
    return m_port != 0;
}

void SmtpTestServer::stop()
{
    stopProcess(m_process, 3000);
    // port() reads 0 after a stop.
    m_port = 0;
}

int SmtpTestServer::messageCount() const
{
    // Counts the JSON summaries, not the .eml files; before any start there is no directory and
    // the count is 0.
    return m_dir ? int(QDir(m_dir->path()).entryList({"*.json"}, QDir::Files).size()) : 0;
}

bool SmtpTestServer::waitForMessages(int count, int timeoutMs)
{
    // Keeps the event loop turning: the client under test usually runs on this thread.
    return QTest::qWaitFor([&] { return messageCount() >= count; }, timeoutMs);
}

QByteArray SmtpTestServer::message(int n) const
{
    // Messages are numbered from 1; a missing file gives empty bytes.
    QFile file(QDir(m_dir->path()).filePath(QString("%1.eml").arg(n)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject SmtpTestServer::summary(int n) const
{
    QFile file(QDir(m_dir->path()).filePath(QString("%1.json").arg(n)));
    // A missing file or text that is not a JSON object gives an empty object.
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

QString SmtpTestServer::log()
{
    // readAllStandardError consumes what it reads, so the log keeps everything read so far.
    m_log += m_process.readAllStandardError();
    return QString::fromUtf8(m_log);
}

} // namespace kvel::test
