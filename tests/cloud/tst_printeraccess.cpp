/*
 * Tests the printer-support access flow against a shared test cloud server. Each test gets a
 * SupportRig, tells the server through a control object which access grant to hand out or which
 * fault to inject, then calls provision, refresh, identity or storedAccess. It checks what those
 * calls return, what lands in access.json and the credential store, and what the server logged as
 * "request" and "access" events. The server is started once, and every test relies on it and on
 * the event counts it keeps across tests.
 */
#include "cloud/PrinterSupportImpl.h"
#include "core/Records.h"
#include "monitoring/AutomaticPrinterSetup.h"
#include "monitoring/SnmpClient.h"
#include "core/Repository.h"
#include "tests/cloud/PrinterSupportRig.h"
#include "tests/support/SnmpSim.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

// Server path whose requests the tests count and where faults such as delays and response merges
// are attached.
const QString AccessPath = "/api/printer-support/access";
const QString Host = "127.0.0.1";
// Error the client reports for any grant it refuses as unverifiable; refusedGrants_data compares
// against its message.
const Error Unverified{"invalid-response", "Printer access settings could not be verified"};
// The same user is registered with the simulated SNMP agent and used in v3Credentials, so granted
// access matches what the agent accepts.
const SnmpV3User V3User{"kvel-granted", "SHA256", "granted-auth-1", "granted-priv-1"};

// Raw v3 credentials as the server sends them; tests compare stored copies against
// validateCredentials of this object, not against the raw form.
QJsonObject v3Credentials()
{
    return {{"version", "3"}, {"username", V3User.name}, {"securityLevel", "authPriv"},
            {"authProtocol", "sha256"}, {"authKey", V3User.authKey}, {"privProtocol", "aes"},
            {"privKey", V3User.privKey}};
}

// One grant entry with revision 1; rows in refusedGrants_data override single members of it with
// withMember.
QJsonObject entry(int port, const QJsonObject &credentials, const QString &accessId = "access-1")
{
    return {{"accessId", accessId}, {"revision", 1}, {"port", port}, {"credentials", credentials}};
}

QJsonObject community(const QString &text)
{
    return {{"version", "2c"}, {"community", text}};
}

// Control object granting entries for one endpoint; the default 300 s lifetime lies inside the
// accepted range (301 is accepted, 302 refused).
QJsonObject grantControl(const QJsonArray &entries, const QString &endpoint = Host, int seconds = 300)
{
    return {{"access", QJsonObject{{"entries", QJsonObject{{endpoint, entries}}}, {"grantSeconds", seconds}}}};
}

// How many secrets the credential folder holds persistently.
int persistentSecrets(const QString &folder)
{
    // Counts .mode marker files whose whole content is "persistent"; a marker that cannot be
    // opened or holds anything else adds zero, so three markers with two persistent give 2.
    int count = 0;
    QDirIterator files(folder, {"*.mode"}, QDir::Files);
    while (files.hasNext()) {
        QFile marker(files.next());
        count += marker.open(QIODevice::ReadOnly) && marker.readAll() == "persistent" ? 1 : 0;
    }
    return count;
}

} // namespace

class TestPrinterAccess : public QObject {
    Q_OBJECT

private slots:
    // A server that fails to start aborts the whole run and shows the server log.
    void initTestCase() { QVERIFY2(m_server.start(), qPrintable(m_server.log())); }
    void nothingToAsk();
    void grantsStoredAndReplaced();
    void refusedGrants_data();
    void refusedGrants();
    void proofRefusedByServer();
    void legacyServer();
    void supportIdentity();
    void sessionOnlyCredentials();
    void cancelProvisioning();
    void refreshRenewsEndpoints();
    void scopesPerOrigin();
    void cacheLimits();
    void grantedAccessReachesPrinter();

private:
    // A signed-in rig whose origin names the test server's identity.
    std::unique_ptr<SupportRig> signedIn(const QJsonObject &control = {});

    CloudTestServer m_server;
};

