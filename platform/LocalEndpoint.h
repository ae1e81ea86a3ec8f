#pragma once

#include "core/Result.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

// "kvel-inkrow-native-" and the first 32 hex digits of the SHA-256 of the
// canonical data directory: one collector endpoint per directory.
QString endpointName(const QString &canonicalDirectory);

// Where every local endpoint lives: the user's runtime folder when it is private,
// else the temporary folder. Never the data directory, whose paths can exceed the
// ~107 bytes a Unix socket path may have.
QString localEndpointFolder();

// Full socket path of an endpoint name, for QLocalServer::listen and connectToServer.
QString localEndpointPath(const QString &name);

// The process at the other end of a connected local socket must run as the same
// user. Result: {"pid", "uid"} of the peer.
Result<QJsonObject> checkPeerProcess(qintptr socketDescriptor);

} // namespace kvel
