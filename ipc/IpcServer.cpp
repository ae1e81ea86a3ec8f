/*
 * Serves the local protocol for one data directory. listen() takes the DataOwnership hold, obtains
 * the 32-byte key and listens on the endpoint's socket. Each accepted connection, capped at
 * maxPeers and passed through checkPeerProcess, becomes a Peer: it gets a challenge nonce and must
 * answer with a valid proof within authenticationMs. After that, each request frame is validated,
 * given a strictly higher id, tracked with a deadline and handed to the registered handler along
 * with a reply callback. The Peer sends at most one answer per id. notify() broadcasts to
 * authenticated peers, and close() tears everything down without callbacks.
 */
#include "ipc/IpcServer.h"

#include "ipc/LocalAuth.h"
#include "platform/DataOwnership.h"
#include "platform/LocalEndpoint.h"

#include <QElapsedTimer>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace kvel {

namespace {

// Connections beyond four are aborted on accept; the same figure caps the listen backlog.
constexpr int maxPeers = 4;
// Further requests from a connection with this many unanswered ones are refused with "busy".
constexpr int maxPendingPerPeer = 8;

const QString versionKey = QStringLiteral("version");

QJsonObject errorObject(const Error &error)
{
    return {{QStringLiteral("code"), error.code}, {QStringLiteral("message"), error.message}};
}

} // namespace

class IpcServer::Impl {
public:
    class Peer;

    Impl(IpcServer *owner, Timeouts timeouts);

    Result<QJsonObject> listenWith(SecureBytes key);
    void acceptConnections();
    void read(Peer *peer);
    void process(Peer *peer, const QJsonObject &frame);
    void authenticate(Peer *peer, const QJsonObject &frame);
    void dispatch(Peer *peer, const QJsonObject &frame);
    void endConnection(Peer *peer);
    void release();

    IpcServer *q;
    // release() swaps in a fresh object, dropping the hold on the directory.
    std::unique_ptr<DataOwnership> ownership = std::make_unique<DataOwnership>();
    // The endpoint's folder, held while the server listens (closing removes the
    // socket through it).
    LocalEndpointAddress endpoint;
    QLocalServer *server;
    SecureBytes key;
    // Keyed by method name; handle() wraps its Handler into this form and drops the session
    // number.
    QHash<QString, SessionHandler> methods;
    QSet<Peer *> peers;
    // Session numbers start at 1 and rise with each accepted connection; handlers and peerClosed
    // receive them.
    quint64 sessionCounter = 0;
    Timeouts timeouts;
    // Request deadlines, in milliseconds of this clock.
    QElapsedTimer clock;
};

