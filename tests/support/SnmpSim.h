#pragma once

#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kvel::test {

// One SNMPv3 user of a test agent. authProtocol "SHA" or "SHA256"; an empty
// privKey makes the user authNoPriv.
struct SnmpV3User {
    QString name;
    QString authProtocol;
    QString authKey;
    QString privKey;
};

// A UDP port on 127.0.0.1 (or the given address) that was free a moment ago.
quint16 freeUdpPort(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));

// snmpsimd on 127.0.0.1 at a port chosen at start, serving .snmprec recordings.
// Each recording answers under its base name as community; v3Recording answers
// SNMPv3 requests with the empty context name. Stopped (by its process id) when
// the object goes.
class SnmpSim {
public:
    SnmpSim();
    ~SnmpSim();
    SnmpSim(const SnmpSim &) = delete;
    SnmpSim &operator=(const SnmpSim &) = delete;

    bool start(const QStringList &recordings, const QList<SnmpV3User> &users = {},
               const QString &v3Recording = {});
    void stop();
    // Where the next start listens; 127.0.0.1 unless set (a peer that shares a
    // host with another test server takes that server's address).
    void setAddress(const QHostAddress &address) { m_address = address; }
    // A fixed port for the next start (0 picks a free one), for an agent inside a
    // network namespace of its own, where the standard port is free.
    void setPort(quint16 port) { m_fixedPort = port; }
    // Runs the agent behind this command prefix (see startCommand).
    void setCommandPrefix(const QStringList &prefix) { m_prefix = prefix; }
    // An agent that logs nothing (for benchmarks: logging each request costs the
    // agent more than answering it); log() and answeredRequests() then stay empty.
    void setQuiet(bool quiet) { m_quiet = quiet; }
    // Listens on this many ports of its address at once (each a printer of its own
    // to a collector, which keeps one printer per host and port).
    void setEndpointCount(int count) { m_endpointCount = count; }
    QList<quint16> ports() const { return m_ports; }
    quint16 port() const { return m_port; }
    // What the agent printed, for failure messages.
    QString log() const;
    // PDUs the agent has answered so far.
    int answeredRequests() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QHostAddress m_address{QHostAddress::LocalHost};
    quint16 m_fixedPort = 0;
    QStringList m_prefix;
    bool m_quiet = false;
    int m_endpointCount = 1;
    QList<quint16> m_ports;
};

} // namespace kvel::test
