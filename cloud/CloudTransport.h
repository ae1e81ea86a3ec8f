#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace kvel {

enum class HttpMethod { GET = 0, POST = 1 };

// JSON over HTTPS to the cloud service, one request at a time. Registration, sync
// and printer support share one transport; tests put a double underneath them.
//
// Every request is answered exactly once through done (never when the transport
// was destroyed first). Refusals before sending (server address, path or token,
// size, "busy") are answered inside the call, so callers must accept a completion
// that runs within their own request() or postBytes(). A success is always a JSON
// object; a 2xx array arrives as {"items": [...]}.
class CloudTransport {
public:
    using Done = std::function<void(Result<QJsonObject>)>;

    virtual ~CloudTransport();
    // POST sends body as compact JSON; GET sends nothing and ignores body. An empty
    // token sends no Authorization header (sign-in).
    virtual void request(HttpMethod method, const QUrl &server, const QString &path,
                         const SecureBytes &token, const QJsonObject &body, Done done) = 0;
    // Aborts the running request when it is the printer access request whose body
    // carried this "requestId"; otherwise does nothing. The aborted request is
    // answered through its normal end (as a rule "network").
    virtual void cancel(const QString &supportRequestId) = 0;
    // Always POST; the bytes are sent unchanged (the sealed telemetry envelope).
    virtual void postBytes(const QUrl &server, const QString &path, const SecureBytes &token,
                           const QByteArray &body, Done done) = 0;
};

} // namespace kvel
