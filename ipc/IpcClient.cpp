/*
 * Connects to the collector of one data directory and carries authenticated requests over a local
 * socket. open() checks the key, pins the endpoint folder, starts the connect timer and queues
 * connectToServer on the event loop. Incoming bytes flow from read() through the FrameDecoder into
 * process(), which walks a three-step state: it answers the challenge, verifies the server's proof
 * and then hands out events and replies. Requests wait in an id-ordered pending list under one
 * deadline timer. disconnectNow() resets all of this and fails every waiting reply. The
 * dispatching counter lets the destructor run inside socket signals by deferring the socket's
 * deletion.
 */
#include "ipc/IpcClient.h"

#include "ipc/LocalAuth.h"
#include "platform/LocalEndpoint.h"
#include "platform/PrivateDirectory.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace kvel {

namespace {

// request() answers "busy" once this many requests await a reply; the pending list is also
// reserved to this size.
constexpr int maxPending = 8;
// Ids of timed-out requests are remembered so that one late reply to each is accepted rather than
// ending the connection; past 64, the oldest id is forgotten.
constexpr int maxExpired = 64;

const QString versionKey = QStringLiteral("version");

} // namespace

class IpcClient::Impl {
public:
    // deadline is in milliseconds of clock; reply is moved out and called once, on answer, timeout
    // or disconnect.
    struct Pending {
        qint64 id;
        qint64 deadline;
        Reply reply;
    };

    Impl(IpcClient *owner, Timeouts timeouts);

    void onConnected();
    void read();
    // False when the connection has to end.
    bool process(const QJsonObject &frame);
    bool answerChallenge(const QJsonObject &frame);
    bool finishHandshake(const QJsonObject &frame);
    bool deliverEvent(const QJsonObject &frame);
    bool deliverReply(const QJsonObject &frame);
    void expireDue();
    void armRequestTimer();
    bool send(const QJsonObject &frame);
    bool sendEncoded(const QByteArray &bytes);
    void flushWrites();
    void disconnectNow();
    // Runs work inside one of the socket's own calls or signals, where a slot that
    // destroys the client must leave the socket to go later.
    template <typename Work>
    void insideSocket(Work work);

    IpcClient *q;
    QLocalSocket *socket;
    // The collector's folder, held while its address is in use.
    LocalEndpointAddress endpoint;
    // Covers connecting plus the handshake: started in open(), stopped in finishHandshake(), and
    // on timeout it ends the connection.
    QTimer timer{q};
    SecureBytes key;
    FrameDecoder decoder;
    QString serverNonce;
    QString clientNonce;
    bool connectionOpen = false;
    bool authenticated = false;
    // 0 waits for the challenge, 1 for the server's "authenticated" frame, 2 carries events and
    // replies.
    int state = 0;
    // Reset by open(), so each connection numbers its requests from 1.
    qint64 lastId = 0;
    // In id order, which is also deadline order: every request gets the same time.
    std::vector<Pending> pending;
    // One timer for all requests, set for the oldest pending one.
    QTimer requestTimer;
    QElapsedTimer clock;
    QList<qint64> expired;
    Timeouts timeouts;
    // Connection attempts are started from the event loop; a newer open or a close
    // makes an older queued attempt void.
    quint64 attempt = 0;
    // Socket calls or signals being handled: the socket must then outlive a destroyed client.
    int dispatching = 0;
};

// If work destroyed the client, Impl is gone too, so dispatching is left alone; the destructor has
// already seen it above zero and deferred the socket.
template <typename Work>
void IpcClient::Impl::insideSocket(Work work)
{
    const QPointer<IpcClient> alive(q);
    ++dispatching;
    work();
    if (alive)
        --dispatching;
}

IpcClient::Impl::Impl(IpcClient *owner, Timeouts timeoutValues)
    : q(owner)
    , socket(new QLocalSocket(owner))
    , timeouts(timeoutValues)
{
    // Caps how much the socket buffers ahead of the decoder.
    socket->setReadBufferSize(local::readBufferSize);
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, q, [this] { disconnectNow(); });
    requestTimer.setSingleShot(true);
    requestTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&requestTimer, &QTimer::timeout, q, [this] { expireDue(); });
    // Request deadlines are measured from this start.
    clock.start();
    pending.reserve(maxPending);
    // Every socket signal goes through insideSocket, because the slots it reaches may destroy the
    // client.
    QObject::connect(socket, &QLocalSocket::connected, q, [this] { insideSocket([this] { onConnected(); }); });
    QObject::connect(socket, &QLocalSocket::readyRead, q, [this] { insideSocket([this] { read(); }); });
    QObject::connect(socket, &QLocalSocket::disconnected, q, [this] { insideSocket([this] { disconnectNow(); }); });
    QObject::connect(socket, &QLocalSocket::errorOccurred, q, [this] { insideSocket([this] { disconnectNow(); }); });
}

