/*
 * Runs AutomaticPrinterSetup detection end to end, using the real SnmpClient against an SNMP
 * simulator on loopback that serves two recorded printers, one reached over v2c and one through an
 * SNMPv3 user. For each data row, a stub support source grants the simulator's port with one set
 * of credentials. The test then calls detect and waits for the asynchronous callback, and checks
 * either the error code or the detected model, support level and readings. A successful detection
 * is then consumed by its id, and the stored config must carry the expected profile, the simulator
 * port, the SNMP version and the exact granted credentials.
 */
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "core/StoredJson.h"
#include "monitoring/AutomaticPrinterSetup.h"
#include "monitoring/PrinterSupportSource.h"
#include "monitoring/SnmpClient.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

#include <optional>

using namespace kvel;

namespace {

// The only v3 user the simulator is started with; rows vary only the auth key, so the name and
// priv key always match.
const test::SnmpV3User V3User{"kvel-setup", "SHA256", "setup-auth-1", "setup-priv-1"};

// Builds authPriv SNMPv3 credentials for V3User with the given auth key, so any other key yields
// credentials the simulator rejects.
QJsonObject v3Credentials(const QString &authKey)
{
    return {{"version", "3"}, {"username", V3User.name}, {"securityLevel", "authPriv"},
            {"authProtocol", "sha256"}, {"authKey", authKey}, {"privProtocol", "aes"},
            {"privKey", V3User.privKey}};
}

QJsonObject community(const QString &text)
{
    return {{"version", "2c"}, {"community", text}};
}

// The built-in catalog, with access granted for the agent's port.
struct GrantedSupport : BuiltInPrinterSupport {
    QJsonArray access;
    // Returns the same access list for every host, ignoring the argument; each row fills it with
    // one entry before detecting.
    Result<QJsonArray> storedAccess(const QString &) const override { return access; }
};

} // namespace

// Detection through the real SNMP client against recorded printers on loopback.
class TestDetectionAgents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The v2c rows use this recording's name as their community, and the Pantum recording
        // serves the v3 user; the simulator log is printed if startup fails.
        QVERIFY2(m_agent.start({test::recordingPath("colour-limited")}, {V3User}, test::testDataDir() + "/snmp/pantum-bm5100.snmprec"),
                 qPrintable(m_agent.log()));
    }

    void detectsRecordedPrinters_data()
    {
        QTest::addColumn<QJsonObject>("credentials");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("profileId");
        QTest::addColumn<QString>("support");
        QTest::addColumn<QJsonObject>("readings");
        QTest::addColumn<QString>("error");
        // Failing rows expect only this code and leave the other columns empty; an empty error
        // column marks a success row.
        const QString unavailable = "printer-unavailable";
        // The v2c printer falls back to a generic profile with limited support, so counters come
        // back unsupported while status and supplies are read.
        QTest::addRow("v2c fallback profile")
            << community("colour-limited") << "Xerox AltaLink C8035" << "xerox-altalink-c8035" << "limited"
            << QJsonObject{{"status", "available"}, {"supplies", "available"}, {"counters", "unsupported"}} << "";
        // The v3 printer is matched by a vendor reader, giving ready support and all three
        // readings available.
        QTest::addRow("v3 vendor reader")
            << v3Credentials(V3User.authKey) << "Pantum BM5100ADN" << "pantum-bm5100" << "ready"
            << QJsonObject{{"status", "available"}, {"supplies", "available"}, {"counters", "available"}} << "";
        QTest::addRow("v2c wrong community") << community("not-colour-limited") << "" << "" << "" << QJsonObject() << unavailable;
        QTest::addRow("v3 wrong key") << v3Credentials("wrong-auth-1") << "" << "" << "" << QJsonObject() << unavailable;
    }
    void detectsRecordedPrinters()
    {
        QFETCH(QJsonObject, credentials);
        QFETCH(QString, model);
        QFETCH(QString, profileId);
        QFETCH(QString, support);
        QFETCH(QJsonObject, readings);
        QFETCH(QString, error);
        // A fresh data directory per row keeps the repository and credential store from carrying
        // state between rows.
        test::TempDataDir dir;
        test::TestClock clock;
        Repository repository(dir.filePath("printers.sqlite"));
        CredentialStore store(dir.filePath("credentials"),
                              makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys")));
        GrantedSupport granted;
        granted.access.append(QJsonObject{{"port", m_agent.port()}, {"credentials", credentials}});
        SnmpClient client;
        AutomaticPrinterSetup setup(client, repository, store, granted, clock.function());

        // Stays empty until the callback fires; QTRY keeps the event loop running for up to 20 s
        // so the SNMP replies can arrive.
        std::optional<Result<QJsonObject>> outcome;
        // Generation 0 here is the same generation passed to consume below.
        setup.detect({{"host", "127.0.0.1"}, {"requestId", QUuid::createUuid().toString()}, {"generation", 0}},
                     [&](Result<QJsonObject> result) { outcome = std::move(result); });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 20000);
        if (!error.isEmpty()) {
            QVERIFY(isError(*outcome));
            QCOMPARE(errorOf(*outcome).code, error);
            return;
        }
        // The error message is formatted only when there is one, so the success path never reads
        // errorOf.
        QVERIFY2(!isError(*outcome), isError(*outcome) ? qPrintable(errorOf(*outcome).message) : "");
        const QJsonObject detection = std::get<0>(*outcome);
        // A prefix match, because the detected model may carry more text than the expected name.
        QVERIFY2(detection.value("model").toString().startsWith(model), qPrintable(detection.value("model").toString()));
        QCOMPARE(detection.value("support").toString(), support);
        QCOMPARE(detection.value("readings").toObject(), readings);

        // Consuming takes the detection id, the host and the generation used in detect.
        const Result<QJsonObject> consumed = setup.consume(detection.value("detectionId").toString(), "127.0.0.1", 0);
        QVERIFY(!isError(consumed));
        const QJsonObject config = std::get<0>(consumed).value("config").toObject();
        QCOMPARE(config.value("profileId").toString(), profileId);
        QCOMPARE(config.value("port").toInt(), int(m_agent.port()));
        QCOMPARE(config.value("version"), credentials.value("version"));
        // The saved credentials must equal the granted entry exactly, field for field.
        QCOMPARE(std::get<0>(consumed).value("credentials").toObject(), credentials);
    }

private:
    test::SnmpSim m_agent;
};

QTEST_GUILESS_MAIN(TestDetectionAgents)
#include "tst_detectionagents.moc"
