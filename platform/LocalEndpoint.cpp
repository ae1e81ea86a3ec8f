#include "platform/LocalEndpoint.h"

#include "platform/PrivateDirectory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

QString endpointName(const QString &canonicalDirectory)
{
    const QByteArray digest = QCryptographicHash::hash(canonicalDirectory.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("kvel-inkrow-native-") + QString::fromLatin1(digest.toHex().left(32));
}

QString localEndpointFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat info {};
    if (QDir::isAbsolutePath(runtime) && ::lstat(QFile::encodeName(runtime).constData(), &info) == 0
        && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0)
        return QDir::cleanPath(runtime);
    return QDir::tempPath();
}

QString localEndpointPath(const QString &name)
{
    return localEndpointFolder() + u'/' + name;
}

Result<QJsonObject> checkPeerProcess(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return ownershipError();
    struct ucred peer {};
    socklen_t size = sizeof(peer);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)
        || peer.pid <= 0 || peer.uid != ::geteuid())
        return ownershipError();
    return QJsonObject{{QStringLiteral("pid"), qint64(peer.pid)}, {QStringLiteral("uid"), qint64(peer.uid)}};
}

} // namespace kvel