void IpcClient::Impl::onConnected()
{
    // Nothing is sent on connect; the client waits for the server's challenge.
    if (isError(checkPeerProcess(socket->socketDescriptor())))
        disconnectNow();
}

void IpcClient::Impl::read()
{
    const QPointer<IpcClient> alive(q);
    // Keeps decoding while bytes remain, and stops once the client is destroyed or the connection
    // has ended.
    while (alive && connectionOpen && socket->bytesAvailable() > 0) {
        const auto frames = decoder.readFrom(*socket);
        if (isError(frames)) {
            disconnectNow();
            return;
        }
        for (const QJsonValue &frame : std::get<QJsonArray>(frames)) {
            // A rejected frame ends the connection, but only if no slot destroyed the client
            // meanwhile.
            if (!process(frame.toObject())) {
                if (alive)
                    disconnectNow();
                return;
            }
            // A ready, notification or reply slot may have closed or destroyed the client; the
            // rest of the batch is then dropped.
            if (!alive || !connectionOpen)
                return;
        }
    }
}

bool IpcClient::Impl::process(const QJsonObject &frame)
{
    // Every frame, in any state, must carry the protocol version, or the connection ends.
    if (!hasProtocolVersion(frame))
        return false;
    switch (state) {
    case 0:
        return answerChallenge(frame);
    case 1:
        return finishHandshake(frame);
    default:
        // After the handshake, any frame with an "event" key is an event and every other frame is
        // taken as a reply.
        return frame.contains(QLatin1String("event")) ? deliverEvent(frame) : deliverReply(frame);
    }
}

bool IpcClient::Impl::answerChallenge(const QJsonObject &frame)
{
    // Exactly three keys: the version checked in process(), the type and the server nonce.
    if (frame.size() != 3 || frame.value(QLatin1String("type")) != QLatin1String("challenge"))
        return false;
    serverNonce = frame.value(QLatin1String("serverNonce")).toString();
    const auto nonce = makeNonce();
    if (isError(nonce))
        return false;
    clientNonce = std::get<QString>(nonce);
    const auto proof = computeProof(key, QStringLiteral("client"), serverNonce, clientNonce);
    if (isError(proof))
        return false;
    // The state moves before sending; if sending fails, false ends the connection anyway.
    state = 1;
    return send({{versionKey, 1},
                 {QStringLiteral("type"), QStringLiteral("authenticate")},
                 {QStringLiteral("serverNonce"), serverNonce},
                 {QStringLiteral("clientNonce"), clientNonce},
                 {QStringLiteral("proof"), std::get<QString>(proof)}});
}

bool IpcClient::Impl::finishHandshake(const QJsonObject &frame)
{
    // The server's proof is checked against the key with the "server" label and both nonces of
    // this handshake.
    if (frame.size() != 3 || frame.value(QLatin1String("type")) != QLatin1String("authenticated")
        || !verifyProof(key, QStringLiteral("server"), serverNonce, clientNonce,
                        frame.value(QLatin1String("proof")).toString()))
        return false;
    timer.stop();
    state = 2;
    authenticated = true;
    // The key and nonces are wiped once the handshake succeeds, as open() promises.
    key.clear();
    serverNonce.clear();
    clientNonce.clear();
    Q_EMIT q->ready();
    return true;
}

bool IpcClient::Impl::deliverEvent(const QJsonObject &frame)
{
    const QJsonValue event = frame.value(QLatin1String("event"));
    const QJsonValue params = frame.value(QLatin1String("params"));
    // Three keys: version, event and params; an event name longer than local::maxEventName ends
    // the connection.
    if (frame.size() != 3 || !event.isString() || event.toString().size() > local::maxEventName
        || !params.isObject())
        return false;
    Q_EMIT q->notification(event.toString(), params.toObject());
    return true;
}

