/*
 * Makes a throwaway certificate authority and server certificates with the openssl command, and
 * adds an authority to Qt's default TLS trust. create writes ca.key and ca.pem, then signServer
 * writes a key, request, extensions file and certificate for "server" signed by that authority.
 * otherServer signs more certificates with the ca.pem and ca.key found beside caFile. Every
 * openssl run works inside the given folder, so all file names passed to it are relative to that
 * folder.
 */
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace kvel::test {
namespace {

// stdout and stderr are merged so that the warning shows openssl's own message; a 60-second
// timeout, a crash or a nonzero exit all count as failure.
bool openssl(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(arguments.join(' ')), process.readAll().constData());
        return false;
    }
    return true;
}

QStringList keyOptions()
{
    // A P-256 EC key; -nodes leaves it unencrypted so a server can load it with no passphrase.
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

// A server key and certificate signed by the authority in folder.
bool signServer(const QString &folder, const QString &name, const QStringList &names)
{
    // Whatever QHostAddress parses becomes an IP entry, anything else a DNS entry: "localhost"
    // gives DNS:localhost and "::1" gives IP:::1.
    QStringList alternatives;
    for (const QString &host : names)
        alternatives << (QHostAddress(host).isNull() ? "DNS:" : "IP:") + host;
    QFile extensions(QDir(folder).filePath(name + ".ext"));
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("subjectAltName=" + alternatives.join(',').toUtf8()
                     + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    extensions.close();
    // The subject CN is the first name, or empty when names is empty; -CAcreateserial makes the
    // serial file on the first signing, and the certificate is valid for two days.
    return openssl(folder, QStringList{"req"} + keyOptions()
                               + QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj",
                                             "/CN=" + names.value(0)})
           && openssl(folder, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                               "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}

} // namespace

bool TestCertificates::create(const QString &folder, const QStringList &names, const QString &authorityName)
{
    // A self-signed authority whose CA and key-signing usages are critical.
    if (!openssl(folder, QStringList{"req", "-x509"} + keyOptions()
                             + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                           "/CN=" + authorityName, "-addext", "basicConstraints=critical,CA:TRUE",
                                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
        || !signServer(folder, "server", names))
        return false;
    // The paths are set only when both steps succeed; on failure the fields keep their earlier
    // values.
    caFile = QDir(folder).filePath("ca.pem");
    certFile = QDir(folder).filePath("server.pem");
    keyFile = QDir(folder).filePath("server.key");
    return true;
}

TestCertificates TestCertificates::otherServer(const QString &name, const QStringList &names) const
{
    // Signing needs ca.key in the same folder as caFile.
    const QString folder = QFileInfo(caFile).path();
    if (!signServer(folder, name, names))
        return {};
    return TestCertificates{caFile, QDir(folder).filePath(name + ".pem"), QDir(folder).filePath(name + ".key")};
}

bool trustCertificateAuthority(const QString &caFile)
{
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(caFile);
    if (authority.isEmpty())
        return false;
    // Only configurations taken from the default after this call see the added authority.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

} // namespace kvel::test
