#pragma once

// The real collector program against the cloud test server (trusted as a system CA)
// and three printers served by snmpsim: what the collector cloud tests share. Each
// test program starts its own server, agents and collectors, so they run side by side.

#include "core/CloudStore.h"
#include "core/Repository.h"
#include "ipc/IpcClient.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/SystemTrust.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace kvel::test {

inline const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);
inline const QString customer = QStringLiteral("customer-1");
inline const QString printerIds[] = {QStringLiteral("office"), QStringLiteral("lobby"), QStringLiteral("hall")};
inline const QString recordings[] = {QStringLiteral("colour-mfp"), QStringLiteral("colour-limited"), QStringLiteral("print-server-v1")};

inline QJsonObject resultOf(const QJsonObject &line)
{
    return line.value("result").toObject();
}

inline Error errorIn(const QJsonObject &line)
{
    const QJsonObject error = line.value("error").toObject();
    return Error{error.value("code").toString(), error.value("message").toString()};
}

// The server's side: the customer's existing printer, and the check's schedule and settings.
inline QJsonObject serverControl(const QJsonObject &check = {})
{
    QJsonObject checkReply{{"status", "active"}, {"schedule", openWindow()}, {"settings", QJsonObject{{"revision", 0}}}};
    for (auto it = check.begin(); it != check.end(); ++it)
        checkReply.insert(it.key(), it.value());
    return QJsonObject{
        {"printers", QJsonObject{{customer, QJsonArray{QJsonObject{{"id", "srv-office"}, {"uniqueId", "SN-OFFICE"}}}}}},
        {"check", checkReply}};
}

// The collector program with one window connection, opened as it starts, that carries
// every request: a request-mode process per call costs seconds on a busy machine, and
// these tests make hundreds of calls.
class CloudCollector : public CollectorProcess {
public:
    using CollectorProcess::CollectorProcess;
    bool start(const QString &dataDir)
    {
        return CollectorProcess::start(dataDir) && openCollectorWindow(m_window, dataDir);
    }
    QJsonObject request(const QString &method, const QJsonObject &params = {}) const
    {
        return callCollector(m_window, method, params);
    }

private:
    mutable IpcClient m_window;
};

class CollectorCloudRig : public QObject {
protected:
    TempDataDir m_root;
    CloudTestServer m_server;
    SystemTrust m_trust;
    // One agent per printer: two printers may not share a host and port.
    SnmpSim m_agents[3];
    int m_dirs = 0;

    // For initTestCase: the server, its trust, the agents and private user folders.
    void prepareRig()
    {
        if (::geteuid() != 0)
            QSKIP("the collector trusts the test CA inside a mount namespace, which needs root");
        QVERIFY(m_root.isValid());
        QVERIFY(isolateUserFolders(m_root.filePath("user")));
        QVERIFY(QFile::exists(program));
        QVERIFY2(m_server.start(), qPrintable(m_server.log()));
        QVERIFY2(m_trust.prepare(m_server.caFile()), qPrintable(m_trust.log()));
        for (int i = 0; i < 3; ++i)
            QVERIFY2(m_agents[i].start({recordingPath(recordings[i])}),
                     qPrintable(m_agents[i].log()));
    }

