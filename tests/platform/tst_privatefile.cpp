/*
 * Tests for writing and reading private files. writePrivateFile creates missing folders as 0700
 * and the file as 0600, replaces the content while leaving no other files behind, and refuses to
 * write through symbolic links. readBoundedFile returns content only for regular files no larger
 * than the given limit.
 */
#include "platform/PrivateFile.h"
#include "tests/support/TestSupport.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kvel;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat status {};
    // lstat reports a link's own mode rather than its target's; 07777 keeps the permission and
    // special bits, and 0 stands for a missing path.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPrivateFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writesOwnerOnlyAndReplaces()
    {
        test::TempDataDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("a/b"));
        const QString path = folder + QStringLiteral("/file");
        QVERIFY(writePrivateFile(path, "first"));
        QVERIFY(writePrivateFile(path, "second"));
        QCOMPARE(readAll(path), QByteArrayLiteral("second"));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(modeOf(folder), mode_t(0700));
        // Hidden files are listed too, so any temporary file left by the replacement would show up
        // here.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("file")});

        // An existing folder that others could enter is closed before anything is written.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QVERIFY(writePrivateFile(path, "third"));
        QCOMPARE(modeOf(folder), mode_t(0700));
    }

    void refusesSymbolicLinks()
    {
        test::TempDataDir tmp;
        const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
        QVERIFY(writePrivateFile(elsewhere + QStringLiteral("/target"), "kept"));

        const QString linkedFile = tmp.filePath(QStringLiteral("own/file"));
        QVERIFY(QDir().mkdir(tmp.filePath(QStringLiteral("own"))));
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/target"), linkedFile));
        // A link in the file's place is refused, and its target keeps its old content.
        QVERIFY(!writePrivateFile(linkedFile, "stolen"));

        const QString linkedFolder = tmp.filePath(QStringLiteral("linked"));
        QVERIFY(QFile::link(elsewhere, linkedFolder));
        // A linked folder on the way to the file is refused as well.
        QVERIFY(!writePrivateFile(linkedFolder + QStringLiteral("/target"), "stolen"));

        QCOMPARE(readAll(elsewhere + QStringLiteral("/target")), QByteArrayLiteral("kept"));
        QVERIFY(!readBoundedFile(linkedFile, 100));
    }

    void readsOnlyBoundedRegularFiles()
    {
        test::TempDataDir tmp;
        const QString path = tmp.filePath(QStringLiteral("file"));
        QVERIFY(writePrivateFile(path, "0123456789"));
        // With a 10-byte file, a limit of 10 succeeds and a limit of 9 fails, so the limit is the
        // largest size allowed.
        QCOMPARE(readBoundedFile(path, 10), QByteArrayLiteral("0123456789"));
        QVERIFY(!readBoundedFile(path, 9));
        QVERIFY(!readBoundedFile(tmp.filePath(QStringLiteral("missing")), 10));
        const QString fifo = tmp.filePath(QStringLiteral("fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        // A FIFO, and on the next line a directory, are refused as not regular files.
        QVERIFY(!readBoundedFile(fifo, 10));
        QVERIFY(!readBoundedFile(tmp.path(), 10));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFile)
#include "tst_privatefile.moc"
