#pragma once

// Test peers that speak the local protocol frame by frame, so tests can send what
// IpcServer and IpcClient would never send themselves.

#include "core/SecureBytes.h"
#include "ipc/LocalAuth.h"
#include "ipc/LocalProtocol.h"
#include "platform/LocalEndpoint.h"

#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QtTest>

#include <optional>

namespace kvel::test {

inline SecureBytes testKey(char fill = 'k')
{
    return SecureBytes(QByteArray(32, fill));
}

inline QJsonObject requestFrame(qint64 id, const QString &method, const QJsonObject &params = {})
{
    return {{"version", 1}, {"id", id}, {"method", method}, {"params", params}};
}

// Frames in and out of one connected socket.
class FrameStream {
public:
    explicit FrameStream(QLocalSocket *socket = nullptr)
        : m_socket(socket)
    {
    }
    void attach(QLocalSocket *socket) { m_socket = socket; }
    QLocalSocket *socket() const { return m_socket; }

    void send(const QJsonObject &frame) { sendRaw(std::get<QByteArray>(encodeFrame(frame))); }
    void sendRaw(const QByteArray &bytes)
    {
        m_socket->write(bytes);
        m_socket->flush();
    }

    // The next frame, or nothing when the connection closed or nothing came in time.
    std::optional<QJsonObject> next(int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (m_frames.isEmpty()) {
            if (m_socket->bytesAvailable() > 0) {
                const auto frames = m_decoder.feed(m_socket->readAll());
                if (isError(frames))
                    return std::nullopt;
                for (const QJsonValue &frame : std::get<QJsonArray>(frames))
                    m_frames.append(frame.toObject());
                continue;
            }
            if (m_socket->state() != QLocalSocket::ConnectedState || deadline.hasExpired())
                return std::nullopt;
            QTest::qWait(5);
        }
        return m_frames.takeFirst();
    }

    // True when the other side closed the connection, having sent no further frame.
    bool closedWithoutFrame(int timeoutMs = 5000)
    {
        const auto frame = next(timeoutMs);
        return !frame && m_socket->state() != QLocalSocket::ConnectedState;
    }

private:
    QPointer<QLocalSocket> m_socket;
    FrameDecoder m_decoder;
    QList<QJsonObject> m_frames;
};

// A raw client of an IpcServer.
class RawClient {
public:
    // Connects to the endpoint of a canonical data directory.
    bool connectTo(const QString &canonicalDir)
    {
        if (!m_address.open(canonicalDir))
            return false;
        m_socket.connectToServer(m_address.socketPath());
        m_stream.attach(&m_socket);
        return m_socket.waitForConnected(5000);
    }
    FrameStream &stream() { return m_stream; }

    // The challenge's nonce, or empty when none came.
    QString readChallenge()
    {
        const auto challenge = m_stream.next();
        return challenge ? challenge->value("serverNonce").toString() : QString();
    }

    QJsonObject authenticateFrame(const SecureBytes &key, const QString &serverNonce)
    {
        m_clientNonce = std::get<QString>(makeNonce());
        return {{"version", 1},
                {"type", "authenticate"},
                {"serverNonce", serverNonce},
                {"clientNonce", m_clientNonce},
                {"proof", std::get<QString>(computeProof(key, "client", serverNonce, m_clientNonce))}};
    }

    bool handshake(const SecureBytes &key)
    {
        const QString nonce = readChallenge();
        if (nonce.isEmpty())
            return false;
        m_stream.send(authenticateFrame(key, nonce));
        const auto answer = m_stream.next();
        return answer && answer->value("type") == "authenticated"
            && verifyProof(key, "server", nonce, m_clientNonce, answer->value("proof").toString());
    }

private:
    LocalEndpointAddress m_address;
    QLocalSocket m_socket;
    FrameStream m_stream;
    QString m_clientNonce;
};

// A stand-in collector for IpcClient tests: answers the handshake correctly, then
// lets the test read requests and send any frame it likes.
class ScriptedServer {
public:
    bool listen(const QString &canonicalDir, const SecureBytes &key)
    {
        m_key = key;
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        return m_address.open(canonicalDir) && m_server.listen(m_address.socketPath());
    }

    // Accepts one connection and completes the handshake.
    bool accept()
    {
        // The client connects from its event loop, so keep that running while waiting.
        const QDeadlineTimer deadline(5000);
        while (!m_server.hasPendingConnections() && !deadline.hasExpired())
            QTest::qWait(5);
        if (!m_server.hasPendingConnections())
            return false;
        m_connection = m_server.nextPendingConnection();
        m_stream.attach(m_connection);
        const QString serverNonce = std::get<QString>(makeNonce());
        m_stream.send({{"version", 1}, {"type", "challenge"}, {"serverNonce", serverNonce}});
        const auto answer = m_stream.next();
        if (!answer || !verifyProof(m_key, "client", serverNonce, answer->value("clientNonce").toString(),
                                    answer->value("proof").toString()))
            return false;
        m_stream.send({{"version", 1},
                       {"type", "authenticated"},
                       {"proof", std::get<QString>(computeProof(m_key, "server", serverNonce,
                                                                answer->value("clientNonce").toString()))}});
        return true;
    }

    FrameStream &stream() { return m_stream; }
    void reply(qint64 id, const QJsonObject &result = {})
    {
        m_stream.send({{"version", 1}, {"id", id}, {"result", result}});
    }

private:
    LocalEndpointAddress m_address; // outlives the server, which removes its socket through it
    QLocalServer m_server;
    QLocalSocket *m_connection = nullptr;
    FrameStream m_stream;
    SecureBytes m_key;
};

} // namespace kvel::test
