/*
 * Wraps a handler so that requests reaching an owner already destroyed get a "stopped" error, and
 * exceptions the handler throws become error replies.
 */
#include "ipc/OwnedHandler.h"

#include <QPointer>

namespace kvel {

IpcServer::Handler ownedHandler(const QObject *owner, IpcServer::Handler handler, Error fallback)
{
    return [alive = QPointer<const QObject>(owner), handler = std::move(handler),
            fallback = std::move(fallback)](const QJsonObject &params, Reply reply) {
        // The QPointer turns null once owner is destroyed, and it is checked anew on every
        // request.
        if (!alive) {
            reply(Error{QStringLiteral("stopped"), QStringLiteral("Collector stopped")});
            return;
        }
        try {
            handler(params, reply);
        } catch (const Error &error) {
            reply(error);
        } catch (...) {
            reply(fallback);
        }
    };
}

} // namespace kvel
