/*
 * Tests the checks on signed printer support catalogs, the validation of signing identities, and
 * the per-origin folder store that pins a signing identity and keeps the last verified catalog.
 * initTestCase signs in to the test server once and fetches four manifest and envelope pairs
 * across two signing keys and several revisions. Every store test then works on those pairs in a
 * fresh temporary folder. trustSigningIdentity must pin an identity before storeVerifiedCatalog
 * accepts a catalog, and a pin for a different key is taken only when its last argument is true.
 */
#include "cloud/CloudClient.h"
#include "cloud/SupportCatalogStore.h"
#include "core/StoredJson.h"
#include "monitoring/PrinterProfiles.h"
#include "tests/cloud/PrinterSupportRig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <optional>

using namespace kvel;
using kvel::test::CloudTestServer;
using kvel::test::withMember;

namespace {

// Every store call is keyed by this origin; originsApart shows that adding a trailing slash makes
// a different origin.
const QString Origin = QStringLiteral("https://cloud.example.com");

// A manifest and the catalog envelope the server signed with it.
struct Signed {
    QJsonObject manifest;
    QJsonObject envelope;
};

QString pemOf(const QJsonObject &identity)
{
    return identity.value("publicKey").toString();
}

// A PEM public key of another type than Ed25519.
QByteArray ecPublicKeyPem()
{
    // Each call generates a fresh P-256 key. The PEM is copied into the QByteArray before the BIO
    // is freed, because the data pointer refers to the BIO's own memory.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const QByteArray pem(data, size);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Returns 0 when stat fails. storedCatalog compares inodes to tell whether the catalog file was
// rewritten.
ino_t inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

} // namespace

class TestSupportCatalogStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void envelopeChecks_data();
    void envelopeChecks();
    void signingIdentities_data();
    void signingIdentities();
    void pinnedOnFirstUse();
    void largeManifestKeepsItsPin();
    void storedCatalog();
    void rollbackAndRevision();
    void keyChangeRetiresStoredCatalog();
    void unusableFiles_data();
    void unusableFiles();
    void linkedFolderRefused();
    void originsApart();

private:
    // Points the server at one signing key and revision, then fetches the manifest and the signed
    // catalog envelope for it.
    Signed fetch(int signingKey, int revision, const QJsonObject &extra = {});

    CloudTestServer m_server;
    QString m_token;
    Signed m_first;      // key 1, revision 1
    Signed m_second;     // key 1, revision 2
    Signed m_otherKey;   // key 2, revision 3
    // Shares revision 1 with m_first, so the tests can show that a new key's catalog is accepted
    // at an equal revision.
    Signed m_otherKeyFirst; // key 2, revision 1
};

