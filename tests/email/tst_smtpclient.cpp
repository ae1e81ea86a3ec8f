/*
 * Drives SmtpClient through whole sends against two kinds of local server. SmtpTestServer is a
 * real SMTP implementation that stores and summarises what it receives. ScriptedSmtpServer answers
 * each expected command with a fixed reply and can start TLS, go silent or close the connection.
 * Every send goes through the send helper, which records each phase callback and the single result
 * in a Sent value that the test then polls. Rows check the outcome number and error class,
 * together with the commands the server saw and the message data it received. initTestCase must
 * run first, because it creates the certificates and makes clients created later trust the test
 * authority.
 */
#include "email/Message.h"
#include "email/SmtpClient.h"
#include "tests/email/EmailTestData.h"
#include "tests/support/ScriptedSmtpServer.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

using Step = ScriptedSmtpServer::Step;

// A fixed creation time for every sample delivery, so composed messages do not depend on the
// clock.
const QDateTime created(QDate(2026, 1, 5), QTime(9, 30), Qt::UTC);

// The client's view of one send.
struct Sent {
    // Set once by the result callback; tests poll it until it holds a value.
    std::optional<SmtpResult> result;
    // Each phase the client reports, in the order reported.
    QList<int> phases;
    // The value the phase callback returns. When it is false, the client reports a storage failure
    // and writes no message data, as phaseNotRecordedWritesNothing checks.
    bool recordPhase = true;
};

QByteArray cardImage()
{
    // A large payload that starts with the PNG signature. Seed 7 gives the same 200000 random
    // bytes on every run, so a failing comparison can be repeated.
    QByteArray image("\x89PNG\r\n\x1a\n", 8);
    QRandomGenerator random(7);
    for (int i = 0; i < 200000; ++i)
        image += char(random.bounded(256));
    // Bytes that a careless transfer would change.
    image += QByteArray("\r\n.\r\n\n.\r\0\x1a", 11);
    return image;
}

// Enabled settings aimed at a loopback server. implicitTls selects Security::Tls, otherwise
// STARTTLS is used, and an empty user is how rows ask for no authentication.
Settings settingsFor(quint16 port, bool implicitTls, const QString &user)
{
    Settings settings = enabledEmailSettings({"ops@example.com"});
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.security = implicitTls ? Security::Tls : Security::StartTls;
    settings.username = user;
    return settings;
}

Delivery deliveryTo(const QString &recipient = QStringLiteral("ops@example.com"))
{
    return sampleDelivery(created, recipient);
}

// Both callbacks capture sent by reference, so sent must outlive the client's conversation. A
// second result aborts the run, because each send must end in exactly one result.
void send(SmtpClient &client, const Settings &settings, const QString &password, const Delivery &delivery,
          const QByteArray &message, Sent &sent)
{
    client.send(
        settings, SecureBytes(password.toUtf8()), delivery, message,
        [&sent](int phase) -> Result<bool> {
            sent.phases.append(phase);
            return sent.recordPhase;
        },
        [&sent](const SmtpResult &result) {
            if (sent.result)
                qFatal("a second result for one send");
            sent.result = result;
        });
}

// Puts the outcome and error class in one string such as {2, busy}. A success has an empty class,
// giving {0, }, and none means there is no result yet.
QString describe(const Sent &sent)
{
    return sent.result ? QString("{%1, %2}").arg(sent.result->outcome).arg(sent.result->error) : QString("none");
}

const QByteArray greeting = "220 scripted ESMTP\r\n";
// Before TLS the server offers STARTTLS but no AUTH. ehloTls offers AUTH PLAIN and LOGIN only
// after the upgrade.
const Step ehloClear{"EHLO", "250-scripted\r\n250-STARTTLS\r\n250 8BITMIME\r\n"};
// Step::StartTls makes the server switch to TLS after sending this reply.
const Step startTls{"STARTTLS", "220 go ahead\r\n", Step::StartTls};
const Step ehloTls{"EHLO", "250-scripted\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n"};
const Step authOk{"AUTH PLAIN", "235 ok\r\n"};
const Step mailOk{"MAIL FROM:<collector@example.com>", "250 ok\r\n"};
const Step rcptOk{"RCPT TO:<ops@example.com>", "250 ok\r\n"};
const Step dataOk{"DATA", "354 go on\r\n"};
// The lone dot ends the message data, and its reply decides the outcome once the data has been
// sent.
const Step endOk{".", "250 queued\r\n"};

