// Polling rounds over real SNMP: recorded printers served by snmpsim on loopback, the
// real client, stores and monitor.
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "monitoring/Monitor.h"
#include "monitoring/PrinterProfiles.h"
#include "monitoring/SnmpClient.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

using namespace kvel;

namespace {

// The protected files underneath, counting the secrets read.
class CountingBackend : public SecretBackend {
public:
    // Wraps another backend and passes every call through, counting only reads, so a test can see
    // when the monitor fetched a secret.
    explicit CountingBackend(std::shared_ptr<SecretBackend> inner) : m_inner(std::move(inner)) {}
    // Incremented on each read, whether or not the inner read succeeds.
    int reads = 0;

    Result<bool> write(const QString &reference, const SecureBytes &secret) override
    {
        return m_inner->write(reference, secret);
    }
    Result<SecureBytes> read(const QString &reference) override
    {
        ++reads;
        return m_inner->read(reference);
    }
    Result<bool> remove(const QString &reference) override { return m_inner->remove(reference); }

private:
    std::shared_ptr<SecretBackend> m_inner;
};

} // namespace

class TestMonitorFleet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundRecordsEveryRecordedPrinter()
    {
        KVEL_SKIP_IF_WALKS_MISSING();
        const QStringList paths = test::printerRecordings();

        // One simulated agent on one loopback port serves every recording. Each printer below uses
        // the recording file's base name as its id, name and community.
        test::SnmpSim agent;
        QVERIFY2(agent.start(paths), qPrintable(agent.log()));

        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        CredentialStore credentials(dir.filePath("credentials"),
                                    makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key")));
        // A threshold every recorded toner falls under, so each printer with a
        // readable toner level raises its low-toner keys.
        QVERIFY(!isError(repository.saveSettings({{"intervalSeconds", 1800}, {"lowTonerPercent", 100}})));

        QStringList ids;
        for (const QString &path : paths) {
            const QString id = QFileInfo(path).completeBaseName();
            const QJsonObject config{{"id", id}, {"name", id}, {"host", "127.0.0.1"},
                                     {"port", agent.port()}, {"version", "2c"}};
            // The printer is saved with the reference "printer_" + id, and its secret is stored
            // under that same reference. This is how the monitor finds its credentials.
            QVERIFY(!isError(repository.savePrinter(config, "printer_" + id)));
            const QJsonObject secret{{"version", "2c"}, {"community", id}};
            QVERIFY(!isError(credentials.store("printer_" + id,
                                               SecureBytes(QJsonDocument(secret).toJson(QJsonDocument::Compact)))));
            ids << id;
        }

        SnmpClient client;
        // The real SnmpClient is the polling adapter here, so each poll goes over UDP to the
        // agent.
        Monitor monitor(repository, credentials, client);
        const QJsonObject catalog = builtInProfiles();
        // The catalog is captured by value in the lambda. It therefore stays valid for as long as
        // the monitor resolves a reader profile for each printer config.
        monitor.setProfileResolver([catalog](const QJsonObject &config) { return resolveReaderProfile(catalog, config); });
        QSignalSpy recorded(&monitor, &Monitor::snapshotRecorded);
        QSignalSpy errors(&monitor, &Monitor::storageError);
        monitor.start();
        // A generous 120 s limit for a whole round of real polls. The wait ends as soon as every
        // printer has one recorded snapshot.
        QTRY_COMPARE_WITH_TIMEOUT(recorded.size(), ids.size(), 120000);
        QVERIFY(errors.isEmpty());

        for (const QString &id : ids) {
            const QJsonObject latest = std::get<0>(repository.latest(id));
            QVERIFY2(latest.value("reachable").toBool(), qPrintable(id));
            const QJsonObject model = latest.value("model").toObject();
            QCOMPARE(model.value("availability").toString(), QStringLiteral("available"));
            QVERIFY2(!model.value("value").toString().isEmpty(), qPrintable(id));

            // Every toner with a known level at or under the threshold has its key.
            const QJsonArray keys = std::get<0>(repository.alertState(id));
            for (const QJsonValue &value : latest.value("supplies").toObject().value("value").toArray()) {
                const QJsonObject supply = value.toObject();
                const int type = supply.value("type").toInt();
                // Only supplies of type 3 or 21 with a numeric percent are checked as toner. With
                // lowTonerPercent at 100, each of them must have raised a "toner:<index>" key.
                if ((type == 3 || type == 21) && supply.value("percent").isDouble())
                    QVERIFY2(keys.contains("toner:" + supply.value("index").toString()), qPrintable(id));
            }
        }

        // 13000 of 20000 pages of toner left is 65 %.
        const QJsonObject laser = std::get<0>(repository.latest("alerting-laser"));
        bool found = false;
        // Searches every supply for a 65 % reading rather than assuming the toner's index.
        for (const QJsonValue &value : laser.value("supplies").toObject().value("value").toArray())
            found = found || value.toObject().value("percent").toInt() == 65;
        QVERIFY(found);
        QVERIFY(!std::get<0>(repository.alertState("alerting-laser")).isEmpty());
    }

    // A poll that waits for a slot prepares nothing meanwhile: its secret is read once,
    // when it starts.
    void waitingPollReadsNoSecret()
    {
        test::SnmpSim agent;
        QVERIFY2(agent.start({test::recordingPath("mono-laser")}), qPrintable(agent.log()));
        // A bound UDP socket that is never read. Requests sent to its port get no answer and end
        // only by timeout.
        QUdpSocket silent;
        QVERIFY(silent.bind(QHostAddress::LocalHost, 0));

        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        auto backend = std::make_shared<CountingBackend>(
            makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key")));
        CredentialStore credentials(dir.filePath("credentials"), backend);
        const QJsonObject config{{"id", "laser"}, {"name", "Laser"}, {"host", "127.0.0.1"},
                                 {"port", agent.port()}, {"version", "2c"}};
        QVERIFY(!isError(repository.savePrinter(config, "printer_laser")));
        QVERIFY(!isError(credentials.store("printer_laser", SecureBytes(QByteArray(R"({"version":"2c","community":"mono-laser"})")))));
        // Baseline taken after the secret was stored, so the differences below count only reads
        // made by the monitor.
        const int readsBefore = backend->reads;

        // Two detections keep both slots until a silent host has timed them out.
        SnmpClient client;
        int detectionsEnded = 0;
        // Both requests are of Detection kind, with a 1.5 s timeout and no retries, so each holds
        // a slot until it times out. detectionsEnded is captured by reference and outlives the
        // waits below.
        for (const char *id : {"detect-1", "detect-2"}) {
            const QJsonObject held{{"id", id}, {"name", id}, {"host", "127.0.0.1"}, {"port", silent.localPort()},
                                   {"version", "2c"}, {"queryOids", QJsonArray{"1.3.6.1.2.1.1.1.0"}},
                                   {"requestTimeoutMs", 1500}, {"requestRetries", 0}};
            client.request(held, {{"version", "2c"}, {"community", "public"}},
                           [&](const Result<QJsonObject> &) { ++detectionsEnded; }, RequestKind::Detection);
        }
        Monitor monitor(repository, credentials, client);
        QSignalSpy recorded(&monitor, &Monitor::snapshotRecorded);
        monitor.start();
        // The poll has started and is counted active, but it is still waiting for a slot, and no
        // secret has been read yet.
        QTRY_COMPARE(monitor.status()["active"].toInt(), 1);
        QCOMPARE(backend->reads - readsBefore, 0);

        // The 30 s limit covers the detections timing out first and the poll then running against
        // the agent.
        QTRY_COMPARE_WITH_TIMEOUT(recorded.size(), 1, 30000);
        QVERIFY(detectionsEnded >= 1); // the poll had waited for a slot
        QVERIFY(std::get<0>(repository.latest("laser")).value("reachable").toBool());
        QCOMPARE(backend->reads - readsBefore, 1);
    }
};

QTEST_GUILESS_MAIN(TestMonitorFleet)
#include "tst_monitorfleet.moc"