Signed TestSupportCatalogStore::fetch(int signingKey, int revision, const QJsonObject &extra)
{
    // Members of extra are merged over signingKey and revision. The server's control is then
    // replaced by this support description alone.
    QJsonObject support{{"signingKey", signingKey}, {"revision", revision}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        support.insert(it.key(), it.value());
    m_server.setControl({{"support", support}});
    Signed result;
    CloudClient client(false);
    // The manifest is fetched with GET and the catalog with POST; both send the session token and
    // a body of revision 0.
    for (const QString path : {"/api/printer-support/manifest", "/api/printer-support/catalog"}) {
        std::optional<Result<QJsonObject>> reply;
        client.request(path.endsWith("manifest") ? HttpMethod::GET : HttpMethod::POST, m_server.url(), path,
                       SecureBytes(m_token.toUtf8()), {{"revision", 0}},
                       [&](Result<QJsonObject> value) { reply = std::move(value); });
        // QTRY_VERIFY returns from its enclosing function on failure; wrapping it in a lambda
        // keeps that bare return out of fetch, which must return a Signed.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), 30000); }();
        // Any failed request yields an empty Signed; initTestCase then fails on the empty
        // envelopes.
        if (!reply || isError(*reply))
            return {};
        if (path.endsWith("manifest"))
            result.manifest = std::get<QJsonObject>(*reply);
        else
            result.envelope = std::get<QJsonObject>(*reply).value("catalog").toObject();
    }
    return result;
}

void TestSupportCatalogStore::initTestCase()
{
    QVERIFY2(m_server.start(), qPrintable(m_server.log()));
    CloudClient client(false);
    std::optional<Result<QJsonObject>> login;
    client.request(HttpMethod::POST, m_server.url(), "/api/login", {}, {{"username", "alice"}, {"password", "secret"}},
                   [&](Result<QJsonObject> value) { login = std::move(value); });
    QTRY_VERIFY_WITH_TIMEOUT(login.has_value(), 30000);
    m_token = std::get<QJsonObject>(*login).value("token").toString();
    m_first = fetch(0, 1);
    m_second = fetch(0, 2);
    m_otherKey = fetch(1, 3);
    m_otherKeyFirst = fetch(1, 1);
    // All four envelopes must be present before any test relies on them.
    QVERIFY(!m_first.envelope.isEmpty() && !m_second.envelope.isEmpty() && !m_otherKey.envelope.isEmpty()
            && !m_otherKeyFirst.envelope.isEmpty());
}

void TestSupportCatalogStore::envelopeChecks_data()
{
    QTest::addColumn<QJsonObject>("envelope");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QString>("message");  // empty: verified

    const QJsonObject good = m_first.envelope;
    const QByteArray pem = pemOf(m_first.manifest).toUtf8();
    // The signature is decoded so that rows can cut or extend its raw bytes.
    const QByteArray signature = QByteArray::fromBase64(good.value("signature").toString().toLatin1());
    const QString shape = "Invalid printer support profile";
    const QString encoding = "Invalid catalog encoding";
    const QString badSignature = "Invalid catalog signature";

    QTest::addRow("signed by the server") << good << pem << "";
    // Adding any member, or replacing the key id, fails as a profile shape error rather than as a
    // signature error.
    QTest::addRow("fourth key") << withMember(good, "note", "x") << pem << shape;
    QTest::addRow("key id of another identity") << withMember(good, "keyId", "key-2") << pem << shape;
    QTest::addRow("payload not a string") << withMember(good, "payload", 5) << pem << shape;
    // 262144 characters is 256 KiB.
    QTest::addRow("over 256 KiB") << withMember(good, "payload", QString(262144, 'A')) << pem << shape;
    // 63 and 65 bytes and unpadded base64 all fail as encoding errors, while the server's own
    // signature passes.
    QTest::addRow("63-byte signature")
        << withMember(good, "signature", QString::fromLatin1(signature.left(63).toBase64())) << pem << encoding;
    QTest::addRow("65-byte signature")
        << withMember(good, "signature", QString::fromLatin1((signature + 'x').toBase64())) << pem << encoding;
    QTest::addRow("signature without padding")
        << withMember(good, "signature", good.value("signature").toString().remove('=')) << pem << encoding;
    // These rows are well formed but fail verification: a signature from another key, a payload
    // from another catalog, or an EC key in place of the expected type.
    QTest::addRow("signature of another key")
        << withMember(good, "signature", m_otherKey.envelope.value("signature")) << pem << badSignature;
    QTest::addRow("payload changed")
        << withMember(good, "payload", m_second.envelope.value("payload")) << pem << badSignature;
    QTest::addRow("key of another type") << good << ecPublicKeyPem() << badSignature;
}

void TestSupportCatalogStore::envelopeChecks()
{
    QFETCH(QJsonObject, envelope);
    QFETCH(QByteArray, publicKey);
    QFETCH(QString, message);
    // "key-1" is the key id the envelope must name; the "key id of another identity" row sets
    // "key-2".
    const auto result = verifyCatalogEnvelope(envelope, publicKey, "key-1");
    if (message.isEmpty()) {
        QVERIFY(!isError(result));
        // On success the result is the decoded payload: here revision 1 with the built-in
        // profiles.
        QCOMPARE(std::get<QJsonObject>(result).value("revision").toInt(), 1);
        QCOMPARE(std::get<QJsonObject>(result).value("profiles"), builtInProfiles().value("profiles"));
    } else {
        QCOMPARE(errorOf(result), (Error{"invalid-profile", message}));
    }
}

void TestSupportCatalogStore::signingIdentities_data()
{
    QTest::addColumn<QJsonObject>("identity");
    QTest::addColumn<bool>("valid");
    const QJsonObject manifest = m_first.manifest;
    QTest::addRow("server manifest") << manifest << true;
    QTest::addRow("other keys kept") << withMember(manifest, "note", "x") << true;
    // 9007199254740991 is 2^53 − 1, the largest integer a double holds exactly; the next value up
    // is refused.
    QTest::addRow("largest revision") << withMember(manifest, "revision", 9007199254740991.0) << true;
    QTest::addRow("revision too large") << withMember(manifest, "revision", 9007199254740992.0) << false;
    QTest::addRow("revision 0") << withMember(manifest, "revision", 0) << false;
    QTest::addRow("fractional revision") << withMember(manifest, "revision", 1.5) << false;
    QTest::addRow("revision as text") << withMember(manifest, "revision", "1") << false;
    QTest::addRow("schema 2") << withMember(manifest, "schemaVersion", 2) << false;
    QTest::addRow("empty server id") << withMember(manifest, "serverId", "") << false;
    QTest::addRow("long key id") << withMember(manifest, "keyId", QString(101, 'k')) << false;
    QTest::addRow("EC key") << withMember(manifest, "publicKey", QString::fromLatin1(ecPublicKeyPem())) << false;
    // 8100 spaces plus the PEM is more than 8 KiB.
    QTest::addRow("key over 8 KiB")
        << withMember(manifest, "publicKey", QString(8100, ' ') + pemOf(manifest)) << false;
}

void TestSupportCatalogStore::signingIdentities()
{
    QFETCH(QJsonObject, identity);
    QFETCH(bool, valid);
    QCOMPARE(isValidSigningIdentity(identity), valid);
}

void TestSupportCatalogStore::pinnedOnFirstUse()
{
    test::TempDataDir dir;
    const QString folder = dir.filePath("printer-support");
    QVERIFY(readTrustedIdentity(folder, Origin).isEmpty());
    // An invalid identity is refused and nothing is pinned.
    QCOMPARE(errorOf(trustSigningIdentity(folder, Origin, withMember(m_first.manifest, "schemaVersion", 2), false)),
             (Error{"invalid-response", "Invalid support signing identity"}));

    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_first.manifest, false)));
    QCOMPARE(readTrustedIdentity(folder, Origin), m_first.manifest);
    // The 0x0077 mask covers Qt's group and other permission bits, so the folder must give no
    // access beyond the owner; the trust file is readable and writable by its owner only.
    QCOMPARE(QFile::permissions(folder) & 0x0077, 0);
    QCOMPARE(QFile::permissions(supportStorePath(folder, Origin, "trust")),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    // The same key with a newer revision replaces the pin; another key needs a fresh sign-in.
    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_second.manifest, false)));
    QCOMPARE(readTrustedIdentity(folder, Origin).value("revision").toInt(), 2);
    // A manifest from a different key is refused while the pin stays on m_second; passing true
    // lets it replace the pin.
    QCOMPARE(errorOf(trustSigningIdentity(folder, Origin, m_otherKey.manifest, false)),
             (Error{"authentication-required", "Sign in again to accept updated printer support"}));
    QCOMPARE(readTrustedIdentity(folder, Origin), m_second.manifest);
    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_otherKey.manifest, true)));
    QCOMPARE(readTrustedIdentity(folder, Origin), m_otherKey.manifest);
}

