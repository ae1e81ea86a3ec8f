/*
 * Runs one SMTP conversation at a time as a state machine in Impl. send validates its input and
 * calls start, which connects; from then on socket signals, timers and parsed replies drive
 * handle, which writes the next command and sets state to the reply it awaits. The order is
 * greeting, EHLO (repeated after a STARTTLS handshake), authentication, MAIL FROM, RCPT TO, DATA
 * and the dot-stuffed message. done doubles as the running flag: every handler checks it, and end
 * empties it before reporting. phase records DataSent before the message is written, and from then
 * on messageSent turns failures into Unconfirmed.
 */
#include "email/SmtpClient.h"

#include "email/SmtpReplyReader.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <utility>

namespace kvel::email {
namespace {

// The dialogue, by the command whose reply is awaited.
enum State {
    Idle = 0,
    Greeting = 1,
    Ehlo = 2,
    StartTls = 3,
    Handshake = 4,
    // AuthPlain to AuthPassword must stay consecutive, because refused treats every state in that
    // range as an authentication failure.
    AuthPlain = 5,
    AuthLogin = 6,
    AuthUser = 7,
    AuthPassword = 8,
    MailFrom = 9,
    RcptTo = 10,
    Data = 11,
    Message = 12,
};

constexpr qsizetype maxMessageBytes = 4194304;

// Names the collector, never taken from the settings.
const QByteArray ehloCommand("EHLO collector.kvel-inkrow.invalid");

// Finds an AUTH line, such as "AUTH PLAIN LOGIN" or "AUTH=PLAIN", that names the mechanism as a
// whole word in the upper-cased EHLO text; "AUTH LOGIN PLAIN" matches both patterns, and "AUTH
// PLAINX" matches neither.
const QRegularExpression &authPattern(bool plain)
{
    static const QRegularExpression plainPattern(QStringLiteral("(?:^|[ \\n])AUTH(?:=[ \\t]*|[ \\t]+)[^\\n]*\\bPLAIN\\b"));
    static const QRegularExpression loginPattern(QStringLiteral("(?:^|[ \\n])AUTH(?:=[ \\t]*|[ \\t]+)[^\\n]*\\bLOGIN\\b"));
    return plain ? plainPattern : loginPattern;
}

// The reader trims each capability line, so only a line that is exactly STARTTLS, in any case,
// counts; "STARTTLS X" does not.
bool offersStartTls(const QByteArray &replyText)
{
    for (const QByteArray &line : replyText.split('\n')) {
        if (line.toUpper() == "STARTTLS")
            return true;
    }
    return false;
}

} // namespace

// Joins the lines again with CRLF after normalising every line end: "a\r\n.b" becomes
// "a\r\n..b\r\n.\r\n", so an unterminated last line also gets CRLF before the final dot.
QByteArray dotStuffed(const QByteArray &message)
{
    QByteArray text = message;
    text.replace("\r\n", "\n");
    // This runs after the CRLF pass; in the other order, each CRLF would become two line ends.
    text.replace('\r', '\n');
    const QList<QByteArray> lines = text.split('\n');
    QByteArray data;
    data.reserve(text.size() + text.size() / 32 + 8);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The empty piece after a final line feed gets no line end of its own.
        if (i == lines.size() - 1 && lines.at(i).isEmpty() && text.endsWith('\n'))
            break;
        if (lines.at(i).startsWith('.'))
            data += '.';
        data += lines.at(i) + "\r\n";
    }
    data += ".\r\n";
    return data;
}

class SmtpClient::Impl {
public:
    Impl(SmtpClient *owner, Timeouts timeouts);
    ~Impl();

    void start(const Settings &settings, SecureBytes password, const QString &recipient, QByteArray message,
               PhaseCallback phase, ResultCallback done);
    void end(int outcome, const QString &errorClass);
    // Before the message data a failure can be tried again; after it, the server may hold the message.
    void fail(const QString &errorClass) { end(messageSent ? SmtpResult::Unconfirmed : SmtpResult::Transient, errorClass); }

    void parse();
    void handle(int code, const QByteArray &replyText);
    void refused(int code);
    void authenticate(const QByteArray &replyText);
    void mailFrom();
    void writeMessage();
    void command(QByteArray text, State next, QByteArrayView prefix = {});

