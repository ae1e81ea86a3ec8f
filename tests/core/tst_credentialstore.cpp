/*
 * Tests CredentialStore with its protected-file backend. A secret is sealed into a file named by
 * the hash of its reference, a small marker file beside it records whether that copy is committed,
 * and a master key lives in a separate key folder. The store reports a mode of persistent, session
 * or unavailable. The tests damage files, keys, markers and folders to show when a secret is
 * reported as persistent, when it is held only in memory, and when it is refused. ScriptedBackend
 * wraps the real backend to inject failures, and main doubles as a child process for cross-process
 * and crash checks.
 */
#include "core/CredentialStore.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvel;

namespace {

// These are the error codes the store and backend return, and the tests compare them as whole
// strings.
const QString credentialsUnavailable = QStringLiteral("credentials-unavailable");
const QString secureStoreUnavailable = QStringLiteral("secure-store-unavailable");

// Hex SHA-256 of the UTF-8 reference, the stem the tests expect for both files of a reference.
// File names therefore never carry the reference text, and references that differ only in letter
// case get different files.
QString fileStem(const QString &reference)
{
    return QString::fromLatin1(QCryptographicHash::hash(reference.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A file that cannot be opened reads as empty, so a missing marker compares equal to an empty byte
// array.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return only from this helper. A failure is recorded, but the calling test
// carries on.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// lstat examines a symbolic link itself, not its target. Only the permission bits are kept, and 0
// means the path could not be examined.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

SecureBytes bytes(const QByteArray &value)
{
    return SecureBytes(value);
}

// An empty code means the read succeeded.
QString errorCode(const Result<SecureBytes> &result)
{
    return isError(result) ? errorOf(result).code : QString();
}

// The real protected-file backend with failures a test can switch on.
class ScriptedBackend : public SecretBackend {
public:
    // Wraps a real protected-file backend on the same folders, so files written through it are the
    // ones the tests inspect.
    ScriptedBackend(const QString &folder, const QString &keyFolder)
        : real(makeProtectedFileBackend(folder, keyFolder))
    {
    }
    Result<bool> write(const QString &reference, const SecureBytes &secret) override
    {
        // Fails before the real backend is touched, so no sealed file is written.
        if (failWrite)
            return Error{secureStoreUnavailable, QStringLiteral("OS credential storage unavailable")};
        Result<bool> result = real->write(reference, secret);
        // Runs after the sealed copy is on disk but before the store sees the result. This lets a
        // test act in the gap between writing and confirming.
        if (afterWrite)
            afterWrite();
        return result;
    }
    Result<SecureBytes> read(const QString &reference) override { return real->read(reference); }
    Result<bool> remove(const QString &reference) override
    {
        // Counted so a test can check how often the store asks for removal.
        ++removeCalls;
        return real->remove(reference);
    }

    std::shared_ptr<SecretBackend> real;
    bool failWrite = false;
    std::function<void()> afterWrite;
    int removeCalls = 0;
};

// Child modes of this program: "store" stores and prints the mode; "crash" dies right
// after the protected file was written, before the store could confirm it.
int runChild(int argc, char **argv)
{
    // argv must hold exactly seven items: the program, --child, the action, the data folder, the
    // key folder, the reference and the secret. Anything else exits with 2 and prints nothing.
    if (argc != 7)
        return 2;
    QCoreApplication app(argc, argv);
    const QString action = QString::fromLocal8Bit(argv[2]);
    const QString folder = QString::fromLocal8Bit(argv[3]);
    auto backend = std::make_shared<ScriptedBackend>(folder, QString::fromLocal8Bit(argv[4]));
    // _exit ends the process at once and skips destructors and stdout flushing. The parent
    // therefore sees empty output and whatever files existed at that instant.
    if (action == QLatin1String("crash"))
        backend->afterWrite = [] { ::_exit(9); };
    CredentialStore store(folder, backend);
    const Result<QString> mode = store.store(QString::fromUtf8(argv[5]), SecureBytes(argv[6], std::strlen(argv[6])));
    // Prints the mode or error code without a newline, because the parent compares the whole
    // output.
    std::printf("%s", qPrintable(isError(mode) ? errorOf(mode).code : std::get<0>(mode)));
    return 0;
}

} // namespace

class TestCredentialStore : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_tmp;
    // Both folders lie inside the per-test temporary directory.
    QString m_folder;
    QString m_keyFolder;

    // Each call builds a new store and backend over the same folders, which acts as a restart
    // because nothing held in memory carries over.
    std::unique_ptr<CredentialStore> newStore() const
    {
        return std::make_unique<CredentialStore>(m_folder, makeProtectedFileBackend(m_folder, m_keyFolder));
    }
    QString markerOf(const QString &reference) const
    {
        return m_folder + QLatin1Char('/') + fileStem(reference) + QStringLiteral(".mode");
    }
    QString protectedOf(const QString &reference) const
    {
        return m_folder + QLatin1Char('/') + fileStem(reference) + QStringLiteral(".dpapi");
    }
    // Runs this same executable in child mode and returns what runChild printed.
    QString runChildStore(const QString &action, const QString &reference, const QString &secret) const
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--child"), action, m_folder, m_keyFolder, reference, secret});
        // After 30 seconds the child is abandoned and "timeout" is returned, which matches no
        // expected value.
        if (!child.waitForFinished(30000))
            return QStringLiteral("timeout");
        return QString::fromUtf8(child.readAllStandardOutput());
    }

private Q_SLOTS:
    void init()
    {
        m_tmp = std::make_unique<test::TempDataDir>();
        // The folders are only named here. The limits test expects the data folder to be absent
        // after a refused store, so the store creates it itself.
        m_folder = m_tmp->filePath(QStringLiteral("data/credentials"));
        m_keyFolder = m_tmp->filePath(QStringLiteral("config/kvel-inkrow-native"));
    }

    void storedSecretOutlivesTheStore()
    {
        const QString reference = QStringLiteral("printer:1f2e/snmp");
        const QByteArray secret("v3-auth-key-0123456789");
        QCOMPARE(unwrap(newStore()->store(reference, bytes(secret))), QStringLiteral("persistent"));

        QCOMPARE(readAll(markerOf(reference)), QByteArrayLiteral("persistent"));
        // The folder is 0700 and both files are 0600, so each is open to its owner alone.
        QCOMPARE(modeOf(m_folder), mode_t(0700));
        QCOMPARE(modeOf(markerOf(reference)), mode_t(0600));
        QCOMPARE(modeOf(protectedOf(reference)), mode_t(0600));
        // The sealed file holds neither the secret nor the reference in plain form.
        QVERIFY(!readAll(protectedOf(reference)).contains(secret));
        QVERIFY(!readAll(protectedOf(reference)).contains(reference.toUtf8()));
        // Exactly the marker and the sealed file exist, counting hidden files, so no temporary
        // file is left behind.
        QCOMPARE(QDir(m_folder).entryList(QDir::Files | QDir::Hidden).size(), 2);

        const auto other = newStore();
        QCOMPARE(other->mode(reference), QStringLiteral("persistent"));
        QCOMPARE(unwrap(other->read(reference)).toByteArray(), secret);
    }

    void storedInOneProcessReadInAnother()
    {
        const QString reference = QStringLiteral("installation-key");
        QCOMPARE(runChildStore(QStringLiteral("store"), reference, QStringLiteral("from-the-child")),
                 QStringLiteral("persistent"));
        // A fresh store in this process opens what the child sealed, using the same master key
        // from the key folder.
        QCOMPARE(unwrap(newStore()->read(reference)).toByteArray(), QByteArrayLiteral("from-the-child"));
    }

    void limits_data()
    {
        QTest::addColumn<int>("referenceLength");
        QTest::addColumn<int>("secretSize");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("empty secret") << 10 << 0 << false;
        // Secrets must be 1 to 524288 bytes, and one byte more is refused.
        QTest::addRow("secret 524289 bytes") << 10 << 524289 << false;
        QTest::addRow("secret 524288 bytes") << 10 << 524288 << true;
        QTest::addRow("empty reference") << 0 << 8 << false;
        // References run from 1 to 200 UTF-16 units.
        QTest::addRow("reference 201 units") << 201 << 8 << false;
        QTest::addRow("reference 200 units") << 200 << 8 << true;
    }

    void limits()
    {
        QFETCH(int, referenceLength);
        QFETCH(int, secretSize);
        QFETCH(bool, accepted);
        // A character outside the Basic Multilingual Plane would count twice; use one unit each.
        const QString reference(referenceLength, QChar(0x00e9));
        // 0x00e9 is one UTF-16 unit but two UTF-8 bytes. So 200 of them, 400 bytes, are accepted,
        // which shows the limit counts units.
        const QByteArray secret(secretSize, 's');
        const auto store = newStore();
        const Result<QString> stored = store->store(reference, bytes(secret));
        if (accepted) {
            QCOMPARE(unwrap(Result<QString>(stored)), QStringLiteral("persistent"));
            QCOMPARE(unwrap(newStore()->read(reference)).toByteArray(), secret);
            QVERIFY(!isError(store->remove(reference)));
            return;
        }
        QCOMPARE(errorOf(stored), (Error{credentialsUnavailable, QStringLiteral("Credentials unavailable. Enter them again.")}));
        // A refused store does not even create the data folder.
        QVERIFY(!QFileInfo::exists(m_folder));
        QCOMPARE(store->mode(reference), QStringLiteral("unavailable"));
        QCOMPARE(errorCode(store->read(reference)), credentialsUnavailable);
        // Remove is asserted only for bad references; with a valid reference and a bad secret its
        // result is not checked.
        if (referenceLength == 0 || referenceLength > 200) {
            const Result<bool> removed = store->remove(reference);
            QVERIFY(isError(removed));
            QCOMPARE(errorOf(removed).code, credentialsUnavailable);
        }
    }

    void removeLeavesDeletedMarker()
    {
        const QString reference = QStringLiteral("smtp-password");
        const auto store = newStore();
        QVERIFY(!isError(store->store(reference, bytes("hunter2"))));
        QVERIFY(unwrap(store->remove(reference)));
        // Removal writes the deleted marker and deletes the sealed copy.
        QCOMPARE(readAll(markerOf(reference)), QByteArrayLiteral("deleted"));
        QVERIFY(!QFileInfo::exists(protectedOf(reference)));
        QCOMPARE(store->mode(reference), QStringLiteral("unavailable"));
        QCOMPARE(errorCode(newStore()->read(reference)), credentialsUnavailable);

        // Removing a reference that was never stored still reports success.
        QVERIFY(unwrap(store->remove(QStringLiteral("never-stored"))));

        // A protected path the store must not touch: the marker still says "deleted",
        // the backend's refusal comes back.
        QVERIFY(!isError(store->store(reference, bytes("hunter3"))));
        QVERIFY(QFile::remove(protectedOf(reference)));
        // The sealed path becomes a dangling symbolic link to a file that does not exist.
        QVERIFY(QFile::link(m_tmp->filePath(QStringLiteral("elsewhere")), protectedOf(reference)));
        const Result<bool> refused = store->remove(reference);
        // The backend refuses to remove through the link, and that error comes back. The marker
        // already says deleted, so the secret is not reported as kept.
        QCOMPARE(isError(refused) ? errorOf(refused).code : QString(), secureStoreUnavailable);
        QCOMPARE(readAll(markerOf(reference)), QByteArrayLiteral("deleted"));
    }

    void referencesDifferingInCaseAreSeparate()
    {
        const auto store = newStore();
        QVERIFY(!isError(store->store(QStringLiteral("Key"), bytes("upper"))));
        QVERIFY(!isError(store->store(QStringLiteral("key"), bytes("lower"))));
        // The hashed names differ, so each letter case has its own marker and sealed file.
        QVERIFY(markerOf(QStringLiteral("Key")) != markerOf(QStringLiteral("key")));
        QCOMPARE(unwrap(newStore()->read(QStringLiteral("Key"))).toByteArray(), QByteArrayLiteral("upper"));
        QCOMPARE(unwrap(newStore()->read(QStringLiteral("key"))).toByteArray(), QByteArrayLiteral("lower"));
    }

    // An unfit master key means the protection layer is unavailable: the secret stays
    // in this store's memory only, and nothing claims it was kept.
    void unfitMasterKeyFallsBackToSession()
    {
        const QString reference = QStringLiteral("cloud-token");
        QVERIFY(!isError(newStore()->store(QStringLiteral("first"), bytes("x"))));
        // The first store created master.key, and making it group-readable (0640) makes it unfit.
        QVERIFY(::chmod(QFile::encodeName(m_keyFolder + QStringLiteral("/master.key")).constData(), 0640) == 0);

        const auto store = newStore();
        QCOMPARE(unwrap(store->store(reference, bytes("token"))), QStringLiteral("session"));
        QCOMPARE(store->mode(reference), QStringLiteral("session"));
        // The session copy is readable from this store only. Its marker says session, and no
        // sealed file exists.
        QCOMPARE(unwrap(store->read(reference)).toByteArray(), QByteArrayLiteral("token"));
        QCOMPARE(readAll(markerOf(reference)), QByteArrayLiteral("session"));
        QVERIFY(!QFileInfo::exists(protectedOf(reference)));

        const auto restarted = newStore();
        // A restarted store has no memory copy, so the reference is unavailable.
        QCOMPARE(restarted->mode(reference), QStringLiteral("unavailable"));
        QCOMPARE(errorCode(restarted->read(reference)), credentialsUnavailable);
    }

    void unreadableProtectedCopy_data()
    {
        QTest::addColumn<QString>("damage");
        for (const char *damage : {"tampered", "other master key", "key group bits", "key is a link",
                                   "oversized", "missing"})
            QTest::addRow("%s", damage) << QString::fromLatin1(damage);
    }

    void unreadableProtectedCopy()
    {
        QFETCH(QString, damage);
        const QString reference = QStringLiteral("printer:9/snmp");
        const QByteArray secret("private-community");
        QVERIFY(!isError(newStore()->store(reference, bytes(secret))));
        const QString file = protectedOf(reference);
        const QString key = m_keyFolder + QStringLiteral("/master.key");
        QString keyFolder = m_keyFolder;

        if (damage == QLatin1String("tampered")) {
            QByteArray blob = readAll(file);
            // Flips one bit in the middle of the sealed blob.
            blob[blob.size() / 2] ^= 0x20;
            writeRaw(file, blob);
        } else if (damage == QLatin1String("other master key")) {
            keyFolder = m_tmp->filePath(QStringLiteral("another-user"));
            const QString otherData = m_tmp->filePath(QStringLiteral("another-data"));
            // Writing through a backend with another key folder creates a second, different master
            // key there. The store below then reads the original blob with that key.
            QVERIFY(!isError(makeProtectedFileBackend(otherData, keyFolder)->write(QStringLiteral("x"), bytes("y"))));
        } else if (damage == QLatin1String("key group bits")) {
            // Group read and write bits on the key make it unfit.
            QVERIFY(::chmod(QFile::encodeName(key).constData(), 0660) == 0);
        } else if (damage == QLatin1String("key is a link")) {
            const QString moved = m_tmp->filePath(QStringLiteral("moved.key"));
            QVERIFY(QFile::rename(key, moved));
            // The key is moved and a symbolic link put in its place, so its content is unchanged
            // and only the link makes it unusable.
            QVERIFY(QFile::link(moved, key));
        } else if (damage == QLatin1String("oversized")) {
            // One byte over 1048576.
            writeRaw(file, QByteArray(1048577, 'x'));
        } else {
            QVERIFY(QFile::remove(file));
        }

        // Every kind of damage gives the same storage-unavailable error on read.
        const CredentialStore store(m_folder, makeProtectedFileBackend(m_folder, keyFolder));
        const Result<SecureBytes> read = store.read(reference);
        QVERIFY(isError(read));
        QCOMPARE(errorOf(read), (Error{secureStoreUnavailable, QStringLiteral("OS credential storage unavailable")}));
        // A copy that does not open is not kept, whatever the marker says.
        QCOMPARE(store.mode(reference), QStringLiteral("unavailable"));
    }

    // The master key file went away (moved, a profile restored without it): the
    // secrets sealed under it are kept as they are and shown as unavailable, and no
    // new key is made over them; once the key is back they open again.
    void lostMasterKeyIsNotReplaced()
    {
        const QString reference = QStringLiteral("printer_1");
        QVERIFY(!isError(newStore()->store(reference, bytes("community"))));
        const QByteArray sealed = readAll(protectedOf(reference));
        const QString key = m_keyFolder + QStringLiteral("/master.key");
        const QString moved = m_tmp->filePath(QStringLiteral("moved.key"));
        QVERIFY(QFile::rename(key, moved));

        const auto store = newStore();
        // With the key gone, the sealed secret is unavailable, and a new secret falls back to
        // session.
        QCOMPARE(store->mode(reference), QStringLiteral("unavailable"));
        QVERIFY(isError(store->read(reference)));
        QCOMPARE(unwrap(store->store(QStringLiteral("printer_2"), bytes("other"))), QStringLiteral("session"));
        QVERIFY(!QFileInfo::exists(key));
        // The sealed bytes are unchanged, so putting the key file back is enough to open them
        // again.
        QCOMPARE(readAll(protectedOf(reference)), sealed);

        QVERIFY(QFile::rename(moved, key));
        QCOMPARE(newStore()->mode(reference), QStringLiteral("persistent"));
        QCOMPARE(unwrap(newStore()->read(reference)).toByteArray(), QByteArrayLiteral("community"));
    }

    void onlyTheExactMarkerWordCommits_data()
    {
        QTest::addColumn<QByteArray>("marker");
        // Only the exact bytes "persistent" commit. A trailing line feed, another letter case, the
        // other marker words and an entry padded to 33 bytes are all refused.
        QTest::addRow("line end") << QByteArray("persistent\n");
        QTest::addRow("letter case") << QByteArray("Persistent");
        QTest::addRow("session") << QByteArray("session");
        QTest::addRow("deleted") << QByteArray("deleted");
        QTest::addRow("over 32 bytes") << QByteArray("persistent").leftJustified(33, ' ');
        // The empty array marks the symbolic-link row, which the test handles separately.
        QTest::addRow("symbolic link") << QByteArray();
    }

    void onlyTheExactMarkerWordCommits()
    {
        QFETCH(QByteArray, marker);
        const QString reference = QStringLiteral("ref");
        QVERIFY(!isError(newStore()->store(reference, bytes("secret"))));
        if (marker.isEmpty()) {
            const QString target = m_tmp->filePath(QStringLiteral("persistent-word"));
            writeRaw(target, "persistent");
            QVERIFY(QFile::remove(markerOf(reference)));
            // The link points to a file holding exactly the word, so the refusal comes from the
            // link itself.
            QVERIFY(QFile::link(target, markerOf(reference)));
        } else {
            writeRaw(markerOf(reference), marker);
        }
        const auto store = newStore();
        QCOMPARE(store->mode(reference), QStringLiteral("unavailable"));
        QCOMPARE(errorCode(store->read(reference)), credentialsUnavailable);
    }

    void backendFailuresKeepASessionCopy()
    {
        const QString reference = QStringLiteral("registration-secret");
        auto backend = std::make_shared<ScriptedBackend>(m_folder, m_keyFolder);
        CredentialStore store(m_folder, backend);

        backend->failWrite = true;
        // A failed sealed write still keeps the secret in memory as session. The store asks the
        // backend for removal exactly once.
        QCOMPARE(unwrap(store.store(reference, bytes("one"))), QStringLiteral("session"));
        QCOMPARE(backend->removeCalls, 1);
        QCOMPARE(unwrap(store.read(reference)).toByteArray(), QByteArrayLiteral("one"));

        // The protected copy is written but its confirmation cannot be: still a session secret.
        backend->failWrite = false;
        // Replaces the marker with a directory right after the sealed write, so the marker cannot
        // be written.
        backend->afterWrite = [this, reference] {
            QFile::remove(markerOf(reference));
            QDir().mkdir(markerOf(reference));
        };
        QCOMPARE(unwrap(store.store(reference, bytes("two"))), QStringLiteral("session"));
        QCOMPARE(unwrap(store.read(reference)).toByteArray(), QByteArrayLiteral("two"));
        // A fresh store finds no committed marker and reports the reference unavailable.
        QCOMPARE(newStore()->mode(reference), QStringLiteral("unavailable"));

        // Once the store can commit again, the session copy gives way to the stored one.
        QVERIFY(QDir().rmdir(markerOf(reference)));
        backend->afterWrite = nullptr;
        // With nothing in the way, storing commits again. The same store then reads "three" rather
        // than its older session copy "two".
        QCOMPARE(unwrap(store.store(reference, bytes("three"))), QStringLiteral("persistent"));
        QCOMPARE(unwrap(newStore()->read(reference)).toByteArray(), QByteArrayLiteral("three"));
        QCOMPARE(unwrap(store.read(reference)).toByteArray(), QByteArrayLiteral("three"));
    }

    void crashBeforeConfirmationNeverLeavesPersistent()
    {
        const QString reference = QStringLiteral("installation-key");
        QVERIFY(!isError(newStore()->store(reference, bytes("old"))));
        // The child seals the new secret and then dies before confirming, so it prints nothing.
        QCOMPARE(runChildStore(QStringLiteral("crash"), reference, QStringLiteral("new")), QString());
        QVERIFY(QFileInfo::exists(protectedOf(reference)));
        // The marker reads session although it said persistent before, so it was rewritten before
        // the crash. Neither the old secret nor the new one is reported as kept.
        QCOMPARE(readAll(markerOf(reference)), QByteArrayLiteral("session"));
        const auto store = newStore();
        QCOMPARE(store->mode(reference), QStringLiteral("unavailable"));
        QCOMPARE(errorCode(store->read(reference)), credentialsUnavailable);
    }

    void unusableFolderKeepsNothing_data()
    {
        QTest::addColumn<bool>("symbolicLink");
        QTest::addRow("symbolic link") << true;
        QTest::addRow("regular file") << false;
    }

    void unusableFolderKeepsNothing()
    {
        QFETCH(bool, symbolicLink);
        // Only the parent folder is created, and the data folder's own path is taken by a link or
        // a plain file.
        QVERIFY(QDir().mkpath(QFileInfo(m_folder).path()));
        if (symbolicLink) {
            QVERIFY(QDir().mkdir(m_tmp->filePath(QStringLiteral("real"))));
            // A symbolic link to a real folder is refused too.
            QVERIFY(QFile::link(m_tmp->filePath(QStringLiteral("real")), m_folder));
        } else {
            writeRaw(m_folder, "not a folder");
        }
        const auto store = newStore();
        const Result<QString> stored = store->store(QStringLiteral("ref"), bytes("secret"));
        QVERIFY(isError(stored));
        QCOMPARE(errorOf(stored).code, credentialsUnavailable);
        QCOMPARE(store->mode(QStringLiteral("ref")), QStringLiteral("unavailable"));
        QCOMPARE(errorCode(store->read(QStringLiteral("ref"))), credentialsUnavailable);
    }

    void defaultBackendHonoursXdgConfigHome()
    {
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        // The one-argument constructor uses the default backend, whose key folder comes from this
        // variable.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_tmp->filePath(QStringLiteral("xdg"))));
        const Result<QString> stored = CredentialStore(m_folder).store(QStringLiteral("ref"), bytes("secret"));
        // The variable is restored before any check, because a failed QCOMPARE returns at once and
        // would leave it set for later tests.
        if (saved.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(unwrap(Result<QString>(stored)), QStringLiteral("persistent"));
        // The master key made under the config home is 32 bytes long.
        QCOMPARE(QFileInfo(m_tmp->filePath(QStringLiteral("xdg/kvel-inkrow-native/master.key"))).size(), 32);
    }
};

int main(int argc, char **argv)
{
    // Child mode is checked before QTest parses the arguments, which it would otherwise take as
    // test options.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestCredentialStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_credentialstore.moc"