bool IpcClient::Impl::deliverReply(const QJsonObject &frame)
{
    // Only an integral id can name a request; a fraction or a huge number is no id.
    const qint64 id = frame.value(QLatin1String("id")).toInteger(-1);
    const QJsonValue result = frame.value(QLatin1String("result"));
    const QJsonValue error = frame.value(QLatin1String("error"));
    // Three keys: version, id, and either result or error; a frame with neither object ends the
    // connection.
    if (frame.size() != 3 || (!result.isObject() && !error.isObject()))
        return false;

    const auto entry = std::find_if(pending.begin(), pending.end(), [id](const Pending &p) { return p.id == id; });
    if (entry != pending.end()) {
        // The reply is taken out and its entry erased before the call, so a callback that sends
        // new requests or closes the client sees a consistent list.
        const Reply reply = std::move(entry->reply);
        pending.erase(entry);
        if (error.isObject()) {
            const QJsonObject details = error.toObject();
            reply(Error{details.value(QLatin1String("code")).toString(),
                                details.value(QLatin1String("message")).toString()});
        } else {
            reply(result.toObject());
        }
        return true;
    }
    // A late answer to a request that already timed out.
    return expired.removeOne(id);
}

// When the front entry is answered, the timer keeps its old deadline; when it fires, expireDue
// finds nothing due and re-arms it for the new front. Example: requestMs 5000, sent at 1000 ms
// gives deadline 6000; armed at 2000 ms, the timer waits 4000 ms.
void IpcClient::Impl::armRequestTimer()
{
    if (pending.empty() || requestTimer.isActive())
        return;
    requestTimer.start(int(qMax<qint64>(0, pending.front().deadline - clock.elapsed())));
}

void IpcClient::Impl::expireDue()
{
    // A reply callback may close or destroy the client.
    const QPointer<IpcClient> alive(q);
    while (alive && !pending.empty() && pending.front().deadline <= clock.elapsed()) {
        const Pending request = std::move(pending.front());
        pending.erase(pending.begin());
        // Keeps at most maxExpired ids by dropping the oldest.
        if (expired.size() >= maxExpired)
            expired.removeFirst();
        expired.append(request.id);
        request.reply(Error{QStringLiteral("timeout"), QStringLiteral("Local request timed out")});
    }
    if (alive)
        armRequestTimer();
}

bool IpcClient::Impl::send(const QJsonObject &frame)
{
    const auto encoded = encodeFrame(frame);
    return !isError(encoded) && sendEncoded(std::get<QByteArray>(encoded));
}

bool IpcClient::Impl::sendEncoded(const QByteArray &bytes)
{
    // Refuses when not connected or when the bytes would push the unsent backlog past
    // local::maxWriteBacklog; a short write also counts as failure.
    if (socket->state() != QLocalSocket::ConnectedState
        || socket->bytesToWrite() + bytes.size() > local::maxWriteBacklog)
        return false;
    return socket->write(bytes) == bytes.size();
}

void IpcClient::Impl::flushWrites()
{
    const QPointer<IpcClient> alive(q);
    // One deadline for the whole flush, so a collector that never reads holds close() for at most
    // closeMs.
    const QDeadlineTimer deadline(timeouts.closeMs);
    // Waiting may deliver replies and events, whose slots may destroy the client.
    insideSocket([&] {
        while (alive && connectionOpen && socket->bytesToWrite() > 0 && !deadline.hasExpired())
            socket->waitForBytesWritten(int(deadline.remainingTime()));
    });
}

// Runs once per connection: connectionOpen guards repeats from nested signals. Raising attempt
// voids a connect still queued by open().
void IpcClient::Impl::disconnectNow()
{
    if (!connectionOpen)
        return;
    connectionOpen = false;
    authenticated = false;
    state = 0;
    ++attempt;
    timer.stop();
    // The socket is aborted before any callback runs, so nothing a callback triggers can use this
    // connection.
    socket->abort();
    key.clear();
    serverNonce.clear();
    clientNonce.clear();
    decoder.reset();
    requestTimer.stop();
    // Swapped out first, so callbacks see an empty list and may start a new connection; reserve
    // restores the capacity that the exchange dropped.
    const std::vector<Pending> failed = std::exchange(pending, {});
    pending.reserve(maxPending);
    expired.clear();
    // Every callback runs even if an earlier one destroyed the client.
    const QPointer<IpcClient> alive(q);
    // Kept in a local because q lives in Impl, which is gone if a callback destroyed the client.
    IpcClient *owner = q;
    for (const Pending &request : failed)
        request.reply(Error{QStringLiteral("disconnected"), QStringLiteral("Local collector connection closed")});
    if (alive)
        Q_EMIT owner->disconnected();
}

IpcClient::IpcClient(QObject *parent)
    : IpcClient(Timeouts(), parent)
{
}

