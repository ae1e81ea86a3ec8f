#pragma once

#include <QString>
#include <QStringList>

namespace kvel::test {

// A certificate authority of the test's own and one server certificate it signed,
// made with the openssl command (about a second), as PEM files in a folder.
struct TestCertificates {
    QString caFile;   // the authority's certificate
    QString certFile; // the server's certificate
    QString keyFile;  // the server's private key

    // Makes both in folder; the server certificate names every entry of names (host
    // names, and IPv4 or IPv6 addresses). False when openssl fails.
    bool create(const QString &folder, const QStringList &names = {"localhost", "127.0.0.1", "::1"},
                const QString &authorityName = QStringLiteral("Kvel Test CA"));
    // Another server certificate from the same authority, as files "<name>.pem" and
    // "<name>.key" beside the others; empty files when openssl fails.
    TestCertificates otherServer(const QString &name, const QStringList &names) const;
};

// Adds the authority to the process's default TLS configuration, with verification
// left on, so that TLS clients made from now on trust servers it signed.
bool trustCertificateAuthority(const QString &caFile);

} // namespace kvel::test
