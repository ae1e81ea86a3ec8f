/*
 * Runs the Python cloud double over HTTPS, with certificates made fresh on each start. start makes
 * a temporary folder and has openssl write a CA and a server certificate into it. It then writes
 * an empty control file, launches the script with the folder's paths and waits for its port line.
 * setControl, events, log and caFile all work on files in that folder. stop ends the process and
 * takes back only the CA certificates that start added to Qt's default TLS configuration.
 */
#include "tests/support/CloudTestServer.h"

#include "tests/support/ChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSslConfiguration>

namespace kvel::test {

namespace {

const QString serverScript = QStringLiteral(KVEL_SOURCE_DIR "/tests/support/cloud_test_server.py");
const QString defaultCatalog =
    QStringLiteral(KVEL_SOURCE_DIR "/monitoring/resources/bundled_profiles.json");

QString subjectAltNames(const QStringList &names)
{
    QStringList entries;
    for (const QString &name : names)
        entries << (QHostAddress(name).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + name;
    return QStringLiteral("subjectAltName=") + entries.join(QLatin1Char(','));
}

void setDefaultCaCertificates(const QList<QSslCertificate> &certificates)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace

CloudTestServer::CloudTestServer() = default;

CloudTestServer::~CloudTestServer()
{
    stop();
}

bool CloudTestServer::run(const QStringList &arguments)
{
    // openssl runs in the temporary folder, so the relative file names in makeCertificates land
    // there; merged output gives m_log the whole error text.
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir->path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // A hang past 30 s, a crash or a nonzero exit code all count as failure.
    const bool ok = openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
        && openssl.exitCode() == 0;
    if (!ok)
        m_log += QStringLiteral("openssl %1: %2\n")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(openssl.readAll()));
    return ok;
}

bool CloudTestServer::makeCertificates(const QStringList &names)
{
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QFile extensions(m_dir->filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write((subjectAltNames(names) + QStringLiteral("\nextendedKeyUsage=serverAuth\n")).toUtf8());
    extensions.close();
    // Three steps, each only after the previous one succeeded: a self-signed P-256 CA valid for
    // two days, then an unencrypted server key with a request named after the first name, then
    // that request signed by the CA with the names from server.ext.
    return run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
               << ecKey
               << QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                              QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                              QStringLiteral("-subj"), QStringLiteral("/CN=Kvel cloud test CA"),
                              QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                              QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")})
        && run(QStringList{QStringLiteral("req"), QStringLiteral("-new")}
               << ecKey
               << QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                              QStringLiteral("server.csr"), QStringLiteral("-subj"),
                              QStringLiteral("/CN=") + names.value(0)})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
                QStringLiteral("server.pem")});
}

bool CloudTestServer::start(const Options &options)
{
    // Ends any earlier server and withdraws its CA, so one object can be started again.
    stop();
    m_log.clear();
    // A fresh folder per start; replacing the old one deletes its files.
    m_dir = std::make_unique<QTemporaryDir>();
    // The empty control document is written before the script is launched, so it is in place from
    // the server's first moment.
    if (!m_dir->isValid() || !makeCertificates(options.certificateNames) || !setControl({}))
        return false;

    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error goes to a file that log() reads, leaving standard output free for the port
    // line.
    m_process.setStandardErrorFile(m_dir->filePath(QStringLiteral("server.log")));
    m_process.start(QStringLiteral("/usr/bin/python3"),
                    {serverScript, QStringLiteral("--cert"), m_dir->filePath(QStringLiteral("server.pem")),
                     QStringLiteral("--key"), m_dir->filePath(QStringLiteral("server.key")),
                     QStringLiteral("--control"), m_dir->filePath(QStringLiteral("control.json")),
                     QStringLiteral("--events"), m_dir->filePath(QStringLiteral("events.jsonl")),
                     QStringLiteral("--catalog"), defaultCatalog,
                     // A test that crashes leaves no server behind.
                     QStringLiteral("--exit-with-stdin")});
    // The first line on standard output is {"port": N} once the server listens.
    const QDeadlineTimer deadline(30000);
    // Polls in 100 ms steps until a whole line is there, the script has exited or 30 s have
    // passed.
    while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
        m_process.waitForReadyRead(100);
    // No line, a line that is not JSON, or one without a port all give an empty or zero value, so
    // m_port stays 0 and start fails.
    const QJsonObject ready = QJsonDocument::fromJson(m_process.readLine()).object();
    m_port = quint16(ready.value(QStringLiteral("port")).toInt());
    if (m_port == 0) {
        m_log += QStringLiteral("server did not start\n") + log();
        stop();
        return false;
    }
    // Kept in m_trusted so that stop removes exactly these certificates from the default CA list.
    if (options.trusted) {
        m_trusted = QSslCertificate::fromPath(m_dir->filePath(QStringLiteral("ca.pem")));
        setDefaultCaCertificates(QSslConfiguration::defaultConfiguration().caCertificates() + m_trusted);
    }
    return true;
}

void CloudTestServer::stop()
{
    // Runs at every start and in the destructor, so it also runs when no server is running.
    stopProcess(m_process, 3000);
    if (!m_trusted.isEmpty()) {
        // Every copy equal to a trusted certificate goes; other CAs stay.
        QList<QSslCertificate> certificates = QSslConfiguration::defaultConfiguration().caCertificates();
        for (const QSslCertificate &certificate : std::as_const(m_trusted))
            certificates.removeAll(certificate);
        setDefaultCaCertificates(certificates);
        m_trusted.clear();
    }
    m_port = 0;
}

QUrl CloudTestServer::url() const
{
    // Always the IPv4 loopback address, whatever names the certificate holds; after stop the port
    // is 0.
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_port));
}

QString CloudTestServer::caFile() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("ca.pem")) : QString();
}

bool CloudTestServer::setControl(const QJsonObject &control)
{
    // Needs the folder from start. QSaveFile writes to a temporary file and renames it on commit,
    // so the server never reads a half-written control document.
    QSaveFile file(m_dir->filePath(QStringLiteral("control.json")));
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(control).toJson()) >= 0
        && file.commit();
}

QList<QJsonObject> CloudTestServer::events() const
{
    QList<QJsonObject> list;
    // Reads the whole file again on each call; no folder or no file gives an empty list.
    QFile file(m_dir ? m_dir->filePath(QStringLiteral("events.jsonl")) : QString());
    if (!file.open(QIODevice::ReadOnly))
        return list;
    // Blank lines, such as the one after the last newline, are skipped; a line that is not valid
    // JSON becomes an empty object rather than being dropped.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            list.append(QJsonDocument::fromJson(line).object());
    }
    return list;
}

QList<QJsonObject> CloudTestServer::events(const QString &kind, const QString &path) const
{
    QList<QJsonObject> list;
    for (const QJsonObject &event : events()) {
        // An empty path matches every event of the kind; otherwise the event's path must equal it.
        if (event.value(QStringLiteral("event")).toString() == kind
            && (path.isEmpty() || event.value(QStringLiteral("path")).toString() == path))
            list.append(event);
    }
    return list;
}

QString CloudTestServer::log() const
{
    QFile file(m_dir ? m_dir->filePath(QStringLiteral("server.log")) : QString());
    // Only the last 4000 bytes of the script's standard error, after the messages gathered in
    // m_log.
    const QString printed = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(4000)) : QString();
    return m_log + printed;
}

} // namespace kvel::test