// One accepted connection. Deleted later (never inside its own socket's signals),
// except when the whole server goes.
class IpcServer::Impl::Peer : public QObject {
public:
    Peer(Impl *owner, QLocalSocket *connection, quint64 sessionNumber)
        : QObject(owner->q)
        , server(owner)
        , socket(connection)
        , session(sessionNumber)
    {
        // The Peer owns the socket from here on, so the socket goes when the Peer is deleted.
        socket->setParent(this);
        socket->setReadBufferSize(local::readBufferSize);
        authTimer.setSingleShot(true);
        authTimer.setTimerType(Qt::PreciseTimer);
        // Without a valid proof within authenticationMs, the connection is aborted.
        QObject::connect(&authTimer, &QTimer::timeout, this, [this] { socket->abort(); });
        authTimer.start(owner->timeouts.authenticationMs);
        requestTimer.setSingleShot(true);
        requestTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&requestTimer, &QTimer::timeout, this, [this] { expireDue(); });
        pending.reserve(maxPendingPerPeer);
    }

    // Example: requestMs 5000 at 2000 ms on the clock gives a deadline of 7000.
    void track(qint64 id) { pending.push_back({id, server->clock.elapsed() + server->timeouts.requestMs}); }

    // The one reply of a pending request; nothing once it was answered or timed out.
    void answer(qint64 id, const Result<QJsonObject> &result)
    {
        const auto entry = std::find_if(pending.begin(), pending.end(), [id](const Deadline &d) { return d.id == id; });
        if (entry == pending.end())
            return;
        // Erased before sending, so a duplicate or late answer finds nothing.
        pending.erase(entry);
        if (isError(result)) {
            send({{versionKey, 1}, {QStringLiteral("id"), id}, {QStringLiteral("error"), errorObject(errorOf(result))}});
            return;
        }
        const auto encoded = encodeResultFrame(id, std::get<QJsonObject>(result));
        // A result too large to encode cannot be answered, so the connection ends instead.
        if (isError(encoded))
            socket->abort();
        else
            sendEncoded(std::get<QByteArray>(encoded));
    }

    // One timer per connection, set for the oldest pending request: ids grow and
    // every request gets the same time, so the oldest is always the first due.
    void armTimer()
    {
        if (pending.empty() || requestTimer.isActive())
            return;
        requestTimer.start(int(qMax<qint64>(0, pending.front().deadline - server->clock.elapsed())));
    }

    void expireDue()
    {
        // A reply that fails to go out ends the connection, which empties the list.
        while (!pending.empty() && pending.front().deadline <= server->clock.elapsed())
            answer(pending.front().id, Error{QStringLiteral("timeout"), QStringLiteral("Local request timed out")});
        armTimer();
    }

    // A frame that cannot be encoded or queued ends the connection instead.
    void send(const QJsonObject &frame)
    {
        const auto encoded = encodeFrame(frame);
        if (isError(encoded)) {
            socket->abort();
            return;
        }
        sendEncoded(std::get<QByteArray>(encoded));
    }

    void sendEncoded(const QByteArray &bytes)
    {
        // A peer that leaves more than local::maxWriteBacklog unsent, or is no longer connected,
        // is cut off rather than buffered without limit.
        if (socket->state() != QLocalSocket::ConnectedState
            || socket->bytesToWrite() + bytes.size() > local::maxWriteBacklog) {
            socket->abort();
            return;
        }
        socket->write(bytes);
    }

    // Forgets pending requests without answering them; a reply that arrives later finds no entry.
    void dropPending()
    {
        requestTimer.stop();
        pending.clear();
    }

    struct Deadline {
        qint64 id;
        qint64 deadline;
    };

    Impl *server;
    QLocalSocket *socket;
    FrameDecoder decoder;
    // The challenge nonce; the client must echo it as serverNonce, and both proofs are bound to
    // it.
    QString nonce;
    QTimer authTimer{this};
    QTimer requestTimer;
    bool authenticated = false;
    // The highest accepted request id; validateRequestFrame only passes a higher one.
    qint64 lastId = 0;
    quint64 session;
    // In id order, which is also deadline order.
    std::vector<Deadline> pending;
};

IpcServer::Impl::Impl(IpcServer *owner, Timeouts timeoutValues)
    : q(owner)
    , server(new QLocalServer(owner))
    , timeouts(timeoutValues)
{
    clock.start();
    // UserAccessOption restricts the socket to the current user.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->setMaxPendingConnections(maxPeers);
    QObject::connect(server, &QLocalServer::newConnection, q, [this] { acceptConnections(); });
}

void IpcServer::Impl::release()
{
    endpoint.close();
    // The endpoint is closed before the ownership hold is dropped.
    ownership = std::make_unique<DataOwnership>();
}

Result<QJsonObject> IpcServer::Impl::listenWith(SecureBytes newKey)
{
    // Every failure wipes the key and gives up both the endpoint and the ownership that listen()
    // acquired.
    if (newKey.size() != 32) {
        newKey.clear();
        release();
        return Error{QStringLiteral("authentication"), QStringLiteral("Invalid local installation secret")};
    }
    const QString directory = ownership->directory();
    // The name is only reported back; the server listens on the endpoint's socket path.
    const QString name = endpointName(directory);
    // The hold on the directory is what makes replacing a stale socket safe here.
    if (!endpoint.open(directory) || !server->listen(endpoint.socketPath())) {
        newKey.clear();
        release();
        return Error{QStringLiteral("endpoint"), QStringLiteral("Cannot open local collector endpoint")};
    }
    key = std::move(newKey);
    return QJsonObject{{QStringLiteral("directory"), directory}, {QStringLiteral("endpoint"), name}};
}

