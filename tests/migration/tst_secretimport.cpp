/*
 * Tests importing legacy secrets after preparation: each secret is stored through a secret backend
 * under a reference derived from the prepared migration, the working databases keep only that
 * reference, and activation checks every expected secret and reference before the phase becomes
 * active. init prepares a fresh migration to "importing" for each test; tests that need another
 * layout or backend drop m_run and build their own directories. SpoiledBackend forwards to the
 * real protected-file backend but can fail writes or change what reads return on demand, so
 * storage failures can be tested when file modes cannot cause them.
 */
#include "core/CloudStore.h"
#include "core/StoreSql.h"
#include "migration/ChangeDetection.h"
#include "tests/migration/MigrationTestSupport.h"

#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

const Error invalidCloud{"invalid-input", "Invalid cloud migration credentials"};
const Error wrongIdentity{"credential-identity", "Cloud credential identity does not match the preserved registration"};

// Path of a working copy made by preparation.
QString working(const MigrationDirs &dirs, const QString &file)
{
    return dirs.native + "/upgrade/working/" + file;
}

// The legacy cloud secret with one member replaced or added, so each refusal row differs in one
// field only.
QJsonObject cloudSecretWith(const QString &member, const QJsonValue &value)
{
    QJsonObject secret = legacyCloudSecret();
    secret.insert(member, value);
    return secret;
}

// Base64 of a given count of 0x11 bytes. Example: 32 bytes give 44 characters ending in one '=';
// unpadded gives 43. 31 bytes end in '==', 33 bytes in none.
QString base64Key(int bytes, bool padded = true)
{
    QString text = QString::fromLatin1(QByteArray(bytes, '\x11').toBase64());
    return padded ? text : text.remove('=');
}

// The real protected files, with writes or reads that a test can spoil.
class SpoiledBackend : public SecretBackend {
public:
    SpoiledBackend(const QString &folder, const QString &keyFolder)
        : real(makeProtectedFileBackend(folder, keyFolder))
    {
    }
    // A failing write returns before the real backend is called, so nothing is stored.
    Result<bool> write(const QString &reference, const SecureBytes &secret) override
    {
        if (failWrites)
            return Error{"secure-store-unavailable", "OS credential storage unavailable"};
        return real->write(reference, secret);
    }
    // Reads go to the real backend first; only a successful read is swapped for other valid JSON,
    // so a read-back check sees a mismatch while errors still pass through.
    Result<SecureBytes> read(const QString &reference) override
    {
        Result<SecureBytes> bytes = real->read(reference);
        if (alterReads && !isError(bytes))
            return SecureBytes(QByteArray(R"({"version":"2c","community":"other"})"));
        return bytes;
    }
    Result<bool> remove(const QString &reference) override { return real->remove(reference); }

    // The protected-file backend over the given folders, to which every call is forwarded unless a
    // flag intervenes.
    std::shared_ptr<SecretBackend> real;
    bool failWrites = false;
    bool alterReads = false;
};

} // namespace

class TestSecretImport : public QObject {
    Q_OBJECT

    std::unique_ptr<MigrationDirs> m_dirs;
    // Reset before the directories are replaced in init, so the old run ends before the folders it
    // was built on go.
    std::unique_ptr<MigrationRun> m_run;

    // The storage name for a credential, derived from the prepared manifest, the kind and the id.
    QString referenceOf(const QString &kind, const QString &id) const
    {
        return importedReference(m_run->prepared, kind, id);
    }
    // Reads the stored secret back through the run's credential store and parses it.
    QJsonObject stored(const QString &kind, const QString &id)
    {
        return parseStoredObject(expectValue(m_run->credentials().read(referenceOf(kind, id))).toByteArray());
    }
    // Counts printer reference rows in the working copy; refusals must leave it unchanged.
    qint64 credentialRows() const
    {
        return queryInt64(openDatabase(working(*m_dirs, "printers.sqlite"), true),
                          "SELECT count(*) FROM native_credentials");
    }

private Q_SLOTS:
    void init()
    {
        m_run.reset();
        m_dirs = std::make_unique<MigrationDirs>();
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
        m_run = std::make_unique<MigrationRun>(*m_dirs);
        QCOMPARE(phaseIn(m_run->prepare()), "importing");
    }

    // Ends the run after each test, before the next init builds new directories.
    void cleanup() { m_run.reset(); }

