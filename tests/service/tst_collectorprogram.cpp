#include "core/Repository.h"
#include "core/Sqlite.h"
#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"
#include "platform/LocalEndpoint.h"
#include "tests/support/DatabaseDamage.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace kvel;

namespace {

const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);
// For a collector that hangs, not a speed goal: beside busy loops the sanitized
// program has taken more than 20 s to print its ready line.
constexpr int startMs = 120000;
constexpr int requestMs = 40000;

struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QJsonObject lineObject(const QByteArray &line)
{
    return QJsonDocument::fromJson(line.trimmed()).object();
}

QString errorCode(const QByteArray &line)
{
    return lineObject(line).value("error").toObject().value("code").toString();
}

int modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Runs the program to its end; input is written in chunks of chunkBytes with a
// pause between them, as a slow writer would, and standard input is then closed.
Outcome run(const QStringList &arguments, const QByteArray &input = {}, qsizetype chunkBytes = 0,
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted())
        return {};
    const qsizetype step = chunkBytes > 0 ? chunkBytes : qMax<qsizetype>(1, input.size());
    for (qsizetype offset = 0; offset < input.size() && process.state() == QProcess::Running; offset += step) {
        process.write(input.mid(offset, step));
        process.waitForBytesWritten(1000);
        if (chunkBytes > 0)
            QTest::qWait(2);
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(requestMs))
        process.kill();
    process.waitForFinished();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// A collector server running in the background until it is stopped or killed.
class Server {
public:
    ~Server()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // True once the ready line arrived.
    // An empty dataDir leaves the choice to the program.
    bool start(const QString &dataDir, const QStringList &options = {"--headless"})
    {
        m_process.start(program, options + (dataDir.isEmpty() ? QStringList() : QStringList{"--data-dir", dataDir}));
        QElapsedTimer timer;
        timer.start();
        while (!m_out.contains('\n') && timer.elapsed() < startMs && m_process.waitForReadyRead(startMs))
            m_out += m_process.readAllStandardOutput();
        return m_out == "{\"ready\":true,\"native\":true}\n";
    }

    QProcess &process() { return m_process; }