// Returns nullptr when sign-in fails, so each caller checks the pointer with QVERIFY before use.
std::unique_ptr<SupportRig> TestPrinterAccess::signedIn(const QJsonObject &control)
{
    auto rig = std::make_unique<SupportRig>(m_server);
    if (!rig->signIn(control))
        return nullptr;
    rig->support->setOrigin(withMember(rig->origin(false), "serverId", "server-1"));
    return rig;
}

// A rig that never signed in must answer without contacting the server, both normally and with
// networking disabled.
void TestPrinterAccess::nothingToAsk()
{
    SupportRig rig(m_server);
    // Request count before any call; the final comparison proves none of the following steps
    // reached the access path.
    const qsizetype asked = m_server.events("request", AccessPath).size();
    QCOMPARE(rig.provision(Host).value(), (QJsonObject{{"cached", true}}));
    QCOMPARE(std::get<QJsonArray>(rig.support->storedAccess(Host)), QJsonArray());

    rig.support->setOrigin(withMember(rig.origin(), "networkEnabled", false));
    QCOMPARE(rig.provision(Host).value(), (QJsonObject{{"cached", true}}));
    Outcome refresh;
    rig.support->refresh(refresh.done());
    QCOMPARE(refresh.value(), (QJsonObject{{"skipped", true}}));
    QCOMPARE(m_server.events("request", AccessPath).size(), asked);
}

void TestPrinterAccess::grantsStoredAndReplaced()
{
    // Two entries with distinct access ids: SNMPv3 on port 161 and a community string on port
    // 1161.
    const auto rig = signedIn(grantControl({entry(161, v3Credentials()), entry(1161, community("office"), "a-2")}));
    QVERIFY(rig);
    // The endpoint has surrounding spaces; the server still logs the endpoint as Host, so the
    // client trims it before asking.
    QCOMPARE(rig->provision(" 127.0.0.1 ", "op-1").value(), (QJsonObject{{"available", true}}));

    // The server checked the proof with the key it was sent: the support identity's.
    const QJsonObject asked = m_server.events("access").last();
    QCOMPARE(asked.value("proofValid").toBool(), true);
    QCOMPARE(asked.value("endpoint").toString(), Host);
    QCOMPARE(asked.value("publicKey"), std::get<QJsonObject>(rig->support->identity()).value("publicKey"));
    const QJsonObject sent = m_server.events("request", AccessPath).last().value("body").toObject();
    // The requestId must survive a round trip through QUuid unchanged, i.e. be a braceless UUID in
    // canonical form.
    QVERIFY(QUuid(sent.value("requestId").toString()).toString(QUuid::WithoutBraces) == sent.value("requestId").toString());
    QCOMPARE(sent.value("installationId").toString(), rig->installationId());

    // The stored view keeps only port and credentials per entry, with v3 credentials in their
    // validated form.
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)),
             (QJsonArray{QJsonObject{{"port", 161}, {"credentials", std::get<QJsonObject>(validateCredentials(v3Credentials(), "3"))}},
                         QJsonObject{{"port", 1161}, {"credentials", community("office")}}}));
    const QString cachePath = rig->folder() + "/access.json";
    // The cache file must carry exactly these owner read/write bits and no group or other
    // permissions.
    QCOMPARE(QFile::permissions(cachePath), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // A missing or unreadable file yields empty bytes and an empty object, so the checks below
    // fail instead of crashing.
    const QJsonObject cache = QJsonDocument::fromJson([&] {
                                  QFile file(cachePath);
                                  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                              }()).object();
    // The cache is keyed first by the access scope of the origin, then by endpoint.
    const QJsonArray entries = cache.value(accessScope(withMember(rig->origin(false), "serverId", "server-1")))
                                   .toObject().value(Host).toArray();
    QCOMPARE(entries.size(), 2);
    const QString firstRef = entries.first().toObject().value("credentialRef").toString();
    // Each entry refers to its secret by printer_access_ plus 32 hex digits; the secret is
    // persistent and never copied into the cache.
    QVERIFY(QRegularExpression("^printer_access_[0-9a-f]{32}$").match(firstRef).hasMatch());
    QCOMPARE(rig->credentials.mode(firstRef), "persistent");
    QVERIFY(!cache.contains("credentials") && !QJsonDocument(cache).toJson().contains("granted-auth-1"));

    // A later grant replaces the endpoint's entries and their secrets.
    rig->setControl(grantControl({}));
    // An empty grant reports no access, clears the endpoint's entries and makes the previous
    // secret unavailable.
    QCOMPARE(rig->provision(Host).value(), (QJsonObject{{"available", false}}));
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)), QJsonArray());
    QCOMPARE(rig->credentials.mode(firstRef), "unavailable");
}

