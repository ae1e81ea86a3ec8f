#include "tests/support/CollectorProcess.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace kvel;

namespace {

const QString collector = QStringLiteral(KVEL_COLLECTOR_PATH);
const QByteArray readyLine = "{\"uiReady\":true}\n";
const QByteArray noDisplay = "Native settings window could not start: no display could be opened\n";
constexpr int runMs = 40000;

struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Outcome finish(QProcess &process)
{
    if (!process.waitForFinished(runMs)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

Outcome run(const QString &program, const QStringList &arguments,
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    return finish(process);
}

// No display reachable and no platform that could load one.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

// Waits until the window process printed its ready line.
bool waitForReady(QProcess &process, QByteArray &out)
{
    QElapsedTimer timer;
    timer.start();
    while (!out.contains('\n') && timer.elapsed() < runMs && process.waitForReadyRead(runMs))
        out += process.readAllStandardOutput();
    return out == readyLine;
}

} // namespace

class TestSettingsProcess : public QObject {
    Q_OBJECT

    // Short: the endpoint path inside its runtime folder must stay under 108 bytes.
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kvs-XXXXXX")};
    QString m_dataDir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        m_dataDir = m_root.filePath("data");
    }

    void versionAndOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::addRow("version") << QStringList{"--settings", "--version"} << 0
                                 << QByteArray("Kvel Inkrow native 0.1.0 (development)\n") << QByteArray();
        // Qt takes its own window options; the rest is judged once they are gone.
        QTest::addRow("version among options")
            << QStringList{"--settings", "-platform", "offscreen", "--version", "--data-dir", "x"} << 1 << QByteArray()
            << QByteArray("Kvel Inkrow Native: Unknown option 'version'.");
        QTest::addRow("unknown option")
            << QStringList{"--settings", "-platform", "offscreen", "--bogus"} << 1 << QByteArray()
            << QByteArray("Kvel Inkrow Native: Unknown option 'bogus'.\n"
                          "Run kvel-collector --settings --help for the window's options.\n");
        QTest::addRow("help") << QStringList{"--settings", "--help"} << 0
                              << QByteArray("Usage: kvel-collector --settings [options]\n") << QByteArray();
        QTest::addRow("help among options") << QStringList{"--settings", "--data-dir", "x", "--help"} << 0
                                            << QByteArray("Usage: kvel-collector --settings [options]\n")
                                            << QByteArray();
        QTest::addRow("window") << QStringList{"--settings", "--data-dir", m_dataDir} << 2 << QByteArray() << noDisplay;
        QTest::addRow("display option") << QStringList{"--settings", "-display", ":77", "--data-dir", m_dataDir} << 2
                                        << QByteArray() << noDisplay;
    }

    // Without a display the options are still answered, and a window that cannot
    // open says so on one line and ends with the window's failure code.
    void versionAndOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        const Outcome outcome = run(collector, arguments, withoutDisplay());
        QCOMPARE(outcome.exitCode, exitCode);
        QVERIFY2(outcome.out.startsWith(out), outcome.out.constData());
        if (err.endsWith('\n'))
            QCOMPARE(outcome.err, err);
        else
            QVERIFY2(outcome.err.contains(err), outcome.err.constData());
    }

    // A platform that does not load is not a missing display: Qt's own reason is
    // shown, with the window's failure code.
    void platformThatDoesNotLoad()
    {
        QProcessEnvironment environment = withoutDisplay();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("nosuchplugin"));
        const Outcome outcome = run(collector, {"--settings", "--data-dir", m_dataDir}, environment);
        QCOMPARE(outcome.exitCode, 2);
        QVERIFY2(outcome.err.startsWith("Native settings window could not start:\n"), outcome.err.constData());
        QVERIFY2(outcome.err.contains("\"nosuchplugin\""), outcome.err.constData());
        QVERIFY2(!outcome.err.contains("no display"), outcome.err.constData());
    }

    // Qt's window options are the window's as ever: with them it opens and closes.
    void qtWindowOptions()
    {
        QTemporaryDir empty;
        const Outcome outcome = run(collector, {"--settings", "-platform", "offscreen", "-style", "Fusion", "-reverse",
                                                "--smoke-close", "--data-dir", empty.path()});
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(!outcome.err.contains("Unknown option"), outcome.err.constData());
    }

    // A collector copied away from its settings library reports it and ends with 2.
    void libraryMissing()
    {
        QTemporaryDir alone;
        const QString copy = alone.filePath("kvel-collector");
        QVERIFY(QFile::copy(collector, copy));
        const Outcome outcome = run(copy, {"--settings", "--data-dir", m_dataDir});
        QCOMPARE(outcome.exitCode, 2);
        QCOMPARE(outcome.err, QByteArray("Native settings module could not load\n"));
    }

    // Without a collector the failed connection neither ends the window nor
    // registers it: only the smoke-ready deadline ends it, and that alone exits with 2.
    void withoutCollector()
    {
        QTemporaryDir empty;
        const Outcome outcome = run(collector, {"--settings", "--smoke-ready", "--data-dir", empty.path()});
        QCOMPARE(outcome.exitCode, 2);
        QCOMPARE(outcome.out, QByteArray());

        const Outcome closed = run(collector, {"--settings", "--smoke-close", "--data-dir", empty.path()});
        QCOMPARE(closed.exitCode, 0);
    }

    // The first window registers; a second one is told so and ends, and the
    // collector's stop ends the first.
    void againstTheCollector()
    {
        test::CollectorProcess server(collector);
        QVERIFY2(server.start(m_dataDir), qPrintable(server.log()));

        const Outcome smoke = run(collector, {"--settings", "--smoke-ready", "--data-dir", m_dataDir});
        QCOMPARE(smoke.exitCode, 0);
        QCOMPARE(smoke.out, readyLine);

        QProcess first;
        first.start(collector, {"--settings", "--smoke-stay", "--data-dir", m_dataDir});
        QByteArray firstOut;
        QVERIFY2(waitForReady(first, firstOut), firstOut.constData());

        const Outcome second = run(collector, {"--settings", "--smoke-ready", "--data-dir", m_dataDir});
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(second.out, QByteArray());
        QCOMPARE(first.state(), QProcess::Running);

        QCOMPARE(server.request("runtime.quit").value("result").toObject().value("stopping"), QJsonValue(true));
        const Outcome ended = finish(first);
        QCOMPARE(ended.exitCode, 0);
    }
};

QTEST_GUILESS_MAIN(TestSettingsProcess)
#include "tst_settingsprocess.moc"
