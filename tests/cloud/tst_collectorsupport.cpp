// Printer support of the real collector program under its cloud registration, its
// support identity, and cloud requests refused before anything is sent or stored.
#include "cloud/Ed25519.h"
#include "cloud/SupportCatalogStore.h"
#include "core/CredentialStore.h"
#include "platform/SecretProtection.h"
#include "tests/cloud/CollectorCloudRig.h"
#include "tests/support/SnmpRec.h"

#include <QUuid>

using namespace kvel;
using namespace kvel::test;

// Each test starts its own collector from a fresh data directory, except badParameters, which
// keeps one collector across all of its rows so that each row also shows the earlier rows left
// nothing behind.
class TestCollectorSupport : public CollectorCloudRig {
    Q_OBJECT

    // One collector for the whole table of refused requests.
    QString m_refusingDir;
    // Created by the first badParameters row and reused by the rest. cleanupTestCase releases it,
    // so it lives for the whole test case rather than for one test.
    std::unique_ptr<CloudCollector> m_refusing;

private Q_SLOTS:
    void initTestCase() { prepareRig(); }
    // Each test and each data row starts from the default server control, so support revisions,
    // signing keys, access entries or faults set earlier do not carry over.
    void init() { QVERIFY(m_server.setControl(serverControl())); }
    void cleanupTestCase() { m_refusing.reset(); }

    // Printer support follows the registration: the support identity is made once and
    // kept as a persistent secret of the installation; a sign-in prepares support with
    // the session's grant, and each sync run refreshes it under the registration's
    // own token, storing a newer signed catalog; a new signing key waits for a sign-in.
    void printerSupportFollowsTheRegistration()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        const QJsonObject fresh = resultOf(collector->request("cloud.state"));
        // The advertised key must decode from base64 to exactly 32 bytes, the length of an Ed25519
        // public key.
        const QString publicKey = fresh["installationPublicKey"].toString();
        QCOMPARE(QByteArray::fromBase64(publicKey.toLatin1()).size(), 32);
        collector->stop();
        // With the collector stopped, its credential folder is read directly. The identity is
        // stored under a reference built from the installation id, and it must be kept
        // persistently rather than for the session only.
        CredentialStore secrets(dataDir + "/credentials");
        const QString identityRef = "support_identity_" + fresh["installationId"].toString();
        QCOMPARE(secrets.mode(identityRef), QString("persistent"));
        const auto identityKey = secrets.read(identityRef);
        QVERIFY(!isError(identityKey));
        // Deriving the public key from the stored private key must give the advertised key.
        // value_or makes a failed derivation yield an empty array, which cannot match.
        QCOMPARE(ed25519PublicKey(std::get<SecureBytes>(identityKey)).value_or(QByteArray()).toBase64(),
                 publicKey.toLatin1());
        // A restart on the same data directory reports the same key, so the stored identity is
        // loaded rather than made again.
        collector = startCollector(dataDir);
        QCOMPARE(resultOf(collector->request("cloud.state"))["installationPublicKey"].toString(), publicKey);

        addPrinters(*collector);
        QVERIFY(signIn(*collector).contains("result"));
        const QJsonObject prepared = collector->request(
            "cloud.printerSupport.prepare", {{"generation", generation(*collector)}, {"customerId", customer}});
        QCOMPARE(prepared, QJsonObject({{"result", QJsonObject{{"updated", true}}}}));
        // The session's grant, taken from the last catalog download made by prepare. The
        // registration token used after enrolment is compared against it.
        const QString sessionAuthorization =
            m_server.events("request", "/api/printer-support/catalog").last()["authorization"].toString();