    // Stored persistently under names derived from the migration, referenced from
    // the working copies, with no secret value in any database.
    void importsEveryKind()
    {
        QJsonObject cloudSecret = legacyCloudSecret();
        // An extra member beyond the legacy secret must be kept as is in the stored cloud secret.
        cloudSecret.insert("tokenExpires", "2031-01-01T00:00:00.000Z");
        QCOMPARE(m_run->import("printer", legacyPrinterId(0), legacyPrinterCredentials(0)),
                 Result<QJsonObject>(QJsonObject{{"imported", true}}));
        QVERIFY(!isError(m_run->import("printer", legacyPrinterId(1), legacyPrinterCredentials(1))));
        QVERIFY(!isError(m_run->import("cloud", "1", cloudSecret)));

        const QString printerReference = referenceOf("printer", legacyPrinterId(0));
        // The reference length is fixed at 111 characters.
        QCOMPARE(printerReference.size(), 111);
        QCOMPARE(m_run->credentials().mode(printerReference), "persistent");
        QCOMPARE(stored("printer", legacyPrinterId(0)), legacyPrinterCredentials(0));
        QCOMPARE(stored("printer", legacyPrinterId(1)), legacyPrinterCredentials(1));
        QCOMPARE(stored("cloud", "1"), cloudSecret);

        const Connection printers = openDatabase(working(*m_dirs, "printers.sqlite"), true);
        // Rows come back ordered by printer id, one per imported printer, each holding only its
        // reference.
        Statement rows = prepare(printers, "SELECT printerId,reference FROM native_credentials ORDER BY printerId");
        for (int i = 0; i < 2; ++i) {
            QVERIFY(step(rows));
            QCOMPARE(columnText(rows, 0), legacyPrinterId(i));
            QCOMPARE(columnText(rows, 1), referenceOf("printer", legacyPrinterId(i)));
        }
        QVERIFY(!step(rows));

        // The working cloud state differs from the legacy state only in credentialRef,
        // credentialMode and generation.
        QJsonObject expectedState = legacyCloudState();
        expectedState.insert("credentialRef", referenceOf("cloud", "1"));
        expectedState.insert("credentialMode", "persistent");
        expectedState.insert("generation", 1);
        QCOMPARE(readCloudState(working(*m_dirs, "cloud.sqlite")), expectedState);
        QCOMPARE(phaseIn(m_run->activate()), "active");
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        auto json = [](const QJsonObject &object) { return compactJson(object); };
        // Size rows: an empty secret and 65537 bytes, one over 64 KiB, are refused before parsing.
        const QString size = "Invalid migration credential size";

        QTest::addRow("empty secret") << "printer" << legacyPrinterId(0) << QByteArray() << "invalid-input" << size;
        QTest::addRow("secret over 64 KiB") << "printer" << legacyPrinterId(0) << QByteArray(65537, '{')
                                            << "invalid-input" << size;
        QTest::addRow("not JSON") << "printer" << legacyPrinterId(0) << QByteArray("community") << "corrupt-data"
                                  << "Invalid stored record";
        QTest::addRow("unknown kind") << "smtp" << "1" << json(legacyCloudSecret()) << "invalid-input"
                                      << "Unknown migration credential kind";
        // Only id "1" is accepted for the cloud kind; any other id is refused as an unknown kind.
        QTest::addRow("cloud with another id") << "cloud" << "2" << json(legacyCloudSecret()) << "invalid-input"
                                               << "Unknown migration credential kind";
        QTest::addRow("unknown printer") << "printer" << "printer-9" << json(legacyPrinterCredentials(0))
                                         << "invalid-input" << "Unknown migrated printer";
        // The second test printer is a v3 printer, so the community credentials of printer 0 do
        // not fit it.
        QTest::addRow("community for a v3 printer") << "printer" << legacyPrinterId(1) << json(legacyPrinterCredentials(0))
                                                    << "invalid-input" << "Invalid settings or credentials";
        // Secrets whose key id or collector id do not match the preserved registration are refused
        // with the identity error.
        QTest::addRow("another key id") << "cloud" << "1" << json(cloudSecretWith("keyId", "key-3"))
                                        << wrongIdentity.code << wrongIdentity.message;
        QTest::addRow("numeric collector id") << "cloud" << "1" << json(cloudSecretWith("collectorId", 7))
                                              << wrongIdentity.code << wrongIdentity.message;
        // The key must decode from padded base64 to exactly 32 bytes; 31, 33 and unpadded are
        // refused.
        QTest::addRow("key of 31 bytes") << "cloud" << "1" << json(cloudSecretWith("key", base64Key(31)))
                                         << invalidCloud.code << invalidCloud.message;
        QTest::addRow("key of 33 bytes") << "cloud" << "1" << json(cloudSecretWith("key", base64Key(33)))
                                         << invalidCloud.code << invalidCloud.message;
        QTest::addRow("key without padding") << "cloud" << "1" << json(cloudSecretWith("key", base64Key(32, false)))
                                             << invalidCloud.code << invalidCloud.message;
        QTest::addRow("empty token") << "cloud" << "1" << json(cloudSecretWith("token", "")) << invalidCloud.code
                                     << invalidCloud.message;
        // A token may have at most 4096 characters: 4097 is refused and 4096, with an empty
        // expected code, is accepted.
        QTest::addRow("token of 4097 characters") << "cloud" << "1" << json(cloudSecretWith("token", QString(4097, u't')))
                                                  << invalidCloud.code << invalidCloud.message;
        QTest::addRow("token of 4096 characters") << "cloud" << "1" << json(cloudSecretWith("token", QString(4096, u't')))
                                                  << "" << "";
    }

