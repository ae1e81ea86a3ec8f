#include <QProcess>
#include <QtTest>

// A test program whose functions skip must not look like a pass: CTest reports it
// as skipped, and where every test is required (CI) as failed. Shown on this
// build's own decoding test, which skips its recordings when KVEL_FIXTURES_DIR
// names a folder without the real walks.
class TestSkipReport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void skippedTestIsReported()
    {
        QProcess ctest;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KVEL_FIXTURES_DIR", "/nonexistent/kvel-fixtures");
        ctest.setProcessEnvironment(environment);
        ctest.start("ctest", {"--test-dir", KVEL_BUILD_DIR, "-R", "^monitoring/tst_snapshotdecoding$"});
        QVERIFY(ctest.waitForFinished(120000));
        const QString summary = QString::fromUtf8(ctest.readAllStandardOutput());
        QVERIFY2(summary.contains("monitoring/tst_snapshotdecoding"), qPrintable(summary));
        if (KVEL_REQUIRES_ALL_TESTS) {
            QVERIFY2(summary.contains("***Failed"), qPrintable(summary));
            QCOMPARE(ctest.exitCode(), 8);
        } else {
            QVERIFY2(summary.contains("***Skipped"), qPrintable(summary));
            QCOMPARE(ctest.exitCode(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestSkipReport)
#include "tst_skipreport.moc"