        enrol(*collector);
        QJsonObject control = serverControl();
        // Revision 2 makes the server offer a newer catalog, so the next sync must download it.
        control["support"] = QJsonObject{{"revision", 2}};
        QVERIFY(m_server.setControl(control));
        // The download count before the sync, so that exactly one new download can be checked.
        const qsizetype catalogs = m_server.events("request", "/api/printer-support/catalog").size();
        QVERIFY(syncOnce(*collector));
        // Taken from the collector check, the request authorized by the registration itself. The
        // manifest and catalog requests of the same run must carry this value, not the session's.
        const QString registrationAuthorization =
            m_server.events("request", "/api/collectors/check").last()["authorization"].toString();
        QVERIFY(registrationAuthorization != sessionAuthorization);
        QCOMPARE(m_server.events("request", "/api/printer-support/manifest").last()["authorization"].toString(),
                 registrationAuthorization);
        const QList<QJsonObject> downloads = m_server.events("request", "/api/printer-support/catalog");
        QCOMPARE(downloads.size(), catalogs + 1);
        QCOMPARE(downloads.last()["authorization"].toString(), registrationAuthorization);
        const QString supportDir = dataDir + "/printer-support";
        const QString origin = resultOf(collector->request("cloud.state"))["serverUrl"].toString();
        // The catalog is stored per server origin under the support folder, and it must load as
        // verified at revision 2.
        QVERIFY(hasVerifiedCatalog(supportDir, origin));
        QCOMPARE(loadVerifiedCatalog(supportDir, origin)["revision"].toInteger(), 2);

        // Printer setup asks the server for access with a proof of that identity, reaches
        // the printer with the granted community only, and sets it up from the
        // server's catalog (the built-in one is revision 3). The agent answers the
        // community its file is named after.
        const QString answering = m_root.filePath("granted.snmprec");
        QVERIFY(QFile::copy(recordingPath("colour-mfp"), answering));
        SnmpSim granted;
        QVERIFY2(granted.start({answering}), qPrintable(granted.log()));
        control["access"] = QJsonObject{{"entries", QJsonObject{{"127.0.0.1", QJsonArray{QJsonObject{
                                            {"accessId", "a-1"}, {"revision", 1}, {"port", granted.port()},
                                            {"credentials", QJsonObject{{"version", "2c"}, {"community", "granted"}}}}}}}}};
        QVERIFY(m_server.setControl(control));
        // A fresh request id for each detection, so it cannot collide with an earlier one.
        const QJsonObject detected = collector->request(
            "printers.detect", {{"generation", generation(*collector)}, {"host", "127.0.0.1"},
                                {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}});
        QVERIFY2(detected.contains("result"), qPrintable(QJsonDocument(detected).toJson()));
        // The server's own log of the access request: the identity proof checked out, and it was
        // made with the installation's public key.
        QCOMPARE(m_server.events("access").last()["proofValid"], QJsonValue(true));
        QCOMPARE(m_server.events("access").last()["publicKey"].toString(), publicKey);
        const QJsonObject added = collector->request(
            "printers.addDetected", {{"generation", generation(*collector)}, {"host", "127.0.0.1"},
                                     {"detectionId", resultOf(detected)["detectionId"]}});
        QVERIFY2(added.contains("result"), qPrintable(QJsonDocument(added).toJson()));
        const QJsonObject config =
            resultOf(collector->request("printers.get", {{"id", resultOf(added)["id"]}}))["config"].toObject();
        // The port comes from the grant. Profile revision 2, lower than the built-in one, shows
        // the server's catalog was used.
        QCOMPARE(config["port"].toInt(), int(granted.port()));
        QCOMPARE(config["profileRevision"].toInteger(), 2);

        // Nothing newer: the next run asks for the manifest only.
        const qsizetype manifests = m_server.events("request", "/api/printer-support/manifest").size();
        QVERIFY(syncOnce(*collector));
        // One more manifest request and no further catalog download: the count stays at the value
        // reached after the earlier sync.
        QCOMPARE(m_server.events("request", "/api/printer-support/manifest").size(), manifests + 1);
        QCOMPARE(m_server.events("request", "/api/printer-support/catalog").size(), catalogs + 1);