    // Exit code after a normal end, -1 otherwise.
    int waitForExit()
    {
        if (!m_process.waitForFinished(requestMs))
            return -1;
        m_out += m_process.readAllStandardOutput();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    QByteArray output() const { return m_out; }

private:
    QProcess m_process;
    QByteArray m_out;
};

// A collector server on dataDir with standard output on outFd, started and reaped by
// the test alone, so that its id stays its own for every signal sent; killed when the
// test leaves it running.
class SpawnedServer {
public:
    SpawnedServer(const QString &dataDir, int outFd)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        const QByteArray path = QFile::encodeName(program);
        const QByteArray dir = QFile::encodeName(dataDir);
        char *argv[] = {const_cast<char *>(path.constData()), const_cast<char *>("--headless"),
                        const_cast<char *>("--data-dir"), const_cast<char *>(dir.constData()), nullptr};
        if (::posix_spawn(&m_pid, path.constData(), &actions, nullptr, argv, environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~SpawnedServer()
    {
        if (isRunning()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
        }
    }

    pid_t pid() const { return m_pid; }

    bool isRunning()
    {
        if (m_pid > 0 && !m_ended)
            m_ended = ::waitpid(m_pid, &m_status, WNOHANG) == m_pid;
        return m_pid > 0 && !m_ended;
    }

    bool waitForEnd(int timeoutMs)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (isRunning() && elapsed.elapsed() < timeoutMs)
            QThread::msleep(2);
        return !isRunning();
    }

    // The wait status once it ended.
    int status() const { return m_status; }

private:
    pid_t m_pid = 0;
    bool m_ended = false;
    int m_status = 0;
};

QStringList socketsIn(const QString &dir)
{
    QStringList sockets;
    for (const QFileInfo &entry : QDir(dir).entryInfoList(QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        struct stat info {};
        if (::lstat(QFile::encodeName(entry.filePath()).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
            sockets << entry.fileName();
    }
    return sockets;
}

// What only a collector that did not stop in order leaves in its data directory: the
// socket of its endpoint and the databases' -wal and -shm files.
QStringList stopTraces(const QString &dataDir)
{
    QStringList traces = socketsIn(dataDir);
    for (const QString &name : QDir(dataDir).entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden))
        traces << name;
    return traces;
}

// An authenticated local client that records the events it receives.
class Listener {
public:
    explicit Listener(const QString &dataDir)
        : m_spy(&m_client, &IpcClient::notification)
    {
        auto key = loadInstallationKey(dataDir, false);
        QSignalSpy ready(&m_client, &IpcClient::ready);
        if (key.index() == 0 && !isError(m_client.open(dataDir, std::move(std::get<SecureBytes>(key)))))
            ready.wait(startMs);
    }

    bool isReady() const { return m_client.isReady(); }

    int count(const QString &event) const
    {
        int n = 0;
        for (const QList<QVariant> &arguments : m_spy)
            n += arguments.at(0).toString() == event ? 1 : 0;
        return n;
    }

private:
    IpcClient m_client;
    QSignalSpy m_spy;
};

} // namespace

class TestCollectorProgram : public QObject {
    Q_OBJECT

    // Configuration, runtime and home folders of this test and its children, so
    // that the secret store's master key never lands in the machine's own config.
    test::TempDataDir m_home;
    test::TempDataDir m_parent;
    int m_dirs = 0;

    // A data directory of its own for each test, holding stored settings that every
    // run must leave as they are.
    QString freshDataDir()
    {
        const QString dir = m_parent.filePath(QString("data-%1").arg(++m_dirs));
        storeSettings(dir, storedBefore);
        return dir;
    }

    const QJsonObject storedBefore{{"intervalSeconds", 900}, {"lowTonerPercent", 15}};

    // Settings written straight into a data directory no collector runs on.
    void storeSettings(const QString &dir, const QJsonObject &settings)
    {
        QVERIFY(QDir().mkpath(dir));
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Repository repository(dir + "/printers.sqlite");
        QVERIFY(!isError(repository.saveSettings(settings)));
    }

    QJsonObject storedSettings(const QString &dir)
    {
        Repository repository(dir + "/printers.sqlite");
        const auto settings = repository.settings();
        return isError(settings) ? QJsonObject{} : std::get<QJsonObject>(settings);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid() && m_parent.isValid());
        QVERIFY(QFile::exists(program));
        for (const char *folder : {"config", "runtime", "home", "data-home"}) {
            QVERIFY(QDir().mkpath(m_home.filePath(folder)));
            QFile::setPermissions(m_home.filePath(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.filePath("runtime")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath("data-home")));
        qputenv("HOME", QFile::encodeName(m_home.filePath("home")));
        for (const char *name : {"KVEL_DATA_DIR", "DISPLAY", "WAYLAND_DISPLAY"})
            qunsetenv(name);
    }

    // A fresh collector creates its private data, answers requests, refuses a
    // second server, hands "--open" over and stops on "runtime.quit".
    void serverLifecycle()
    {
        const QString dataDir = freshDataDir();

        Server server;
        QVERIFY(server.start(dataDir));
        QCOMPARE(modeOf(dataDir), 0700);
        for (const QString &name : QDir(dataDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
            QVERIFY2((modeOf(dataDir + "/" + name) & 077) == 0, qPrintable(name));
        QVERIFY(QFile::exists(dataDir + "/printers.sqlite") && QFile::exists(dataDir + "/cloud.sqlite"));

        Outcome info = run({"--data-dir", dataDir, "--request", "runtime.info"});
        QCOMPARE(info.exitCode, 0);
        QCOMPARE(info.out.count('\n'), 1);
        const QJsonObject result = lineObject(info.out).value("result").toObject();
        QCOMPARE(result.value("native"), QJsonValue(true));
        QCOMPARE(result.value("generation"), QJsonValue(0));
        QCOMPARE(result.value("storageError"), QJsonValue(""));
        QVERIFY(result.value("monitor").isObject());

        // The data directory may come from the environment instead.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KVEL_DATA_DIR", dataDir);
        QProcess fromEnvironment;
        fromEnvironment.setProcessEnvironment(environment);
        fromEnvironment.start(program, {"--request", "runtime.info"});
        fromEnvironment.closeWriteChannel();
        QVERIFY(fromEnvironment.waitForFinished(requestMs));
        QCOMPARE(fromEnvironment.exitCode(), 0);

        const Outcome second = run({"--headless", "--data-dir", dataDir});
        QCOMPARE(second.exitCode, 1);
        QVERIFY(second.out.isEmpty());
        QCOMPARE(errorCode(second.err), QString("already-running"));

        const Outcome open = run({"--headless", "--open", "--data-dir", dataDir});
        QCOMPARE(open.exitCode, 0);
        QVERIFY(lineObject(open.out).contains("result"));

        Listener listener(dataDir);
        QVERIFY(listener.isReady());
        const Outcome quit = run({"--data-dir", dataDir, "--request", "runtime.quit"});
        QCOMPARE(quit.exitCode, 0);
        QCOMPARE(server.waitForExit(), 0);
        QTRY_COMPARE(listener.count("runtime.stopping"), 1);
        QCOMPARE(server.output(), QByteArray("{\"ready\":true,\"native\":true}\n"));

        // The stored settings came through the whole run.
        QCOMPARE(storedSettings(dataDir), storedBefore);
    }

    // SIGTERM is an orderly quit; after kill -9 the lock and endpoint are free again.
    void stopsOnSignalsAndRestarts()
    {
        const QString dataDir = freshDataDir();
        {
            Server server;
            QVERIFY(server.start(dataDir));
            Listener listener(dataDir);
            QVERIFY(listener.isReady());
            server.process().terminate();
            QCOMPARE(server.waitForExit(), 0);
            QTRY_COMPARE(listener.count("runtime.stopping"), 1);
        }
        {
            Server server;
            QVERIFY(server.start(dataDir));
            server.process().kill();
            server.process().waitForFinished();
        }
        Server server;
        QVERIFY(server.start(dataDir));
        QCOMPARE(run({"--data-dir", dataDir, "--request", "runtime.info"}).exitCode, 0);
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
        QCOMPARE(storedSettings(dataDir), storedBefore);
    }

    // A stop signal sent again and again until the collector has ended, as an impatient
    // supervisor would: the first starts the orderly stop, the others change nothing,
    // so the stop ends with its own exit code and closes the databases and endpoint.
    void repeatedStopSignalsEndOrderly()
    {
        const QString dataDir = freshDataDir();
        int ready[2];
        QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
        SpawnedServer server(dataDir, ready[1]);
        ::close(ready[1]);
        const auto closeReading = qScopeGuard([&] { ::close(ready[0]); });
        QVERIFY(server.pid() > 0);

        QByteArray out;
        char buffer[256];
        pollfd readable{ready[0], POLLIN, 0};
        while (!out.contains('\n') && ::poll(&readable, 1, startMs) == 1) {
            const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.append(buffer, got);
        }
        QCOMPARE(out, QByteArray("{\"ready\":true,\"native\":true}\n"));

        QElapsedTimer sending;
        sending.start();
        while (server.isRunning()) {
            QVERIFY2(sending.elapsed() < 120000, "still running two minutes after the first stop signal");
            ::kill(server.pid(), SIGTERM);
            QThread::usleep(1000);
        }
        QVERIFY2(WIFEXITED(server.status()), qPrintable(QString("ended by signal %1").arg(WTERMSIG(server.status()))));
        QCOMPARE(WEXITSTATUS(server.status()), 0);
        QCOMPARE(stopTraces(dataDir), QStringList());
        QCOMPARE(storedSettings(dataDir), storedBefore);
    }

    void stopSignalWhileStarting_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addRow("as its socket appears") << QString("socket");
        QTest::addRow("as its database opens") << QString("printers.sqlite-wal");
    }

    // A stop asked for while the collector starts (a service stopped at once, an early
    // Ctrl+C) ends it as in order as a later one: the orderly exit code, the endpoint
    // and the databases closed, the stored data as it was.
    void stopSignalWhileStarting()
    {
        QFETCH(QString, moment);
        const QString dataDir = freshDataDir();
        const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        QVERIFY(discard >= 0);
        SpawnedServer server(dataDir, discard);
        ::close(discard);
        QVERIFY(server.pid() > 0);

        const auto reached = [&] {
            return moment == QLatin1String("socket") ? !socketsIn(dataDir).isEmpty()
                                                     : QFileInfo::exists(dataDir + "/" + moment);
        };
        QElapsedTimer elapsed;
        elapsed.start();
        while (!reached() && server.isRunning() && elapsed.elapsed() < startMs)
            QThread::usleep(500);
        QVERIFY2(reached(), "the collector ended or hung before it got that far");
        QCOMPARE(::kill(server.pid(), SIGTERM), 0);

        QVERIFY2(server.waitForEnd(startMs), "still running long after the stop signal");
        QVERIFY2(WIFEXITED(server.status()), qPrintable(QString("ended by signal %1").arg(WTERMSIG(server.status()))));
        QCOMPARE(WEXITSTATUS(server.status()), 0);
        QCOMPARE(stopTraces(dataDir), QStringList());
        QCOMPARE(storedSettings(dataDir), storedBefore);
    }

    // The endpoint lives in the data directory: what another user plants where a
    // socket could otherwise go (the shared temporary folders) stops nothing, no
    // other user can plant anything in its place, a client finds the collector
    // whatever its own environment, and a long path still fits.
    void endpointNoOtherUserCanBlock()
    {
        if (::geteuid() != 0)
            QSKIP("planting files as another user needs root");
        QTemporaryDir sharedRoot(QDir::tempPath() + "/kvel-shared-XXXXXX");
        QVERIFY(sharedRoot.isValid());
        QString shared = sharedRoot.path();
        QVERIFY(::chmod(QFile::encodeName(shared), 0755) == 0);
        while (shared.size() < 120) {
            shared += "/a-long-temporary-folder";
            QVERIFY(QDir().mkdir(shared) && ::chmod(QFile::encodeName(shared), 01777) == 0);
        }
        const QString dataDir = shared + "/data";
        const QString name = endpointName(QFileInfo(shared).canonicalFilePath() + "/data");
        const auto asOtherUser = [](const QString &command, const QString &path) {
            return QProcess::execute("setpriv", {"--reuid=4242", "--regid=4242", "--clear-groups", "sh", "-c",
                                                 command + " \"$0\"", path});
        };
        QCOMPARE(asOtherUser("touch", shared + "/" + name), 0);
        QCOMPARE(asOtherUser("mkdir", QDir::tempPath() + "/" + name), 0);
        const auto removePlanted = qScopeGuard([&] { QDir(QDir::tempPath() + "/" + name).removeRecursively(); });

        QProcessEnvironment serverEnvironment = QProcessEnvironment::systemEnvironment();
        serverEnvironment.remove("XDG_RUNTIME_DIR");
        serverEnvironment.insert("TMPDIR", shared);
        Server server;
        server.process().setProcessEnvironment(serverEnvironment);
        QVERIFY(server.start(dataDir));
        QVERIFY(asOtherUser("touch", dataDir + "/" + name + "-x") != 0);

        QProcessEnvironment clientEnvironment = QProcessEnvironment::systemEnvironment();
        clientEnvironment.remove("TMPDIR");
        const Outcome info = run({"--data-dir", dataDir, "--request", "runtime.info"}, {}, 0, clientEnvironment);
        QCOMPARE(info.exitCode, 0);
        QVERIFY(lineObject(info.out).contains("result"));
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
    }

    // An account that never had a desktop session: HOME is an empty folder and no
    // XDG variable is set. The default data directory's parents and the key
    // folder's are made, and the collector starts and answers.
    void freshAccountStartsWithDefaultFolders()
    {
        test::TempDataDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : environment.keys()) {
            if (name.startsWith("XDG_"))
                environment.remove(name);
        }
        environment.remove("KVEL_DATA_DIR");
        environment.insert("HOME", home.path());
        Server server;
        server.process().setProcessEnvironment(environment);
        QVERIFY2(server.start({}), server.process().readAllStandardError().constData());
        const Outcome info = run({"--request", "runtime.info"}, {}, 0, environment);
        QCOMPARE(info.exitCode, 0);
        QVERIFY(lineObject(info.out).contains("result"));
        QCOMPARE(modeOf(home.filePath(".local/share/Kvel Inkrow Native")), 0700);
        QCOMPARE(modeOf(home.filePath(".config/kvel-inkrow-native")), 0700);
        QCOMPARE(run({"--request", "runtime.quit"}, {}, 0, environment).exitCode, 0);
        QCOMPARE(server.waitForExit(), 0);
    }

    // The master key file went away between two runs: the printer's sealed secret is
    // kept as it is and shown as unavailable, so its credentials are entered again;
    // with the key put back it opens again.
    void lostMasterKeyShowsCredentialsUnavailable()
    {
        const QString dataDir = freshDataDir();
        const QJsonObject save{{"generation", 0},
                               {"config", QJsonObject{{"id", "p1"}, {"name", "P1"}, {"host", "127.0.0.1"},
                                                      {"port", 20161}, {"version", "2c"}}},
                               {"credentials", QJsonObject{{"version", "2c"}, {"community", "private"}}}};
        const auto credentialMode = [&] {
            const QJsonObject answer = lineObject(run({"--data-dir", dataDir, "--request", "printers.get"},
                                                      R"({"id":"p1"})").out);
            return answer.value("result").toObject().value("credentialMode").toString();
        };
        const auto sealedFiles = [&] {
            QByteArray all;
            const QDir folder(dataDir + "/credentials");
            for (const QString &name : folder.entryList({"*.dpapi"}, QDir::Files, QDir::Name)) {
                QFile file(folder.filePath(name));
                all += name.toLatin1() + (file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
            }
            return all;
        };
        const QString key = m_home.filePath("config/kvel-inkrow-native/master.key");
        const QString moved = m_home.filePath("moved.key");
        {
            Server server;
            QVERIFY(server.start(dataDir));
            QCOMPARE(run({"--data-dir", dataDir, "--request", "printers.save"},
                         QJsonDocument(save).toJson(QJsonDocument::Compact)).exitCode, 0);
            QCOMPARE(credentialMode(), QString("persistent"));
            server.process().terminate();
            QCOMPARE(server.waitForExit(), 0);
        }
        const QByteArray sealed = sealedFiles();
        QVERIFY(!sealed.isEmpty());
        QVERIFY(QFile::rename(key, moved));
        const auto putKeyBack = qScopeGuard([&] {
            if (QFile::exists(moved) && QFile::remove(key))
                QFile::rename(moved, key);
        });
        {
            Server server;
            QVERIFY(server.start(dataDir));
            QCOMPARE(credentialMode(), QString("unavailable"));
            server.process().terminate();
            QCOMPARE(server.waitForExit(), 0);
        }
        QCOMPARE(sealedFiles(), sealed);
        QVERIFY(QFile::remove(key) && QFile::rename(moved, key));
        Server server;
        QVERIFY(server.start(dataDir));
        QCOMPARE(credentialMode(), QString("persistent"));
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
    }

    // A collector killed in the middle of printer saves leaves nothing behind once it
    // has started again: every secret file belongs to a stored printer, no pending
    // record and no removed secret's marker stays.
    void killDuringSavesLeavesNoStraySecrets()
    {
        const QString dataDir = freshDataDir();
        {
            Server server;
            QVERIFY(server.start(dataDir));
            auto key = loadInstallationKey(dataDir, false);
            QCOMPARE(key.index(), size_t(0));
            // Declared before the client, whose end answers what is still pending.
            int sent = 0;
            int answered = 0;
            std::function<void()> sendNext;
            IpcClient client;
            QSignalSpy ready(&client, &IpcClient::ready);
            QVERIFY(!isError(client.open(dataDir, std::move(std::get<SecureBytes>(key)))));
            QVERIFY(ready.wait(startMs));
            sendNext = [&] {
                const int i = sent++;
                const QString id = QString("p%1").arg(i % 6);
                client.request("printers.save",
                               {{"generation", 0},
                                {"config", QJsonObject{{"id", id}, {"name", id}, {"host", "127.0.0.1"},
                                                       {"port", 20000 + i % 6}, {"version", "2c"}}},
                                {"credentials", QJsonObject{{"version", "2c"}, {"community", QString("c%1").arg(i)}}}},
                               [&](Result<QJsonObject> result) {
                                   ++answered;
                                   if (!isError(result) && sent < 400)
                                       sendNext();
                               });
            };
            for (int i = 0; i < 4; ++i)
                sendNext();
            QTRY_VERIFY_WITH_TIMEOUT(answered >= 12, requestMs);
            server.process().kill();
            server.process().waitForFinished();
        }
        {
            Server server;
            QVERIFY(server.start(dataDir));
            server.process().terminate();
            QCOMPARE(server.waitForExit(), 0);
        }
        QSet<QString> referenced;
        {
            Connection database = openDatabase(dataDir + "/printers.sqlite", true);
            Statement references = prepare(database, "SELECT reference FROM native_credentials");
            while (step(references))
                referenced.insert(QString::fromLatin1(
                    QCryptographicHash::hash(columnText(references, 0).toUtf8(), QCryptographicHash::Sha256).toHex()));
            QCOMPARE(queryInt64(database, "SELECT COUNT(*) FROM native_metadata WHERE key LIKE 'pending%'"), 0);
        }
        QVERIFY(!referenced.isEmpty());
        const QDir credentials(dataDir + "/credentials");
        for (const QString &name : credentials.entryList(QDir::Files | QDir::Hidden)) {
            QVERIFY2(referenced.contains(QFileInfo(name).completeBaseName()), qPrintable(name));
            if (name.endsWith(".mode")) {
                QFile marker(credentials.filePath(name));
                QVERIFY(marker.open(QIODevice::ReadOnly));
                QCOMPARE(marker.readAll(), QByteArray("persistent"));
            }
        }
    }

    // With the tray asked for but no display at all, the collector still runs.
    void startsWithoutDisplay()
    {
        const QString dataDir = freshDataDir();
        Server server;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        server.process().setProcessEnvironment(environment);
        QVERIFY(server.start(dataDir, {}));
        const QJsonObject info = lineObject(run({"--data-dir", dataDir, "--request", "runtime.info"}).out);
        QCOMPARE(info.value("result").toObject().value("trayAvailable"), QJsonValue(false));
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
    }

    // A display that is set but has no server behind it (a session that ended)
    // neither aborts the program nor writes Qt's complaints: it runs without a tray.
    void startsWithUnreachableDisplay()
    {
        const QString dataDir = freshDataDir();
        const QString display = ":4719";
        QVERIFY(!QFile::exists("/tmp/.X11-unix/X4719"));
        Server server;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("DISPLAY", display);
        server.process().setProcessEnvironment(environment);
        QVERIFY(server.start(dataDir, {}));
        const QJsonObject info = lineObject(run({"--data-dir", dataDir, "--request", "runtime.info"}).out);
        QCOMPARE(info.value("result").toObject().value("trayAvailable"), QJsonValue(false));
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
        QCOMPARE(server.process().readAllStandardError(), QByteArray());
    }

    // A settings window that cannot start (no display) is reported, both to the
    // "--open" that asked a running collector and by a collector started with
    // "--open", which runs on.
    void openReportsWindowThatCannotStart()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        const QByteArray failed = R"({"error":{"code":"startup","message":"Settings window could not start"}})"
                                  "\n";
        const QString dataDir = freshDataDir();
        {
            Server server;
            server.process().setProcessEnvironment(environment);
            QVERIFY(server.start(dataDir));
            const Outcome open = run({"--headless", "--open", "--data-dir", dataDir}, {}, 0, environment);
            QCOMPARE(open.exitCode, 1);
            QCOMPARE(open.out, failed);
            server.process().terminate();
            QCOMPARE(server.waitForExit(), 0);
        }
        Server server;
        server.process().setProcessEnvironment(environment);
        QVERIFY(server.start(dataDir, {"--headless", "--open"}));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += server.process().readAllStandardError()).contains('\n'), requestMs);
        QCOMPARE(err, failed);
        QCOMPARE(run({"--data-dir", dataDir, "--request", "runtime.info"}).exitCode, 0);
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
    }