    // A refused secret is neither stored nor referenced.
    void refusals()
    {
        QFETCH(QString, kind);
        QFETCH(QString, id);
        QFETCH(QByteArray, secret);
        QFETCH(QString, code);
        QFETCH(QString, message);
        // importSecret is called with raw bytes, so empty, oversized and non-JSON secrets reach
        // the engine unchanged.
        QCOMPARE(errorIn(m_run->upgrade().importSecret(kind, id, SecureBytes(secret))), (Error{code, message}));
        // For a refusal nothing may be left: no stored secret, no printer row and no credentialRef
        // in the cloud state.
        if (!code.isEmpty()) {
            QCOMPARE(m_run->credentials().mode(referenceOf(kind, id)), "unavailable");
            QCOMPARE(credentialRows(), 0);
            QVERIFY(!readCloudState(working(*m_dirs, "cloud.sqlite")).contains("credentialRef"));
        }
    }

    void cloudSecretWithoutPreservedRegistration()
    {
        m_run.reset();
        MigrationDirs dirs;
        LegacyLayout layout;
        // Without a preserved cloud registration, no cloud secret has an identity to match, so
        // even the legacy secret is refused.
        layout.registered = false;
        QVERIFY(writeLegacyInstallation(dirs.legacy, layout));
        MigrationRun run(dirs);
        QVERIFY(!isError(run.prepare()));
        QCOMPARE(errorIn(run.import("cloud", "1", legacyCloudSecret())), wrongIdentity);
    }

    // The same credential again replaces the stored secret under the same name.
    void repeatedImportReplaces()
    {
        QVERIFY(!isError(m_run->import("printer", legacyPrinterId(0), legacyPrinterCredentials(0))));
        const QJsonObject changed{{"version", "2c"}, {"community", "changed"}};
        QVERIFY(!isError(m_run->import("printer", legacyPrinterId(0), changed)));
        QCOMPARE(stored("printer", legacyPrinterId(0)), changed);
        // Importing again updates the existing reference row instead of adding a second one.
        QCOMPARE(credentialRows(), 1);
    }

    // CI runs as root, where file modes cannot make the protected store fail: a
    // backend double does. Nothing is referenced, and activation is refused.
    void unavailableSecureStorage_data()
    {
        QTest::addColumn<bool>("failWrites");
        QTest::addColumn<QString>("message");
        QTest::addRow("writes fail") << true << "Unlock OS credential storage before completing migration";
        QTest::addRow("reads differ") << false << "Imported credential did not survive secure storage";
    }

    void unavailableSecureStorage()
    {
        QFETCH(bool, failWrites);
        QFETCH(QString, message);
        m_run.reset();
        MigrationDirs dirs;
        QVERIFY(writeLegacyInstallation(dirs.legacy));
        // The backend uses the same folders the run would use, so a later read through the run
        // finds what it stored.
        auto backend = std::make_shared<SpoiledBackend>(dirs.native + "/credentials", MigrationRun::keyFolder(dirs));
        MigrationRun run(dirs, backend);
        QVERIFY(!isError(run.prepare()));
        // Flags are set only after prepare, so preparation runs against an unspoiled backend.
        backend->failWrites = failWrites;
        backend->alterReads = !failWrites;
        QCOMPARE(errorIn(run.import("printer", legacyPrinterId(0), legacyPrinterCredentials(0))),
                 (Error{"credentials-unavailable", message}));
        QCOMPARE(queryInt64(openDatabase(working(dirs, "printers.sqlite"), true), "SELECT count(*) FROM native_credentials"),
                 0);
        // Once the backend is sound again, other imports succeed; in the write-failure row printer
        // 0's secret was never stored, so activation is still refused.
        backend->failWrites = backend->alterReads = false;
        QVERIFY(!isError(run.import("printer", legacyPrinterId(1), legacyPrinterCredentials(1))));
        QVERIFY(!isError(run.import("cloud", "1", legacyCloudSecret())));
        if (failWrites) {
            QCOMPARE(errorIn(run.activate()),
                     (Error{"credentials-unavailable",
                            "Recover or reenter every printer credential before completing migration"}));
        }
    }

