/*
 * Tests for the private data directory, for endpoint naming and addressing, for private file
 * checks and for the DataOwnership hold. The test binary also serves as its own helper: main
 * started with "--hold dir" acquires the directory in a separate process and blocks there, so
 * startHolder and stopHolder can check exclusion across processes. The functions under test return
 * Result<QJsonObject>, which directoryOf and isOwnershipError inspect. Each test makes its own
 * TempDataDir.
 */
#include "platform/DataOwnership.h"
#include "platform/LocalEndpoint.h"
#include "platform/PrivateDirectory.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvel;

namespace {

// Used only as an owner other than the current user; chown to it fails without root, and those
// rows then skip.
constexpr uid_t nobodyUid = 65534;
constexpr gid_t nogroupGid = 65534;

QString directoryOf(const Result<QJsonObject> &result)
{
    // Yields an empty string on error, so comparing it with an expected path fails instead of
    // reading a missing value.
    return isError(result) ? QString() : std::get<QJsonObject>(result).value("directory").toString();
}

bool isOwnershipError(const Result<QJsonObject> &result)
{
    // Requires the particular ownership error, not just any failure.
    return isError(result) && errorOf(result) == ownershipError();
}

// Helper mode of this program: holds a directory until it is killed.
int holdDirectory(const char *dir)
{
    DataOwnership ownership;
    const auto held = ownership.acquire(QString::fromLocal8Bit(dir));
    // Exactly one line, either "held" or the error message, is what startHolder reads back.
    std::printf("%s\n", isError(held) ? qPrintable(errorOf(held).message) : "held");
    // stdout is a pipe here and is buffered, so without the flush the parent's waitForReadyRead
    // would time out.
    std::fflush(stdout);
    if (isError(held))
        return 1;
    // The process never returns on its own; the hold lasts until the test kills it.
    for (;;)
        ::pause();
}

} // namespace

class TestDataOwnership : public QObject {
    Q_OBJECT

    // Starts another process holding dir; empty on success, else what it printed.
    QString startHolder(QProcess &holder, const QString &dir)
    {
        // Relaunches this same test binary in helper mode.
        holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), dir});
        // Waits up to 10 seconds; "no answer" tells a silent helper apart from one that printed an
        // error.
        if (!holder.waitForReadyRead(10000))
            return QStringLiteral("no answer");
        const QString line = QString::fromLocal8Bit(holder.readLine()).trimmed();
        // An empty result means success, so callers compare it with QString().
        return line == QLatin1String("held") ? QString() : line;
    }

    void stopHolder(QProcess &holder)
    {
        // kill() gives the holder no chance to release anything, so a later acquire succeeding
        // shows that the hold ends with the process itself.
        holder.kill();
        holder.waitForFinished(10000);
    }