void TestPrinterAccess::refusedGrants_data()
{
    // Each row gives a control for the second provision and the expected error message.
    QTest::addColumn<QJsonObject>("control");
    QTest::addColumn<QString>("error");  // empty: accepted

    const QJsonArray one{entry(161, community("public"))};
    // Builds a one-entry grant plus a fault that merges the given members into what the server
    // returns for the access path.
    const auto merged = [&](const QJsonObject &merge) {
        return withMember(grantControl(one), "faults",
                          QJsonObject{{AccessPath, QJsonObject{{"merge", merge}}}});
    };
    // Builds a one-entry grant with one member of that entry replaced or added.
    const auto withEntry = [&](const QString &key, const QJsonValue &value) {
        return grantControl({withMember(entry(161, community("public")), key, value)});
    };
    const QString unverified = Unverified.message;
    QTest::addRow("another request id") << merged({{"requestId", "00000000-0000-0000-0000-000000000000"}}) << unverified;
    QTest::addRow("another customer") << merged({{"customerId", "customer-2"}}) << unverified;
    QTest::addRow("another endpoint") << merged({{"endpoint", "127.0.0.2"}}) << unverified;
    QTest::addRow("another server") << merged({{"serverId", "server-2"}}) << unverified;
    QTest::addRow("extra member") << merged({{"note", 1}}) << unverified;
    QTest::addRow("entries not a list") << merged({{"entries", QJsonObject()}}) << unverified;
    // Five copies of the same entry are refused.
    QTest::addRow("five entries") << grantControl({one[0], one[0], one[0], one[0], one[0]}) << unverified;
    QTest::addRow("expires now") << grantControl(one, Host, 0) << unverified;
    // Lifetime boundary: 0 and 302 seconds are refused, 301 is accepted.
    QTest::addRow("expires in 301 s") << grantControl(one, Host, 301) << "";
    QTest::addRow("expires in 302 s") << grantControl(one, Host, 302) << unverified;
    QTest::addRow("expiry not a time") << merged({{"expiresAt", "soon"}}) << unverified;
    QTest::addRow("port 0") << withEntry("port", 0) << unverified;
    QTest::addRow("port 65536") << withEntry("port", 65536) << unverified;
    QTest::addRow("port 80.5") << withEntry("port", 80.5) << unverified;
    QTest::addRow("revision 0") << withEntry("revision", 0) << unverified;
    // 2^53 as a double, one past the largest integer a double holds exactly.
    QTest::addRow("revision over 2^53-1") << withEntry("revision", 9007199254740992.0) << unverified;
    QTest::addRow("entry with extra key") << withEntry("note", "x") << unverified;
    // A malformed access id gives a different message from the unverifiable-grant error.
    QTest::addRow("bad access id") << withEntry("accessId", "a b") << "Invalid settings or credentials";
    // The first two entries were stored before the third failed; none may stay.
    QTest::addRow("third entry unusable")
        << grantControl({one[0], one[0], entry(161, QJsonObject{{"version", "3"}})}) << "*";
}