    QString freshDataDir()
    {
        const QString dir = m_root.filePath(QString("data-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }
    std::unique_ptr<CloudCollector> startCollector(const QString &dataDir)
    {
        auto collector = std::make_unique<CloudCollector>(program);
        collector->setCommandPrefix(m_trust.commandPrefix());
        if (!collector->start(dataDir))
            qWarning("collector did not start: %s", qPrintable(collector->log()));
        return collector;
    }
    static qint64 generation(const CloudCollector &collector)
    {
        return resultOf(collector.request("cloud.state")).value("generation").toInteger(-1);
    }
    // office, lobby and hall: three recorded printers.
    void addPrinters(const CloudCollector &collector)
    {
        for (int i = 0; i < 3; ++i) {
            const QJsonObject saved = collector.request(
                "printers.save",
                {{"generation", generation(collector)},
                 {"config", QJsonObject{{"id", printerIds[i]}, {"name", "Printer " + printerIds[i]},
                                        {"host", "127.0.0.1"}, {"port", m_agents[i].port()}, {"version", "2c"}}},
                 {"credentials", QJsonObject{{"version", "2c"}, {"community", recordings[i]}}}});
            QVERIFY2(saved.contains("result"), qPrintable(QJsonDocument(saved).toJson()));
        }
    }
    QJsonObject signIn(const CloudCollector &collector)
    {
        return collector.request("cloud.login", {{"generation", generation(collector)},
                                                 {"serverUrl", m_server.url().toString()},
                                                 {"username", "alice"},
                                                 {"password", "secret"}});
    }
    QJsonObject enrolParams(const CloudCollector &collector) const
    {
        return QJsonObject{
            {"generation", generation(collector)},
            {"customerId", customer},
            {"machines", QJsonArray{QJsonObject{{"localPrinterId", "office"}, {"uniqueId", "SN-OFFICE"}, {"create", false}},
                                    QJsonObject{{"localPrinterId", "lobby"}, {"uniqueId", "SN-LOBBY"}, {"create", true}}}}};
    }
    // Signs in and enrols office (bound to the customer's printer) and lobby (created).
    // Its own schedule puts the next sync on tomorrow, so only the test starts runs.
    void enrol(const CloudCollector &collector)
    {
        QVERIFY(signIn(collector).contains("result"));
        const QJsonObject enrolled = collector.request("cloud.enroll", enrolParams(collector));
        QVERIFY2(enrolled.contains("result"), qPrintable(QJsonDocument(enrolled).toJson()));
        const QJsonObject quiet{{"start", "00:00"}, {"end", "00:01"}, {"timezone", noonZone()}};
        QVERIFY(collector.request("cloud.configure", {{"generation", 1}, {"enabled", true}, {"schedule", quiet}})
                    .contains("result"));
    }
    // Starts one run (waiting out one already running) and waits for its end.
    static bool syncOnce(const CloudCollector &collector)
    {
        return QTest::qWaitFor(
                   [&] {
                       return collector.request("cloud.sync", {{"generation", generation(collector)}})
                           .contains("result");
                   },
                   60000)
            && waitForSyncEnd(collector);
    }
    static QString serverPrinterOf(const QJsonObject &state, const QString &localId)
    {
        for (const QJsonValue &binding : state.value("bindings").toArray()) {
            if (binding["localPrinterId"].toString() == localId)
                return binding["printerId"].toString();
        }
        return {};
    }
    // The server printer ids of every reading the server received and opened.
    QSet<QString> uploadedPrinters() const
    {
        QSet<QString> ids;
        for (const QJsonObject &event : m_server.events("telemetry")) {
            for (const QJsonValue &reading : event["payload"]["readings"].toArray())
                ids.insert(reading["printerId"].toString());
        }
        return ids;
    }
    // Asks for syncs until the server holds readings of every printer in wanted.
    bool syncUntilUploaded(const CloudCollector &collector, const QSet<QString> &wanted)
    {
        return QTest::qWaitFor(
            [&] {
                if (uploadedPrinters().contains(wanted))
                    return true;
                collector.request("cloud.sync", {{"generation", generation(collector)}});
                QTest::qWait(300);
                return uploadedPrinters().contains(wanted);
            },
            60000);
    }
    // Waits until the forwarding journal and the outbox together held at least count
    // batches (the queue step moves rows into the outbox as they come).
    static bool waitForJournal(const QString &dataDir, int count)
    {
        return QTest::qWaitFor(
            [&] {
                Repository repository(dataDir + "/printers.sqlite");
                CloudStore store(dataDir + "/cloud.sqlite");
                return std::get<0>(repository.journalStats())["pending"].toInteger()
                           + std::get<0>(store.stats())["pending"].toInteger()
                       >= count;
            },
            30000);
    }
    // Waits until no poll runs or waits in the monitor: every poll begun so far has
    // recorded its snapshot, and journalled it when its printer was bound by then.
    static bool waitForIdleMonitor(const CloudCollector &collector)
    {
        return QTest::qWaitFor(
            [&] {
                const QJsonObject monitor = resultOf(collector.request("runtime.info"))["monitor"].toObject();
                return monitor["active"].toInteger(-1) == 0 && monitor["queued"].toInteger(-1) == 0;
            },
            60000);
    }
    static bool waitForSyncEnd(const CloudCollector &collector)
    {
        return QTest::qWaitFor([&] { return !resultOf(collector.request("cloud.state"))["syncing"].toBool(); }, 60000);
    }
    // Everything a refused cloud request must leave as it was.
    static QJsonObject storedCloud(const QString &dataDir)
    {
        CloudStore store(dataDir + "/cloud.sqlite");
        return QJsonObject{{"state", std::get<0>(store.state())}, {"pending", std::get<0>(store.pending())}};
    }
};

} // namespace kvel::test