// Clear EHLO, STARTTLS and EHLO over TLS, followed by the given steps. The default middle steps
// are a full authenticated delivery.
QList<Step> dialogue(const QList<Step> &middle = {authOk, mailOk, rcptOk, dataOk, endOk})
{
    return QList<Step>{ehloClear, startTls, ehloTls} + middle;
}

} // namespace

// Needed so that QList<Step> can be a QTest data column.
Q_DECLARE_METATYPE(QList<Step>)

class TestSmtpClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_certificateDir.isValid() && m_otherDir.isValid());
        // The certificates are created before the trust call below, which uses the authority file
        // they produce.
        QVERIFY(m_certificates.create(m_certificateDir.path()));
        m_wrongHost = m_certificates.otherServer("wronghost", {"mail.example.org"});
        QVERIFY(!m_wrongHost.certFile.isEmpty());
        QVERIFY(m_otherAuthority.create(m_otherDir.path(), {"localhost", "127.0.0.1"}, "Other CA"));
        // Clients made from now on trust the test authority, with verification on.
        QVERIFY(trustCertificateAuthority(m_certificates.caFile));
        m_image = cardImage();
    }

    // A real server: python3-aiosmtpd.
    void realServer_data()
    {
        QTest::addColumn<bool>("implicitTls");
        QTest::addColumn<QString>("serverUser");
        QTest::addColumn<QStringList>("exclude");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("refusals");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("errorClass");

        const QStringList none;
        // refusals lists per-recipient replies written as address=reply. An empty serverUser means
        // the server asks for no login, and exclude removes mechanisms from the server's offer.
        QTest::addRow("STARTTLS, PLAIN") << false << "ops" << none << "trusted" << "ops" << "s3cret" << none << 0 << "";
        // With PLAIN excluded the client must fall back to LOGIN, which the mechanism check below
        // confirms.
        QTest::addRow("STARTTLS, LOGIN only")
            << false << "ops" << QStringList{"PLAIN"} << "trusted" << "ops" << "s3cret" << none << 0 << "";
        QTest::addRow("implicit TLS, PLAIN") << true << "ops" << none << "trusted" << "ops" << "s3cret" << none << 0
                                            << "";
        QTest::addRow("no authentication") << false << "" << none << "trusted" << "" << "" << none << 0 << "";
        QTest::addRow("wrong password") << false << "ops" << none << "trusted" << "ops" << "wrong" << none << 2
                                        << "authentication";
        QTest::addRow("other authority, STARTTLS")
            << false << "ops" << none << "other" << "ops" << "s3cret" << none << 2 << "certificate";
        QTest::addRow("other authority, implicit TLS")
            << true << "ops" << none << "other" << "ops" << "s3cret" << none << 2 << "certificate";
        QTest::addRow("wrong host name") << false << "ops" << none << "wrongHost" << "ops" << "s3cret" << none << 2
                                         << "certificate";
        // A 450 refusal gives outcome 1 and a 550 gives outcome 2, both with class recipient.
        QTest::addRow("recipient 450") << false << "" << none << "trusted" << "" << ""
                                       << QStringList{"ops@example.com=450 Mailbox busy"} << 1 << "recipient";
        QTest::addRow("recipient 550") << false << "" << none << "trusted" << "" << ""
                                       << QStringList{"ops@example.com=550 No such user"} << 2 << "recipient";
    }

    void realServer()
    {
        QFETCH(bool, implicitTls);
        QFETCH(QString, serverUser);
        QFETCH(QStringList, exclude);
        QFETCH(QString, certificate);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QStringList, refusals);
        QFETCH(int, outcome);

        // Picks, by the row's name, which certificate set the server presents.
        const TestCertificates &served = certificate == "trusted" ? m_certificates
                                         : certificate == "other" ? m_otherAuthority
                                                                  : m_wrongHost;
        SmtpTestServer server;
        QVERIFY(server.start(served, {implicitTls, serverUser, "s3cret", exclude, refusals}));

        const Settings settings = settingsFor(server.port(), implicitTls, user);
        const Delivery delivery = deliveryTo();
        const QByteArray message = std::get<0>(composeMessage(delivery, settings, m_image));
        SmtpClient client;
        Sent sent;
        send(client, settings, password, delivery, message, sent);
        // Allows up to a minute for a send that carries the 200000-byte image.
        QTRY_VERIFY_WITH_TIMEOUT(sent.result.has_value(), 60000);
        QVERIFY2(sent.result->outcome == outcome, qPrintable(describe(sent) + "\n" + server.log()));
        QTEST(sent.result->error, "errorClass");
        // A failed send must not reach the data phase: no phase callback runs and no message is
        // stored.
        if (outcome != SmtpResult::Accepted) {
            QVERIFY(sent.phases.isEmpty());
            QCOMPARE(server.messageCount(), 0);
            return;
        }
        // A successful send reports DataSent exactly once, and the server stores the bytes
        // unchanged.
        QCOMPARE(sent.phases, QList<int>{DataSent});
        QVERIFY(server.waitForMessages(1, 10000));
        QCOMPARE(server.message(1), message);

        const QJsonObject summary = server.summary(1);
        QCOMPARE(summary["defects"].toArray(), QJsonArray());
        QCOMPARE(summary["mailFrom"].toString(), QStringLiteral("collector@example.com"));
        QCOMPARE(summary["rcptTos"].toArray(), QJsonArray{"ops@example.com"});
        QCOMPARE(summary["login"].toString(), user);
        // No mechanism without a user; otherwise PLAIN when it is offered and LOGIN when PLAIN is
        // excluded.
        QCOMPARE(summary["mechanism"].toString(), user.isEmpty() ? "" : exclude.isEmpty() ? "PLAIN" : "LOGIN");
        QCOMPARE(summary["from"].toString(), QStringLiteral("Inkrow <collector@example.com>"));
        QCOMPARE(summary["to"].toString(), QStringLiteral("ops@example.com"));
        QCOMPARE(summary["subject"].toString(), QStringLiteral("Inkrow: Warning - Sample office printer"));
        QCOMPARE(summary["messageId"].toString(), delivery.messageId);
        const QJsonArray parts = summary["parts"].toArray();
        QStringList types;
        for (const QJsonValue &part : parts)
            types << part["contentType"].toString();
        // The expected MIME tree is an alternative part holding a plain part and a related part,
        // which holds the HTML and the image. So parts 1, 3 and 4 are the plain text, the HTML and
        // the image.
        QCOMPARE(types, (QStringList{"multipart/alternative", "text/plain", "multipart/related", "text/html",
                                     "image/png"}));
        QVERIFY(QByteArray::fromBase64(parts[1]["payload"].toString().toLatin1())
                    .startsWith("Inkrow \xc2\xb7 Sample notification\nWarning\n\nPrinter: Sample office printer\n"));
        // The HTML must refer to the image by its Content-ID.
        QVERIFY(QByteArray::fromBase64(parts[3]["payload"].toString().toLatin1())
                    .contains("src=\"cid:notification-image\""));
        const QJsonObject image = parts[4].toObject();
        QCOMPARE(image["contentId"].toString(), QStringLiteral("<notification-image>"));
        QCOMPARE(image["disposition"].toString(), QStringLiteral("inline"));
        QCOMPARE(image["filename"].toString(), QStringLiteral("notification.png"));
        // The decoded attachment must equal the generated image byte for byte, tail bytes
        // included.
        QCOMPARE(QByteArray::fromBase64(image["payload"].toString().toLatin1()), m_image);
    }

    // A scripted server for the replies and faults a real one does not give.
    void scripted_data()
    {
        QTest::addColumn<bool>("implicitTls");
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("replyMs");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("errorClass");
        QTest::addColumn<QList<int>>("phases");
        // Commands the server must (or, with a leading "!", must not) have received.
        QTest::addColumn<QList<QByteArray>>("commands");

        const QList<int> none;
        const QList<int> sent{DataSent};
        // The defaults describe the common case: the normal greeting, user ops, a replyMs of 10000
        // and STARTTLS. replyMs is the first value given to SmtpClient, and the silence rows
        // shorten it so they end quickly.
        const auto row = [](const char *name, const QList<Step> &steps, int outcome, const char *errorClass,
                            const QList<int> &phases, const QList<QByteArray> &commands = {},
                            const QByteArray &greet = greeting, const QString &user = "ops", int replyMs = 10000,
                            bool implicitTls = false) {
            QTest::addRow("%s", name) << implicitTls << greet << steps << user << replyMs << outcome
                                      << QString(errorClass) << phases << commands;
        };

        // The full clear-then-TLS dialogue, with the exact command texts the client must send.
        row("whole dialogue", dialogue(), 0, "", sent,
            {"EHLO collector.kvel-inkrow.invalid", "STARTTLS", "AUTH PLAIN AG9wcwBzM2NyZXQ=",
             "MAIL FROM:<collector@example.com>", "RCPT TO:<ops@example.com>", "DATA"});
        // With implicit TLS the greeting arrives over TLS, and STARTTLS must never be sent.
        row("implicit TLS", {ehloTls, authOk, mailOk, rcptOk, dataOk, endOk}, 0, "", sent, {"!STARTTLS"}, greeting,
            "ops", 10000, true);
        // When both are offered, PLAIN is used and AUTH LOGIN is never sent.
        row("PLAIN preferred to LOGIN", dialogue(), 0, "", sent, {"!AUTH LOGIN"});
        // AUTH=LOGIN is the older way of advertising LOGIN. The client answers each 334 prompt
        // with one line.
        row("old-style AUTH=LOGIN only",
            {ehloClear, startTls, {"EHLO", "250-scripted\r\n250 AUTH=LOGIN\r\n"}, {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
             {"b3Bz", "334 UGFzc3dvcmQ6\r\n"}, {"czNjcmV0", "235 ok\r\n"}, mailOk, rcptOk, dataOk, endOk},
            0, "", sent, {"AUTH LOGIN", "b3Bz", "czNjcmV0"});
        row("no user name: no AUTH", dialogue({mailOk, rcptOk, dataOk, endOk}), 0, "", sent, {"!AUTH"}, greeting, "");
        // A 251 reply to RCPT TO counts as accepted.
        row("251 to RCPT TO", dialogue({authOk, mailOk, {"RCPT", "251 forwarded\r\n"}, dataOk, endOk}), 0, "", sent);
        // 4 bytes plus 4091 x plus CR make 4096 bytes before the line feed, the longest line
        // accepted. The "reply line over 4096" row adds one x and is refused.
        row("longest reply line", dialogue(), 0, "", sent, {},
            "220 " + QByteArray(4091, 'x') + "\r\n");

        // A reply line with only a code, a line ending in a bare LF, and a multi-line reply whose
        // lines carry different codes are all protocol errors.
        row("bare 250 line", {{"EHLO", "250\r\n"}}, 2, "protocol", none);
        row("LF without CR", {}, 2, "protocol", none, {}, "220 hello\n");
        row("mixed 250 and 251", dialogue({authOk, mailOk, {"RCPT", "250-ok\r\n251 ok\r\n"}}), 2, "protocol", none);
        // Temporary and permanent AUTH failures both end as authentication errors with outcome 2.
        row("454 to AUTH", dialogue({{"AUTH PLAIN", "454 try later\r\n"}}), 2, "authentication", none);
        row("535 to AUTH", dialogue({{"AUTH PLAIN", "535 no\r\n"}}), 2, "authentication", none);
        // Only PLAIN and LOGIN are used, so an offer of just CRAM-MD5 ends the send.
        row("no known mechanism", {ehloClear, startTls, {"EHLO", "250-scripted\r\n250 AUTH CRAM-MD5\r\n"}}, 2,
            "authentication", none);
        // When STARTTLS is not offered, the client stops before sending credentials or mail and
        // reports a certificate error.
        row("no STARTTLS offered", {{"EHLO", "250-scripted\r\n250 AUTH PLAIN LOGIN\r\n"}}, 2, "certificate", none,
            {"!AUTH", "!STARTTLS", "!MAIL"});
        // Any reply other than 220 to STARTTLS ends the send the same way.
        row("STARTTLS answered 250", {ehloClear, {"STARTTLS", "250 fine\r\n"}}, 2, "certificate", none, {"!AUTH"});
        // An injected clear-text line would otherwise join the reply to EHLO over TLS.
        row("data injected after the 220 to STARTTLS",
            {ehloClear, {"STARTTLS", "220 go ahead\r\n250-AUTH PLAIN\r\n", Step::StartTls},
             {"EHLO", "250-scripted\r\n250 AUTH LOGIN\r\n"}},
            2, "protocol", none, {"!AUTH"});
        // A 554 greeting gives outcome 2, and a 421 greeting gives outcome 1.
        row("greeting 554", {}, 2, "protocol", none, {}, "554 go away\r\n");
        row("greeting 421", {}, 1, "protocol", none, {}, "421 busy\r\n");
        row("450 to RCPT TO", dialogue({authOk, mailOk, {"RCPT", "450 busy\r\n"}}), 1, "recipient", none);
        row("550 to RCPT TO", dialogue({authOk, mailOk, {"RCPT", "550 unknown\r\n"}}), 2, "recipient", none);
        // A 252 reply to RCPT TO is refused with outcome 2, while 251 above is accepted.
        row("252 to RCPT TO", dialogue({authOk, mailOk, {"RCPT", "252 maybe\r\n"}}), 2, "recipient", none);
        row("451 to MAIL FROM", dialogue({authOk, {"MAIL", "451 later\r\n"}}), 1, "protocol", none);
        // After a 4xx or 5xx reply to the final dot, the phases end with NothingSent following
        // DataSent.
        row("451 after the data", dialogue({authOk, mailOk, rcptOk, dataOk, {".", "451 try again\r\n"}}), 1,
            "protocol", {DataSent, NothingSent});
        row("554 after the data", dialogue({authOk, mailOk, rcptOk, dataOk, {".", "554 rejected\r\n"}}), 2,
            "protocol", {DataSent, NothingSent});
        // Outcome 3 appears only when the data was sent and no clear reply followed: an unexpected
        // code, a dropped connection or silence. In those cases the phases stay at DataSent.
        row("unexpected 251 after the data", dialogue({authOk, mailOk, rcptOk, dataOk, {".", "251 odd\r\n"}}), 3,
            "protocol", sent);
        row("drop after the data", dialogue({authOk, mailOk, rcptOk, dataOk, {".", "", Step::Close}}), 3,
            "connection", sent);
        // A drop before the data gives outcome 1, class connection, with no phase reported.
        row("drop before the data", dialogue({authOk, {"MAIL", "", Step::Close}}), 1, "connection", none);
        row("reply line over 4096", {}, 2, "protocol", none, {}, "220 " + QByteArray(4092, 'x') + "\r\n");
        // 4097 bytes with no line feed exceed the line limit before any line ends.
        row("4097 bytes without line feed", {}, 2, "protocol", none, {}, QByteArray(4097, '2'));
        QByteArray longReply;
        // 20 lines of 4006 bytes make 80120 bytes. Each line is under the line limit, but the
        // whole reply is over 64 KiB.
        for (int i = 0; i < 20; ++i)
            longReply += "250-" + QByteArray(4000, 'x') + "\r\n";
        row("reply over 64 KiB", {{"EHLO", longReply + "250 end\r\n"}}, 2, "protocol", none);
        // No greeting at all, with a 500 ms reply limit, gives a timeout with outcome 1.
        row("silence", {}, 1, "timeout", none, {}, QByteArray(), "ops", 500);
        // Silence after the final dot, with a 1500 ms limit, leaves the data sent and gives
        // outcome 3.
        row("silence after the data", dialogue({authOk, mailOk, rcptOk, dataOk, {".", ""}}), 3, "timeout", sent, {},
            greeting, "ops", 1500);
    }

    void scripted()
    {
        QFETCH(bool, implicitTls);
        QFETCH(QByteArray, greeting);
        QFETCH(QList<Step>, steps);
        QFETCH(QString, user);
        QFETCH(int, replyMs);
        QFETCH(int, outcome);
        QFETCH(QList<QByteArray>, commands);

        // The server's commands() and messageData() record what it received; they are checked
        // below.
        ScriptedSmtpServer server(m_certificates);
        server.setImplicitTls(implicitTls);
        server.setScript(greeting, steps);
        QVERIFY(server.start());
        // replyMs from the row is the first value; the second is 60000 in every scripted test.
        SmtpClient client({replyMs, 60000});
        const Settings settings = settingsFor(server.serverPort(), implicitTls, user);
        const Delivery delivery = deliveryTo();
        const QByteArray message = std::get<0>(composeMessage(delivery, settings, m_image));
        Sent sent;
        send(client, settings, "s3cret", delivery, message, sent);
        QTRY_VERIFY_WITH_TIMEOUT(sent.result.has_value(), 30000);
        QVERIFY2(sent.result->outcome == outcome, qPrintable(describe(sent)));
        QTEST(sent.result->error, "errorClass");
        QTEST(sent.phases, "phases");
        // A plain entry needs some received command that starts with it. An entry starting with !
        // needs no command to start with the rest of the entry.
        for (QByteArray expected : commands) {
            const bool absent = expected.startsWith('!');
            if (absent)
                expected.remove(0, 1);
            bool found = false;
            for (const QByteArray &command : server.commands())
                found = found || command.startsWith(expected);
            QVERIFY2(found != absent, expected.constData());
        }
        // Whenever data was sent, the server must have received the message dot-stuffed and
        // otherwise unchanged.
        if (sent.phases.contains(DataSent))
            QCOMPARE(server.messageData(), dotStuffed(message));
    }

    // A refused handshake comes from Qt without sslErrors; it is still no transient fault.
    void failedHandshakeIsCertificate()
    {
        // setImplicitTls is not called here, while settingsFor asks the client for implicit TLS.
        // The TLS handshake therefore fails, and that failure must be reported as {2,
        // certificate}.
        ScriptedSmtpServer server(m_certificates);
        server.setScript(greeting, {});
        QVERIFY(server.start());
        SmtpClient client;
        Sent sent;
        send(client, settingsFor(server.serverPort(), true, "ops"), "s3cret", deliveryTo(), "body", sent);
        QTRY_VERIFY_WITH_TIMEOUT(sent.result.has_value(), 30000);
        QCOMPARE(describe(sent), QStringLiteral("{2, certificate}"));
    }

    void phaseNotRecordedWritesNothing()
    {
        ScriptedSmtpServer server(m_certificates);
        server.setScript(greeting, dialogue());
        QVERIFY(server.start());
        SmtpClient client;
        Sent sent;
        // The phase callback returns false, so the client must stop before writing message data
        // and report a storage failure with outcome 1.
        sent.recordPhase = false;
        send(client, settingsFor(server.serverPort(), false, "ops"), "s3cret", deliveryTo(), "Subject: x\r\n\r\nbody",
             sent);
        QTRY_VERIFY_WITH_TIMEOUT(sent.result.has_value(), 30000);
        QCOMPARE(describe(sent), QStringLiteral("{1, storage}"));
        QCOMPARE(sent.phases, QList<int>{DataSent});
        QVERIFY(server.messageData().isEmpty());
    }

    void refusedBeforeStarting_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<int>("messageBytes");
        QTest::addColumn<bool>("withPhase");
        QTest::addRow("empty host") << "" << "ops@example.com" << 10 << true;
        QTest::addRow("invalid host") << "bad..host" << "ops@example.com" << 10 << true;
        QTest::addRow("invalid recipient") << "127.0.0.1" << "ops" << 10 << true;
        // 4194305 is 4 MiB plus one byte, just over the message limit.
        QTest::addRow("message over 4 MiB") << "127.0.0.1" << "ops@example.com" << 4194305 << true;
        // A missing phase callback is also a configuration error.
        QTest::addRow("no phase callback") << "127.0.0.1" << "ops@example.com" << 10 << false;
    }

    void refusedBeforeStarting()
    {
        QFETCH(QString, host);
        QFETCH(QString, recipient);
        QFETCH(int, messageBytes);
        QFETCH(bool, withPhase);
        // Port 25 is never contacted, because each row must be refused before any connection is
        // made.
        Settings settings = settingsFor(25, false, "ops");
        settings.host = host;
        SmtpClient client;
        std::optional<SmtpResult> result;
        client.send(settings, SecureBytes(QByteArray("pw")), deliveryTo(recipient), QByteArray(messageBytes, 'm'),
                    withPhase ? SmtpClient::PhaseCallback([](int) -> Result<bool> { return true; }) : nullptr,
                    [&](const SmtpResult &r) { result = r; });
        QVERIFY(result.has_value()); // answered before send returned
        QCOMPARE(result->outcome, int(SmtpResult::Permanent));
        QCOMPARE(result->error, QStringLiteral("configuration"));
    }

    void oneConversationAtATime()
    {
        ScriptedSmtpServer server(m_certificates);
        server.setScript(greeting, dialogue());
        QVERIFY(server.start());
        SmtpClient client;
        const Settings settings = settingsFor(server.serverPort(), false, "ops");
        Sent first;
        Sent second;
        send(client, settings, "s3cret", deliveryTo(), "body", first);
        // The second send is answered at once with {2, busy} while the first is still running. The
        // first still completes, over one connection.
        send(client, settings, "s3cret", deliveryTo(), "body", second);
        QCOMPARE(describe(second), QStringLiteral("{2, busy}"));
        QTRY_VERIFY_WITH_TIMEOUT(first.result.has_value(), 30000);
        QCOMPARE(describe(first), QStringLiteral("{0, }"));
        QCOMPARE(server.connections(), 1);
    }

    void cancel_data()
    {
        QTest::addColumn<QByteArray>("waitFor");
        QTest::addColumn<QString>("result");
        QTest::addRow("before the data") << QByteArray("RCPT") << "{4, cancelled}";
        QTest::addRow("after the data") << QByteArray(".") << "{3, cancelled}";
    }

    void cancel()
    {
        QFETCH(QByteArray, waitFor);
        ScriptedSmtpServer server(m_certificates);
        // The server goes silent at the awaited command.
        QList<Step> steps = dialogue();
        // Drops the steps after the awaited command and clears that command's reply, so the server
        // stops answering there. For RCPT this removes the DATA and dot steps; for . nothing is
        // removed.
        while (!steps.isEmpty() && !steps.last().command.startsWith(waitFor))
            steps.removeLast();
        steps.last().reply.clear();
        server.setScript(greeting, steps);
        QVERIFY(server.start());
        SmtpClient client;
        Sent sent;
        send(client, settingsFor(server.serverPort(), false, "ops"), "s3cret", deliveryTo(), "body", sent);
        // The message body is not recorded as a command, so for . the last command is DATA. The
        // next wait then checks that the whole message, final dot included, has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(!server.commands().isEmpty() && server.commands().last().startsWith(
                                     waitFor == "." ? QByteArray("DATA") : waitFor),
                                 30000);
        if (waitFor == ".")
            QTRY_VERIFY_WITH_TIMEOUT(server.messageData().endsWith(".\r\n"), 30000);
        // No result yet: the conversation is still waiting on the silent server.
        QVERIFY(!sent.result);
        // cancel() reports at once: outcome 4 before the data and 3 after it, both with class
        // cancelled.
        client.cancel();
        QTEST(describe(sent), "result");
        client.cancel(); // idle: nothing more
    }

    void destroyedMidConversationReportsNothing()
    {
        ScriptedSmtpServer server(m_certificates);
        server.setScript(greeting, dialogue({authOk, {"MAIL", ""}}));
        QVERIFY(server.start());
        auto client = std::make_unique<SmtpClient>();
        Sent sent;
        send(*client, settingsFor(server.serverPort(), false, "ops"), "s3cret", deliveryTo(), "body", sent);
        QTRY_VERIFY_WITH_TIMEOUT(!server.commands().isEmpty() && server.commands().last().startsWith("MAIL"), 30000);
        // Destroying the client while it waits must call neither callback. The short wait lets any
        // late event run before the check.
        client.reset();
        QTest::qWait(100);
        QVERIFY(!sent.result);
    }

private:
    // The temporary directories hold the generated certificate files for the whole test case.
    QTemporaryDir m_certificateDir;
    QTemporaryDir m_otherDir;
    TestCertificates m_certificates;
    // Made in initTestCase: a certificate whose name does not match, and a set signed by an
    // authority clients do not trust.
    TestCertificates m_wrongHost;
    TestCertificates m_otherAuthority;
    // Generated once in initTestCase and composed into every full message the tests send.
    QByteArray m_image;
};

QTEST_GUILESS_MAIN(TestSmtpClient)
#include "tst_smtpclient.moc"