private Q_SLOTS:
    void createsOwnerOnlyDirectoryUnderCanonicalParent()
    {
        test::TempDataDir temp;
        // The expected path is canonical, so it still matches if the temporary folder is itself
        // reached through links.
        const QString canonicalTemp = QFileInfo(temp.path()).canonicalFilePath();
        QVERIFY(QDir(temp.path()).mkdir("real"));
        QVERIFY(QFile::link(temp.filePath("real"), temp.filePath("linked")));

        // The parent is reached through a link and "..": both disappear in the canonical parent.
        const QString requested = temp.path() + "/linked//x/../Data";
        // With create false a missing directory is refused, and the real folder must not be
        // created as a side effect.
        QVERIFY(isOwnershipError(ensurePrivateDirectory(requested, false)));
        QVERIFY(!QFileInfo::exists(temp.filePath("real/Data")));

        // Under umask 022 a plain mkdir would give 0755, so the 0700 checked below proves the mode
        // is set explicitly; the old mask is restored at once.
        const mode_t previousMask = ::umask(022);
        const QString directory = directoryOf(ensurePrivateDirectory(requested, true));
        ::umask(previousMask);
        // Links, doubled slashes and ".." are all resolved in the returned path.
        QCOMPARE(directory, canonicalTemp + "/real/Data");
        struct stat info {};
        QVERIFY(::stat(QFile::encodeName(directory), &info) == 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
        // An existing private directory is accepted as it is, under whatever
        // spelling of its parent.
        QCOMPARE(directoryOf(ensurePrivateDirectory(directory, false)), directory);
        // A trailing slash and a linked parent still lead to the same canonical directory.
        QCOMPARE(directoryOf(ensurePrivateDirectory(temp.path() + "/linked/Data/", false)), directory);
    }

    void endpointNameIsPrefixAndHalfTheDigest()
    {
        // 51 characters: the 19-character prefix "kvel-inkrow-native-" plus 32 hex digits.
        const QString name = endpointName(QStringLiteral("/home/ana/.local/share/Kvel Inkrow Native"));
        QCOMPARE(name.size(), 51);
        QVERIFY(name.startsWith("kvel-inkrow-native-"));
        const QByteArray digest = QCryptographicHash::hash(
            QByteArrayLiteral("/home/ana/.local/share/Kvel Inkrow Native"), QCryptographicHash::Sha256);
        // The 32 hex digits are the first half of the 64-digit SHA-256 of the path's bytes.
        QCOMPARE(name.mid(19), QString::fromLatin1(digest.toHex().left(32)));
    }

    // The endpoint lives in the data directory and is addressed through the
    // folder's descriptor: the address fits a socket however long the path is,
    // and only a private folder of the current user is taken.
    void endpointAddressFitsAndNeedsAPrivateFolder()
    {
        test::TempDataDir temp;
        QString deep = temp.path();
        // Grows the path past 300 characters, far more than a Unix socket address can hold.
        while (deep.size() < 300)
            deep += "/a-rather-long-folder-name";
        QVERIFY(QDir().mkpath(deep));
        const QString directory = directoryOf(ensurePrivateDirectory(deep + "/Data", true));
        QVERIFY(!directory.isEmpty());
        LocalEndpointAddress address;
        QVERIFY(address.open(directory));
        // The address stays short because it names the socket through the folder's descriptor, not
        // through the full path.
        QVERIFY(address.socketPath().size() < 107);
        QCOMPARE(QFileInfo(address.socketPath()).fileName(), endpointName(directory));
        QCOMPARE(endpointFilePath(directory), directory + "/" + endpointName(directory));

        // Widening the folder to 0750 makes open fail and also clears any earlier socket path.
        QVERIFY(::chmod(QFile::encodeName(directory), 0750) == 0);
        QVERIFY(!address.open(directory));
        QVERIFY(address.socketPath().isEmpty());
        QVERIFY(::chmod(QFile::encodeName(directory), 0700) == 0);
        // The folder itself is private, yet reaching it through a symbolic link is still refused.
        QVERIFY(QFile::link(directory, temp.filePath("linked")));
        QVERIFY(!address.open(temp.filePath("linked")));
    }

    void refusesDirectoriesThatAreNotPrivate_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<bool>("create");
        QTest::addRow("relative path, even with create") << "relative" << true;
        QTest::addRow("the root") << "root" << true;
        QTest::addRow("missing parent") << "missing-parent" << true;
        QTest::addRow("open to group and others (0755)") << "mode-0755" << false;
        QTest::addRow("owned by another user") << "other-owner" << false;
        QTest::addRow("directory is a symbolic link") << "symlink" << false;
        QTest::addRow("a plain file") << "file" << true;
    }

    // Each shape builds one situation around temp/data; the relative and root rows leave that
    // target untouched.
    void refusesDirectoriesThatAreNotPrivate()
    {
        QFETCH(QString, shape);
        QFETCH(bool, create);
        test::TempDataDir temp;
        const QString target = temp.filePath("data");
        QString requested = target;
        if (shape == "relative") {
            requested = "relative/data";
        } else if (shape == "root") {
            requested = "/";
        } else if (shape == "missing-parent") {
            requested = temp.filePath("absent/data");
        } else if (shape == "mode-0755") {
            QVERIFY(QDir().mkdir(target));
            QVERIFY(::chmod(QFile::encodeName(target), 0755) == 0);
        } else if (shape == "other-owner") {
            QVERIFY(QDir().mkdir(target));
            // The folder is made owner-only before chown, so ownership is the only thing wrong
            // with it.
            QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            if (::chown(QFile::encodeName(target), nobodyUid, nogroupGid) != 0)
                QSKIP("changing the owner needs root");
        } else if (shape == "symlink") {
            QVERIFY(QDir().mkdir(temp.filePath("elsewhere")));
            // The link's target is private, so only the link itself makes the directory unfit.
            QFile::setPermissions(temp.filePath("elsewhere"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QVERIFY(QFile::link(temp.filePath("elsewhere"), target));
        } else if (shape == "file") {
            // Leaves an empty regular file where a directory is expected.
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Snapshot used to prove the refusal did not repair anything, for example by chmod.
        const QFileInfo before(target);
        QVERIFY(isOwnershipError(ensurePrivateDirectory(requested, create)));
        // Nothing existing was changed to make it pass.
        QCOMPARE(QFileInfo(target).permissions(), before.permissions());
        // For the missing-parent row, create true must still not build the missing parent.
        QVERIFY(!QFileInfo::exists(temp.filePath("absent")));
    }

    void verifiesDatabaseFiles_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("missing file") << "missing" << true;
        QTest::addRow("private file") << "private" << true;
        QTest::addRow("dangling symbolic link") << "dangling" << false;
        QTest::addRow("link to a private file") << "symlink" << false;
        QTest::addRow("second hard link") << "hardlink" << false;
        QTest::addRow("widened to 0644") << "mode-0644" << false;
        QTest::addRow("owned by another user") << "other-owner" << false;
        QTest::addRow("a directory") << "directory" << false;
    }

    void verifiesDatabaseFiles()
    {
        QFETCH(QString, shape);
        QFETCH(bool, accepted);
        test::TempDataDir temp;
        // A 0600 file "other" is made first, and each shape renames it, links to it or leaves it
        // alone.
        const QString path = temp.filePath("printers.sqlite");
        const QString other = temp.filePath("other");
        {
            QFile file(other);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        if (shape == "private") {
            // After the rename the file has a single link and a private mode, so it is accepted.
            QVERIFY(QFile::rename(other, path));
        } else if (shape == "dangling") {
            QVERIFY(QFile::link(temp.filePath("absent"), path));
        } else if (shape == "symlink") {
            QVERIFY(QFile::link(other, path));
        } else if (shape == "hardlink") {
            // A second hard link raises the link count to 2, which is refused even though both
            // names are private.
            QVERIFY(::link(QFile::encodeName(other), QFile::encodeName(path)) == 0);
        } else if (shape == "mode-0644") {
            QVERIFY(QFile::rename(other, path));
            QVERIFY(::chmod(QFile::encodeName(path), 0644) == 0);
        } else if (shape == "other-owner") {
            QVERIFY(QFile::rename(other, path));
            if (::chown(QFile::encodeName(path), nobodyUid, nogroupGid) != 0)
                QSKIP("changing the owner needs root");
        } else if (shape == "directory") {
            QVERIFY(QDir().mkdir(path));
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // In the "missing" row nothing stands at path, and a missing file is accepted.
        const auto verdict = verifyPrivateFile(path);
        if (accepted)
            QVERIFY(!isError(verdict));
        else
            QVERIFY(isOwnershipError(verdict));
    }

    void holdIsExclusiveAcrossProcessesAndEndsWithTheHolder()
    {
        test::TempDataDir temp;
        // data does not exist yet; the helper's acquire creates it.
        const QString dir = temp.filePath("data");
        QProcess first;
        QCOMPARE(startHolder(first, dir), QString());

        DataOwnership second;
        const auto refused = second.acquire(dir);
        QVERIFY(isError(refused));
        QCOMPARE(errorOf(refused), (Error{"already-running", "Another collector owns this data"}));
        // A refused acquire leaves the object holding nothing.
        QVERIFY(second.directory().isEmpty());

        stopHolder(first);
        const auto taken = second.acquire(dir);
        QVERIFY(!isError(taken));
        QCOMPARE(second.directory(), directoryOf(taken));
        // The hold is kept through a collector.lock file inside the data directory.
        QVERIFY(QFileInfo(dir + "/collector.lock").isFile());

        const auto again = second.acquire(dir);
        // A second acquire on an object that already holds gets its own message, not the one about
        // another collector.
        QCOMPARE(errorOf(again), (Error{"already-running", "Collector data is already owned"}));
    }

    void childProcessesDoNotInheritTheHold()
    {
        test::TempDataDir temp;
        const QString dir = temp.filePath("data");
        // Held through a pointer so the object can be destroyed while the child process keeps
        // running.
        auto ownership = std::make_unique<DataOwnership>();
        QVERIFY(!isError(ownership->acquire(dir)));
        QProcess child;
        // sleep is started while the hold is taken; if the lock's descriptor leaked into it, the
        // hold would outlive the object.
        child.start("sleep", {"30"});
        QVERIFY(child.waitForStarted());

        // Replacing the pointer destroys the first owner, so the helper can take the directory
        // only if the child holds nothing.
        ownership = std::make_unique<DataOwnership>();
        QProcess holder;
        QCOMPARE(startHolder(holder, dir), QString());
        stopHolder(holder);
        stopHolder(child);
    }

    void refusesLockFilesThatAreNotPlain_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addRow("symbolic link") << "symlink";
        QTest::addRow("second hard link") << "hardlink";
    }

    // Plants collector.lock as either a symbolic link or a second hard link to "target", both of
    // which acquire must refuse.
    void refusesLockFilesThatAreNotPlain()
    {
        QFETCH(QString, shape);
        test::TempDataDir temp;
        const QString lock = temp.filePath("collector.lock");
        const QString target = temp.filePath("target");
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        if (shape == "symlink")
            QVERIFY(QFile::link(target, lock));
        else
            QVERIFY(::link(QFile::encodeName(target), QFile::encodeName(lock)) == 0);

        DataOwnership ownership;
        QVERIFY(isOwnershipError(ownership.acquire(temp.path())));
        QVERIFY(ownership.directory().isEmpty());
        // Nothing is held: once the lock file is plain the same object takes it.
        QVERIFY(QFile::remove(lock));
        // Success here shows that the failed attempt kept no state or lock behind.
        QVERIFY(!isError(ownership.acquire(temp.path())));
    }
};

int main(int argc, char **argv)
{
    // Checked before QCoreApplication and QTest run, so helper mode does nothing but hold; it
    // needs exactly two arguments.
    if (argc == 3 && qstrcmp(argv[1], "--hold") == 0)
        return holdDirectory(argv[2]);
    QCoreApplication app(argc, argv);
    TestDataOwnership test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dataownership.moc"
