/*
 * Exercises how printer support fetches, verifies and installs a signed printer-profile catalog
 * from the cloud, and when it keeps or returns to the built-in profiles. Most tests use SupportRig
 * against one CloudTestServer started in initTestCase. They steer that server with signIn and
 * setControl and count the requests it logged per path. The rest use ScriptedRig, whose transport
 * holds each call until the test answers it, so the order of replies, origin changes and busy
 * refusals can be set exactly. Each test builds a rig of its own.
 */
#include "cloud/SupportCatalogStore.h"
#include "monitoring/PrinterProfiles.h"
#include "monitoring/SnmpClient.h"
#include "tests/cloud/PrinterSupportRig.h"
#include "tests/support/SnmpSim.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

// Paths matched against the request events the test server logs; ManifestPath is also the key of a
// fault entry that delays the manifest reply.
const QString ManifestPath = "/api/printer-support/manifest";
const QString CatalogPath = "/api/printer-support/catalog";
// The error a prepare reports when setOrigin replaced the setup while that prepare's request was
// still open.
const Error SetupChanged{"cancelled", "Printer setup changed"};

// Printer support over a transport the test answers by hand, for the order of events.
struct ScriptedRig {
    // Members are initialised in declaration order, so dir must stay first: every later
    // initialiser takes a path inside it, and support is built last from cloudStore, credentials,
    // transport and the clock.
    ScriptedRig()
        : cloudStore(dir.filePath("cloud.sqlite"))
        , credentials(dir.filePath("credentials"),
                      std::make_shared<SwitchableBackend>(dir.filePath("credentials"), dir.filePath("keys")))
        , support(std::make_unique<PrinterSupport>(cloudStore, credentials, transport, dir.filePath("printer-support"),
                                                   clock.function()))
    {
        // Stores a usable token under the name the default origin's tokenRef points to, so a
        // prepare with that origin gets past the credential check and reaches the transport.
        credentials.store("token", SecureBytes(QByteArray(R"({"token":"t"})")));
    }
    // A complete, valid origin for the given customer, with the installation id held by the cloud
    // store; tests break single members of it with withMember.
    SupportOrigin origin(const QString &customer = "customer-1") const
    {
        return {{"origin", "https://cloud.example.com"}, {"customerId", customer},
                {"installationId", std::get<QString>(cloudStore.installationId())}, {"tokenRef", "token"}};
    }

    TempDataDir dir;
    TestClock clock;
    CloudStore cloudStore;
    CredentialStore credentials;
    ScriptedTransport transport;
    std::unique_ptr<PrinterSupport> support;
};

} // namespace

class TestPrinterSupport : public QObject {
    Q_OBJECT

private slots:
    // Starts the single server shared by all tests; its log becomes the failure message if it
    // cannot start.
    void initTestCase() { QVERIFY2(m_server.start(), qPrintable(m_server.log())); }
    void firstUseThenCurrent();
    void serverIdentityAdopted();
    void newSigningKeyNeedsSignIn();
    void badSignatureKeepsBuiltIn();
    void legacyServer();
    void linkedSupportFolder();
    void originChoosesCatalog();
    void resetRestoresBuiltIn();
    void earlyFailures_data();
    void earlyFailures();
    void tokenLength_data();
    void tokenLength();
    void busyWhilePreparing();
    void originChangeDuringPrepare();
    void destroyedDuringRequest();
    void installedFallbackProfilePolls();

private:
    CloudTestServer m_server;
};

void TestPrinterSupport::firstUseThenCurrent()
{
    SupportRig rig(m_server);
    QVERIFY(rig.signIn({{"support", QJsonObject{{"revision", 7}}}}));
    // The generation rises by exactly one when the first catalog is installed.
    const qint64 generation = rig.support->generation();
    const Outcome first = rig.prepare(rig.origin());
    QCOMPARE(first.value(), (QJsonObject{{"updated", true}}));
    QCOMPARE(rig.support->generation(), generation + 1);
    QCOMPARE(rig.support->catalog().value("revision").toInt(), 7);
    QCOMPARE(rig.support->catalog().value("profiles"), builtInProfiles().value("profiles"));
    // With nothing installed, the first download asks from revision 0; the installed revision 7
    // still carries the built-in profile list.
    QCOMPARE(m_server.events("request", CatalogPath).last().value("body").toObject(), (QJsonObject{{"revision", 0}}));

    // Nothing newer on the server: no download.
    const qsizetype downloads = m_server.events("request", CatalogPath).size();
    QCOMPARE(rig.prepare(rig.origin(false)).value(), (QJsonObject{{"updated", false}}));
    QCOMPARE(m_server.events("request", CatalogPath).size(), downloads);

    // A newer revision with the same key is taken without a sign-in.
    rig.setControl({{"support", QJsonObject{{"revision", 8}}}});
    // No sign-in is made between these two prepares, so revision 8 is taken on the key already
    // accepted.
    QCOMPARE(rig.prepare(rig.origin(false)).value(), (QJsonObject{{"updated", true}}));
    QCOMPARE(rig.support->catalog().value("revision").toInt(), 8);
}