void IpcServer::Impl::acceptConnections()
{
    // Drains every queued connection each time the signal fires.
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        if (peers.size() >= maxPeers || isError(checkPeerProcess(socket->socketDescriptor()))) {
            socket->abort();
            // Rejected sockets were never given a Peer, so they are deleted here.
            socket->deleteLater();
            continue;
        }
        auto *peer = new Peer(this, socket, ++sessionCounter);
        peers.insert(peer);
        // The peer is the context object, so these slots stop once it is deleted.
        QObject::connect(socket, &QLocalSocket::readyRead, peer, [this, peer] { read(peer); });
        QObject::connect(socket, &QLocalSocket::disconnected, peer, [this, peer] { endConnection(peer); });

        const auto nonce = makeNonce();
        if (isError(nonce)) {
            socket->abort();
            continue;
        }
        peer->nonce = std::get<QString>(nonce);
        // The challenge is the first frame on every connection; the client answers with five keys.
        peer->send({{versionKey, 1},
                    {QStringLiteral("type"), QStringLiteral("challenge")},
                    {QStringLiteral("serverNonce"), peer->nonce}});
    }
}

void IpcServer::Impl::read(Peer *peer)
{
    // A handler may end the connection or destroy the whole server.
    const QPointer<Peer> alive(peer);
    // Stops as soon as a handler destroyed the peer or the server.
    while (alive && peer->socket->bytesAvailable() > 0) {
        const auto frames = peer->decoder.readFrom(*peer->socket);
        if (isError(frames)) {
            peer->socket->abort();
            return;
        }
        for (const QJsonValue &frame : std::get<QJsonArray>(frames)) {
            process(peer, frame.toObject());
            // A handler or a failed send may have aborted the socket; the remaining frames are
            // then dropped.
            if (!alive || peer->socket->state() != QLocalSocket::ConnectedState)
                return;
        }
    }
}

void IpcServer::Impl::process(Peer *peer, const QJsonObject &frame)
{
    if (peer->authenticated)
        dispatch(peer, frame);
    else
        authenticate(peer, frame);
}

void IpcServer::Impl::authenticate(Peer *peer, const QJsonObject &frame)
{
    const QString clientNonce = frame.value(QLatin1String("clientNonce")).toString();
    // The authenticate frame has exactly five keys. Any mismatch of version, type, echoed nonce or
    // client proof aborts the connection with no error frame.
    if (frame.size() != 5 || !hasProtocolVersion(frame)
        || frame.value(QLatin1String("type")) != QLatin1String("authenticate")
        || frame.value(QLatin1String("serverNonce")) != peer->nonce
        || !verifyProof(key, QStringLiteral("client"), peer->nonce, clientNonce,
                        frame.value(QLatin1String("proof")).toString())) {
        peer->socket->abort();
        return;
    }
    // The server's proof uses the "server" label over the same two nonces.
    const auto proof = computeProof(key, QStringLiteral("server"), peer->nonce, clientNonce);
    if (isError(proof)) {
        peer->socket->abort();
        return;
    }
    // Marked authenticated before sending, so frames already buffered behind this one are
    // dispatched as requests.
    peer->authenticated = true;
    peer->authTimer.stop();
    peer->send({{versionKey, 1},
                {QStringLiteral("type"), QStringLiteral("authenticated")},
                {QStringLiteral("proof"), std::get<QString>(proof)}});
}

void IpcServer::Impl::dispatch(Peer *peer, const QJsonObject &frame)
{
    if (isError(validateRequestFrame(frame, peer->lastId))) {
        peer->socket->abort();
        return;
    }
    const qint64 id = qint64(frame.value(QLatin1String("id")).toDouble());
    // lastId advances before the refusals below, so a refused id cannot be sent again either.
    peer->lastId = id;
    // Refusals are sent at once and never tracked, so they take no pending slot.
    const auto refuse = [peer, id](const QString &code, const QString &message) {
        peer->send({{versionKey, 1}, {QStringLiteral("id"), id}, {QStringLiteral("error"), errorObject({code, message})}});
    };
    if (peer->pending.size() >= maxPendingPerPeer) {
        refuse(QStringLiteral("busy"), QStringLiteral("Too many local requests"));
        return;
    }
    const auto method = methods.constFind(frame.value(QLatin1String("method")).toString());
    if (method == methods.constEnd()) {
        refuse(QStringLiteral("method-not-allowed"), QStringLiteral("Local method is unavailable"));
        return;
    }

    // The reply may come after the peer is gone, after the timeout or twice: each
    // of those finds no pending entry and is dropped.
    const QPointer<Peer> weak(peer);
    // The callback holds a weak pointer, so it may outlive the peer and the server.
    const Reply reply = [weak, id](Result<QJsonObject> result) {
        if (Peer *target = weak.data())
            target->answer(id, result);
    };
    // Tracked before the handler runs, so a reply made inside the handler already finds its entry.
    peer->track(id);

    // Copied out so a handler may re-register methods while it runs.
    const SessionHandler handler = method.value();
    try {
        handler(peer->session, frame.value(QLatin1String("params")).toObject(), reply);
    } catch (const Error &error) {
        // A thrown Error becomes the reply; if the handler already replied, answer() drops it.
        reply(error);
    } catch (...) {
        reply(Error{QStringLiteral("internal"), QStringLiteral("Local request failed")});
    }
    // The handler may have ended the connection or the whole server.
    if (weak)
        weak->armTimer();
}