        // A new signing key: the run refuses it and keeps the installed catalog, still
        // counts as done, and "cloud.state" asks for a sign-in. The sign-in takes the
        // key and fetches its catalog, although it carries the same revision.
        const auto installedKey = [&] {
            return readStoredJson(supportStorePath(supportDir, origin, "catalog"), 280000)
                .value("manifest").toObject().value("keyId");
        };
        // Timestamps are compared as strings. This orders them correctly as long as both use the
        // same ISO format.
        const QString lastSync = resultOf(collector->request("cloud.state"))["lastSync"].toString();
        // The server switches its signing key while keeping revision 2. Only the key differs from
        // the installed catalog.
        control["support"] = QJsonObject{{"signingKey", 1}, {"revision", 2}};
        QVERIFY(m_server.setControl(control));
        QVERIFY(syncOnce(*collector));
        const QJsonObject refused = resultOf(collector->request("cloud.state"));
        QCOMPARE(refused["error"], QJsonValue("Sign in again to accept updated printer support"));
        QVERIFY2(refused["lastSync"].toString() > lastSync, qPrintable(refused["lastSync"].toString()));
        // The refusal does not count as a failure, so no back-off follows.
        QCOMPARE(storedCloud(dataDir)["state"].toObject()["failures"].toInteger(), 0);
        QCOMPARE(installedKey(), QJsonValue("key-1"));
        // After the sign-in, prepare reports an update even though the revision did not change,
        // because the key changed.
        QVERIFY(signIn(*collector).contains("result"));
        QCOMPARE(collector->request("cloud.printerSupport.prepare",
                                    {{"generation", generation(*collector)}, {"customerId", customer}}),
                 QJsonObject({{"result", QJsonObject{{"updated", true}}}}));
        QCOMPARE(installedKey(), QJsonValue("key-2"));
        QCOMPARE(loadVerifiedCatalog(supportDir, origin)["revision"].toInteger(), 2);
    }

    // While protected storage is unusable the support identity cannot be kept:
    // "cloud.state" leaves its key out and still answers, and no identity is left
    // behind; once storage works again the identity is made and kept.
    void supportIdentityUnavailable()
    {
        const QString dataDir = freshDataDir();
        // Its window connected while the protected storage still worked.
        auto collector = startCollector(dataDir);
        // Fetches a new cloud state on each call.
        const auto cloudState = [&collector] { return resultOf(collector->request("cloud.state")); };

        const QString masterKey = defaultMasterKeyFolder() + "/master.key";
        // A key others may read is not used.
        QVERIFY(QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        auto restoreKey = qScopeGuard([&] { QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner); });
        // The state still answers and still carries the installation id. Only the public key is
        // missing, and no identity was kept.
        const QJsonObject locked = cloudState();
        QVERIFY(locked.contains("installationId"));
        QVERIFY(!locked.contains("installationPublicKey"));
        CredentialStore secrets(dataDir + "/credentials");
        const QString identityRef = "support_identity_" + locked["installationId"].toString();
        QCOMPARE(secrets.mode(identityRef), QString("unavailable"));

        // Dismissed because the permissions are restored explicitly on the next line.
        restoreKey.dismiss();
        QVERIFY(QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner));
        // Asking for the state again is enough to make and keep the identity once storage works.
        QVERIFY(cloudState().contains("installationPublicKey"));
        QCOMPARE(secrets.mode(identityRef), QString("persistent"));
    }

    // Requests refused before anything is sent or stored.
    void badParameters_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<Error>("error");
        const Error stale{"stale-generation", "Cloud connection changed. Refresh settings before retrying."};
        const Error selection{"invalid-input", "Invalid printer selection"};
        // The refusing collector's generation is 0, which the other rows pass. Both a missing
        // generation and generation 3 count as stale for every listed method.
        for (const char *method : {"cloud.login", "cloud.lookup", "cloud.printers", "cloud.printerSupport.prepare",
                                   "cloud.resume", "cloud.recover", "cloud.cancelPending", "cloud.enroll",
                                   "cloud.configure", "cloud.sync"}) {
            QTest::addRow("%s without generation", method) << method << QJsonObject{} << stale;
            QTest::addRow("%s with another generation", method) << method << QJsonObject{{"generation", 3}} << stale;
        }
        // One machine more than 1000.
        QJsonArray many;
        for (int i = 0; i < 1001; ++i)
            many.append(QJsonObject{{"localPrinterId", "office"}, {"uniqueId", QString::number(i)}});
        QTest::addRow("1001 machines") << "cloud.enroll" << QJsonObject{{"generation", 0}, {"machines", many}} << selection;
        // A customer but no bindings or machines is refused as an invalid selection.
        QTest::addRow("no bindings") << "cloud.enroll" << QJsonObject{{"generation", 0}, {"customerId", customer}}
                                     << selection;
        QTest::addRow("bindings not a list") << "cloud.enroll" << QJsonObject{{"generation", 0}, {"bindings", "office"}}
                                             << selection;
        // "gone" is not among the printers that addPrinters created.
        QTest::addRow("removed printer")
            << "cloud.enroll"
            << QJsonObject{{"generation", 0}, {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "gone"}, {"printerId", "p"}}}}}
            << Error{"not-found", "Selected printer was removed"};
        // The space in "a b" makes the local printer id invalid. That row reports an error about
        // settings, not about the selection.
        QTest::addRow("bad printer id")
            << "cloud.enroll"
            << QJsonObject{{"generation", 0}, {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "a b"}, {"printerId", "p"}}}}}
            << Error{"invalid-input", "Invalid settings or credentials"};
        // No row ever signs this collector in. So an empty machine list is refused as needing
        // authentication, not as an invalid selection.
        QTest::addRow("empty selection") << "cloud.enroll"
                                         << QJsonObject{{"generation", 0}, {"customerId", customer}, {"machines", QJsonArray()}}
                                         << Error{"authentication-required", "Authenticate again before selecting printers"};
        // The switch must be a JSON boolean. The text "true" is refused.
        QTest::addRow("switch as text") << "cloud.configure"
                                        << QJsonObject{{"generation", 0}, {"enabled", "true"}, {"schedule", openWindow()}}
                                        << Error{"invalid-input", "Invalid cloud option"};
        // A schedule given as text instead of an object gets the schedule error.
        QTest::addRow("schedule not an object")
            << "cloud.configure" << QJsonObject{{"generation", 0}, {"enabled", false}, {"schedule", "10:00-17:00"}}
            << Error{"invalid-schedule", "Choose a start time before the end time"};
        // The http scheme is refused before any sign-in is tried.
        QTest::addRow("plain http server")
            << "cloud.login"
            << QJsonObject{{"generation", 0}, {"serverUrl", "http://127.0.0.1:9"}, {"username", "a"}, {"password", "b"}}
            << Error{"invalid-server-url", "Enter an HTTPS server URL without credentials, path or query"};
        QTest::addRow("no password")
            << "cloud.login" << QJsonObject{{"generation", 0}, {"serverUrl", "https://127.0.0.1:9"}, {"username", "a"}}
            << Error{"invalid-input", "Enter username and password"};
        QTest::addRow("printers without sign-in") << "cloud.printers" << QJsonObject{{"generation", 0}, {"customerId", customer}}
                                                  << Error{"authentication-required", "Authenticate again before selecting printers"};
        QTest::addRow("nothing to resume") << "cloud.resume" << QJsonObject{{"generation", 0}}
                                           << Error{"no-pending", "No pending setup"};
        // With no sign-in, cancelling is refused as needing authentication, not as having no
        // pending setup.
        QTest::addRow("nothing to cancel") << "cloud.cancelPending" << QJsonObject{{"generation", 0}}
                                           << Error{"authentication-required", "Authenticate again before selecting printers"};
    }
    void badParameters()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(Error, error);
        // The collector is made and given its printers on the first row only.
        if (!m_refusing) {
            m_refusingDir = freshDataDir();
            m_refusing = startCollector(m_refusingDir);
            addPrinters(*m_refusing);
        }
        // A snapshot of the stored cloud state and of the server's request count. After the
        // refused call, both must be unchanged.
        const QJsonObject before = storedCloud(m_refusingDir);
        const qsizetype requests = m_server.events("request").size();
        QCOMPARE(errorIn(m_refusing->request(method, params)), error);
        QCOMPARE(m_server.events("request").size(), requests);
        QCOMPARE(storedCloud(m_refusingDir), before);
    }
};

QTEST_GUILESS_MAIN(TestCollectorSupport)
#include "tst_collectorsupport.moc"