void TestPrinterSupport::serverIdentityAdopted()
{
    SupportRig rig(m_server);
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare(rig.origin()).succeeded());
    // The origin named no server; now it has the manifest's, and another server's
    // manifest is refused.
    rig.setControl({{"serverId", "server-2"}});
    QCOMPARE(rig.prepare(withMember(rig.origin(), "serverId", "server-1")).error(),
             (Error{"invalid-response", "Printer access settings could not be verified"}));
    // The refused manifest leaves the revision 1 catalog from the first prepare in place.
    QCOMPARE(rig.support->catalog().value("revision").toInt(), 1);
}

// A new signing key is taken only with a sign-in; the catalog of the old key is then
// replaced by the new key's, also when both carry the same revision.
void TestPrinterSupport::newSigningKeyNeedsSignIn()
{
    SupportRig rig(m_server);
    QVERIFY(rig.signIn({{"support", QJsonObject{{"revision", 2}}}}));
    QVERIFY(rig.prepare(rig.origin()).succeeded());
    const QString origin = rig.origin().value("origin").toString();
    // Reads the key id of the manifest stored with the installed catalog from its file on disk, so
    // the checks cover what was persisted and not only the catalog in memory.
    const auto installedKey = [&] {
        return readStoredJson(supportStorePath(rig.folder(), origin, "catalog"), 280000)
            .value("manifest").toObject().value("keyId");
    };

    // The server now signs with the key that is later seen as key-2, keeping revision 2.
    rig.setControl({{"support", QJsonObject{{"signingKey", 1}, {"revision", 2}}}});
    QCOMPARE(rig.prepare(rig.origin(false)).error(),
             (Error{"authentication-required", "Sign in again to accept updated printer support"}));
    QCOMPARE(rig.support->catalog().value("revision").toInt(), 2);
    // The refusal keeps the old catalog both in memory and in its stored file.
    QCOMPARE(installedKey(), QJsonValue("key-1"));

    const qsizetype downloads = m_server.events("request", CatalogPath).size();
    QCOMPARE(rig.prepare(rig.origin(true)).value(), (QJsonObject{{"updated", true}}));
    // Exactly one more download happens although the revision did not change, because the key
    // differs.
    QCOMPARE(m_server.events("request", CatalogPath).size(), downloads + 1);
    QCOMPARE(rig.support->catalog().value("revision").toInt(), 2);
    QCOMPARE(installedKey(), QJsonValue("key-2"));
}

void TestPrinterSupport::badSignatureKeepsBuiltIn()
{
    SupportRig rig(m_server);
    QVERIFY(rig.signIn({{"support", QJsonObject{{"badSignature", true}}}}));
    QCOMPARE(rig.prepare(rig.origin()).error(), (Error{"invalid-profile", "Invalid catalog signature"}));
    QCOMPARE(rig.support->catalog(), builtInProfiles());
    // Nothing verified is written for this origin, beyond the built-in catalog staying active.
    QVERIFY(!hasVerifiedCatalog(rig.folder(), rig.origin().value("origin").toString()));
}

void TestPrinterSupport::legacyServer()
{
    SupportRig rig(m_server);
    QVERIFY(rig.signIn({{"support", QJsonObject{{"legacy", true}}}}));
    const qsizetype downloads = m_server.events("request", CatalogPath).size();
    // A legacy server ends in success with legacy true, makes no catalog request, and leaves the
    // built-in profiles active.
    QCOMPARE(rig.prepare(rig.origin()).value(), (QJsonObject{{"legacy", true}}));
    QCOMPARE(rig.support->catalog(), builtInProfiles());
    QCOMPARE(m_server.events("request", CatalogPath).size(), downloads);
}

void TestPrinterSupport::linkedSupportFolder()
{
    SupportRig rig(m_server);
    QVERIFY(rig.signIn());
    QVERIFY(QDir().mkpath(rig.dir.filePath("elsewhere")));
    // Replaces the support folder with a symbolic link to another directory.
    QVERIFY(QFile::link(rig.dir.filePath("elsewhere"), rig.folder()));
    QCOMPARE(rig.prepare(rig.origin()).error(), (Error{"storage", "Could not store printer support settings"}));
    // Storing is refused, and nothing was written through the link into its target.
    QVERIFY(QDir(rig.dir.filePath("elsewhere")).isEmpty());
    QCOMPARE(rig.support->catalog(), builtInProfiles());
}

