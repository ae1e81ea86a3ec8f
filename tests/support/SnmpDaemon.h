#pragma once

#include "tests/support/SnmpSim.h"

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kvel::test {

// net-snmp's snmpd on 127.0.0.1 at a port chosen at start: a host that is no
// printer, and a strict SNMPv3 agent. Stopped (by its process id) when the
// object goes.
class SnmpDaemon {
public:
    SnmpDaemon();
    ~SnmpDaemon();
    SnmpDaemon(const SnmpDaemon &) = delete;
    SnmpDaemon &operator=(const SnmpDaemon &) = delete;

    // The user needs authPriv with AES when it has a privKey, else authNoPriv.
    bool start(const QString &community, const SnmpV3User &user = {});
    void stop();
    // Where the next start listens and whom it answers (a source such as
    // "10.213.7.0/29"); 127.0.0.1 at a free port for 127.0.0.1 unless set.
    void setEndpoint(const QHostAddress &address, quint16 port, const QString &clients)
    {
        m_address = address;
        m_fixedPort = port;
        m_clients = clients;
    }
    // Runs the agent behind this command prefix (see startCommand).
    void setCommandPrefix(const QStringList &prefix) { m_prefix = prefix; }
    quint16 port() const { return m_port; }
    QString log() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QHostAddress m_address{QHostAddress::LocalHost};
    quint16 m_fixedPort = 0;
    QString m_clients = QStringLiteral("127.0.0.1");
    QStringList m_prefix;
};

} // namespace kvel::test
