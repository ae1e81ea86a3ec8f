#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// tools/run-fuzz-targets.sh, the part of tools/fuzz.sh that runs the targets, from a
// clone whose path holds what the sanitizers take for separators of their options
// (blanks, colons, commas) or a quote. The targets are stand-ins: each starts a
// sanitized program (this test, which only lists its functions) under the options
// the script set, then ends as a fuzz target ends. In a build without sanitizers
// that start proves nothing about the options; the rest still holds.
namespace {

const QByteArray standInTarget = R"sh(#!/bin/sh
"$KVEL_SANITIZED_PROGRAM" -functions >/dev/null || exit 3
prefix=
for argument; do
    case $argument in -artifact_prefix=*) prefix=${argument#-artifact_prefix=} ;; esac
done
case $KVEL_FUZZ_END in
clean) echo "Done 5 runs in 1 second(s)" ;;
crash)
    echo crashing > "${prefix}crash-1"
    echo "artifact_prefix='$prefix'; Test unit written to ${prefix}crash-1"
    exit 1 ;;
early) echo "unknown flag"; exit 1 ;;
esac
)sh";

bool copyFile(const QString &source, const QString &target)
{
    return QDir().mkpath(QFileInfo(target).path()) && QFile::copy(source, target)
        && QFile::setPermissions(target, QFile::permissions(source));
}

} // namespace

class TestFuzzTargets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsFromAnyFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // on standard error, %1 the build folder

        QTest::addRow("blank, colon and comma") << "my kvel: one,two" << "clean" << 0 << QString();
        QTest::addRow("double quote") << "the \"kvel\" clone" << "clean" << 0 << QString();
        QTest::addRow("crash saves its input")
            << "my kvel" << "crash" << 1 << "fuzz_parse failed; the input is saved as: %1/artifacts/parse-crash-1\n";
        QTest::addRow("failure before any input")
            << "my kvel" << "early" << 1
            << "fuzz_parse failed before saving an input; its whole output is in %1/artifacts/parse.log\n";
        // A mistyped build folder, or a build that made no target, has run nothing.
        QTest::addRow("no targets") << "my kvel" << "none" << 1
                                    << "No fuzz targets in %1/fuzz: tools/fuzz.sh builds them.\n";
    }
    void runsFromAnyFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, end);
        QFETCH(int, exitCode);
        QFETCH(QString, message);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString source = qEnvironmentVariable("KVEL_TEST_SOURCE_DIR");
        const QString top = dir.filePath(folder);
        for (const char *name : {"tools/run-fuzz-targets.sh", "tools/sanitizer-options.sh", "tests/lsan.supp"})
            QVERIFY2(copyFile(source + u'/' + QLatin1String(name), top + u'/' + QLatin1String(name)), name);
        const QString build = top + QStringLiteral("/build-fuzz");
        const QString target = build + QStringLiteral("/fuzz/fuzz_parse");
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        if (end != QLatin1String("none")) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(standInTarget) == standInTarget.size());
            file.close();
            QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
        }

        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KVEL_SANITIZED_PROGRAM"), QCoreApplication::applicationFilePath());
        environment.insert(QStringLiteral("KVEL_FUZZ_END"), end);
        run.setProcessEnvironment(environment);
        run.start(QStringLiteral("bash"), {top + QStringLiteral("/tools/run-fuzz-targets.sh"), build, "1"});
        QVERIFY(run.waitForFinished(120000));
        const QByteArray out = run.readAllStandardOutput();
        const QByteArray err = run.readAllStandardError();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == exitCode, (out + err).constData());
        QCOMPARE(QString::fromUtf8(err), message.isEmpty() ? QString() : message.arg(build));
        if (end == QLatin1String("clean"))
            QVERIFY2(out.contains("== fuzz_parse for 1 s\nDone 5 runs"), out.constData());
        if (end == QLatin1String("crash"))
            QVERIFY(QFile::exists(build + QStringLiteral("/artifacts/parse-crash-1")));
    }
};

QTEST_GUILESS_MAIN(TestFuzzTargets)
#include "tst_fuzztargets.moc"