    // Each row removes one secret or corrupts one reference after a full import; activation must
    // notice each case.
    void completenessCheck_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("message");
        QTest::addRow("a printer secret") << "printer" << "Recover or reenter every printer credential before completing migration";
        QTest::addRow("a printer reference") << "reference" << "Printer credential import is incomplete";
        QTest::addRow("the cloud secret") << "cloud" << "Recover cloud credentials before completing migration";
        QTest::addRow("the cloud reference") << "cloudReference" << "Recover cloud credentials before completing migration";
    }

    // Activation refuses an incomplete import and keeps the phase, so the missing
    // secret can be imported and activation repeated.
    void completenessCheck()
    {
        QFETCH(QString, missing);
        QFETCH(QString, message);
        QVERIFY(!isError(m_run->importAll()));
        if (missing == "printer")
            QVERIFY(!isError(m_run->credentials().remove(referenceOf("printer", legacyPrinterId(1)))));
        if (missing == "reference")
            QVERIFY(runLegacySql(working(*m_dirs, "printers.sqlite"), "UPDATE native_credentials SET reference='other'"));
        if (missing == "cloud")
            QVERIFY(!isError(m_run->credentials().remove(referenceOf("cloud", "1"))));
        if (missing == "cloudReference") {
            // The cloud state is saved with a reference that names no stored secret.
            CloudStore store(working(*m_dirs, "cloud.sqlite"));
            QJsonObject state = readCloudState(working(*m_dirs, "cloud.sqlite"));
            state.insert("credentialRef", "cloud_other");
            QVERIFY(!isError(store.saveState(state)));
        }
        QCOMPARE(errorIn(m_run->activate()), (Error{"credentials-unavailable", message}));
        // The refused activation leaves the persisted phase at importing.
        QCOMPARE(readJson(m_dirs->native + "/upgrade.json").value("phase"), "importing");
        // A full import again restores the missing secret or reference, after which activation
        // succeeds.
        QVERIFY(!isError(m_run->importAll()));
        QCOMPARE(phaseIn(m_run->activate()), "active");
    }

    void notArmed()
    {
        CredentialStore store(m_dirs->native + "/other", nullptr);
        // An engine that was never prepared refuses imports.
        Upgrade unprepared(store);
        const Error notArmed{"migration-session", "Secret import is not armed"};
        QCOMPARE(errorIn(unprepared.importSecret("cloud", "1", SecureBytes(compactJson(legacyCloudSecret())))), notArmed);
        QVERIFY(!isError(m_run->importAll()));
        QVERIFY(!isError(m_run->activate()));
        // After activation the same run no longer accepts imports.
        QCOMPARE(errorIn(m_run->import("cloud", "1", legacyCloudSecret())), notArmed);
        // A new run on an active migration gets the active manifest back from prepare, and imports
        // stay refused.
        m_run = std::make_unique<MigrationRun>(*m_dirs);
        QCOMPARE(phaseIn(m_run->prepare()), "active");
        QCOMPARE(errorIn(m_run->import("cloud", "1", legacyCloudSecret())), notArmed);
    }

    // Nothing to import: no printers and no cloud registration.
    void nothingToImport()
    {
        m_run.reset();
        MigrationDirs dirs;
        LegacyLayout layout;
        // With no printers and no cloud registration, no secret is expected, so activation
        // succeeds straight after preparation.
        layout.printers = 0;
        layout.registered = false;
        QVERIFY(writeLegacyInstallation(dirs.legacy, layout));
        MigrationRun run(dirs);
        QVERIFY(!isError(run.prepare()));
        QCOMPARE(phaseIn(run.activate()), "active");
    }
};

QTEST_GUILESS_MAIN(TestSecretImport)
#include "tst_secretimport.moc"
