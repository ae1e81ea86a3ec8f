#include "tests/support/SystemTrust.h"

#include <QFile>
#include <QProcess>

namespace kvel::test {

namespace {

const QString systemCertificates = QStringLiteral("/etc/ssl/certs");

} // namespace

bool SystemTrust::prepare(const QString &caFile)
{
    // OpenSSL finds a CA in a folder by the hash of its subject name.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"), QStringLiteral("-in"),
                   caFile});
    if (!m_dir.isValid() || !openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        m_log = QStringLiteral("openssl x509 -hash failed: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
        return false;
    }
    const QString hash = QString::fromLatin1(openssl.readAllStandardOutput().trimmed());
    if (!QFile::copy(caFile, m_dir.filePath(hash + QStringLiteral(".0")))) {
        m_log = QStringLiteral("could not copy the CA into ") + m_dir.path();
        return false;
    }
    return true;
}

QStringList SystemTrust::commandPrefix() const
{
    // unshare and sh exec the program, so it keeps the process id the test started.
    return {QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
            QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("mount --bind '%1' '%2' && exec \"$0\" \"$@\"").arg(m_dir.path(), systemCertificates)};
}

} // namespace kvel::test