    void requestInput_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<qsizetype>("chunkBytes");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("err");

        // Well past one pipe buffer, written slowly, and still one valid object.
        const QByteArray padded = "{\"pad\":\"" + QByteArray(300000, 'x') + "\"}";
        QTest::addRow("empty input") << "runtime.info" << QByteArray() << qsizetype(0) << QString() << QString()
                                     << QByteArray();
        QTest::addRow("slow large object") << "runtime.info" << padded << qsizetype(8192) << QString() << QString()
                                           << QByteArray();
        QTest::addRow("malformed") << "runtime.info" << QByteArray("{\"a\":") << qsizetype(0) << "input"
                                   << "Invalid JSON request parameters" << QByteArray();
        QTest::addRow("array") << "runtime.info" << QByteArray("[1]") << qsizetype(0) << "input"
                               << "Invalid JSON request parameters" << QByteArray();
        QTest::addRow("2 MiB written slowly")
            << "runtime.info" << QByteArray(2 * 1048576, ' ') << qsizetype(16384) << "input"
            << "Local request exceeds 1 MiB" << QByteArray();
        QTest::addRow("one byte over") << "runtime.info" << QByteArray(1048577, ' ') << qsizetype(0) << "input"
                                       << "Local request exceeds 1 MiB" << QByteArray();
        // The collector's answer stays as it is; the person who typed the method learns
        // which one was sent and where the methods are listed.
        QTest::addRow("unknown method")
            << "printers.lsit" << QByteArray("{}") << qsizetype(0) << "method-not-allowed"
            << "Local method is unavailable"
            << QByteArray("The collector has no request method \"printers.lsit\": kvel-collector --help lists them.\n");
    }

