#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using kvel::test::TempDataDir;

namespace {

// A descriptor the launcher holds without close-on-exec, which must not reach the collector.
constexpr int strayDescriptor = 50;

// Records its arguments (each followed by a NUL byte), whether the stray descriptor reached
// it, and says something on standard output; then exits as the test asks.
const QByteArray standIn = R"(#!/bin/sh
for argument in "$0" "$@"; do printf '%s\0' "$argument"; done > "$KVEL_TEST_RECORD"
if [ -e /proc/self/fd/50 ]; then echo open > "$KVEL_TEST_RECORD.fd"; else echo closed > "$KVEL_TEST_RECORD.fd"; fi
echo "collector output"
if [ -n "$KVEL_TEST_SIGNAL" ]; then kill -s "$KVEL_TEST_SIGNAL" $$; fi
exit "${KVEL_TEST_EXIT:-0}"
)";

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeProgram(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size()
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Runs program with raw byte arguments, standard output into outputPath and the stray
// descriptor open; returns its exit code, 128 + a signal, or -1 when it hangs.
int run(const QByteArray &program, const QList<QByteArray> &arguments, const QString &outputPath)
{
    QList<QByteArray> owned{program};
    owned += arguments;
    std::vector<char *> argv;
    for (QByteArray &argument : owned)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, QFile::encodeName(outputPath).constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, strayDescriptor, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    const int failed = posix_spawn(&child, program.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;

    QElapsedTimer elapsed;
    elapsed.start();
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (elapsed.elapsed() > 60000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        QThread::msleep(2);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The answer of the collector that owns dataDir, through the program's request mode:
// {"result"} while one runs, {"error"} once none does.
QJsonObject requestRuntimeInfo(const QString &dataDir)
{
    QProcess client;
    client.start(QStringLiteral(KVEL_COLLECTOR_PATH),
                 {QStringLiteral("--data-dir"), dataDir, QStringLiteral("--request"), QStringLiteral("runtime.info")});
    client.closeWriteChannel();
    if (!client.waitForFinished(60000)) {
        client.kill();
        client.waitForFinished();
        return {};
    }
    return QJsonDocument::fromJson(client.readAllStandardOutput().trimmed()).object();
}

} // namespace

class TestLauncher : public QObject {
    Q_OBJECT

private:
    TempDataDir m_dir;
    QString m_folder;     // a launcher copy and the stand-in collector, in a folder with blanks
    QString m_launcher;
    QString m_collector;
    QString m_record;

    QString output() const { return m_dir.filePath(QStringLiteral("output")); }

    // The launcher's exit code; the collector's argument list lands in *recorded.
    int launch(const QList<QByteArray> &arguments, QList<QByteArray> *recorded = nullptr,
               const QString &launcher = {})
    {
        QFile::remove(m_record);
        const int exitCode = run(QFile::encodeName(launcher.isEmpty() ? m_launcher : launcher), arguments, output());
        if (recorded) {
            QList<QByteArray> fields = readFile(m_record).split('\0');
            if (!fields.isEmpty())
                fields.removeLast();  // after the last NUL
            *recorded = fields;
        }
        return exitCode;
    }

    QString freshDataDir()
    {
        static int runs = 0;
        return m_dir.filePath(QStringLiteral("data-%1").arg(++runs));
    }

    // The real launcher and collector on dataDir, in a process group of their own so that
    // whatever a failing run leaves behind (the settings window the collector opened, a
    // core file) is ended by the test or never made; setUp runs in the launcher's process
    // before it starts. True once the collector is ready.
    static bool startRealCollector(QProcess &launcher, const QString &dataDir, const std::function<void()> &setUp)
    {
        launcher.setChildProcessModifier([setUp] {
            ::setpgid(0, 0);
            const struct rlimit noCoreFiles {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCoreFiles);
            setUp();
        });
        launcher.start(QStringLiteral(KVEL_LAUNCHER_PATH), {QStringLiteral("--headless"), QStringLiteral("--data-dir"), dataDir});
        QByteArray out;
        QElapsedTimer elapsed;
        elapsed.start();
        while (!out.contains('\n') && elapsed.elapsed() < 60000 && launcher.waitForReadyRead(60000))
            out += launcher.readAllStandardOutput();
        return out == "{\"ready\":true,\"native\":true}\n";
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_folder = m_dir.filePath(QStringLiteral("folder with blanks"));
        QVERIFY(QDir().mkpath(m_folder));
        m_launcher = m_folder + QStringLiteral("/kvel-launcher");
        m_collector = m_folder + QStringLiteral("/kvel-collector");
        m_record = m_dir.filePath(QStringLiteral("record"));
        QVERIFY(QFile::copy(QStringLiteral(KVEL_LAUNCHER_PATH), m_launcher));
        QVERIFY(writeProgram(m_collector, standIn));
        qputenv("KVEL_TEST_RECORD", QFile::encodeName(m_record));
        QVERIFY(kvel::test::isolateUserFolders(m_dir.filePath(QStringLiteral("user"))));
    }

    void init()
    {
        qunsetenv("KVEL_TEST_EXIT");
        qunsetenv("KVEL_TEST_SIGNAL");
    }

    void argumentsArriveUnchanged()
    {
        const QList<QByteArray> arguments{"with blanks",       "quote\"inside",  "back\\slash\\", "",
                                          "Drucker-B\xc3\xbcro", "\xff\xfe raw", "line\nbreak",   "$HOME",
                                          "*",                 "--data-dir",     "/tmp/a b"};
        QList<QByteArray> recorded;
        QCOMPARE(launch(arguments, &recorded), 0);
        const QList<QByteArray> expected = QList<QByteArray>{QFile::encodeName(m_collector), "--open"} + arguments;
        QCOMPARE(recorded, expected);
        // Standard output is the launcher's; other descriptors stay behind.
        QCOMPARE(readFile(output()), QByteArray("collector output\n"));
        QCOMPARE(readFile(m_record + QStringLiteral(".fd")), QByteArray("closed\n"));
    }

    void mode_data()
    {
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<QByteArray>("mode");

        QTest::addRow("no arguments") << QList<QByteArray>{} << QByteArray("--open");
        QTest::addRow("--version") << QList<QByteArray>{"--version"} << QByteArray("--settings");
        QTest::addRow("--smoke-ready") << QList<QByteArray>{"--smoke-ready"} << QByteArray("--settings");
        QTest::addRow("--smoke- alone") << QList<QByteArray>{"--smoke-"} << QByteArray("--settings");
        QTest::addRow("anywhere in the list")
            << QList<QByteArray>{"--data-dir", "/d", "--smoke-close"} << QByteArray("--settings");
        QTest::addRow("--Version") << QList<QByteArray>{"--Version"} << QByteArray("--open");
        QTest::addRow("--version=1") << QList<QByteArray>{"--version=1"} << QByteArray("--open");
        QTest::addRow("--help-me") << QList<QByteArray>{"--help-me"} << QByteArray("--open");
        QTest::addRow("--smoke") << QList<QByteArray>{"--smoke"} << QByteArray("--open");
        QTest::addRow("-version") << QList<QByteArray>{"-version"} << QByteArray("--open");
        QTest::addRow("a value that is --version")
            << QList<QByteArray>{"--data-dir", "--version"} << QByteArray("--settings");
    }

    void mode()
    {
        QFETCH(QList<QByteArray>, arguments);
        QFETCH(QByteArray, mode);
        QList<QByteArray> recorded;
        QCOMPARE(launch(arguments, &recorded), 0);
        QCOMPARE(recorded.value(1), mode);
        QCOMPARE(recorded.mid(2), arguments);
    }

    void exitCode_data()
    {
        QTest::addColumn<QByteArray>("exit");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<int>("expected");

        QTest::addRow("0") << QByteArray("0") << QByteArray() << 0;
        QTest::addRow("1, a collector that failed to start") << QByteArray("1") << QByteArray() << 1;
        QTest::addRow("2") << QByteArray("2") << QByteArray() << 2;
        QTest::addRow("77") << QByteArray("77") << QByteArray() << 77;
        QTest::addRow("killed by SIGTERM") << QByteArray() << QByteArray("TERM") << 128 + SIGTERM;
        QTest::addRow("killed by SIGKILL") << QByteArray() << QByteArray("KILL") << 128 + SIGKILL;
    }

    void exitCode()
    {
        QFETCH(QByteArray, exit);
        QFETCH(QByteArray, signal);
        QFETCH(int, expected);
        qputenv("KVEL_TEST_EXIT", exit);
        qputenv("KVEL_TEST_SIGNAL", signal);
        QCOMPARE(launch({"--data-dir", "/d"}), expected);
    }

    // Supervisors and scripts may start it with SIGCHLD ignored; it still hears the collector end.
    void endsWithTheCollectorWhenChildEndIsIgnored()
    {
        qputenv("KVEL_TEST_EXIT", "77");
        QProcess launcher;
        launcher.setChildProcessModifier([] { ::signal(SIGCHLD, SIG_IGN); });
        launcher.start(m_launcher, {QStringLiteral("--data-dir"), QStringLiteral("/d")});
        QVERIFY(launcher.waitForFinished(60000));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 77);
    }

    void collectorThatCannotStart()
    {
        const QString hidden = m_collector + QStringLiteral(".away");
        QVERIFY(QFile::rename(m_collector, hidden));
        QCOMPARE(launch({}), 2);
        QVERIFY(QFile::rename(hidden, m_collector));

        QVERIFY(QFile::setPermissions(m_collector, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(launch({}), 2);
        QVERIFY(QFile::setPermissions(m_collector, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner));
        QVERIFY(!QFile::exists(m_record));
    }

    void foundFromTheLaunchersOwnFolder()
    {
        // A link under another name, in a folder with a collector of its own.
        const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(writeProgram(elsewhere + QStringLiteral("/kvel-collector"), "#!/bin/sh\nexit 99\n"));
        const QString link = elsewhere + QStringLiteral("/start-printer-monitor");
        QVERIFY(QFile::link(m_launcher, link));
        QList<QByteArray> recorded;
        QCOMPARE(launch({"--version"}, &recorded, link), 0);
        QCOMPARE(recorded.value(0), QFile::encodeName(m_collector));
    }

    void stopSignalsReachTheCollector_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("wholeGroup");  // as Ctrl+C in a terminal does
        QTest::addColumn<bool>("childEndIgnored");  // started with SIGCHLD ignored

        QTest::addRow("SIGTERM") << SIGTERM << false << false;
        QTest::addRow("SIGINT") << SIGINT << false << false;
        QTest::addRow("SIGHUP") << SIGHUP << false << false;
        QTest::addRow("SIGINT to the launcher and the collector") << SIGINT << true << false;
        QTest::addRow("SIGTERM, started with SIGCHLD ignored") << SIGTERM << false << true;
        QTest::addRow("SIGQUIT") << SIGQUIT << false << false;
    }

    void stopSignalsReachTheCollector()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, wholeGroup);
        QFETCH(bool, childEndIgnored);
        const QString dataDir = freshDataDir();
        QProcess launcher;
        QVERIFY(startRealCollector(launcher, dataDir, [childEndIgnored] {
            if (childEndIgnored)
                ::signal(SIGCHLD, SIG_IGN);
        }));
        const pid_t group = pid_t(launcher.processId());

        QCOMPARE(::kill(wholeGroup ? -group : group, signalNumber), 0);
        QVERIFY(launcher.waitForFinished(60000));
        const QJsonObject afterwards = requestRuntimeInfo(dataDir);
        ::kill(-group, SIGKILL);  // whatever was left running on its own
        // The launcher returned the collector's own code, after the collector was gone.
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(afterwards.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
                 QStringLiteral("disconnected"));
    }

    // Started under nohup: the closed terminal's SIGHUP to the whole group ends neither
    // the launcher nor the collector, which takes windows still and stops in order on
    // SIGTERM.
    void hangUpIgnoredAtTheStartStaysIgnored()
    {
        const QString dataDir = freshDataDir();
        QProcess launcher;
        QVERIFY(startRealCollector(launcher, dataDir, [] { ::signal(SIGHUP, SIG_IGN); }));
        const pid_t group = pid_t(launcher.processId());
        const auto endGroup = qScopeGuard([group] { ::kill(-group, SIGKILL); });

        QCOMPARE(::kill(-group, SIGHUP), 0);
        kvel::IpcClient window;
        QVERIFY(kvel::test::openCollectorWindow(window, dataDir));
        // A collector that took the signal as a stop refuses a window from that moment on.
        const QJsonObject opened = kvel::test::callCollector(window, QStringLiteral("runtime.uiOpened"));
        QCOMPARE(opened, (QJsonObject{{"result", QJsonObject{{"primary", true}}}}));
        QCOMPARE(launcher.state(), QProcess::Running);

        QCOMPARE(::kill(group, SIGTERM), 0);
        QVERIFY(launcher.waitForFinished(60000));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
    }

    void help_data()
    {
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addRow("--help") << QList<QByteArray>{"--help"};
        QTest::addRow("-h") << QList<QByteArray>{"-h"};
        QTest::addRow("among other options") << QList<QByteArray>{"--data-dir", "/d", "--help"};
    }

    // The launcher's own help, not the collector's or the window's: nothing is started.
    void help()
    {
        QFETCH(QList<QByteArray>, arguments);
        QCOMPARE(launch(arguments), 0);
        QVERIFY(!QFile::exists(m_record));
        const QByteArray text = readFile(output());
        QVERIFY2(text.startsWith("Usage: kvel-launcher [options]\n"), text.constData());
        QVERIFY(text.contains("--data-dir <directory>"));
    }

    // Help and version need no display: with none reachable and no platform that
    // could load, both still answer.
    void realCollectorWithoutDisplay()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const auto launch = [&environment](const QString &argument) {
            QProcess launcher;
            launcher.setProcessEnvironment(environment);
            launcher.start(QStringLiteral(KVEL_LAUNCHER_PATH), {argument});
            launcher.waitForFinished(60000);
            return std::make_pair(launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1,
                                  launcher.readAllStandardOutput());
        };
        QCOMPARE(launch(QStringLiteral("--version")),
                 std::make_pair(0, QByteArray("Kvel Inkrow native 0.1.0 (development)\n")));
        const auto [code, help] = launch(QStringLiteral("--help"));
        QCOMPARE(code, 0);
        QVERIFY(help.startsWith("Usage: kvel-launcher [options]\n"));
    }
};

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