IpcClient::IpcClient(Timeouts timeouts, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, timeouts))
{
}

// Destruction fails every pending reply with "disconnected". Inside a socket signal, the socket is
// cut from this client's slots and unparented so that QObject's child cleanup does not delete it
// mid-call; it is deleted from the event loop instead.
IpcClient::~IpcClient()
{
    d->disconnectNow();
    if (d->dispatching > 0) {
        // Destroyed from inside one of the socket's own calls or signals: let the
        // socket finish before it goes.
        d->socket->disconnect(this);
        d->socket->setParent(nullptr);
        d->socket->deleteLater();
    }
}

// Every early return wipes the key first, since the caller has handed it over.
Result<QJsonObject> IpcClient::open(const QString &dataDir, SecureBytes key)
{
    if (d->connectionOpen) {
        key.clear();
        return Error{QStringLiteral("busy"), QStringLiteral("Local connection is already open")};
    }
    if (key.size() != 32) {
        key.clear();
        return Error{QStringLiteral("authentication"), QStringLiteral("Invalid local installation secret")};
    }
    const auto ensured = ensurePrivateDirectory(dataDir, false);
    if (isError(ensured)) {
        key.clear();
        return errorOf(ensured);
    }
    // The endpoint is opened on the canonical folder reported by ensurePrivateDirectory, not on
    // dataDir as given.
    if (!d->endpoint.open(std::get<QJsonObject>(ensured).value(QLatin1String("directory")).toString())) {
        key.clear();
        return ownershipError();
    }
    const QString path = d->endpoint.socketPath();

    d->key = std::move(key);
    d->decoder.reset();
    d->lastId = 0;
    d->state = 0;
    // Marked open before connecting, so close() and timeouts already apply to the queued attempt.
    d->connectionOpen = true;
    d->timer.start(d->timeouts.connectMs);
    // Connecting from the event loop keeps ready() and disconnected() out of open().
    const quint64 attempt = ++d->attempt;
    // The attempt number captured here must still be current when the queued call runs, or it does
    // nothing.
    QTimer::singleShot(0, this, [this, attempt, path] {
        if (d->connectionOpen && d->attempt == attempt)
            d->insideSocket([this, &path] { d->socket->connectToServer(path, QIODevice::ReadWrite); });
    });
    return QJsonObject{{QStringLiteral("connecting"), true}};
}

void IpcClient::request(const QString &method, const QJsonObject &params, Reply reply)
{
    // Every failure answers synchronously, before request() returns.
    if (!d->authenticated) {
        reply(Error{QStringLiteral("authentication"), QStringLiteral("Local collector is not authenticated")});
        return;
    }
    if (d->pending.size() >= maxPending) {
        reply(Error{QStringLiteral("busy"), QStringLiteral("Too many pending local requests")});
        return;
    }
    // The id is used up even when encoding fails, so ids stay strictly increasing.
    const qint64 id = ++d->lastId;
    const auto encoded = encodeRequestFrame(id, method, params);
    if (isError(encoded)) {
        reply(Error{QStringLiteral("invalid-request"), QStringLiteral("Invalid local request")});
        return;
    }
    // Tracked before sending, so a send failure fails this reply through disconnectNow() like
    // every other pending one.
    d->pending.push_back({id, d->clock.elapsed() + d->timeouts.requestMs, std::move(reply)});
    d->armRequestTimer();
    if (!d->sendEncoded(std::get<QByteArray>(encoded)))
        d->disconnectNow();
}

bool IpcClient::isReady() const
{
    return d->authenticated;
}

void IpcClient::close()
{
    const QPointer<IpcClient> alive(this);
    // Flushing may deliver frames whose slots destroy the client, hence the check before
    // disconnecting.
    d->flushWrites();
    if (alive)
        d->disconnectNow();
}

Result<QString> collectorDirectory(const QString &dataDir)
{
    const QFileInfo folder(dataDir);
    const auto directory = ensurePrivateDirectory(folder.absoluteFilePath(), false);
    // On success this returns the canonical directory from ensurePrivateDirectory.
    if (!isError(directory))
        return std::get<QJsonObject>(directory).value(QStringLiteral("directory")).toString();
    // A folder that is not there is no ownership problem: no collector ever ran on it.
    if (!folder.exists() && !folder.isSymLink())
        return Error{QStringLiteral("disconnected"),
                     QStringLiteral("No collector runs for %1: the folder does not exist.")
                         .arg(QDir::toNativeSeparators(folder.absoluteFilePath()))};
    return errorOf(directory);
}

} // namespace kvel
