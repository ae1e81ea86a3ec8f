#pragma once

#include "base/Result.h"
#include "platform/FileDescriptor.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

// "kvel-inkrow-native-" and the first 32 hex digits of the SHA-256 of the
// canonical data directory: one collector endpoint per directory.
QString endpointName(const QString &canonicalDirectory);

// Where the endpoint of a data directory lives: a socket of that name inside the
// data directory itself. Every process of the user finds it from the directory
// alone, whatever its environment, and no other user can create, take or block
// a name in that owner-only folder.
QString endpointFilePath(const QString &canonicalDirectory);

// An open hold on the endpoint's folder. The socket is addressed through the
// folder's descriptor ("/proc/self/fd/N/" + name), so the address always fits
// the ~107 bytes of a socket path however long the directory's path is, and no
// link or rename on the way can redirect it after the folder was checked.
class LocalEndpointAddress {
public:
    // Opens the canonical data directory without following a link; it must be a
    // folder of the current user closed to everyone else. False holds nothing.
    bool open(const QString &canonicalDirectory);
    // For QLocalServer::listen and QLocalSocket::connectToServer; valid while
    // this object holds the folder, in this process only.
    QString socketPath() const;
    void close();

private:
    FileDescriptor m_folder;
    QString m_name;
};

// The process at the other end of a connected local socket must run as the same
// user. Result: {"pid", "uid"} of the peer.
Result<QJsonObject> checkPeerProcess(qintptr socketDescriptor);

} // namespace kvel
