/*
 * Derives a per-directory socket name from a SHA-256 of the canonical path and holds the checked
 * folder open, so the socket is addressed through /proc/self/fd. It also checks that a connected
 * peer runs under the same effective user.
 */
#include "platform/LocalEndpoint.h"

#include "platform/PrivateAccess.h"
#include "platform/PrivateDirectory.h"

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

QString endpointName(const QString &canonicalDirectory)
{
    const QByteArray digest = QCryptographicHash::hash(canonicalDirectory.toUtf8(), QCryptographicHash::Sha256);
    // Thirty-two hex digits are the first 16 bytes of the digest.
    return QStringLiteral("kvel-inkrow-native-") + QString::fromLatin1(digest.toHex().left(32));
}

QString endpointFilePath(const QString &canonicalDirectory)
{
    return canonicalDirectory + u'/' + endpointName(canonicalDirectory);
}

bool LocalEndpointAddress::open(const QString &canonicalDirectory)
{
    close();
    // O_NOFOLLOW rejects a link as the last part of the path; fstat then checks the opened
    // descriptor itself, not the path.
    m_folder.reset(::open(QFile::encodeName(canonicalDirectory).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!m_folder.isValid() || ::fstat(m_folder.get(), &info) != 0 || !S_ISDIR(info.st_mode)
        || !isOwnerOnly(info)) {
        // On any failed check nothing stays held and the name is empty.
        close();
        return false;
    }
    m_name = endpointName(canonicalDirectory);
    return true;
}

QString LocalEndpointAddress::socketPath() const
{
    // Empty while no folder is held.
    return m_folder.isValid() ? QStringLiteral("/proc/self/fd/%1/%2").arg(m_folder.get()).arg(m_name)
                              : QString();
}

void LocalEndpointAddress::close()
{
    m_folder.close();
    m_name.clear();
}

Result<QJsonObject> checkPeerProcess(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return ownershipError();
    struct ucred peer {};
    socklen_t size = sizeof(peer);
    // SO_PEERCRED gives the peer's credentials. A short answer, a pid that is not positive or a
    // uid other than this process's effective uid is refused.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)
        || peer.pid <= 0 || peer.uid != ::geteuid())
        return ownershipError();
    return QJsonObject{{QStringLiteral("pid"), qint64(peer.pid)}, {QStringLiteral("uid"), qint64(peer.uid)}};
}

} // namespace kvel
