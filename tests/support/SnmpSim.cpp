/*
 * Runs an snmpsimd agent that serves copies of .snmprec recordings from a private temporary
 * folder, and reads back what it logged. start lays out a data and a cache folder the agent can
 * still enter after it drops root privileges. It then builds the command line (folders, logging,
 * v3 users, one UDP endpoint per chosen port), launches the agent through the command prefix and
 * waits until it listens, trying up to three times with fresh ports. Readiness comes from the
 * log's "Listening at" line, or, when quiet, from the kernel's UDP socket table. log and
 * answeredRequests read every per-attempt log left in the folder, so earlier failed attempts count
 * too.
 */
#include "tests/support/SnmpSim.h"

#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>
#include <QFile>
#include <QFileInfo>
#include <QUdpSocket>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace kvel::test {

namespace {

bool copyReadable(const QString &from, const QString &to)
{
    // Creates the destination's parent first, so a copy into a context subfolder of data works.
    QDir().mkpath(QFileInfo(to).path());
    if (!QFile::copy(from, to))
        return false;
    // The mode is set to 0644 explicitly, so an agent running as another user can read the copy
    // whatever the source's mode was.
    return QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                         | QFile::ReadOther);
}

// The agent drops root privileges; every folder on the way must let it in.
void openToAll(const QString &path)
{
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                    | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                    | QFile::ExeOther);
}

// A quiet agent says nothing when it is ready: its socket shows up in the
// kernel's table of bound UDP sockets.
bool waitForUdpBind(const QProcess &process, const QHostAddress &address, quint16 port, int timeoutMs)
{
    const QByteArray local = QByteArray::number(qToBigEndian(address.toIPv4Address()), 16)
                                 .toUpper()
                                 .rightJustified(8, '0')
        + ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QElapsedTimer timer;
    timer.start();
    // Polls every 20 ms until the socket appears, the process exits or the timeout passes; the
    // table is reopened each time to see the current sockets.
    while (process.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs) {
        QFile table(QStringLiteral("/proc/net/udp"));
        if (table.open(QIODevice::ReadOnly) && table.readAll().contains(' ' + local + ' '))
            return true;
        QThread::msleep(20);
    }
    return false;
}

} // namespace

// Binding port 0 lets the kernel choose; the socket closes on return, so another bind can take the
// port at any time. Returns 0 when the bind fails.
quint16 freeUdpPort(const QHostAddress &address)
{
    QUdpSocket socket;
    if (!socket.bind(address, 0))
        return 0;
    return socket.localPort();
}

SnmpSim::SnmpSim() = default;

SnmpSim::~SnmpSim()
{
    stop();
}