    SmtpClient *owner;
    QSslSocket socket;
    // The process default configuration as it was at construction; start derives each
    // conversation's configuration from it.
    QSslConfiguration tls;
    QTimer replyTimer;
    QTimer overallTimer;
    State state = Idle;
    Settings settings;
    QString recipient;
    SecureBytes password;
    QByteArray message;
    SmtpReplyReader replies;
    // Set once the message is written, and cleared only by end or by a refusal stored as
    // NothingSent; while it is set, failures report Unconfirmed.
    bool messageSent = false;
    PhaseCallback phase;
    ResultCallback done; // set exactly while a conversation runs
};

SmtpClient::Impl::Impl(SmtpClient *client, Timeouts timeouts)
    : owner(client)
    , tls(QSslConfiguration::defaultConfiguration())
{
    // The socket buffers no more unread bytes than the reply reader accepts as pending.
    socket.setReadBufferSize(SmtpReplyReader::maxPending);
    // start restarts both timers, and each command restarts the reply timer; a timeout that
    // arrives with done empty does nothing.
    for (QTimer *timer : {&replyTimer, &overallTimer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, owner, [this] {
            if (done)
                fail(QStringLiteral("timeout"));
        });
    }
    replyTimer.setInterval(timeouts.replyMs);
    overallTimer.setInterval(timeouts.conversationMs);

    QObject::connect(&socket, &QSslSocket::readyRead, owner, [this] {
        if (done)
            parse();
        else
            socket.readAll();
    });
    // Commands and the message go out as written: otherwise the last piece of a message
    // can wait for the server's delayed acknowledgement, 40 ms on Linux, on every send.
    QObject::connect(&socket, &QAbstractSocket::connected, owner,
                     [this] { socket.setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    QObject::connect(&socket, &QSslSocket::encrypted, owner, [this] {
        // After implicit TLS the greeting follows; after STARTTLS we speak first.
        if (done && state == Handshake)
            command(ehloCommand, Ehlo);
    });
    QObject::connect(&socket, &QSslSocket::sslErrors, owner, [this] {
        if (done)
            end(SmtpResult::Permanent, QStringLiteral("certificate"));
    });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, owner, [this](QAbstractSocket::SocketError error) {
        if (!done)
            return;
        // A refused handshake comes without sslErrors; retrying would not help.
        if (error == QAbstractSocket::SslHandshakeFailedError)
            end(SmtpResult::Permanent, QStringLiteral("certificate"));
        else
            fail(QStringLiteral("connection"));
    });
    // The abort inside end can emit this signal too, but done is already empty by then.
    QObject::connect(&socket, &QAbstractSocket::disconnected, owner, [this] {
        if (done)
            fail(QStringLiteral("connection"));
    });
}

// Callbacks are dropped and signals disconnected before the abort, so a running conversation ends
// without any result or handler call.
SmtpClient::Impl::~Impl()
{
    done = nullptr;
    phase = nullptr;
    socket.disconnect();
    socket.abort();
    password.clear();
}

// Expects no conversation to be running, which send checks. With Security::Tls the handshake
// starts on connection and the greeting arrives encrypted; otherwise the clear-text greeting leads
// to EHLO and STARTTLS.
void SmtpClient::Impl::start(const Settings &newSettings, SecureBytes newPassword, const QString &to,
                             QByteArray newMessage, PhaseCallback newPhase, ResultCallback newDone)
{
    settings = newSettings;
    recipient = to;
    password = std::move(newPassword);
    message = std::move(newMessage);
    phase = std::move(newPhase);
    done = std::move(newDone);
    replies.clear();
    messageSent = false;
    state = Greeting;

    QSslConfiguration configuration = tls;
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(configuration);
    socket.setPeerVerifyName(settings.host);
    replyTimer.start();
    overallTimer.start();
    if (settings.security == Security::Tls)
        socket.connectToHostEncrypted(settings.host, settings.port);
    else
        socket.connectToHost(settings.host, settings.port);
}

// Only the first call of a conversation reports. A Permanent outcome after the message was written
// becomes Unconfirmed, since the server may hold the message. State is reset and the socket
// aborted before the callback runs, so the callback finds no conversation running and may call
// send again.
void SmtpClient::Impl::end(int outcome, const QString &errorClass)
{
    if (!done)
        return;
    if (messageSent && outcome == SmtpResult::Permanent)
        outcome = SmtpResult::Unconfirmed;
    const ResultCallback callback = std::exchange(done, nullptr);
    state = Idle;
    replyTimer.stop();
    overallTimer.stop();
    password.clear();
    message.clear();
    replies.clear();
    messageSent = false;
    phase = nullptr;
    socket.abort();
    callback(SmtpResult{outcome, errorClass});
}

void SmtpClient::Impl::command(QByteArray text, State next, QByteArrayView prefix)
{
    state = next;
    replyTimer.start();
    // Commands can carry credentials: the line is put together in a buffer of its final
    // size, so that no growth leaves a copy behind, and every buffer is wiped once written.
    QByteArray line;
    line.reserve(prefix.size() + text.size() + 2);
    line.append(prefix);
    line.append(text.constData(), text.size());
    line.append("\r\n");
    wipeBytes(text);
    socket.write(line);
    wipeBytes(line);
}

// Handles every whole reply in the received bytes, in order. The loop stops at a partial reply,
// once a handler has ended the conversation, or when a callback has destroyed the owner, after
// which no member may be touched.
void SmtpClient::Impl::parse()
{
    const QPointer<SmtpClient> alive(owner);
    SmtpReplyReader::Status status = replies.append(socket.readAll());
    while (alive && done && status != SmtpReplyReader::Status::Malformed) {
        SmtpReply reply;
        status = replies.next(reply);
        if (status == SmtpReplyReader::Status::NeedMore)
            return;
        if (status == SmtpReplyReader::Status::Reply)
            handle(reply.code, reply.text);
    }
    if (alive && status == SmtpReplyReader::Status::Malformed)
        end(SmtpResult::Permanent, QStringLiteral("protocol"));
}

// Codes 400 and up go to refused. Otherwise the expected code for the awaited command writes the
// next command, and any other code ends the send as Permanent.
void SmtpClient::Impl::handle(int code, const QByteArray &text)
{
    if (code >= 400)
        return refused(code);
    const QString protocol = QStringLiteral("protocol");
    switch (state) {
    case Greeting:
        return code == 220 ? command(ehloCommand, Ehlo) : end(SmtpResult::Permanent, protocol);
    case Ehlo:
        if (code != 250)
            return end(SmtpResult::Permanent, protocol);
        // Over TLS the capabilities decide authentication; a clear-text list decides only whether
        // STARTTLS is offered.
        if (socket.isEncrypted())
            return authenticate(text);
        // Never on without encryption: no STARTTLS, no mail.
        return offersStartTls(text) ? command("STARTTLS", StartTls)
                                    : end(SmtpResult::Permanent, QStringLiteral("certificate"));
    case StartTls:
        if (code != 220)
            return end(SmtpResult::Permanent, QStringLiteral("certificate"));
        // Anything already received came in clear text and must not be read as if it
        // had come over TLS.
        if (replies.hasUnreadInput() || socket.bytesAvailable() > 0)
            return end(SmtpResult::Permanent, protocol);
        // Nothing is written until encrypted fires, which sends the second EHLO; the reply timer
        // bounds the handshake.
        state = Handshake;
        replyTimer.start();
        return socket.startClientEncryption();
    case AuthPlain:
    case AuthPassword:
        return code == 235 ? mailFrom() : end(SmtpResult::Permanent, QStringLiteral("authentication"));
    case AuthLogin:
        if (code != 334)
            return end(SmtpResult::Permanent, QStringLiteral("authentication"));
        // AUTH LOGIN answers each 334 prompt with one Base64 value: first the user name, then the
        // password.
        return command(settings.username.toUtf8().toBase64(), AuthUser);
    case AuthUser: {
        if (code != 334)
            return end(SmtpResult::Permanent, QStringLiteral("authentication"));
        QByteArray secret = password.toByteArray();
        QByteArray encoded = secret.toBase64();
        wipeBytes(secret);
        return command(std::move(encoded), AuthPassword);
    }
    case MailFrom:
        return code == 250 ? command("RCPT TO:<" + recipient.toUtf8() + '>', RcptTo)
                           : end(SmtpResult::Permanent, protocol);
    case RcptTo:
        return code == 250 || code == 251 ? command("DATA", Data)
                                          : end(SmtpResult::Permanent, QStringLiteral("recipient"));
    case Data:
        return code == 354 ? writeMessage() : end(SmtpResult::Permanent, protocol);
    case Message:
        if (code != 250)
            return end(SmtpResult::Permanent, protocol);
        // The reply to QUIT is not awaited: the message is accepted.
        socket.write("QUIT\r\n");
        // Flushed because end aborts the socket at once.
        socket.flush();
        return end(SmtpResult::Accepted, QString());
    default:
        return end(SmtpResult::Permanent, protocol);
    }
}

// A refusal of the message data is first recorded as NothingSent; only once that is stored is
// messageSent cleared, so end reports Transient or Permanent rather than Unconfirmed. Any refusal
// during authentication is Permanent; otherwise 4xx is Transient and 5xx Permanent. Example: 451
// after the data, once recorded, gives Transient "protocol", and 550 to RCPT TO gives Permanent
// "recipient".
void SmtpClient::Impl::refused(int code)
{
    if (state == Message && messageSent) {
        const QPointer<SmtpClient> alive(owner);
        // phase may end the conversation or destroy the client, so both are checked first.
        const Result<bool> recorded = phase(NothingSent);
        if (!alive || !done)
            return;
        if (isError(recorded) || !std::get<bool>(recorded))
            return end(SmtpResult::Unconfirmed, QStringLiteral("storage"));
        // The server refused the message, so it does not hold it.
        messageSent = false;
    }
    if (state >= AuthPlain && state <= AuthPassword)
        return end(SmtpResult::Permanent, QStringLiteral("authentication"));
    end(code < 500 ? SmtpResult::Transient : SmtpResult::Permanent,
        state == RcptTo ? QStringLiteral("recipient") : QStringLiteral("protocol"));
}

// With no user name, authentication is skipped. With one, a password is required, and PLAIN wins
// over LOGIN when both are offered.
void SmtpClient::Impl::authenticate(const QByteArray &text)
{
    if (settings.username.isEmpty())
        return mailFrom();
    if (password.isEmpty())
        return end(SmtpResult::Permanent, QStringLiteral("authentication"));
    const QString offered = QString::fromUtf8(text).toUpper();
    if (authPattern(true).match(offered).hasMatch()) {
        // PLAIN credentials are an empty authorisation identity, NUL, user name, NUL, password,
        // sent Base64-encoded on the AUTH line itself.
        SecureBytes credentials;
        credentials.append("\0", 1);
        credentials.append(settings.username.toUtf8());
        credentials.append("\0", 1);
        credentials.append(password.data(), password.size());
        QByteArray plain = credentials.toByteArray();
        QByteArray encoded = plain.toBase64();
        wipeBytes(plain);
        return command(std::move(encoded), AuthPlain, "AUTH PLAIN ");
    }
    if (authPattern(false).match(offered).hasMatch())
        return command("AUTH LOGIN", AuthLogin);
    end(SmtpResult::Permanent, QStringLiteral("authentication"));
}

// The password is no longer needed once authentication has succeeded or been skipped.
void SmtpClient::Impl::mailFrom()
{
    password.clear();
    command("MAIL FROM:<" + settings.senderEmail.toUtf8() + '>', MailFrom);
}

// DataSent must be stored before any message byte goes out; if storing fails, nothing was sent and
// the send ends Transient.
void SmtpClient::Impl::writeMessage()
{
    const QPointer<SmtpClient> alive(owner);
    const Result<bool> recorded = phase(DataSent);
    if (!alive || !done)
        return;
    if (isError(recorded) || !std::get<bool>(recorded))
        return end(SmtpResult::Transient, QStringLiteral("storage"));
    messageSent = true;
    state = Message;
    replyTimer.start();
    socket.write(dotStuffed(message));
}

SmtpClient::SmtpClient(QObject *parent) : SmtpClient(Timeouts{}, parent) {}

SmtpClient::SmtpClient(Timeouts timeouts, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, timeouts))
{
}