    // Request parameters: read to the end, at most 1 MiB, one result line on
    // standard output, and the collector keeps serving.
    void requestInput()
    {
        QFETCH(QString, method);
        QFETCH(QByteArray, input);
        QFETCH(qsizetype, chunkBytes);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QByteArray, err);

        const QString dataDir = freshDataDir();
        Server server;
        QVERIFY(server.start(dataDir));
        const Outcome outcome = run({"--data-dir", dataDir, "--request", method}, input, chunkBytes);
        QCOMPARE(outcome.out.count('\n'), 1);
        QCOMPARE(outcome.err, err);
        const QJsonObject line = lineObject(outcome.out);
        if (code.isEmpty()) {
            QCOMPARE(outcome.exitCode, 0);
            QCOMPARE(line.value("result").toObject().value("native"), QJsonValue(true));
        } else {
            QCOMPARE(outcome.exitCode, 1);
            QCOMPARE(line.value("error").toObject().value("code").toString(), code);
            QCOMPARE(line.value("error").toObject().value("message").toString(), message);
        }
        QCOMPARE(run({"--data-dir", dataDir, "--request", "runtime.info"}).exitCode, 0);
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
        QCOMPARE(storedSettings(dataDir), storedBefore);
    }

    // Standard input that cannot be read is refused, not sent as an empty request.
    void unreadableInputIsRefused()
    {
        const QString dataDir = freshDataDir();
        Server server;
        QVERIFY(server.start(dataDir));
        for (const char *input : {"folder", "closed"}) {
            QProcess process;
            if (QByteArray(input) == "folder")
                process.setStandardInputFile(dataDir);
            else
                process.setChildProcessModifier([] { ::close(STDIN_FILENO); });
            process.start(program, {"--data-dir", dataDir, "--request", "runtime.quit"});
            QVERIFY(process.waitForFinished(requestMs));
            QCOMPARE(process.exitCode(), 1);
            const QJsonObject error = lineObject(process.readAllStandardOutput()).value("error").toObject();
            QCOMPARE(error, (QJsonObject{{"code", "input"}, {"message", "Provide JSON request parameters on stdin"}}));
        }
        QCOMPARE(run({"--data-dir", dataDir, "--request", "runtime.info"}).exitCode, 0);
        server.process().terminate();
        QCOMPARE(server.waitForExit(), 0);
    }

    // Without a collector's key, request mode fails before waiting for its input.
    void requestWithoutKeyFailsBeforeReading()
    {
        test::TempDataDir empty;
        QProcess process;
        process.start(program, {"--data-dir", empty.path(), "--request", "runtime.info"});
        QVERIFY(process.waitForFinished(requestMs)); // standard input stays open
        QCOMPARE(process.exitCode(), 1);
        const QByteArray out = process.readAllStandardOutput();
        QVERIFY(!errorCode(out).isEmpty());
        QVERIFY(process.readAllStandardError().isEmpty());
    }

    // A folder that is not there has no collector, and request mode says so as the
    // window does.
    void requestToMissingFolder()
    {
        test::TempDataDir parent;
        const QString missing = parent.filePath("missing");
        const Outcome outcome = run({"--data-dir", missing, "--request", "runtime.info"});
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(lineObject(outcome.out).value("error").toObject(),
                 (QJsonObject{{"code", "disconnected"},
                              {"message", "No collector runs for " + missing + ": the folder does not exist."}}));
        QVERIFY(!QFileInfo::exists(missing));
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("code");

        QTest::addRow("data directory is a file") << "file" << "local-ownership";
        QTest::addRow("data directory readable by others") << "open" << "local-ownership";
        QTest::addRow("database readable by others") << "open-database" << "local-ownership";
        QTest::addRow("unfinished migration") << "upgrade" << "migration-incomplete";
        QTest::addRow("damaged database") << "damaged" << "database-damaged";
    }

    // A start that cannot go on prints one error line on standard error, no ready
    // line, exits 1 and leaves what was stored alone.
    void startFailures()
    {
        QFETCH(QString, layout);
        QFETCH(QString, code);

        test::TempDataDir parent;
        const QString dir = parent.filePath("data");
        if (layout == "file") {
            QFile file(dir);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a folder");
        } else {
            storeSettings(dir, storedBefore);
        }
        if (layout == "open")
            QFile::setPermissions(dir, QFile::permissions(dir) | QFile::ReadOther | QFile::ExeOther);
        if (layout == "open-database")
            QFile::setPermissions(dir + "/printers.sqlite", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        if (layout == "upgrade") {
            const QJsonObject importing{{"version", 1}, {"id", "0b8e5d2c-3f4a-4c1e-9b7d-6a5f4e3d2c1b"},
                                        {"legacyDir", "/srv/legacy"}, {"nativeDir", QFileInfo(dir).canonicalFilePath()},
                                        {"phase", "importing"}};
            QFile manifest(dir + "/upgrade.json");
            QVERIFY(manifest.open(QIODevice::WriteOnly));
            manifest.write(QJsonDocument(importing).toJson(QJsonDocument::Compact));
            QVERIFY(manifest.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        }
        if (layout == "damaged")
            QVERIFY(test::damageIndexPage(dir + "/printers.sqlite", "sqlite_autoindex_printers_1"));
        const QByteArray databaseBefore = test::fileDigest(dir + "/printers.sqlite");

        const Outcome outcome = run({"--headless", "--data-dir", dir});
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY(outcome.out.isEmpty());
        QCOMPARE(outcome.err.count('\n'), 1);
        QCOMPARE(errorCode(outcome.err), code);
        if (layout == "file") {
            QVERIFY(QFileInfo(dir).isFile());
        } else if (layout == "damaged") {
            QCOMPARE(test::fileDigest(dir + "/printers.sqlite"), databaseBefore);
        } else {
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QFile::setPermissions(dir + "/printers.sqlite", QFile::ReadOwner | QFile::WriteOwner);
            QCOMPARE(storedSettings(dir), storedBefore);
        }
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QString>("errCode"); // of a JSON line on standard error
        QTest::addColumn<QByteArray>("errText");

        QTest::addRow("version alone") << QStringList{"--version"} << 0
                                       << QByteArray("Kvel Inkrow native 0.1.0 (development)\n") << QString()
                                       << QByteArray();
        QTest::addRow("version among options") << QStringList{"--headless", "--version"} << 0
                                               << QByteArray("Kvel Inkrow native 0.1.0 (development)\n") << QString()
                                               << QByteArray();
        QTest::addRow("short version option") << QStringList{"-v", "--data-dir", "x"} << 0
                                              << QByteArray("Kvel Inkrow native 0.1.0 (development)\n") << QString()
                                              << QByteArray();
        // Qt's own message, then where to look.
        QTest::addRow("unknown option")
            << QStringList{"--bogus"} << 1 << QByteArray() << QString()
            << QByteArray("Kvel Inkrow Native: Unknown option 'bogus'.\nRun kvel-collector --help for the options.\n");
        QTest::addRow("missing value")
            << QStringList{"--headless", "--data-dir"} << 1 << QByteArray() << QString()
            << QByteArray("Kvel Inkrow Native: Missing value after '--data-dir'.\nRun kvel-collector --help");
        // The two modes with a command line of their own are unknown to Qt: the line
        // after its message says where they go.
        QTest::addRow("settings after another option")
            << QStringList{"--headless", "--settings"} << 1 << QByteArray() << QString()
            << QByteArray("Kvel Inkrow Native: Unknown option 'settings'.\n--settings comes first: kvel-collector "
                          "--settings [window options] (--settings --help lists them).\n");
        QTest::addRow("runtime-info with another option")
            << QStringList{"--runtime-info", "--data-dir", "x"} << 1 << QByteArray() << QString()
            << QByteArray("Kvel Inkrow Native: Unknown option 'runtime-info'.\n--runtime-info stands alone: run "
                          "kvel-collector --runtime-info with no other option.\n");
        QTest::addRow("migration without legacy dir")
            << QStringList{"--migration", "--data-dir", "x"} << 1 << QByteArray() << "migration-arguments"
            << QByteArray();
        // Migration mode's refusal is no request's answer, whatever else was given.
        QTest::addRow("migration with a request")
            << QStringList{"--migration", "--request", "runtime.info"} << 1 << QByteArray() << "migration-arguments"
            << QByteArray();
        QTest::addRow("migration without the helper's key")
            << QStringList{"--migration", "--data-dir", "x", "--legacy-dir", "y"} << 1 << QByteArray()
            << "migration-bootstrap" << QByteArray();
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QString, errCode);
        QFETCH(QByteArray, errText);

        const Outcome outcome = run(arguments);
        QCOMPARE(outcome.exitCode, exitCode);
        QCOMPARE(outcome.out, out);
        if (!errCode.isEmpty())
            QCOMPARE(errorCode(outcome.err), errCode);
        QVERIFY2(outcome.err.contains(errText), outcome.err.constData());
    }

    // The help names every mode, the two that take the command line of their own too,
    // and request methods that a running collector answers; it points to nothing an
    // installed program lacks, such as the project's README. Its usage line quotes the
    // path the program was started by, here one with a part shaped like a method name.
    void helpListsEveryMode()
    {
        QTemporaryDir dir;
        const QString startedBy = dir.filePath("work.stuff/kvel-collector");
        QVERIFY(QDir().mkpath(QFileInfo(startedBy).path()) && QFile::link(program, startedBy));
        QProcess help;
        help.start(startedBy, {"--help"});
        QVERIFY(help.waitForFinished(startMs));
        QCOMPARE(help.exitCode(), 0);
        const QString out = QString::fromUtf8(help.readAllStandardOutput());
        for (const char *mode : {"--settings [window options]", "--runtime-info", "--open", "--headless",
                                 "--data-dir <directory>", "--request <method>", "-v, --version", "--migration",
                                 "--legacy-dir <directory>"})
            QVERIFY2(out.contains(QLatin1String(mode)), mode);
        QVERIFY2(!out.contains("README"), qPrintable(out));

        // The methods are the lines under "The methods", up to the blank line.
        const qsizetype list = out.indexOf("\nThe methods");
        QVERIFY2(list >= 0, qPrintable(out));
        const QString block = out.mid(list + 1).section("\n\n", 0, 0).section('\n', 1);
        const QStringList methods = block.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        const QRegularExpression methodName("^[a-z]+\\.[a-z][A-Za-z]+$");
        QVERIFY2(methods.size() >= 5 && methods.last() == "runtime.quit"
                     && std::all_of(methods.begin(), methods.end(),
                                    [&](const QString &method) { return methodName.match(method).hasMatch(); }),
                 qPrintable(methods.join(' ')));
        const QString dataDir = freshDataDir();
        Server server;
        QVERIFY(server.start(dataDir));
        for (const QString &method : std::as_const(methods)) {
            const Outcome answer = run({"--data-dir", dataDir, "--request", method}, "{}");
            QVERIFY2(answer.out.endsWith('\n') && errorCode(answer.out) != "method-not-allowed",
                     qPrintable(method + ": " + answer.out));
        }
        QCOMPARE(server.waitForExit(), 0);
    }

    void runtimeInformation()
    {
        const Outcome outcome = run({"--runtime-info"});
        QCOMPARE(outcome.exitCode, 0);
        const QJsonObject info = lineObject(outcome.out);
        QCOMPARE(info.value("appVersion"), QJsonValue("0.1.0"));
        QCOMPARE(info.value("storageVersion"), QJsonValue(2));
        QCOMPARE(info.value("ipcVersion"), QJsonValue(1));
        const QJsonArray modules = info.value("modules").toArray();
        QVERIFY(modules.contains(QFileInfo(program).canonicalFilePath()));
        QVERIFY(std::any_of(modules.begin(), modules.end(),
                            [](const QJsonValue &m) { return m.toString().contains("libsqlite3"); }));
        for (const char *dependency : {"qt", "sqlite", "openssl", "net-snmp"})
            QVERIFY(!info.value("dependencies").toObject().value(dependency).toString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCollectorProgram)
#include "tst_collectorprogram.moc"
