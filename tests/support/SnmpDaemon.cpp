/*
 * Starts net-snmp's snmpd in the foreground, using a configuration written into a fresh temporary
 * directory. The file is built from the endpoint settings, the community and an optional v3 user.
 * Readiness is judged by the version banner appearing in the agent's log file. Start makes up to
 * three attempts, each with a newly chosen free port unless a fixed one is set, and stops the
 * process between attempts.
 */
#include "tests/support/SnmpDaemon.h"

#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

namespace kvel::test {

SnmpDaemon::SnmpDaemon() = default;

SnmpDaemon::~SnmpDaemon()
{
    stop();
}

bool SnmpDaemon::start(const QString &community, const SnmpV3User &user)
{
    stop();
    m_dir = std::make_unique<QTemporaryDir>();
    // The persist directory keeps the agent's persistent state inside the temporary directory,
    // through SNMP_PERSISTENT_DIR below.
    if (!m_dir->isValid() || !QDir().mkpath(m_dir->filePath(QStringLiteral("persist"))))
        return false;
    const QString log = m_dir->filePath(QStringLiteral("snmpd.log"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // MIBS is set empty so that the host's own MIBS setting does not reach the agent.
    environment.insert(QStringLiteral("MIBS"), QString());
    environment.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), m_dir->filePath(QStringLiteral("persist")));
    m_process.setProcessEnvironment(environment);
    // Output is discarded; the agent's messages go to the -Lf log file instead.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());

    // A port found free can be taken before snmpd binds it, so each retry picks a new one; with a
    // fixed port the same port is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = m_fixedPort != 0 ? m_fixedPort : freeUdpPort(m_address);
        QString config = QStringLiteral("agentAddress udp:%1:%2\n").arg(m_address.toString()).arg(m_port);
        // Without a community no rocommunity line is written, so there is no community-based read
        // access.
        if (!community.isEmpty())
            config += QStringLiteral("rocommunity %1 %2\n").arg(community, m_clients);
        if (!user.name.isEmpty()) {
            // "SHA256" is written as "SHA-256"; any other protocol name passes through unchanged.
            const QString protocol =
                user.authProtocol == QLatin1String("SHA256") ? QStringLiteral("SHA-256") : user.authProtocol;
            // For user u with MD5, key k and privKey p this gives `createUser u MD5 "k" AES "p"`,
            // then `rouser u priv`; without privKey the AES part is left out and the level is
            // auth.
            config += QStringLiteral("createUser %1 %2 \"%3\"").arg(user.name, protocol, user.authKey);
            if (!user.privKey.isEmpty())
                config += QStringLiteral(" AES \"%1\"").arg(user.privKey);
            config += QStringLiteral("\nrouser %1 %2\n")
                          .arg(user.name, user.privKey.isEmpty() ? QStringLiteral("auth")
                                                                 : QStringLiteral("priv"));
        }
        QFile file(m_dir->filePath(QStringLiteral("snmpd.conf")));
        // If the configuration cannot be written, start returns false before any process runs.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0)
            return false;
        file.close();
        // The old log is removed so that the readiness check cannot match a banner from an earlier
        // attempt.
        QFile::remove(log);
        // -f keeps snmpd in the foreground so the process stays tracked, -C skips the default
        // configuration files, -c names this one, -Lf logs to the file and -p writes the pid file.
        startCommand(m_process, m_prefix, QStringLiteral("/usr/sbin/snmpd"),
                     {QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-c"), file.fileName(),
                      QStringLiteral("-Lf"), log, QStringLiteral("-p"),
                      m_dir->filePath(QStringLiteral("snmpd.pid"))});
        // A process that cannot be started at all ends the start without further attempts.
        if (!m_process.waitForStarted(5000))
            return false;
        // When the banner does not appear within 10 s, the process is stopped and the next attempt
        // begins.
        if (waitForLogText(m_process, log, "NET-SNMP version", 10000))
            return true;
        stop();
    }
    return false;
}

void SnmpDaemon::stop()
{
    // Unlike the SMTP test server, port() keeps its value after a stop.
    stopProcess(m_process, 3000);
}

QString SnmpDaemon::log() const
{
    // Before any start there is no directory, so the log is empty.
    if (!m_dir)
        return {};
    QFile file(m_dir->filePath(QStringLiteral("snmpd.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace kvel::test