// A refused grant leaves the cache and the secrets of the last good grant as they were.
void TestPrinterAccess::refusedGrants()
{
    QFETCH(QJsonObject, control);
    QFETCH(QString, error);
    // A good first grant on port 1161 gives stored state to compare against after the refusal.
    const auto rig = signedIn(grantControl({entry(1161, community("kept"))}));
    QVERIFY(rig);
    QVERIFY(rig->provision(Host).succeeded());
    const QJsonArray before = std::get<QJsonArray>(rig->support->storedAccess(Host));
    // Persistent secrets after the good grant; a refused grant must leave this count unchanged.
    const int secrets = persistentSecrets(rig->dir.filePath("credentials"));

    rig->setControl(control);
    const Outcome outcome = rig->provision(Host);
    // An empty expected error means the row must succeed, and no further state is checked.
    if (error.isEmpty()) {
        QVERIFY(outcome.succeeded());
        return;
    }
    QVERIFY(!outcome.succeeded());
    // "*" accepts any message as long as provisioning failed.
    if (error != "*")
        QCOMPARE(outcome.error().message, error);
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)), before);
    QCOMPARE(persistentSecrets(rig->dir.filePath("credentials")), secrets);
}

// A proof signed for another server does not verify on this one.
void TestPrinterAccess::proofRefusedByServer()
{
    // The server verifies the proof under server-2 while the client signs for server-1, so the
    // server answers 403 and logs the proof as invalid.
    const auto rig = signedIn();
    QVERIFY(rig);
    rig->setControl({{"serverId", "server-2"}});
    rig->support->setOrigin(withMember(rig->origin(false), "serverId", "server-1"));
    QCOMPARE(rig->provision(Host).error().code, "http-403");
    QCOMPARE(m_server.events("access").last().value("proofValid").toBool(), false);
}

void TestPrinterAccess::legacyServer()
{
    // A server flagged legacy makes provision report legacy instead of a grant.
    const auto rig = signedIn({{"support", QJsonObject{{"legacy", true}}}});
    QVERIFY(rig);
    QCOMPARE(rig->provision(Host).value(), (QJsonObject{{"legacy", true}}));
}

void TestPrinterAccess::supportIdentity()
{
    SupportRig rig(m_server);
    const QJsonObject first = std::get<QJsonObject>(rig.support->identity());
    // The public key is base64 that decodes to 32 bytes.
    QCOMPARE(QByteArray::fromBase64(first.value("publicKey").toString().toLatin1()).size(), 32);
    // The identity secret is stored persistently under support_identity_ followed by the
    // installation id.
    const QString reference = "support_identity_" + rig.installationId();
    QCOMPARE(rig.credentials.mode(reference), "persistent");

    // Another object for the same installation reads the stored key.
    rig.support = std::make_unique<PrinterSupport>(rig.cloudStore, rig.credentials, rig.client, rig.folder(),
                                                   rig.clock.function());
    QCOMPARE(std::get<QJsonObject>(rig.support->identity()), first);

    // Then it is cached: the store is not asked again, even once the secret is gone.
    QVERIFY(!isError(rig.credentials.remove(reference)));
    QCOMPARE(std::get<QJsonObject>(rig.support->identity()), first);
}

void TestPrinterAccess::sessionOnlyCredentials()
{
    const auto rig = signedIn(grantControl({entry(161, community("public"))}));
    QVERIFY(rig);
    const QString reference = "support_identity_" + rig->installationId();
    // With backend writes failing, creating the identity reports credentials-unavailable and
    // leaves its reference unavailable.
    rig->backend->failWrites = true;
    QCOMPARE(std::get<Error>(rig->support->identity()),
             (Error{"credentials-unavailable",
                    "Collector access identity could not be stored. Contact your administrator."}));
    QCOMPARE(rig->credentials.mode(reference), "unavailable");

    // Writes are allowed long enough to create the identity, then fail again so only saving the
    // grant's secret fails.
    rig->backend->failWrites = false;
    QVERIFY(!isError(rig->support->identity()));
    rig->backend->failWrites = true;
    const int secrets = persistentSecrets(rig->dir.filePath("credentials"));
    // Failing to save a grant secret stores nothing: no entries, no new persistent secrets and no
    // access.json.
    QCOMPARE(rig->provision(Host).error(),
             (Error{"credentials-unavailable",
                    "Protected printer access could not be saved. Contact your administrator."}));
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)), QJsonArray());
    QCOMPARE(persistentSecrets(rig->dir.filePath("credentials")), secrets);
    QVERIFY(!QFile::exists(rig->folder() + "/access.json"));
}

