#include "tests/tools/ProjectCopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// The copy of the project that tools/tst_toolsinorder tries the README's tools on.
// Apart from that test, so that a plain user, for whom the case of another user's
// checkout skips, still sees that test pass.
class TestProjectCopy : public QObject {
    Q_OBJECT

    // Runs a command to its end in dir; true when it exited with 0.
    static bool runIn(const QString &dir, const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(dir);
        process.start(program, arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

private Q_SLOTS:
    // What a clone holds is copied from a checkout, from one of another user (which
    // git refuses to read unless told to trust it, as for root in someone's clone)
    // and from a tree that is no checkout at all: never build folders or caches.
    void copyProjectTakesWhatACloneHolds_data()
    {
        QTest::addColumn<bool>("checkout");
        QTest::addColumn<bool>("otherOwner");
        QTest::addRow("checkout") << true << false;
        QTest::addRow("checkout of another user") << true << true;
        QTest::addRow("no checkout") << false << false;
    }
    void copyProjectTakesWhatACloneHolds()
    {
        QFETCH(bool, checkout);
        QFETCH(bool, otherOwner);
        if (otherOwner && ::geteuid() != 0)
            QSKIP("handing the tree to another user needs root");
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("source"));
        const QString target = dir.filePath(QStringLiteral("target"));
        const std::pair<const char *, QByteArray> files[] = {
            {".gitignore", "/build*/\n*.user\n__pycache__/\n"}, {"CMakeLists.txt", "project(x)\n"},
            {"tools/run.sh", "#!/bin/sh\n"}, {"docs/new file.md", "not added yet\n"},
            {"build-sanitize/CMakeCache.txt", ""}, {"tools/__pycache__/x.pyc", ""}, {"CMakeLists.txt.user", ""}};
        for (const auto &[name, content] : files) {
            const QString path = source + u'/' + QLatin1String(name);
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        }
        QVERIFY(QFile::setPermissions(source + QStringLiteral("/tools/run.sh"),
                                      QFile::permissions(source + QStringLiteral("/CMakeLists.txt")) | QFile::ExeOwner));
        if (checkout) {
            QVERIFY(runIn(source, QStringLiteral("git"), {"init", "-q"}));
            QVERIFY(runIn(source, QStringLiteral("git"), {"add", ".gitignore", "CMakeLists.txt", "tools"}));
        }
        if (otherOwner)
            QVERIFY(runIn(source, QStringLiteral("chown"), {"-R", "4242:4242", "."}));

        QString error;
        QVERIFY2(kvel::test::copyProject(source, target, error), qPrintable(error));
        QStringList copied;
        QDirIterator it(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            copied.append(QDir(target).relativeFilePath(it.next()));
        copied.sort();
        QCOMPARE(copied, (QStringList{".gitignore", "CMakeLists.txt", "docs/new file.md", "tools/run.sh"}));
        QVERIFY(QFile::permissions(target + QStringLiteral("/tools/run.sh")) & QFile::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(TestProjectCopy)
#include "tst_projectcopy.moc"
