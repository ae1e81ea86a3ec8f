/*
 * Runs one HTTP request at a time against a server URL that validateServerUrl accepts, with an
 * optional bearer token, and reports its outcome as a JSON object or an Error through a Done
 * callback, called at most once. request and postBytes both lead to requestBytes, which refuses
 * bad paths, tokens, oversized bodies and a second concurrent request by calling done at once,
 * then records the reply in inFlight. Handlers on the reply collect its body into a shared
 * Pending, capped by replyCap, and a single-shot timer bounds the whole request; all of them end
 * in one finish step that tears the reply down and calls done. cancel aborts only the access
 * request carrying a matching id, and the destructor aborts the in-flight reply without calling
 * its callback.
 */
#include "cloud/CloudClient.h"

#include "cloud/ServerUrl.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

namespace kvel {

namespace {

constexpr qsizetype requestLimit = 8 * 1024 * 1024;
constexpr qint64 catalogCap = 256 * 1024;
constexpr qint64 supportCap = 16 * 1024;
constexpr qint64 defaultCap = 2 * 1024 * 1024;
const QString accessPath = QStringLiteral("/api/printer-support/access");
// The reply property that cancel compares with its argument; requestBytes sets it only on access
// requests.
const char *const supportRequestIdProperty = "supportRequestId";

Error failure(const char *code, const char *message)
{
    return Error{QString::fromLatin1(code), QString::fromLatin1(message)};
}

// The exact catalog path is tested first because it also starts with the support prefix; in the
// other order the catalog would get the 16 KiB cap.
qint64 replyCap(const QString &path)
{
    if (path == QLatin1String("/api/printer-support/catalog"))
        return catalogCap;
    if (path.startsWith(QLatin1String("/api/printer-support/")))
        return supportCap;
    return defaultCap;
}

// The code carries the status, so a 404 gives "http-404" with the generic message.
Error httpFailure(int status)
{
    QString message = QStringLiteral("Cloud request failed");
    if (status == 401)
        message = QStringLiteral("Authentication expired or invalid. Authenticate again.");
    else if (status == 403)
        message = QStringLiteral("Access denied by the cloud service. Check your access rights.");
    return Error{QStringLiteral("http-%1").arg(status), message};
}

// A CR or LF in the token would end the Authorization header line early, so such tokens are
// refused.
bool hasLineBreak(const QByteArray &bytes)
{
    return bytes.contains('\r') || bytes.contains('\n');
}

// The reply of one request in flight, shared by the handlers attached to it.
struct Pending {
    // Shared by the handlers of one reply: received holds at most cap + 1 bytes, and finished
    // stops a second completion.
    QByteArray received;
    CloudTransport::Done done;
    bool finished = false;
};

} // namespace

struct CloudClient::Impl {
    QNetworkAccessManager *manager = nullptr;
    // QPointer turns null once the reply is deleted; finish also clears it, so a set value means a
    // request is still running.
    QPointer<QNetworkReply> inFlight;
    bool allowLoopbackHttp = false;
    std::chrono::milliseconds limit;
};

CloudClient::CloudClient(bool allowLoopbackHttp, QObject *parent, std::chrono::milliseconds limit)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->manager = new QNetworkAccessManager(this);
    d->allowLoopbackHttp = allowLoopbackHttp;
    d->limit = limit;
}

