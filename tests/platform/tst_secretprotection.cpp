/*
 * Tests for protectSecret and unprotectSecret, which seal and open a secret with a 32-byte
 * master.key kept in a given folder. On first use protectSecret creates the folder as 0700 and the
 * key as 0600, and later calls reuse that key; unprotectSecret never creates one. The tests cover
 * tampered blobs, a different key, keys spoiled in various ways, several threads racing on first
 * use, and the default folder derived from XDG_CONFIG_HOME.
 */
#include "platform/SecretProtection.h"
#include "tests/support/TestSupport.h"

#include <QtTest>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kvel;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Each value is one way of spoiling the key file or its folder after a blob was sealed.
enum class KeyShape { GroupBits, OtherBits, LinkToKey, HardLink, Short, Long, Directory, OtherOwner, FolderLink };

} // namespace

// Registered so that KeyShape can be used as a QTest data column.
Q_DECLARE_METATYPE(KeyShape)

class TestSecretProtection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sealsUnderNewPrivateKey()
    {
        test::TempDataDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("config/kvel-inkrow-native"));
        const QByteArray secret("community-of-the-print-room");
        const std::optional<QByteArray> blob = protectSecret(folder, secret);
        QVERIFY(blob);
        // The plain secret does not appear anywhere in the blob.
        QVERIFY(!blob->contains(secret));
        const QString keyPath = folder + QStringLiteral("/master.key");
        QCOMPARE(QFileInfo(keyPath).size(), 32);
        QCOMPARE(modeOf(keyPath), mode_t(0600));
        QCOMPARE(modeOf(folder), mode_t(0700));

        const QByteArray key = readAll(keyPath);
        QCOMPARE(unprotectSecret(folder, *blob), secret);
        QCOMPARE(unprotectSecret(folder, *protectSecret(folder, secret)), secret);
        // Sealing again reuses the key; it is not regenerated.
        QCOMPARE(readAll(keyPath), key);
    }

    void alteredBlobDoesNotOpen_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("truncate");
        QTest::addRow("version") << 0 << 0;
        QTest::addRow("nonce") << 5 << 0;
        QTest::addRow("cipher text") << 14 << 0;
        // An offset of -1 stands for the last byte of the blob.
        QTest::addRow("tag") << -1 << 0;
        QTest::addRow("truncated") << -1 << 1;
        QTest::addRow("header only") << -1 << 23;
    }

    void alteredBlobDoesNotOpen()
    {
        QFETCH(int, offset);
        QFETCH(int, truncate);
        test::TempDataDir tmp;
        QByteArray blob = *protectSecret(tmp.path(), QByteArrayLiteral("secret"));
        if (truncate > 0)
            blob.chop(truncate);
        else
            blob[offset < 0 ? blob.size() - 1 : offset] ^= 0x01;
        QVERIFY(!unprotectSecret(tmp.path(), blob));
    }

    void anotherUsersKeyDoesNotOpen()
    {
        test::TempDataDir tmp;
        const QString mine = tmp.filePath(QStringLiteral("mine"));
        const QString theirs = tmp.filePath(QStringLiteral("theirs"));
        const QString none = tmp.filePath(QStringLiteral("none"));
        const QByteArray blob = *protectSecret(mine, QByteArrayLiteral("secret"));
        QVERIFY(protectSecret(theirs, QByteArrayLiteral("other")));
        // A blob sealed with one folder's key does not open with another folder's key.
        QVERIFY(!unprotectSecret(theirs, blob));
        // Opening never creates a key that could then seal under a stranger's name.
        QVERIFY(!unprotectSecret(none, blob));
        QVERIFY(!QFileInfo::exists(none));
    }

    void unfitKeyIsRefusedAndKept_data()
    {
        QTest::addColumn<KeyShape>("shape");
        QTest::addRow("group bits") << KeyShape::GroupBits;
        QTest::addRow("other bits") << KeyShape::OtherBits;
        QTest::addRow("symbolic link to the key") << KeyShape::LinkToKey;
        QTest::addRow("second hard link") << KeyShape::HardLink;
        QTest::addRow("31 bytes") << KeyShape::Short;
        QTest::addRow("33 bytes") << KeyShape::Long;
        QTest::addRow("directory") << KeyShape::Directory;
        QTest::addRow("another owner") << KeyShape::OtherOwner;
        QTest::addRow("folder is a symbolic link") << KeyShape::FolderLink;
    }

    void unfitKeyIsRefusedAndKept()
    {
        QFETCH(KeyShape, shape);
        test::TempDataDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("key"));
        const QString keyPath = folder + QStringLiteral("/master.key");
        // The blob is sealed under a sound key before that key is spoiled.
        const QByteArray blob = *protectSecret(folder, QByteArrayLiteral("secret"));
        const QByteArray key = readAll(keyPath);
        const QByteArray keyPathNative = QFile::encodeName(keyPath);
        const QString moved = tmp.filePath(QStringLiteral("moved.key"));

        switch (shape) {
        case KeyShape::GroupBits:
            QVERIFY(::chmod(keyPathNative.constData(), 0640) == 0);
            break;
        case KeyShape::OtherBits:
            QVERIFY(::chmod(keyPathNative.constData(), 0604) == 0);
            break;
        case KeyShape::LinkToKey:
            QVERIFY(QFile::rename(keyPath, moved));
            // The key moves away and a symbolic link to it takes its place, so the contents are
            // unchanged but the path is a link.
            QVERIFY(QFile::link(moved, keyPath));
            break;
        case KeyShape::HardLink:
            // A second hard link gives the key a link count of 2.
            QVERIFY(::link(keyPathNative.constData(), QFile::encodeName(moved).constData()) == 0);
            break;
        case KeyShape::Short:
        case KeyShape::Long: {
            QFile file(keyPath);
            // Opened in append mode, so the 32 bytes stay and writing "x" gives 33 bytes, while
            // resize cuts the file to 31.
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
            if (shape == KeyShape::Long)
                file.write("x");
            else
                file.resize(31);
            break;
        }
        case KeyShape::Directory:
            QVERIFY(QFile::remove(keyPath));
            QVERIFY(QDir().mkdir(keyPath));
            break;
        case KeyShape::OtherOwner:
            // The tests run as root, so a foreign owner is set rather than a permission denied.
            if (::geteuid() != 0)
                QSKIP("needs root to hand the key to another user");
            // Any owner other than the current user will do here.
            QVERIFY(::chown(keyPathNative.constData(), 4242, 4242) == 0);
            break;
        case KeyShape::FolderLink:
            QVERIFY(QFile::rename(folder, tmp.filePath(QStringLiteral("real"))));
            // The folder is renamed and a link to it put in its place.
            QVERIFY(QFile::link(tmp.filePath(QStringLiteral("real")), folder));
            break;
        }

        QVERIFY(!unprotectSecret(folder, blob));
        // Sealing must not replace a spoiled key with a fresh one.
        QVERIFY(!protectSecret(folder, QByteArrayLiteral("new secret")));
        // For these shapes the key's bytes, read through its path, must be left exactly as they
        // were.
        if (shape == KeyShape::GroupBits || shape == KeyShape::HardLink || shape == KeyShape::OtherOwner)
            QCOMPARE(readAll(keyPath), key);
    }

    // Several writers meeting a missing key must end with one key that opens every blob.
    void concurrentFirstUseAgreesOnOneKey()
    {
        test::TempDataDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("key"));
        // Eight threads each seal a different secret; i is captured by value so that each thread
        // writes only its own slot.
        std::vector<std::optional<QByteArray>> blobs(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < blobs.size(); ++i)
            threads.emplace_back([&, i] { blobs[i] = protectSecret(folder, QByteArray::number(qulonglong(i))); });
        for (std::thread &thread : threads)
            thread.join();
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            QVERIFY(blobs[i]);
            QCOMPARE(unprotectSecret(folder, *blobs[i]), QByteArray::number(qulonglong(i)));
        }
        // Only master.key remains, with no extra or temporary key files.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("master.key")});
    }

    void defaultFolderFollowsXdgConfigHome_data()
    {
        QTest::addColumn<QByteArray>("configHome");
        QTest::addColumn<QString>("expected");
        QTest::addRow("absolute") << QByteArray("/srv/alice/cfg") << QStringLiteral("/srv/alice/cfg/kvel-inkrow-native");
        // A relative value is not used; the folder falls back to ~/.config.
        QTest::addRow("relative is ignored") << QByteArray("cfg")
                                             << QDir::homePath() + QStringLiteral("/.config/kvel-inkrow-native");
        QTest::addRow("unset") << QByteArray() << QDir::homePath() + QStringLiteral("/.config/kvel-inkrow-native");
    }

    void defaultFolderFollowsXdgConfigHome()
    {
        QFETCH(QByteArray, configHome);
        QFETCH(QString, expected);
        // The variable is restored before the comparison, so a failing QCOMPARE cannot leave it
        // changed; isNull tells an unset variable from one set but empty.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        if (configHome.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", configHome);
        const QString folder = defaultMasterKeyFolder();
        if (saved.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(folder, expected);
    }
};

QTEST_GUILESS_MAIN(TestSecretProtection)
#include "tst_secretprotection.moc"
