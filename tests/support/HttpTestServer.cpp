/*
 * Serves canned HTTP replies on a random loopback address. serve gives each accepted socket its
 * own request buffer and handlers. It answers once the head is complete, and can send the body at
 * once, one byte at a time, or never.
 */
#include "tests/support/HttpTestServer.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace kvel::test {

QHostAddress randomLoopbackAddress()
{
    QRandomGenerator *random = QRandomGenerator::global();
    return QHostAddress((127u << 24) | (random->bounded(1u, 255u) << 16)
                        | (random->bounded(0u, 256u) << 8) | random->bounded(2u, 255u));
}

HttpTestServer::HttpTestServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

HttpTestServer::~HttpTestServer()
{
    m_server.close();
}

bool HttpTestServer::listen(quint16 port)
{
    // Up to five random addresses, in case the port is taken on one of them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (m_server.listen(randomLoopbackAddress(), port))
            return true;
    }
    return false;
}

void HttpTestServer::serve(QTcpSocket *socket)
{
    // Parented to the server, so a socket that is still open goes with it.
    socket->setParent(this);
    ++m_open;
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        --m_open;
        socket->deleteLater();
    });
    auto head = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, head] {
        if (head->endsWith("\r\n\r\n"))
            return;  // one request per connection
        *head += socket->readAll();
        if (!head->endsWith("\r\n\r\n"))
            return;
        m_requests.append(head->trimmed());
        // The second word of the request line is the target: "GET /status HTTP/1.1" looks up
        // "/status", with any query string included.
        const QByteArray target = head->split(' ').value(1);
        const auto found = m_responses.constFind(QString::fromLatin1(target));
        Response response;
        if (found == m_responses.constEnd())
            response.status = 404;
        else
            response = *found;

        // Content-Length always gives the full body, also when the body is stalled or dripped.
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + " Test\r\n"
            + "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n"
            + "Connection: close\r\n";
        for (const auto &[name, value] : response.headers)
            reply += name + ": " + value + "\r\n";
        reply += "\r\n";
        if (response.stallAfterHead) {
            socket->write(reply);
            return;
        }
        if (response.dripMs <= 0) {
            socket->write(reply + response.body);
            socket->disconnectFromHost();
            return;
        }
        socket->write(reply);
        // The timer belongs to the socket, so it goes when the socket is deleted after
        // disconnecting.
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = response.body] {
            if (*sent >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            // One byte per tick; the counter is shared across ticks.
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(response.dripMs);
    });
}

} // namespace kvel::test
