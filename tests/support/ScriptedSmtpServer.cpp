/*
 * Serves scripted SMTP conversations on accepted sockets, one conversation at a time. serve splits
 * incoming bytes into CRLF lines and collects message data, and answer matches each line against
 * the next remaining step. The line buffer, data mode and remaining steps are reset for each
 * connection, while the recorded commands and message data accumulate across all connections. TLS
 * starts either at connection time (implicit) or when a step asks for StartTls.
 */
#include "tests/support/ScriptedSmtpServer.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

namespace kvel::test {

ScriptedSmtpServer::ScriptedSmtpServer(TestCertificates certificates)
    : m_certificates(std::move(certificates))
{
}

ScriptedSmtpServer::~ScriptedSmtpServer() = default;

bool ScriptedSmtpServer::start()
{
    // Port 0 lets the system pick a free port; serverPort gives the chosen one.
    return listen(QHostAddress::LocalHost, 0);
}

void ScriptedSmtpServer::setScript(const QByteArray &greeting, const QList<Step> &steps)
{
    m_greeting = greeting;
    m_steps = steps;
}

void ScriptedSmtpServer::incomingConnection(qintptr descriptor)
{
    // Counted before setup, so a socket whose descriptor is refused still counts as a connection.
    ++m_connections;
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // value(0) takes the file's first certificate, or a null certificate when the file holds none.
    configuration.setLocalCertificate(QSslCertificate::fromPath(m_certificates.certFile).value(0));
    QFile key(m_certificates.keyFile);
    key.open(QIODevice::ReadOnly);
    // The key file is read as an elliptic-curve key in PEM, QSslKey's default encoding.
    configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
    // The server asks for no client certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(configuration);
    // Each connection starts the script again from its first step, with an empty line buffer and
    // outside data mode.
    m_buffer.clear();
    m_inData = false;
    m_remaining = m_steps;
    serve(socket);
}

void ScriptedSmtpServer::serve(QSslSocket *socket)
{
    // The socket is its own receiver here, so this connection ends together with the socket.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] {
        m_buffer += socket->readAll();
        qsizetype lineFeed;
        // Lines keep their line feed until answer trims them; the loop stops once a step has
        // closed the socket, leaving later buffered lines unanswered.
        while (socket->state() == QAbstractSocket::ConnectedState && (lineFeed = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(lineFeed + 1);
            m_buffer.remove(0, lineFeed + 1);
            // In data mode lines are stored raw, and only the exact line ".\r\n" ends it; that
            // line goes on to answer as ".".
            if (m_inData) {
                m_data += line;
                if (line != ".\r\n")
                    continue;
                m_inData = false;
            }
            answer(socket, line.trimmed());
        }
    });
    // With implicit TLS the greeting waits for the handshake, so it is the first thing sent
    // encrypted.
    if (m_implicitTls) {
        connect(socket, &QSslSocket::encrypted, this, [this, socket] { socket->write(m_greeting); });
        socket->startServerEncryption();
    } else {
        socket->write(m_greeting);
    }
}

void ScriptedSmtpServer::answer(QSslSocket *socket, const QByteArray &line)
{
    // The final "." goes into the message data but not into the command list.
    if (line != ".")
        m_commands.append(line);
    // Once the steps are used up, lines are still recorded but get no reply.
    if (m_remaining.isEmpty())
        return;
    const Step step = m_remaining.first();
    // A prefix match: the command "MAIL" accepts "MAIL FROM:<x>". A mismatch keeps the step for
    // the next line.
    if (!line.startsWith(step.command)) {
        socket->write("500 unexpected\r\n");
        return;
    }
    m_remaining.removeFirst();
    socket->write(step.reply);
    // Only a 354 reply to DATA switches to data mode; any other reply leaves the following lines
    // to be answered as commands.
    if (step.command == "DATA" && step.reply.startsWith("354"))
        m_inData = true;
    // StartTls begins the server handshake right after the reply is queued; Close disconnects,
    // which also stops the line loop.
    if (step.after == Step::StartTls)
        socket->startServerEncryption();
    else if (step.after == Step::Close)
        socket->disconnectFromHost();
}

} // namespace kvel::test
