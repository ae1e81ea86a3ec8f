#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"
#include "email/Delivery.h"
#include "email/model/Settings.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

namespace kvel::email {

// Delivers one composed message to one recipient over SMTP with TLS (implicit, or
// STARTTLS with no fallback to clear text), AUTH PLAIN or LOGIN, one conversation at
// a time on the thread that owns it. Every send ends in exactly one SmtpResult, unless
// the client is destroyed first. Peers are verified against the default TLS
// configuration of the process as it was when the client was made.
class SmtpClient : public QObject {
public:
    // Reports the phase (DataSent at 354, NothingSent when the server then refuses the
    // message); must answer true once it is recorded, else the send gives up.
    using PhaseCallback = std::function<Result<bool>(int phase)>;
    using ResultCallback = std::function<void(const SmtpResult &result)>;

    struct Timeouts {
        int replyMs = 15000;        // per command, and for the connection
        int conversationMs = 60000; // the whole conversation
    };

    explicit SmtpClient(QObject *parent = nullptr);
    explicit SmtpClient(Timeouts timeouts, QObject *parent = nullptr);
    ~SmtpClient() override;

    // Takes the password and the message. Refusals ({2, "busy"} while a conversation
    // runs, {2, "configuration"} for unusable settings) are answered before it returns.
    void send(const Settings &settings, SecureBytes password, const Delivery &delivery, QByteArray message,
              PhaseCallback phase, ResultCallback done);
    // Ends a running conversation as cancelled (unconfirmed once the data was sent).
    void cancel();

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

// Message data as sent after DATA: line ends as CRLF, leading dots doubled, and the
// final "." line.
QByteArray dotStuffed(const QByteArray &message);

} // namespace kvel::email