// An origin whose server is not the one its pin names starts with the built-in catalog.
void TestPrinterSupport::originChoosesCatalog()
{
    SupportRig rig(m_server);
    QVERIFY(rig.signIn({{"support", QJsonObject{{"revision", 5}}}}));
    QVERIFY(rig.prepare(rig.origin()).succeeded());
    // setOrigin alone switches the active catalog: server-1 matches the installed catalog's pin,
    // while server-9 or a different origin URL falls back to the built-in one.
    rig.support->setOrigin(withMember(rig.origin(false), "serverId", "server-1"));
    QCOMPARE(rig.support->catalog().value("revision").toInt(), 5);
    rig.support->setOrigin(withMember(rig.origin(false), "serverId", "server-9"));
    QCOMPARE(rig.support->catalog(), builtInProfiles());
    rig.support->setOrigin(withMember(rig.origin(false), "origin", "https://other.example.com"));
    QCOMPARE(rig.support->catalog(), builtInProfiles());
}

void TestPrinterSupport::resetRestoresBuiltIn()
{
    SupportRig rig(m_server);
    const qint64 start = rig.support->generation();
    rig.support->reset();
    // reset raises the generation even when no catalog is installed.
    QCOMPARE(rig.support->generation(), start + 1);
    QVERIFY(rig.signIn({{"support", QJsonObject{{"revision", 4}}}}));
    QVERIFY(rig.prepare(rig.origin()).succeeded());
    QCOMPARE(rig.support->catalog().value("revision").toInt(), 4);
    rig.support->reset();
    QCOMPARE(rig.support->catalog(), builtInProfiles());
    // Three rises in all: the first reset, the install by prepare, and the second reset.
    QCOMPARE(rig.support->generation(), start + 3);
}

void TestPrinterSupport::earlyFailures_data()
{
    // Each row sets one member of an otherwise valid origin to a bad value, or to null to leave it
    // empty, and names the error code prepare must give before any request.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("code");
    QTest::addRow("plain http") << "origin" << QJsonValue("http://cloud.example.com") << "invalid-server-url";
    QTest::addRow("bad customer id") << "customerId" << QJsonValue("a/b") << "invalid-input";
    QTest::addRow("no installation id") << "installationId" << QJsonValue() << "invalid-input";
    // The origin points to a credential name that this rig never stored.
    QTest::addRow("no token secret") << "tokenRef" << QJsonValue("support_grant_none") << "credentials-unavailable";
}

void TestPrinterSupport::earlyFailures()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, code);
    ScriptedRig rig;
    Outcome outcome;
    rig.support->prepare(withMember(rig.origin(), key, value), outcome.done());
    // The failure is reported at once, while prepare is still running, not by a later reply.
    QVERIFY(outcome.answered());
    QCOMPARE(outcome.error().code, code);
    QCOMPARE(rig.transport.calls.size(), 0);
    // The failed prepare left printer support idle.
    Outcome next;
    rig.support->prepare(rig.origin(), next.done());
    // The transport was opened for this second prepare, so it was not refused as busy.
    QCOMPARE(rig.transport.openCount(), 1);
}

void TestPrinterSupport::tokenLength_data()
{
    // 4096 bytes is the longest token still sent; one more byte, or an empty token, is refused
    // before the transport with the same message as a missing sign-in.
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("sent");
    QTest::addRow("4096 bytes") << 4096 << true;
    QTest::addRow("4097 bytes") << 4097 << false;
    QTest::addRow("empty") << 0 << false;
}

void TestPrinterSupport::tokenLength()
{
    QFETCH(int, length);
    QFETCH(bool, sent);
    ScriptedRig rig;
    // Replaces the constructor's token with one of the given length inside the stored JSON.
    rig.credentials.store("token", SecureBytes(compactJson({{"token", QString(length, 't')}})));
    Outcome outcome;
    rig.support->prepare(rig.origin(), outcome.done());
    QCOMPARE(rig.transport.calls.size(), sent ? 1 : 0);
    if (sent)
        QCOMPARE(rig.transport.calls.first().token, QByteArray(length, 't'));
    else
        QCOMPARE(outcome.error(), (Error{"credentials-unavailable", "Sign in to configure printer access"}));
}

void TestPrinterSupport::busyWhilePreparing()
{
    ScriptedRig rig;
    Outcome first;
    rig.support->prepare(rig.origin(), first.done());
    Outcome second;
    rig.support->prepare(rig.origin("customer-2"), second.done());
    // While the first prepare waits on its reply, a second is refused at once, even for another
    // customer, and opens no request.
    QCOMPARE(second.error(), (Error{"busy", "Printer support is updating"}));
    QCOMPARE(rig.transport.calls.size(), 1);
    rig.transport.answer(Error{"http-404", "Cloud request failed"});
    // The scripted transport answers with a 404, which prepare takes as a legacy server, so the
    // first prepare succeeds.
    QCOMPARE(first.value(), (QJsonObject{{"legacy", true}}));
}