bool SnmpSim::start(const QStringList &recordings, const QList<SnmpV3User> &users,
                    const QString &v3Recording)
{
    // Stopping first keeps a second start from leaving the old agent running; the new
    // QTemporaryDir replaces the old one, which removes its folder.
    stop();
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return false;
    const QString data = m_dir->filePath(QStringLiteral("data"));
    const QString cache = m_dir->filePath(QStringLiteral("cache"));
    QDir().mkpath(data);
    QDir().mkpath(cache);
    // The temporary root and data are opened to all; cache is instead handed to the unprivileged
    // user below.
    openToAll(m_dir->path());
    openToAll(data);
    for (const QString &recording : recordings) {
        // The file keeps its base name, which the agent uses as the community.
        if (!copyReadable(recording, data + QLatin1Char('/') + QFileInfo(recording).fileName()))
            return false;
    }
    if (!v3Recording.isEmpty()) {
        // The v3 recording goes under this subfolder of data as 127.0.0.1.snmprec; copyReadable
        // creates the subfolder with default permissions, so it is opened afterwards.
        const QString emptyContext = data + QStringLiteral("/1.3.6.1.6.1.1.0");
        if (!copyReadable(v3Recording, emptyContext + QStringLiteral("/127.0.0.1.snmprec")))
            return false;
        openToAll(emptyContext);
    }

    QStringList arguments{QStringLiteral("--data-dir=") + data,
                          QStringLiteral("--cache-dir=") + cache,
                          m_quiet ? QStringLiteral("--logging-method=null") : QStringLiteral("--logging-method=stdout")};
    // Only as root is the agent told to drop to nobody/nogroup; it must then write its cache as
    // that user, so a missing user or group or a failed chown fails start.
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        const group *nogroup = ::getgrnam("nogroup");
        if (nobody == nullptr || nogroup == nullptr || ::chown(cache.toLocal8Bit().constData(),
                                                               nobody->pw_uid, nogroup->gr_gid) != 0)
            return false;
        arguments << QStringLiteral("--process-user=nobody")
                  << QStringLiteral("--process-group=nogroup");
    }
    for (const SnmpV3User &user : users) {
        arguments << QStringLiteral("--v3-user=") + user.name
                  << QStringLiteral("--v3-auth-key=") + user.authKey
                  << QStringLiteral("--v3-auth-proto=") + user.authProtocol;
        // A user with a privKey also gets privacy, always with AES; without one it has
        // authentication only.
        if (!user.privKey.isEmpty())
            arguments << QStringLiteral("--v3-priv-key=") + user.privKey
                      << QStringLiteral("--v3-priv-proto=AES");
    }

    // The port may be taken between the probe and the agent's bind: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fixed port is reused on every attempt; otherwise each attempt probes a new free port.
        m_port = m_fixedPort != 0 ? m_fixedPort : freeUdpPort(m_address);
        m_ports = {m_port};
        // Held until all are chosen, so that no two are the same.
        std::vector<std::unique_ptr<QUdpSocket>> held;
        // Example with an endpoint count of 3 and m_port 40000: held sockets might get 40001 and
        // 40002, giving ports {40000, 40001, 40002}. Because m_port itself is not held, a held
        // socket can get it, and the contains check then skips it.
        while (m_ports.size() < m_endpointCount) {
            held.push_back(std::make_unique<QUdpSocket>());
            if (!held.back()->bind(m_address, 0))
                return false;
            if (!m_ports.contains(held.back()->localPort()))
                m_ports << held.back()->localPort();
        }
        // Released just before launch so that the agent can bind these ports.
        held.clear();
        QStringList endpoints;
        for (const quint16 port : std::as_const(m_ports))
            endpoints << QStringLiteral("--agent-udpv4-endpoint=%1:%2").arg(m_address.toString()).arg(port);
        // One log per attempt, so a retry does not overwrite the output of the attempt that
        // failed; stderr is appended to the same file.
        const QString logPath = m_dir->filePath(QStringLiteral("agent-%1.log").arg(attempt));
        m_process.setStandardOutputFile(logPath);
        m_process.setStandardErrorFile(logPath, QIODevice::Append);
        m_process.setWorkingDirectory(m_dir->path());
        startCommand(m_process, m_prefix, QStringLiteral("snmpsimd"), QStringList(arguments) << endpoints);
        if (!m_process.waitForStarted(5000))
            return false;
        // The quiet check looks at the last port only.
        if (m_quiet ? waitForUdpBind(m_process, m_address, m_ports.last(), 20000)
                    : waitForLogText(m_process, logPath, "Listening at", 20000))
            return true;
        // Stops the failed agent before the next attempt; the folder and its logs stay.
        stop();
    }
    return false;
}

void SnmpSim::stop()
{
    stopProcess(m_process, 3000);
}

QString SnmpSim::log() const
{
    // Before any start there is no folder and so no log.
    if (!m_dir)
        return {};
    QString text;
    // Keeps the last 4000 bytes of each attempt's log.
    for (const QFileInfo &entry :
         QDir(m_dir->path()).entryInfoList({QStringLiteral("agent-*.log")}, QDir::Files)) {
        QFile file(entry.filePath());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll().right(4000));
    }
    return text;
}

} // namespace kvel::test

namespace kvel::test {

int SnmpSim::answeredRequests() const
{
    if (!m_dir)
        return 0;
    // Counts "Request var-binds" lines over all attempts; a quiet agent writes none, so this stays
    // 0.
    int count = 0;
    for (const QFileInfo &entry :
         QDir(m_dir->path()).entryInfoList({QStringLiteral("agent-*.log")}, QDir::Files)) {
        QFile file(entry.filePath());
        if (file.open(QIODevice::ReadOnly))
            count += int(file.readAll().count("Request var-binds"));
    }
    return count;
}

} // namespace kvel::test