void TestPrinterAccess::cancelProvisioning()
{
    // A 3000 ms delay on the access path keeps the first provision running while the test cancels.
    const auto rig = signedIn({{"faults", QJsonObject{{AccessPath, QJsonObject{{"delayMs", 3000}}}}}});
    QVERIFY(rig);
    Outcome running;
    rig->support->provision({{"endpoint", Host}, {"operationId", "op-1"}}, running.done());
    // Cancelling an unrelated operation id leaves op-1 running, so a second provision is refused
    // as busy.
    rig->support->cancel("op-2");
    Outcome refused;
    rig->support->provision({{"endpoint", Host}}, refused.done());
    QCOMPARE(refused.error(), (Error{"busy", "Printer support is updating"}));

    // Cancelling op-1 ends it with the cancelled error, and its callback fires exactly once.
    rig->support->cancel("op-1");
    QVERIFY(waitFor(running));
    QCOMPARE(running.error(), (Error{"cancelled", "Printer detection cancelled"}));
    QCOMPARE(running.calls(), 1);
    // Free again at once.
    rig->setControl(grantControl({}));
    QCOMPARE(rig->provision(Host).value(), (QJsonObject{{"available", false}}));
}

void TestPrinterAccess::refreshRenewsEndpoints()
{
    const QJsonArray one{entry(161, community("public"))};
    // One entry granted for each of two endpoints, without a grantSeconds member.
    const auto rig = signedIn({{"access", QJsonObject{{"entries", QJsonObject{{"127.0.0.2", one}, {Host, one}}}}}});
    QVERIFY(rig);
    Outcome empty;
    // Refresh with nothing provisioned yet still reports updated.
    rig->support->refresh(empty.done());
    QVERIFY(waitFor(empty));
    QCOMPARE(empty.value(), (QJsonObject{{"updated", true}}));

    QVERIFY(rig->provision("127.0.0.2").succeeded());
    QVERIFY(rig->provision(Host).succeeded());
    // Access events logged before the refresh; mid(asked) keeps only those the refresh caused.
    const qsizetype asked = m_server.events("access").size();
    Outcome refreshed;
    rig->support->refresh(refreshed.done());
    QVERIFY(waitFor(refreshed));
    QCOMPARE(refreshed.value(), (QJsonObject{{"updated", true}}));
    const QList<QJsonObject> renewed = m_server.events("access").mid(asked);
    QCOMPARE(renewed.size(), 2);
    // The refresh renews Host first and then 127.0.0.2.
    QCOMPARE(renewed[0].value("endpoint").toString(), Host);
    QCOMPARE(renewed[1].value("endpoint").toString(), "127.0.0.2");

    // Not while a provisioning runs.
    rig->setControl({{"faults", QJsonObject{{AccessPath, QJsonObject{{"delayMs", 500}}}}}});
    Outcome running;
    rig->support->provision({{"endpoint", Host}}, running.done());
    Outcome busy;
    rig->support->refresh(busy.done());
    QCOMPARE(busy.error().code, "busy");
    // Waiting for the running provision keeps its callback from firing after the test ends.
    QVERIFY(waitFor(running));
}

void TestPrinterAccess::scopesPerOrigin()
{
    const auto rig = signedIn(grantControl({entry(161, community("public"))}));
    QVERIFY(rig);
    QVERIFY(rig->provision(Host).succeeded());
    const SupportOrigin origin = withMember(rig->origin(false), "serverId", "server-1");
    // Changing customerId changes the scope, so another customer sees nothing and switching back
    // finds the one entry again.
    QVERIFY(accessScope(origin) != accessScope(withMember(origin, "customerId", "customer-2")));
    rig->support->setOrigin(withMember(origin, "customerId", "customer-2"));
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)), QJsonArray());
    rig->support->setOrigin(origin);
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)).size(), 1);
    // An endpoint containing spaces is rejected with invalid-profile instead of returning an empty
    // list.
    QCOMPARE(std::get<Error>(rig->support->storedAccess("host name with spaces")).code, "invalid-profile");
}

