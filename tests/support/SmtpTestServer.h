#pragma once

#include "tests/support/TestCertificates.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kvel::test {

// python3-aiosmtpd on 127.0.0.1 at a port chosen at start (tests/support/
// smtp_test_server.py), stopped by its process id when the object goes.
class SmtpTestServer {
public:
    struct Options {
        bool implicitTls = false; // else STARTTLS, required before anything else
        QString user;             // empty: no authentication
        QString password;
        QStringList excludeMechanisms; // e.g. {"PLAIN"} to offer LOGIN only
        QStringList refusals;          // "address=reply" answers to RCPT TO
        // Accept messages without keeping or parsing them, as a mail server would; for
        // benchmarks, where the test's own reading of each message would be measured too.
        // messageCount and the readers below then see none.
        bool countOnly = false;
    };

    SmtpTestServer();
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer &) = delete;
    SmtpTestServer &operator=(const SmtpTestServer &) = delete;

    bool start(const TestCertificates &certificates, const Options &options);
    void stop();
    quint16 port() const { return m_port; }

    // Waits, turning the event loop, until count messages were accepted; false after timeoutMs.
    bool waitForMessages(int count, int timeoutMs);
    int messageCount() const;
    // Message n (from 1): the bytes received, and the email parser's summary
    // {"from", "to", "subject", "messageId", "date", "headers", "defects", "parts",
    // "mailFrom", "rcptTos", "login", "mechanism"}, each part with its "contentType",
    // "contentId", "disposition" ("inline"), "filename" and "payload" in Base64.
    QByteArray message(int n) const;
    QJsonObject summary(int n) const;
    QString log();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_log;
};

} // namespace kvel::test