// A reply to an older origin ends as "cancelled" and never frees the newer prepare.
void TestPrinterSupport::originChangeDuringPrepare()
{
    ScriptedRig rig;
    Outcome stale;
    rig.support->prepare(rig.origin(), stale.done());
    // Changing the origin lets a new prepare start while the old request is still open.
    rig.support->setOrigin(rig.origin("customer-2"));
    Outcome current;
    rig.support->prepare(rig.origin("customer-3"), current.done());
    // Two requests are open now; the first answer goes to the stale one, the second to the current
    // one.
    QCOMPARE(rig.transport.openCount(), 2);

    rig.transport.answer(Error{"http-404", "Cloud request failed"});
    QCOMPARE(stale.error(), SetupChanged);
    Outcome refused;
    rig.support->prepare(rig.origin(), refused.done());
    // Even after the stale prepare ended, the newer one still keeps printer support busy.
    QCOMPARE(refused.error().code, "busy");

    rig.transport.answer(Error{"http-404", "Cloud request failed"});
    QCOMPARE(current.value(), (QJsonObject{{"legacy", true}}));
    // The stale completion ran once, and not again when the second reply arrived.
    QCOMPARE(stale.calls(), 1);
}

void TestPrinterSupport::destroyedDuringRequest()
{
    SupportRig rig(m_server);
    // Delays the manifest reply so support can be destroyed while its request is still out.
    QVERIFY(rig.signIn({{"faults", QJsonObject{{ManifestPath, QJsonObject{{"delayMs", 300}}}}}}));
    Outcome outcome;
    rig.support->prepare(rig.origin(), outcome.done());
    // Destroys printer support while the request is pending.
    rig.support.reset();
    // The shared client is free again only once the late reply went to its completion.
    QVERIFY(QTest::qWaitFor(
        [&] {
            Outcome probe;
            rig.client.request(HttpMethod::GET, rig.server.url(), "/api/printer-support/manifest", {}, {},
                               probe.done());
            // A probe still unanswered, or ending in any error other than busy, shows the client
            // took the request.
            return !probe.answered() || probe.error().code != "busy";
        },
        60000));
    // The completion of the destroyed support is never called.
    QCOMPARE(outcome.calls(), 0);
}

// An installed catalog may name its own fallback profile. An automatically set-up
// printer that matches nothing else must poll with it alone, not tie it with the
// built-in "generic" one ("Ambiguous printer profile" on every round).
void TestPrinterSupport::installedFallbackProfilePolls()
{
    SnmpSim agent;
    QVERIFY2(agent.start({testDataDir() + "/snmp/pantum-bm5100.snmprec"}), qPrintable(agent.log()));
    QJsonObject catalog = builtInProfiles();
    QJsonArray profiles = catalog.value("profiles").toArray();
    // Renames the first built-in profile to site-default, so the installed catalog has a profile
    // id that the built-in catalog lacks.
    profiles[0] = withMember(profiles[0].toObject(), "id", "site-default");
    catalog.insert("profiles", profiles);

    SupportRig rig(m_server);
    QVERIFY(rig.signIn({{"support", QJsonObject{{"catalog", catalog}, {"revision", 9}}}}));
    const Outcome prepared = rig.prepare(rig.origin());
    QVERIFY2(prepared.succeeded(), failureText(prepared).constData());
    // An automatically set-up printer bound to site-default at revision 9, with a detected model
    // and an empty object id that no other profile matches.
    const QJsonObject config{{"id", "printer-1"}, {"name", "Printer"}, {"host", "127.0.0.1"},
                             {"port", agent.port()}, {"version", "2c"}, {"automaticSetup", true},
                             {"profileId", "site-default"}, {"profileRevision", 9},
                             {"detectedModel", "Unknown Printer 9000"}, {"detectedObjectId", ""}};
    const auto target = resolveReaderProfile(rig.support->catalog(), config);
    QVERIFY(!isError(target));
    // Resolution settles on the installed site-default profile alone instead of failing as
    // ambiguous.
    QCOMPARE(std::get<QJsonObject>(target).value("readerProfile").toObject().value("id").toString(), "site-default");

    SnmpClient client;
    Outcome polled;
    // Polls the simulated agent with the resolved profile; the community names the recorded device
    // data loaded into the agent.
    client.request(std::get<QJsonObject>(target), {{"version", "2c"}, {"community", "pantum-bm5100"}}, polled.done());
    QVERIFY(waitFor(polled));
    QVERIFY2(polled.succeeded(), failureText(polled).constData());
    QCOMPARE(polled.value().value("reachable").toBool(), true);
}

// QTEST_MAIN provides the application and event loop that the network waits in these tests need.
QTEST_MAIN(TestPrinterSupport)
#include "tst_printersupport.moc"
