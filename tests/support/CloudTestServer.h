#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace kvel::test {

// The cloud service double (cloud_test_server.py) over HTTPS on a loopback port picked
// at start, with a test CA made for it by the openssl command. Its certificate names
// localhost, 127.0.0.1 and ::1 unless other names are given. While trusted, the CA
// is part of Qt's default TLS configuration, so clients verify the server as they
// would the real one. The test steers the server through setControl (see the top of
// the script for the switches) and reads what it received through events().
// Stopped, by its process id, and its CA dropped again when the object goes.
class CloudTestServer {
public:
    struct Options {
        QStringList certificateNames{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                     QStringLiteral("::1")};
        bool trusted = true;
    };

    CloudTestServer();
    ~CloudTestServer();
    CloudTestServer(const CloudTestServer &) = delete;
    CloudTestServer &operator=(const CloudTestServer &) = delete;

    bool start() { return start(Options()); }
    bool start(const Options &options);
    void stop();

    // https://127.0.0.1:<port>
    QUrl url() const;
    // The test CA's certificate (PEM), for programs that trust it from outside.
    QString caFile() const;
    quint16 port() const { return m_port; }
    // Replaces the control document; the next request sees it.
    bool setControl(const QJsonObject &control);
    // Every event the server wrote so far, oldest first.
    QList<QJsonObject> events() const;
    // The events of one kind ("request", "telemetry", "access", ...), and for
    // "request" optionally only those of one path.
    QList<QJsonObject> events(const QString &kind, const QString &path = {}) const;
    // Why start failed, and what the server printed.
    QString log() const;

private:
    bool makeCertificates(const QStringList &names);
    bool run(const QStringList &arguments);

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QList<QSslCertificate> m_trusted;
    QString m_log;
};

} // namespace kvel::test
