#pragma once

#include "tests/support/TestCertificates.h"

#include <QByteArray>
#include <QList>
#include <QSslSocket>
#include <QTcpServer>

namespace kvel::test {

// A small SMTP server in the test's own thread that answers from a script, for the
// replies and faults a real server does not produce. Listens on 127.0.0.1 at a port
// chosen at start; STARTTLS and implicit TLS use the given test certificate.
class ScriptedSmtpServer : public QTcpServer {
public:
    struct Step {
        enum After { Nothing, StartTls, Close };
        QByteArray command; // the client line's beginning; "." is the end of the message data
        QByteArray reply;   // written as it is (CRLF included); empty writes nothing
        After after = Nothing;
    };

    explicit ScriptedSmtpServer(TestCertificates certificates);
    ~ScriptedSmtpServer() override;

    bool start();
    void setImplicitTls(bool on) { m_implicitTls = on; }
    // Every connection runs the script from its start. The greeting goes out on
    // connection (after the handshake with implicit TLS); each client line is answered
    // by the next step whose command it starts with, a line out of order by
    // "500 unexpected", and nothing once the steps are used up.
    void setScript(const QByteArray &greeting, const QList<Step> &steps);

    // The client's lines without their CRLF, message data excluded.
    QList<QByteArray> commands() const { return m_commands; }
    // The message data as received, up to and including the final ".".
    QByteArray messageData() const { return m_data; }
    int connections() const { return m_connections; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void serve(QSslSocket *socket);
    void answer(QSslSocket *socket, const QByteArray &line);

    TestCertificates m_certificates;
    bool m_implicitTls = false;
    QByteArray m_greeting;
    QList<Step> m_steps;
    QList<Step> m_remaining; // of the current connection
    QList<QByteArray> m_commands;
    QByteArray m_data;
    QByteArray m_buffer;
    bool m_inData = false;
    int m_connections = 0;
};

} // namespace kvel::test
