#include "tests/support/TestSupport.h"
#include "tests/tools/ProjectCopy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <unistd.h>

// The README's tools, run one after the other in a fresh copy of the project in a
// folder whose name holds a blank, as a newcomer would: the collector from
// run-collector.sh, the screenshot script, the collector on printers played back
// from recordings, then the install steps. They share one build, so none fails on
// what another left and none builds the tree again.
namespace {

// Generous: a cold optimised build of the whole project on a small machine. A warm
// compiler cache makes it a matter of minutes.
constexpr int buildMs = 3600000;

const QByteArray readyLine = "{\"ready\":true,\"native\":true}";

} // namespace

class TestToolsInOrder : public QObject {
    Q_OBJECT

    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kvtools-XXXXXX")};
    QString m_clone;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();

    // Runs a command in the copy to its end; its output, both channels, lands in *output.
    int runInClone(const QString &program, const QStringList &arguments, QByteArray *output)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.setWorkingDirectory(m_clone);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        const bool finished = process.waitForFinished(buildMs);
        if (!finished)
            process.kill();
        process.waitForFinished();
        *output = process.readAll();
        return finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
            QSKIP("xvfb-run not found (tools/setup-debian.sh test installs it)");
        QVERIFY(m_root.isValid());
        // In a folder with a blank in its name, as a clone into "~/my kvel" is: every
        // tool has to quote the paths it hands on.
        m_clone = m_root.filePath(QStringLiteral("my kvel"));
        QString error;
        QVERIFY2(kvel::test::copyProject(qEnvironmentVariable("KVEL_TEST_SOURCE_DIR"), m_clone, error), qPrintable(error));

