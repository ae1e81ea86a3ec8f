#pragma once

#include "ipc/IpcServer.h"

namespace kvel {

// Wraps a method handler of an object that the server may outlive: once owner is gone
// the request is answered "stopped" / "Collector stopped"; an Error the handler throws
// becomes the reply, anything else thrown becomes fallback.
IpcServer::Handler ownedHandler(const QObject *owner, IpcServer::Handler handler, Error fallback);

} // namespace kvel