SmtpClient::~SmtpClient() = default;

void SmtpClient::send(const Settings &settings, SecureBytes password, const Delivery &delivery, QByteArray message,
                      PhaseCallback phase, ResultCallback done)
{
    if (!done)
        return;
    if (d->done)
        return done(SmtpResult{SmtpResult::Permanent, QStringLiteral("busy")});
    // Only what this conversation uses is checked, with the one recipient.
    Settings envelope;
    envelope.host = settings.host;
    envelope.username = settings.username;
    envelope.senderName = settings.senderName;
    envelope.senderEmail = settings.senderEmail;
    envelope.port = settings.port;
    envelope.security = settings.security;
    envelope.recipients = {delivery.recipient};
    // The envelope is checked by a round trip through the settings JSON; a host, a sender, a
    // message within the size limit and a phase callback are required as well.
    if (isError(parseSettings(settingsToJson(envelope))) || settings.host.isEmpty() || settings.senderEmail.isEmpty()
        || message.size() > maxMessageBytes || !phase)
        return done(SmtpResult{SmtpResult::Permanent, QStringLiteral("configuration")});
    d->start(settings, std::move(password), delivery.recipient, std::move(message), std::move(phase),
             std::move(done));
}

void SmtpClient::cancel()
{
    if (d->done)
        d->end(d->messageSent ? SmtpResult::Unconfirmed : SmtpResult::Cancelled, QStringLiteral("cancelled"));
}

} // namespace kvel::email
