#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

namespace kvel::test {

// A random loopback address 127.x.y.z other than 127.0.0.1, for peers that must
// listen on a fixed port such as 80.
QHostAddress randomLoopbackAddress();

// A small HTTP/1.1 server in the test's own thread, on port 80 of a random
// loopback address (needs root or the bind capability). Each path answers with
// a canned response; unknown paths get 404. Stops when the object goes.
class HttpTestServer : public QObject {
public:
    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Above 0: the body is sent one byte at a time at this interval.
        int dripMs = 0;
        // Send the head (announcing the body's length) and then nothing.
        bool stallAfterHead = false;
    };

    HttpTestServer();
    ~HttpTestServer() override;

    bool listen(quint16 port = 80);
    QString host() const { return m_server.serverAddress().toString(); }
    void respond(const QString &path, const Response &response) { m_responses[path] = response; }

    // The heads of the requests received so far (request line and header lines).
    QList<QByteArray> requests() const { return m_requests; }
    int openConnections() const { return m_open; }

private:
    void serve(class QTcpSocket *socket);

    QTcpServer m_server;
    QMap<QString, Response> m_responses;
    QList<QByteArray> m_requests;
    int m_open = 0;
};

} // namespace kvel::test