CloudClient::~CloudClient()
{
    // Disconnecting first keeps the abort's finished signal from running finish, so the pending
    // callback is never called during destruction.
    if (QNetworkReply *reply = d->inFlight.data()) {
        QObject::disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    delete d->manager;
}

void CloudClient::request(HttpMethod method, const QUrl &server, const QString &path, const SecureBytes &token,
                          const QJsonObject &body, Done done)
{
    // Only POST carries a body; a GET sends an empty one.
    const QByteArray bytes =
        method == HttpMethod::POST ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
    requestBytes(method, server, path, token, bytes, std::move(done));
}

void CloudClient::postBytes(const QUrl &server, const QString &path, const SecureBytes &token,
                            const QByteArray &body, Done done)
{
    requestBytes(HttpMethod::POST, server, path, token, body, std::move(done));
}

void CloudClient::cancel(const QString &supportRequestId)
{
    QNetworkReply *reply = d->inFlight.data();
    // An abort reaches the finished handler, which reports it as a network failure.
    if (reply && reply->property(supportRequestIdProperty).toString() == supportRequestId)
        reply->abort();
}

void CloudClient::requestBytes(HttpMethod method, const QUrl &server, const QString &path,
                               const SecureBytes &token, const QByteArray &body, Done done)
{
    const auto validated = validateServerUrl(server.toString(QUrl::FullyEncoded), d->allowLoopbackHttp);
    if (isError(validated)) {
        done(errorOf(validated));
        return;
    }
    // The plain copy of the token is wiped by Wipe's destructor on every return path below, the
    // early refusals included.
    QByteArray tokenBytes = token.toByteArray();
    const struct Wipe {
        QByteArray &bytes;
        ~Wipe() { wipeBytes(bytes); }
    } wipeToken{tokenBytes};
    // The path must start with exactly one slash and, like the token, contain no line break.
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//"))
        || path.contains(QLatin1Char('\r')) || path.contains(QLatin1Char('\n')) || hasLineBreak(tokenBytes)) {
        done(failure("invalid-request", "Invalid cloud request"));
        return;
    }
    if (body.size() > requestLimit) {
        done(failure("request-too-large", "Cloud request exceeds 8 MiB"));
        return;
    }
    // A second call while one request runs fails with "busy" at once instead of queueing.
    if (d->inFlight) {
        done(failure("busy", "Another cloud request is running"));
        return;
    }

    QNetworkRequest request(
        QUrl(std::get<QUrl>(validated).toString(QUrl::FullyEncoded) + path, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!tokenBytes.isEmpty()) {
        QByteArray authorization = QByteArrayLiteral("Bearer ") + tokenBytes;
        request.setRawHeader(QByteArrayLiteral("Authorization"), authorization);
        // Only the local header copy is wiped; the request keeps its own.
        wipeBytes(authorization);
    }
    // A redirect is not followed: its 3xx status reaches the finished handler and fails as
    // "http-3xx".
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // One request at a time gains nothing from HTTP/2, and Qt 6.4 leaves the next
    // request hanging when one is aborted while HTTP/2 is being negotiated.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);

    QNetworkReply *reply =
        method == HttpMethod::POST ? d->manager->post(request, body) : d->manager->get(request);
    d->inFlight = reply;
    if (path == accessPath) {
        const QString requestId =
            QJsonDocument::fromJson(body).object().value(QStringLiteral("requestId")).toString();
        reply->setProperty(supportRequestIdProperty, requestId);
    }
    const qint64 cap = replyCap(path);
    // Buffering one byte past the cap is enough to see that a reply is too large without holding
    // more of it.
    reply->setReadBufferSize(cap + 1);

    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    // Parented to the reply, the timer is deleted with it.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    // A time limit: a coarse timer could end it up to a second early.
    timer->setTimerType(Qt::PreciseTimer);

    // Marking finished first and disconnecting stops re-entry from signals the abort below raises;
    // inFlight is cleared before done runs, so done can start the next request without getting
    // "busy".
    const auto finish = [this, reply, timer, pending](Result<QJsonObject> result) {
        if (pending->finished)
            return;
        pending->finished = true;
        timer->stop();
        QObject::disconnect(reply, nullptr, this, nullptr);
        QObject::disconnect(timer, nullptr, this, nullptr);
        if (d->inFlight == reply)
            d->inFlight.clear();
        if (!reply->isFinished())
            reply->abort();
        // deleteLater, since finish may run inside one of the reply's own signals.
        reply->deleteLater();
        pending->received.clear();
        Done completion = std::move(pending->done);
        completion(std::move(result));
    };
    // Reads what has arrived; false once the reply went over its cap (and was finished).
    const auto read = [reply, cap, pending, finish]() {
        // A Content-Length above the cap fails before any body is read; otherwise at most cap −
        // received + 1 bytes are taken, so with cap 16384 and 16000 received the read is up to 385
        // bytes.
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!announced.isValid() || announced.toLongLong() <= cap) {
            if (reply->isOpen())  // an aborted reply has nothing more to read
                pending->received.append(reply->read(cap - pending->received.size() + 1));
            if (pending->received.size() <= cap)
                return true;
        }
        finish(failure("response-too-large", "Cloud response exceeds its allowed size"));
        return false;
    };
    const auto arrived = [pending, read] {
        if (!pending->finished)
            read();
    };
    // The announced length is known before any body arrives.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, arrived);
    QObject::connect(reply, &QNetworkReply::readyRead, this, arrived);
    // The last bytes are read first; read already finished the request if the body went over its
    // cap.
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, pending, read, finish] {
        if (pending->finished || !read())
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Status 0 means no HTTP reply arrived; a 2xx with a transfer error counts as a network
        // failure too.
        if (status == 0) {
            finish(failure("network", "Cloud connection failed"));
        } else if (status < 200 || status > 299) {
            finish(httpFailure(status));
        } else if (reply->error() != QNetworkReply::NoError) {
            finish(failure("network", "Cloud connection failed"));
        } else {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(pending->received, &error);
            // An empty or malformed body, or a bare scalar, is "invalid-response"; a top-level
            // array is wrapped as {"items": [...]}.
            if (error.error != QJsonParseError::NoError || !(document.isObject() || document.isArray()))
                finish(failure("invalid-response", "Invalid cloud response"));
            else if (document.isArray())
                finish(QJsonObject{{QStringLiteral("items"), document.array()}});
            else
                finish(document.object());
        }
    });
    QObject::connect(timer, &QTimer::timeout, this,
                     [finish] { finish(failure("timeout", "Cloud request timed out")); });
    // Started only after every handler is connected, so a timeout always finds finish attached.
    timer->start(d->limit);
}

} // namespace kvel
