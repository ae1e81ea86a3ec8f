/*
 * Brings up a test fleet. start launches one SnmpSim agent per recording, each on its own loopback
 * host, then starts the collector. It then saves one v2c printer per recording, using the
 * recording's name as the community, asks for a refresh and waits until each printer has a first
 * snapshot. port(i) reads the agent list, so the agents must be running before the printer configs
 * are built. stopRequested is checked between these steps and inside each wait.
 */
#include "tests/support/RecordedFleet.h"

#include "tests/support/TestSupport.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTest>

namespace kvel::test {
namespace {

// Each recording gets up to one minute for its first reading.
constexpr int firstReadingMs = 60000;

QString displayName(const QString &recording)
{
    QString name = recording;
    name.replace(QLatin1Char('_'), QLatin1Char(' '));
    // Only underscores are replaced, so colour-mfp becomes Colour-mfp.
    name[0] = name[0].toUpper();
    return name;
}

} // namespace

RecordedFleet::RecordedFleet(const QString &collectorProgram)
    : m_collector(collectorProgram)
{
}

QString RecordedFleet::printerId(const QString &recording)
{
    return recording;
}

QStringList RecordedFleet::sampleRecordings()
{
    return {"colour-mfp", "ricoh-im-c300", "colour-limited", "mono-laser", "print-server-v1", "alerting-laser"};
}

QString RecordedFleet::host(int i) const
{
    // The last part of host i is i + 2, so the first agent uses 2.
    return QStringLiteral("127.0.0.%1").arg(i + 2);
}

QString RecordedFleet::start(const QString &dataDir, const QStringList &recordings,
                            const std::function<bool()> &stopRequested)
{
    const QString stopped = QStringLiteral("stopped");
    for (int i = 0; i < recordings.size(); ++i) {
        if (stopRequested())
            return stopped;
        auto agent = std::make_unique<SnmpSim>();
        agent->setAddress(QHostAddress(host(i)));
        if (!agent->start({recordingPath(recordings[i])}))
            return QStringLiteral("snmpsim did not start: ") + agent->log();
        // Agents started before a later failure stay in m_agents, owned by the fleet.
        m_agents.push_back(std::move(agent));
    }
    if (stopRequested())
        return stopped;
    if (!m_collector.start(dataDir))
        return QStringLiteral("collector did not start: ") + m_collector.log();
    for (int i = 0; i < recordings.size(); ++i) {
        if (stopRequested())
            return stopped;
        const QString &recording = recordings[i];
        const QJsonObject config{{"id", printerId(recording)}, {"name", displayName(recording)}, {"host", host(i)},
                                 {"port", port(i)}, {"version", "2c"}};
        const QJsonObject saved = m_collector.request(
            QStringLiteral("printers.save"),
            {{"generation", 0}, {"config", config}, {"credentials", QJsonObject{{"version", "2c"}, {"community", recording}}}});
        if (!saved.contains(QStringLiteral("result")))
            return QStringLiteral("printers.save failed: ") + QString::fromUtf8(QJsonDocument(saved).toJson());
    }
    m_collector.request(QStringLiteral("printers.refresh"));
    for (const QString &recording : recordings) {
        const bool polled = QTest::qWaitFor(
            [&] {
                // Returning true on a stop ends the wait early; the check after the wait tells a
                // stop apart from a reading.
                if (stopRequested())
                    return true;
                const QJsonObject got = m_collector.request(QStringLiteral("printers.get"), {{"id", printerId(recording)}});
                // A snapshot that carries attemptedAt counts as polled, whether or not the printer
                // answered.
                return got.value("result").toObject().value("snapshot").toObject().contains(QStringLiteral("attemptedAt"));
            },
            firstReadingMs);
        if (stopRequested())
            return stopped;
        if (!polled)
            return QStringLiteral("no reading of ") + recording;
    }
    return {};
}

} // namespace kvel::test