void IpcServer::Impl::endConnection(Peer *peer)
{
    // Returns early when close() has already emptied peers, so a peer is never handled twice.
    if (!peers.remove(peer))
        return;
    peer->authTimer.stop();
    peer->dropPending();
    peer->deleteLater();
    // Only authenticated peers were ever visible to handlers, so only they raise peerClosed;
    // deleteLater keeps the peer readable here.
    if (peer->authenticated)
        Q_EMIT q->peerClosed(peer->session);
}

IpcServer::IpcServer(QObject *parent)
    : IpcServer(Timeouts(), parent)
{
}

IpcServer::IpcServer(Timeouts timeouts, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, timeouts))
{
}

IpcServer::~IpcServer()
{
    // Closing tears down quietly, without peerClosed or replies.
    close();
}

Result<QJsonObject> IpcServer::listen(const QString &dataDir, const KeyLoader &keyLoader)
{
    // The hold is taken first, and the loader receives the canonical directory rather than
    // dataDir.
    const auto owned = d->ownership->acquire(dataDir);
    if (isError(owned))
        return owned;
    std::variant<SecureBytes, Error> loaded;
    try {
        loaded = keyLoader(d->ownership->directory());
    } catch (...) {
        d->release();
        return Error{QStringLiteral("authentication"), QStringLiteral("Local installation secret unavailable")};
    }
    // Index 1 is the Error alternative.
    if (loaded.index() == 1) {
        d->release();
        return std::get<Error>(loaded);
    }
    return d->listenWith(std::move(std::get<SecureBytes>(loaded)));
}

Result<QJsonObject> IpcServer::listen(const QString &dataDir, SecureBytes key)
{
    const auto owned = d->ownership->acquire(dataDir);
    if (isError(owned)) {
        key.clear();
        return owned;
    }
    return d->listenWith(std::move(key));
}

void IpcServer::handle(const QString &method, Handler handler)
{
    // A new handler for an existing name replaces the old one; the wrapper ignores the session
    // number.
    d->methods.insert(method, [handler = std::move(handler)](quint64, const QJsonObject &params, Reply reply) {
        handler(params, std::move(reply));
    });
}

void IpcServer::handleSession(const QString &method, SessionHandler handler)
{
    d->methods.insert(method, std::move(handler));
}

void IpcServer::notify(const QString &event, const QJsonObject &params)
{
    // Encoded once for all peers.
    const auto encoded = encodeFrame({{versionKey, 1}, {QStringLiteral("event"), event}, {QStringLiteral("params"), params}});
    // Sending may end a connection and remove its peer from peers while the loop runs, so the loop
    // walks a copy and checks again before each send.
    QList<QPointer<Impl::Peer>> snapshot;
    for (Impl::Peer *peer : std::as_const(d->peers))
        snapshot.append(peer);
    for (const QPointer<Impl::Peer> &peer : std::as_const(snapshot)) {
        if (!peer || !peer->authenticated || !d->peers.contains(peer.data()))
            continue;
        // An event that cannot be encoded ends every authenticated connection.
        if (isError(encoded))
            peer->socket->abort();
        else
            peer->sendEncoded(std::get<QByteArray>(encoded));
    }
}

QString IpcServer::directory() const
{
    return d->ownership->directory();
}

int IpcServer::requestTimeoutMs() const
{
    return d->timeouts.requestMs;
}

void IpcServer::close()
{
    // Stops listening first, so no new peers arrive during teardown.
    d->server->close();
    const QSet<Impl::Peer *> peers = std::exchange(d->peers, {});
    for (Impl::Peer *peer : peers) {
        // Quietly: no peerClosed and no replies for what was pending.
        peer->socket->disconnect(peer);
        peer->authTimer.stop();
        peer->dropPending();
        peer->socket->abort();
        peer->deleteLater();
    }
    d->key.clear();
    // Closes the endpoint and drops the ownership hold.
    d->release();
}

} // namespace kvel
