#pragma once

#include "tests/support/SnmpSim.h"

#include <QProcess>
#include <QString>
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
    quint16 port() const { return m_port; }
    QString log() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace kvel::test