// A manifest near the reply cap used to be pinned whole, then read back as nothing
// trusted, so any later key passed as a first use.
void TestSupportCatalogStore::largeManifestKeepsItsPin()
{
    test::TempDataDir dir;
    const QString folder = dir.filePath("printer-support");
    // The 15 KiB note keeps the compact manifest above 15 KiB.
    const QJsonObject large = withMember(m_first.manifest, "notes", QString(15 * 1024, 'n'));
    QVERIFY(compactJson(large).size() > 15 * 1024);
    QVERIFY(!isError(trustSigningIdentity(folder, Origin, large, false)));
    // Reading back gives the manifest without the extra note, so only the identity is kept, and
    // the pin still refuses another key.
    QCOMPARE(readTrustedIdentity(folder, Origin), m_first.manifest);
    QCOMPARE(errorOf(trustSigningIdentity(folder, Origin, m_otherKey.manifest, false)).code,
             "authentication-required");
}

void TestSupportCatalogStore::storedCatalog()
{
    test::TempDataDir dir;
    const QString folder = dir.filePath("printer-support");
    // Storing before any identity is pinned is refused, and loading falls back to the built-in
    // profiles.
    QCOMPARE(errorOf(storeVerifiedCatalog(folder, Origin, m_first.envelope)),
             (Error{"authentication-required", "Authenticate before updating printer support"}));
    QCOMPARE(loadVerifiedCatalog(folder, Origin), builtInProfiles());
    QVERIFY(!hasVerifiedCatalog(folder, Origin));

    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_first.manifest, false)));
    const auto stored = storeVerifiedCatalog(folder, Origin, m_first.envelope);
    QVERIFY(!isError(stored));
    QCOMPARE(std::get<QJsonObject>(stored).value("revision").toInt(), 1);
    QVERIFY(hasVerifiedCatalog(folder, Origin));
    QCOMPARE(loadVerifiedCatalog(folder, Origin), std::get<QJsonObject>(stored));

    // The same envelope again is no change: nothing is written.
    const QString path = supportStorePath(folder, Origin, "catalog");
    // An unchanged inode shows that storing the same envelope again left the file alone.
    const ino_t before = inodeOf(path);
    QCOMPARE(storeVerifiedCatalog(folder, Origin, m_first.envelope), stored);
    QCOMPARE(inodeOf(path), before);
}

