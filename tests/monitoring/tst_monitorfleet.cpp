// One polling round over real SNMP: every recorded printer served by snmpsim on loopback,
// the real client, stores and monitor.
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
#include <QtTest>

using namespace kvel;

class TestMonitorFleet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundRecordsEveryRecordedPrinter()
    {
        KVEL_SKIP_IF_WALKS_MISSING();
        const QStringList paths = test::printerRecordings();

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
            QVERIFY(!isError(repository.savePrinter(config, "printer_" + id)));
            const QJsonObject secret{{"version", "2c"}, {"community", id}};
            QVERIFY(!isError(credentials.store("printer_" + id,
                                               SecureBytes(QJsonDocument(secret).toJson(QJsonDocument::Compact)))));
            ids << id;
        }

        SnmpClient client;
        Monitor monitor(repository, credentials, client);
        const QJsonObject catalog = builtInProfiles();
        monitor.setProfileResolver([catalog](const QJsonObject &config) { return resolveReaderProfile(catalog, config); });
        QSignalSpy recorded(&monitor, &Monitor::snapshotRecorded);
        QSignalSpy errors(&monitor, &Monitor::storageError);
        monitor.start();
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
                if ((type == 3 || type == 21) && supply.value("percent").isDouble())
                    QVERIFY2(keys.contains("toner:" + supply.value("index").toString()), qPrintable(id));
            }
        }

        // 13000 of 20000 pages of toner left is 65 %.
        const QJsonObject laser = std::get<0>(repository.latest("alerting-laser"));
        bool found = false;
        for (const QJsonValue &value : laser.value("supplies").toObject().value("value").toArray())
            found = found || value.toObject().value("percent").toInt() == 65;
        QVERIFY(found);
        QVERIFY(!std::get<0>(repository.alertState("alerting-laser")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMonitorFleet)
#include "tst_monitorfleet.moc"