        // The collector keeps its key and data in folders of this test.
        for (const char *variable : {"KVEL_BUILD_DIR", "KVEL_DATA_DIR", "DISPLAY", "WAYLAND_DISPLAY"})
            m_environment.remove(QString::fromLatin1(variable));
        for (const auto &[variable, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                               {"XDG_DATA_HOME", "data-home"}, {"XDG_CACHE_HOME", "cache"}}) {
            QVERIFY(QDir().mkpath(m_root.filePath(QLatin1String(folder))));
            m_environment.insert(QString::fromLatin1(variable), m_root.filePath(QLatin1String(folder)));
        }
        m_environment.insert(QStringLiteral("CMAKE_BUILD_PARALLEL_LEVEL"), QStringLiteral("2"));
        // The machine's compiler cache, found before HOME moved: with paths taken
        // relative to this test's folder, every run of this test shares its entries.
        const QString ccache = QStandardPaths::findExecutable(QStringLiteral("ccache"));
        if (!ccache.isEmpty()) {
            QProcess cacheDir;
            cacheDir.start(ccache, {"--get-config", "cache_dir"});
            if (cacheDir.waitForFinished(10000) && cacheDir.exitCode() == 0)
                m_environment.insert(QStringLiteral("CCACHE_DIR"), QString::fromLocal8Bit(cacheDir.readAll().trimmed()));
            m_environment.insert(QStringLiteral("CCACHE_BASEDIR"), m_root.path());
            // Without these the cache skips every source built with a precompiled header.
            m_environment.insert(QStringLiteral("CCACHE_SLOPPINESS"),
                                 QStringLiteral("pch_defines,time_macros,include_file_mtime,include_file_ctime"));
            m_environment.insert(QStringLiteral("CMAKE_C_COMPILER_LAUNCHER"), ccache);
            m_environment.insert(QStringLiteral("CMAKE_CXX_COMPILER_LAUNCHER"), ccache);
        }
    }

    void runCollectorThenScreenshotsThenTryThenInstall()
    {
        // run-collector.sh builds and starts the collector; it may stop once ready.
        QProcess collector;
        collector.setProcessEnvironment(m_environment);
        collector.setWorkingDirectory(m_clone);
        collector.setProcessChannelMode(QProcess::MergedChannels);
        collector.start(QStringLiteral("bash"),
                        {"tools/run-collector.sh", "--data-dir", m_root.filePath(QStringLiteral("data"))});
        QVERIFY(collector.waitForStarted());
        QByteArray log;
        QElapsedTimer elapsed;
        elapsed.start();
        while (!log.contains(readyLine) && elapsed.elapsed() < buildMs && collector.state() == QProcess::Running) {
            collector.waitForReadyRead(1000);
            log += collector.readAll();
        }
        QVERIFY2(log.contains(readyLine), log.right(4000).constData());
        collector.terminate();
        QVERIFY(collector.waitForFinished(30000));
        QCOMPARE(collector.exitCode(), 0);

        QByteArray output;
        const QString shots = m_root.filePath(QStringLiteral("shots"));
        QVERIFY2(runInClone(QStringLiteral("bash"), {"tools/settings-screenshots.sh", shots}, &output) == 0,
                 output.right(4000).constData());
        for (const char *picture : {"0-fleet", "1-cloud", "2-reports", "3-discovery", "4-email", "5-settings",
                                    "6-fleet-dark", "7-email-preview", "8-smtp"})
            QVERIFY2(QFile::exists(shots + u'/' + QLatin1String(picture) + QStringLiteral(".png")), picture);

        // try-without-printers.sh: the collector polls printers played back from the
        // recordings, answers requests, and leaves nothing behind once stopped.
        QProcess tryIt;
        tryIt.setProcessEnvironment(m_environment);
        tryIt.setWorkingDirectory(m_clone);
        tryIt.setProcessChannelMode(QProcess::MergedChannels);
        tryIt.start(QStringLiteral("bash"), {"tools/try-without-printers.sh"});
        QVERIFY(tryIt.waitForStarted());
        // Stopped as a person stops it, so that its printers and collector go with it
        // whatever this test finds.
        const auto stopTrying = qScopeGuard([&] {
            tryIt.terminate();
            tryIt.waitForFinished(30000);
        });
        log.clear();
        elapsed.restart();
        while (!log.contains("Ctrl+C") && elapsed.elapsed() < buildMs && tryIt.state() == QProcess::Running) {
            tryIt.waitForReadyRead(1000);
            log += tryIt.readAll();
        }
        const QRegularExpressionMatch data = QRegularExpression("Data directory: (.*)\n").match(QString::fromLocal8Bit(log));
        QVERIFY2(data.hasMatch(), log.right(4000).constData());
        QProcess list;
        list.setProcessEnvironment(m_environment);
        list.start(m_clone + QStringLiteral("/build-release/bin/kvel-collector"),
                   {"--data-dir", data.captured(1), "--request", "printers.list"});
        list.closeWriteChannel();
        QVERIFY(list.waitForFinished(60000));
        const QByteArray answer = list.readAllStandardOutput();
        QVERIFY2(QJsonDocument::fromJson(answer)["result"]["items"].toArray().size() == 6, answer.constData());
        tryIt.terminate();
        QVERIFY(tryIt.waitForFinished(30000));
        QCOMPARE(tryIt.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(data.captured(1)));

        // The README's install steps find the programs built already.
        QCOMPARE(runInClone(QStringLiteral("bash"), {"tools/build-release.sh", "programs"}, &output), 0);
        QVERIFY2(output.contains("ninja: no work to do."), output.constData());
        const QString prefix = m_root.filePath(QStringLiteral("prefix"));
        QVERIFY2(runInClone(QStringLiteral("cmake"), {"--install", "build-release", "--prefix", prefix}, &output) == 0,
                 output.constData());
        QCOMPARE(runInClone(prefix + QStringLiteral("/bin/kvel-collector"), {"--version"}, &output), 0);
        QCOMPARE(output, QByteArray("Kvel Inkrow native 0.1.0 (development)\n"));
    }

    void tryStopsAtOnceWhileStarting_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addRow("Ctrl+C") << SIGINT;
        QTest::addRow("closed terminal") << SIGHUP;
    }

    // try-without-printers.sh stopped while its printers start, as Ctrl+C or a closed
    // terminal stops it (the signal reaches its whole process group): it ends within
    // seconds, what it started with it, and its folders go. Runs on the build above.
    void tryStopsAtOnceWhileStarting()
    {
        QFETCH(int, signalNumber);
        const QString temp = m_root.filePath(QStringLiteral("try-temp-%1").arg(signalNumber));
        QVERIFY(QDir().mkpath(temp));
        QProcessEnvironment environment = m_environment;
        environment.insert(QStringLiteral("TMPDIR"), temp);
        QProcess tryIt;
        tryIt.setProcessEnvironment(environment);
        tryIt.setWorkingDirectory(m_clone);
        tryIt.setProcessChannelMode(QProcess::MergedChannels);
        tryIt.setChildProcessModifier([] { ::setpgid(0, 0); });
        tryIt.start(QStringLiteral("bash"), {"tools/try-without-printers.sh"});
        QVERIFY(tryIt.waitForStarted());
        const pid_t group = pid_t(tryIt.processId());
        const auto endGroup = qScopeGuard([group] { ::kill(-group, SIGKILL); });
        QByteArray log;
        QElapsedTimer elapsed;
        elapsed.start();
        while (!log.contains("Starting the collector") && elapsed.elapsed() < buildMs
               && tryIt.state() == QProcess::Running) {
            tryIt.waitForReadyRead(1000);
            log += tryIt.readAll();
        }
        QVERIFY2(log.contains("Starting the collector"), log.right(4000).constData());

        QCOMPARE(::kill(-group, signalNumber), 0);
        // Generous beside busy loops; a run that waited for what the signal had ended
        // took half a minute.
        QVERIFY2(tryIt.waitForFinished(20000), "still running 20 s after the stop signal");
        QCOMPARE(tryIt.exitStatus(), QProcess::NormalExit);
        QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
        QTRY_VERIFY2(::kill(-group, 0) != 0 && errno == ESRCH, "a process of its group runs on");
    }
};

QTEST_GUILESS_MAIN(TestToolsInOrder)
#include "tst_toolsinorder.moc"