void TestSupportCatalogStore::rollbackAndRevision()
{
    test::TempDataDir dir;
    const QString folder = dir.filePath("printer-support");
    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_second.manifest, false)));
    // Signed by the trusted key, but not the revision the manifest announced.
    QCOMPARE(errorOf(storeVerifiedCatalog(folder, Origin, m_first.envelope)),
             (Error{"invalid-response", "Support catalog revision changed during download"}));
    QVERIFY(!isError(storeVerifiedCatalog(folder, Origin, m_second.envelope)));
    // Once revision 2 is stored, revision 1 is refused as a rollback, and the stored catalog stays
    // at 2.
    QCOMPARE(errorOf(storeVerifiedCatalog(folder, Origin, m_first.envelope)),
             (Error{"catalog-rollback", "Support catalog revision did not increase"}));
    QCOMPARE(loadVerifiedCatalog(folder, Origin).value("revision").toInt(), 2);
}

// Until a fresh sign-in the old pin and its catalog stay; once another key is pinned,
// the old key's catalog is no longer used, and the new key's catalog is taken even at
// the same revision (no rollback against a catalog of another key).
void TestSupportCatalogStore::keyChangeRetiresStoredCatalog()
{
    test::TempDataDir dir;
    const QString folder = dir.filePath("printer-support");
    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_first.manifest, false)));
    QVERIFY(!isError(storeVerifiedCatalog(folder, Origin, m_first.envelope)));
    // Without the true argument the new key is refused, and the old catalog stays in use.
    QVERIFY(isError(trustSigningIdentity(folder, Origin, m_otherKeyFirst.manifest, false)));
    QCOMPARE(loadVerifiedCatalog(folder, Origin).value("revision").toInt(), 1);

    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_otherKeyFirst.manifest, true)));
    // Pinning the new key drops the old catalog, so loading falls back to the built-in profiles.
    QVERIFY(!hasVerifiedCatalog(folder, Origin));
    QCOMPARE(loadVerifiedCatalog(folder, Origin), builtInProfiles());
    // An envelope of the old key names the old key id.
    QCOMPARE(errorOf(storeVerifiedCatalog(folder, Origin, m_first.envelope)).message, "Invalid printer support profile");
    const auto stored = storeVerifiedCatalog(folder, Origin, m_otherKeyFirst.envelope);
    QVERIFY(!isError(stored));
    QVERIFY(hasVerifiedCatalog(folder, Origin));
    QCOMPARE(loadVerifiedCatalog(folder, Origin), std::get<QJsonObject>(stored));
}