void TestPrinterAccess::cacheLimits()
{
    const auto rig = signedIn(grantControl({entry(161, community("public"))}, "127.0.0.1"));
    QVERIFY(rig);
    QVERIFY(rig->provision(Host).succeeded());
    // Fill the scope up to 1000 endpoints around the one real grant.
    const QString scope = accessScope(withMember(rig->origin(false), "serverId", "server-1"));
    QFile file(rig->folder() + "/access.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject cache = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonObject endpoints = cache.value(scope).toObject();
    for (int i = 0; endpoints.size() < 1000; ++i)
        endpoints.insert(QStringLiteral("printer-%1.example.com").arg(i), QJsonArray());
    cache.insert(scope, endpoints);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(cache).toJson(QJsonDocument::Compact));
    file.close();

    // At 1000 endpoints a grant for a new endpoint is refused as full.
    rig->setControl(grantControl({entry(161, community("public"))}, "127.0.0.9"));
    QCOMPARE(rig->provision("127.0.0.9").error(), (Error{"storage", "Printer access cache is full"}));
    // Replacing the grant of an endpoint already in the full cache still works, and its stored
    // port becomes 162.
    rig->setControl(grantControl({entry(162, community("public"))}));
    QVERIFY(rig->provision(Host).succeeded());
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)).first().toObject().value("port").toInt(), 162);

    // A cache over 1 MiB reads as empty.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One byte over 1 MiB of spaces; the oversized cache reads as no stored access.
    file.write(QByteArray(1024 * 1024 + 1, ' '));
    file.close();
    QCOMPARE(std::get<QJsonArray>(rig->support->storedAccess(Host)), QJsonArray());
}

// Detection of a printer reachable only with the access the cloud granted: SNMPv3
// credentials for the agent's port, through the real SNMP client.
void TestPrinterAccess::grantedAccessReachesPrinter()
{
    SnmpSim agent;
    // The agent serves recorded data and accepts only the v3 user; a failed start shows the
    // agent's log.
    QVERIFY2(agent.start({}, {V3User}, testDataDir() + "/snmp/pantum-bm5100.snmprec"), qPrintable(agent.log()));
    // The grant points at the agent's own port with the v3 credentials.
    const auto rig = signedIn(grantControl({entry(agent.port(), v3Credentials())}));
    QVERIFY(rig);
    Repository repository(rig->dir.filePath("printers.sqlite"));
    SnmpClient client;
    // Detection runs through the real SNMP client, a repository in the rig folder, the rig's
    // credentials and support object, and the test clock.
    AutomaticPrinterSetup setup(client, repository, rig->credentials, *rig->support, rig->clock.function());

    Outcome detected;
    // Detection request for Host with a fresh braceless request id and generation 0.
    setup.detect({{"host", Host}, {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"generation", 0}},
                 detected.done());
    QVERIFY(waitFor(detected));
    QVERIFY2(detected.succeeded(), failureText(detected).constData());
    QVERIFY(detected.value().value("model").toString().startsWith("Pantum BM5100"));
    // The last access event names Host, so detection asked the cloud for a grant for this printer.
    QCOMPARE(m_server.events("access").last().value("endpoint").toString(), Host);

    // The detected printer is added with the granted access.
    const auto consumed = setup.consume(detected.value().value("detectionId").toString(), Host, 0);
    QVERIFY(!isError(consumed));
    const QJsonObject config = std::get<QJsonObject>(consumed).value("config").toObject();
    QCOMPARE(config.value("profileId").toString(), "pantum-bm5100");
    // The config keeps the agent's port from the grant, not the default SNMP port.
    QCOMPARE(config.value("port").toInt(), int(agent.port()));
    QCOMPARE(std::get<QJsonObject>(consumed).value("credentials").toObject(),
             std::get<QJsonObject>(validateCredentials(v3Credentials(), "3")));
}

QTEST_MAIN(TestPrinterAccess)
#include "tst_printeraccess.moc"
