#pragma once

#include "tests/support/CollectorProcess.h"
#include "tests/support/SnmpSim.h"

#include <QJsonObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace kvel::test {

// The real collector program watching printers that snmpsim serves from the project's
// recordings on loopback: one agent and printer per recording, on addresses
// 127.0.0.2, 127.0.0.3 and so on (one host and port is one printer), named after
// the recording and polled once before start() returns. Stops them all when it goes.
class RecordedFleet {
public:
    explicit RecordedFleet(const QString &collectorProgram);

    // recordings: base names of the project's recordings. Empty on success, else
    // why the fleet could not be set up. stopRequested is asked between the steps and
    // while the first readings are awaited; once it says yes, the setup ends there
    // with "stopped".
    QString start(const QString &dataDir, const QStringList &recordings,
                  const std::function<bool()> &stopRequested = [] { return false; });
    CollectorProcess &collector() { return m_collector; }
    // The address and port of the i-th recording's agent.
    QString host(int i) const;
    quint16 port(int i) const { return m_agents.at(i)->port(); }
    // The printer id given to a recording.
    static QString printerId(const QString &recording);
    // A fleet that shows most of what the window can show: colour and mono, a
    // limited profile, a print server, alerts and a printer with web counters.
    static QStringList sampleRecordings();

private:
    std::vector<std::unique_ptr<SnmpSim>> m_agents;
    CollectorProcess m_collector;
};

} // namespace kvel::test