void TestSupportCatalogStore::unusableFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("damage");
    // Builds six rows: each of the two files damaged in each of three ways.
    for (const QString kind : {"trust", "catalog"}) {
        for (const QString damage : {"link", "oversized", "not json"})
            QTest::addRow("%s %s", qPrintable(kind), qPrintable(damage)) << kind << damage;
    }
}

// A file that is linked, too large or unreadable counts as absent: no pin, or the
// built-in catalog.
void TestSupportCatalogStore::unusableFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, damage);
    test::TempDataDir dir;
    const QString folder = dir.filePath("printer-support");
    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_first.manifest, false)));
    QVERIFY(!isError(storeVerifiedCatalog(folder, Origin, m_first.envelope)));
    const QString path = supportStorePath(folder, Origin, kind);
    // The genuine content is saved first, so the link row points at an identical copy and only the
    // link itself makes the file unusable.
    const QByteArray content = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(QFile::remove(path));
    if (damage == "link") {
        QFile copy(dir.filePath("elsewhere.json"));
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(content) == content.size());
        copy.close();
        QVERIFY(QFile::link(copy.fileName(), path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Trailing spaces are valid JSON whitespace, so the oversized rows fail on size alone; "{"
        // is truncated JSON.
        file.write(damage == "oversized" ? content + QByteArray(kind == "trust" ? 12288 : 280000, ' ') : "{");
    }
    // A damaged catalog leaves the pin readable, while a damaged trust file reads as no pin. In
    // either case no verified catalog is reported.
    QCOMPARE(readTrustedIdentity(folder, Origin).isEmpty(), kind == "trust");
    QVERIFY(!hasVerifiedCatalog(folder, Origin));
    QCOMPARE(loadVerifiedCatalog(folder, Origin), builtInProfiles());
}

void TestSupportCatalogStore::linkedFolderRefused()
{
    test::TempDataDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("real")));
    // The store folder is a symbolic link to "real". Pinning is refused, and nothing is written
    // through the link.
    QVERIFY(QFile::link(dir.filePath("real"), dir.filePath("printer-support")));
    const QString folder = dir.filePath("printer-support");
    QCOMPARE(errorOf(trustSigningIdentity(folder, Origin, m_first.manifest, false)),
             (Error{"storage", "Could not store printer support settings"}));
    QVERIFY(QDir(dir.filePath("real")).isEmpty());
}

void TestSupportCatalogStore::originsApart()
{
    test::TempDataDir dir;
    const QString folder = dir.filePath("printer-support");
    // A trailing slash gives a separate path. A pin under one origin is invisible under the other,
    // so another key is accepted there as a first use.
    QVERIFY(supportStorePath(folder, Origin, "trust") != supportStorePath(folder, Origin + "/", "trust"));
    QVERIFY(!isError(trustSigningIdentity(folder, Origin, m_first.manifest, false)));
    QVERIFY(readTrustedIdentity(folder, Origin + "/").isEmpty());
    QVERIFY(!isError(trustSigningIdentity(folder, Origin + "/", m_otherKey.manifest, false)));
}

QTEST_MAIN(TestSupportCatalogStore)
#include "tst_supportcatalogstore.moc"
