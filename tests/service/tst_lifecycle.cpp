/*
 * Tests the collector's lifecycle: which settings window counts as primary, when losing it ends
 * the collector, how quit requests are merged, how the settings window process is started and
 * ended, how settings and login registration are applied with rollback, and how alerts reach the
 * desktop shell. Each test function gets a fresh temporary directory, a listening IpcServer and a
 * Lifecycle over a FakeShell, built in init and torn down in cleanup. FakeShell records what
 * Lifecycle asks of the desktop, and Window is a blocking IPC client that notes every
 * notification. The same executable also plays the settings window process: main runs
 * runSettingsWindow instead of the tests when started with "--settings" and four arguments.
 */
#include "ipc/IpcClient.h"
#include "ipc/IpcServer.h"
#include "platform/FileMask.h"
#include "service/Lifecycle.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>

#include <sys/stat.h>

using namespace kvel;

namespace {

constexpr const char *settingsWindowLog = "settings-window.log";
// The server and every client, including the window process, open with this same key, so both ends
// match.
const QByteArray installationKey(32, '\x5a');

// Stands in for the settings window process: notes its start ("pid mask"), then
// as KVEL_TEST_WINDOW says ends at once with the window's failure code ("fail"),
// registers as the settings window ("register") or just waits to be ended.
int runSettingsWindow(int argc, char **argv)
{
    // The mask can only be read by setting one, so this records the mask inherited from the
    // collector before anything else runs.
    const mode_t mask = ::umask(0);
    QCoreApplication app(argc, argv);
    // main calls this only with four arguments, and the fourth is the data directory.
    const QString dataDir = QString::fromLocal8Bit(argv[3]);
    QFile log(QDir(dataDir).filePath(QString::fromLatin1(settingsWindowLog)));
    // Append mode means a second start would add a second line, which
    // showSettingsStartsOneWindowProcess would then see.
    if (!log.open(QIODevice::Append))
        return 1;
    // The line is "pid mask" with the mask in octal; pid 4321 under mask 022 writes "4321 22".
    log.write(QByteArray::number(QCoreApplication::applicationPid()) + ' ' + QByteArray::number(mask, 8) + '\n');
    log.close();
    const QByteArray behaviour = qgetenv("KVEL_TEST_WINDOW");
    // Returning before connecting makes the process end without ever registering.
    if (behaviour == "fail")
        return 2;
    IpcClient client;
    // Registering means announcing runtime.uiOpened once the connection is ready; the answer is
    // ignored.
    if (behaviour == "register") {
        QObject::connect(&client, &IpcClient::ready, &client, [&client] {
            client.request(QStringLiteral("runtime.uiOpened"), {}, [](Result<QJsonObject>) {});
        });
        if (isError(client.open(dataDir, SecureBytes(installationKey))))
            return 1;
    }
    // Any other value, empty included, leaves the process waiting without registering until it is
    // ended from outside.
    return app.exec();
}

class FakeShell : public DesktopShell {
public:
    QList<bool> loginCalls;
    // Each setStartAtLogin call takes the first entry, and true makes that call fail; {false,
    // true} lets the first call succeed and the second fail, and once the list is used up every
    // call succeeds.
    QList<bool> loginFailures;  // popped per call; empty: success
    QStringList notifications;
    QStringList steps;  // start, hideTray, notificationsEnabled, in order
    // Makes showNotification throw, so a test can check that Lifecycle keeps the exception from
    // escaping.
    bool throwOnNotification = false;

    QJsonObject capabilities() const override
    {
        return {{QStringLiteral("startupSupported"), true},
                {QStringLiteral("notificationsSupported"), true},
                {QStringLiteral("trayAvailable"), true}};
    }
    Result<QJsonObject> setStartAtLogin(bool enable) override
    {
        loginCalls.append(enable);
        if (!loginFailures.isEmpty() && loginFailures.takeFirst())
            return Error{QStringLiteral("startup"), QStringLiteral("Cannot update current-user login registration")};
        return QJsonObject{};
    }
    void showNotification(const QString &title, const QString &message) override
    {
        if (throwOnNotification)
            throw Error{QStringLiteral("tray"), QStringLiteral("gone")};
        notifications << title << message;
    }
    void start() override { steps << QStringLiteral("start"); }
    // Returns at once; the tests run the event loop themselves through QTest waits.
    int run(QCoreApplication &) override { return 0; }
    void hideTray() override { steps << QStringLiteral("hideTray"); }
    void notificationsEnabled() override { steps << QStringLiteral("notificationsEnabled"); }
};

// One connected settings window (or any other local client) and the events it saw.
struct Window {
    // The client is held on the heap and is the context of the notification connection; resetting
    // the Window closes the connection.
    std::unique_ptr<IpcClient> client = std::make_unique<IpcClient>();
    QStringList events;

    Window(const QString &dir, const SecureBytes &key)
    {
        // Only the event name is kept; tests compare the sequence of names.
        QObject::connect(client.get(), &IpcClient::notification, client.get(),
                         [this](const QString &event, const Json &) { events << event; });
        // A failed open skips the wait; either way the constructor returns within five seconds, so
        // a call may still find the client unconnected.
        QSignalSpy ready(client.get(), &IpcClient::ready);
        if (!isError(client->open(dir, key)))
            ready.wait(5000);
    }

    // Sends the method with empty parameters and spins the event loop until the answer arrives;
    // after 20 s it returns a "test" error, so a comparison fails with a readable value instead of
    // hanging.
    Result<QJsonObject> call(const QString &method)
    {
        std::optional<Result<QJsonObject>> answer;
        client->request(method, {}, [&answer](Result<QJsonObject> result) { answer = std::move(result); });
        if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 20000))
            return Error{QStringLiteral("test"), QStringLiteral("no answer")};
        return *answer;
    }
};

// The answer runtime.uiOpened gives, true for the primary window.
Result<QJsonObject> primary(bool value)
{
    return QJsonObject{{QStringLiteral("primary"), value}};
}

} // namespace

class TestLifecycle : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempDataDir> m_dir;
    SecureBytes m_key;
    std::unique_ptr<IpcServer> m_server;
    // Owned by m_lifecycle, so it is valid only while that Lifecycle lives; makeLifecycle points
    // it at each new shell.
    FakeShell *m_shell = nullptr;
    std::unique_ptr<Lifecycle> m_lifecycle;

    // Each call opens a new, separate connection to the server.
    std::unique_ptr<Window> window() { return std::make_unique<Window>(m_dir->path(), m_key); }

    void makeLifecycle(int backgroundCheckMs = 300)
    {
        // The old Lifecycle and its shell go before the new one is attached to the same server.
        m_lifecycle.reset();
        auto shell = std::make_unique<FakeShell>();
        m_shell = shell.get();
        m_lifecycle = std::make_unique<Lifecycle>(*m_server, std::move(shell), m_dir->path(), backgroundCheckMs);
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<test::TempDataDir>();
        m_key = SecureBytes(installationKey);
        // A started window process inherits the environment, so a previous test's behaviour must
        // not carry over.
        qunsetenv("KVEL_TEST_WINDOW");
        m_server = std::make_unique<IpcServer>();
        QVERIFY(!isError(m_server->listen(m_dir->path(), SecureBytes(m_key))));
        makeLifecycle();
    }

    void cleanup()
    {
        // Released in dependency order: the Lifecycle uses the server, and the server listens in
        // the directory.
        m_lifecycle.reset();
        m_server.reset();
        m_dir.reset();
    }

    // The first window to announce becomes primary, and announcing again keeps it primary without
    // an event. A later window gets false while the primary is told to show settings, and a
    // non-primary's goodbye answers closed but changes nothing.
    void oneWindowIsPrimary()
    {
        m_lifecycle->start({});
        QCOMPARE(m_shell->steps, QStringList{QStringLiteral("start")});
        auto first = window();
        auto second = window();
        QCOMPARE(first->call(QStringLiteral("runtime.uiOpened")), primary(true));
        QCOMPARE(first->call(QStringLiteral("runtime.uiOpened")), primary(true));
        QVERIFY(m_lifecycle->status().value(QStringLiteral("uiConnected")).toBool());
        QVERIFY(first->events.isEmpty());

        QCOMPARE(second->call(QStringLiteral("runtime.uiOpened")), primary(false));
        QTRY_COMPARE(first->events, QStringList{QStringLiteral("runtime.showSettings")});

        // Only the primary window's goodbye counts; then the next one can take over.
        QCOMPARE(second->call(QStringLiteral("runtime.uiClosed")),
                 Result<QJsonObject>(QJsonObject{{QStringLiteral("closed"), true}}));
        QVERIFY(m_lifecycle->status().value(QStringLiteral("uiConnected")).toBool());
        QVERIFY(!isError(first->call(QStringLiteral("runtime.uiClosed"))));
        // The status is the shell's capabilities plus uiConnected, now false.
        QCOMPARE(m_lifecycle->status(), QJsonObject({{QStringLiteral("startupSupported"), true},
                                                     {QStringLiteral("notificationsSupported"), true},
                                                     {QStringLiteral("trayAvailable"), true},
                                                     {QStringLiteral("uiConnected"), false}}));
        QCOMPARE(second->call(QStringLiteral("runtime.uiOpened")), primary(true));
    }

    void leavingPrimaryWindowAndBackground_data()
    {
        QTest::addColumn<QJsonObject>("settings");
        QTest::addColumn<QString>("leave");  // "close", "uiClosed", "reopen", "never"
        QTest::addColumn<bool>("quits");
        const QJsonObject foreground{{QStringLiteral("background"), false}};
        QTest::addRow("connection closes, background off") << foreground << "close" << true;
        QTest::addRow("window says goodbye, background off") << foreground << "uiClosed" << true;
        QTest::addRow("new window before the background check") << foreground << "reopen" << false;
        QTest::addRow("no window ever opened") << foreground << "never" << false;
        QTest::addRow("background on") << QJsonObject{{QStringLiteral("background"), true}} << "close" << false;
        QTest::addRow("background absent") << QJsonObject{} << "close" << false;
    }

    // Once the primary window leaves, the collector quits after the background check only when
    // background is explicitly off and no new window announced in time; an observer connection
    // that never announces must then see runtime.stopping.
    void leavingPrimaryWindowAndBackground()
    {
        QFETCH(QJsonObject, settings);
        QFETCH(QString, leave);
        QFETCH(bool, quits);
        // The new window's announcement must come within the check's time however
        // loaded the machine is; the other cases do not race it.
        const int checkMs = leave == QLatin1String("reopen") ? 3000 : 300;
        makeLifecycle(checkMs);
        m_lifecycle->start(settings);
        QSignalSpy quit(m_lifecycle.get(), &Lifecycle::quitRequested);
        // The observer never announces itself, so it only listens for runtime.stopping.
        auto observer = window();
        auto settingsWindow = window();
        // In the "never" row no window ever becomes primary, so no primary can leave and nothing
        // quits.
        if (leave != QLatin1String("never"))
            QCOMPARE(settingsWindow->call(QStringLiteral("runtime.uiOpened")), primary(true));

        // The next window connects beforehand, so that announcing itself is one
        // round trip.
        std::unique_ptr<Window> next;
        if (leave == QLatin1String("reopen"))
            next = window();
        // Destroying the Window closes its connection, which is the "close" and "reopen" way of
        // leaving.
        if (leave == QLatin1String("close") || leave == QLatin1String("reopen"))
            settingsWindow.reset();
        else if (leave == QLatin1String("uiClosed"))
            QVERIFY(!isError(settingsWindow->call(QStringLiteral("runtime.uiClosed"))));
        const auto uiConnected = [this] { return m_lifecycle->status().value(QStringLiteral("uiConnected")).toBool(); };
        // Waiting until the loss is seen makes "reopen" test a new primary arriving after the loss
        // but before the check.
        QTRY_VERIFY(!uiConnected());
        if (next)
            QCOMPARE(next->call(QStringLiteral("runtime.uiOpened")), primary(true));

        if (quits) {
            QTRY_COMPARE(quit.count(), 1);
            QTRY_COMPARE(observer->events, QStringList{QStringLiteral("runtime.stopping")});
        } else {
            // The check's time plus a 300 ms margin, 600 ms for the usual check and 3300 ms for
            // "reopen", with neither event nor quit.
            QTest::qWait(checkMs + 300);
            QCOMPARE(observer->events, QStringList{});
            QCOMPARE(quit.count(), 0);
        }
    }

    void quitPaths_data()
    {
        QTest::addColumn<bool>("byMethod");
        QTest::addColumn<bool>("byShell");
        QTest::addRow("runtime.quit") << true << false;
        QTest::addRow("tray or session end") << false << true;
        QTest::addRow("both") << true << true;
    }

    // However often and wherever a quit is asked, it happens once and in order:
    // "runtime.stopping", then 100 ms later the tray goes and the loop is told to end.
    void quitPaths()
    {
        QFETCH(bool, byMethod);
        QFETCH(bool, byShell);
        m_lifecycle->start({});
        QSignalSpy quit(m_lifecycle.get(), &Lifecycle::quitRequested);
        // Started just before the first request, so quitAfterMs measures from the earliest quit
        // request to quitRequested.
        QElapsedTimer sinceRequest;
        qint64 quitAfterMs = -1;
        QObject context;  // ends the connection with the locals it uses
        connect(m_lifecycle.get(), &Lifecycle::quitRequested, &context, [&] {
            m_shell->steps << QStringLiteral("quitRequested");
            quitAfterMs = sinceRequest.elapsed();
        });
        auto observer = window();

        const Result<QJsonObject> stopping = QJsonObject{{QStringLiteral("stopping"), true}};
        sinceRequest.start();
        if (byMethod) {
            QCOMPARE(observer->call(QStringLiteral("runtime.quit")), stopping);
            QCOMPARE(observer->call(QStringLiteral("runtime.quit")), stopping);
        }
        if (byShell) {
            // FakeShell inherits the quitRequested signal from DesktopShell, so emitting it acts
            // like the tray or a session end.
            emit m_shell->quitRequested();
            emit m_shell->quitRequested();
        }
        QTRY_COMPARE(observer->events, QStringList{QStringLiteral("runtime.stopping")});
        QTRY_COMPARE(quit.count(), 1);
        QVERIFY2(quitAfterMs >= 100, "the loop was told to end before the event had its 100 ms");
        // hideTray appears once and before quitRequested, however many requests came in.
        QCOMPARE(m_shell->steps, QStringList({QStringLiteral("start"), QStringLiteral("hideTray"),
                                              QStringLiteral("quitRequested")}));

        // Once stopping: no new primary window, no settings window.
        const Result<QJsonObject> refused = Error{QStringLiteral("stopping"), QStringLiteral("Collector is stopping")};
        QCOMPARE(observer->call(QStringLiteral("runtime.uiOpened")), refused);
        QCOMPARE(observer->call(QStringLiteral("runtime.showSettings")), refused);
        // Gives a settings window process time to start and log if one had been started; the
        // absent log shows none was.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(m_dir->filePath(QString::fromLatin1(settingsWindowLog))));
        QCOMPARE(observer->events, QStringList{QStringLiteral("runtime.stopping")});
        QCOMPARE(quit.count(), 1);
    }

    // The started window answers the request once it registered; further requests,
    // from a caller or the tray, only raise it, and going away ends its process.
    void showSettingsStartsOneWindowProcess()
    {
        // The started window process inherits this and registers once connected.
        qputenv("KVEL_TEST_WINDOW", "register");
        m_lifecycle->start({});
        auto caller = window();
        const Result<QJsonObject> opened = QJsonObject{{QStringLiteral("opened"), true}};
        // The answer comes only after the window registered, so uiConnected is already true.
        QCOMPARE(caller->call(QStringLiteral("runtime.showSettings")), opened);
        QVERIFY(m_lifecycle->status().value(QStringLiteral("uiConnected")).toBool());
        // A second request starts no second process; the caller sees one runtime.showSettings
        // event, and the tray's openRequested adds another.
        QCOMPARE(caller->call(QStringLiteral("runtime.showSettings")), opened);
        QTRY_COMPARE(caller->events, QStringList{QStringLiteral("runtime.showSettings")});
        emit m_shell->openRequested();
        QTRY_COMPARE(caller->events.size(), 2);

        QFile file(m_dir->filePath(QString::fromLatin1(settingsWindowLog)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> starts = file.readAll().split('\n');
        // Splitting one terminated line gives the line and an empty tail, so a size of 2 means
        // exactly one start.
        QCOMPARE(starts.size(), 2);  // one line and the final newline
        const pid_t pid = starts.first().split(' ').first().toInt();
        QVERIFY(pid > 0);

        // Destroying the Lifecycle must end the window process; kill with signal 0 only probes,
        // and ESRCH means no such process remains.
        m_lifecycle.reset();
        QCOMPARE(::kill(pid, 0), -1);
        QCOMPARE(errno, ESRCH);
    }

    void windowThatNeverShows_data()
    {
        QTest::addColumn<QByteArray>("behaviour");
        QTest::addColumn<Error>("error");
        QTest::addRow("window process ends before it registers")
            << QByteArray("fail") << Error{QStringLiteral("startup"), QStringLiteral("Settings window could not start")};
        QTest::addRow("collector stops while the window starts")
            << QByteArray() << Error{QStringLiteral("stopping"), QStringLiteral("Collector is stopping")};
    }

    // "runtime.showSettings" does not claim a window that never showed; every caller
    // waiting for it hears why.
    void windowThatNeverShows()
    {
        QFETCH(QByteArray, behaviour);
        QFETCH(Error, error);
        // An empty value leaves the window waiting unregistered, so only the quit ends the wait.
        qputenv("KVEL_TEST_WINDOW", behaviour);
        m_lifecycle->start({});
        auto first = window();
        auto second = window();
        std::optional<Result<QJsonObject>> firstAnswer;
        first->client->request(QStringLiteral("runtime.showSettings"), {},
                               [&firstAnswer](Result<QJsonObject> result) { firstAnswer = std::move(result); });
        const QString log = m_dir->filePath(QString::fromLatin1(settingsWindowLog));
        // Waiting for the log makes the quit happen while the window process is starting.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), 20000);
        if (behaviour.isEmpty())
            m_lifecycle->requestQuit();
        // The second caller's request joins the pending one, and both hear the same error.
        QCOMPARE(second->call(QStringLiteral("runtime.showSettings")), Result<QJsonObject>(error));
        QTRY_COMPARE(firstAnswer, std::optional<Result<QJsonObject>>(error));
    }

    // While the started window never registers, a caller's answer is let go once
    // its request timed out: a window that hangs keeps nothing per "--open".
    void openAnswerEndsWithItsRequest()
    {
        // The Lifecycle refers to the server, so it goes before the server is replaced.
        m_lifecycle.reset();
        m_server = std::make_unique<IpcServer>(IpcServer::Timeouts{5000, 200});
        QVERIFY(!isError(m_server->listen(m_dir->path(), SecureBytes(m_key))));
        makeLifecycle();
        m_lifecycle->start({});
        // The callback holds the only strong reference, so the weak pointer expires exactly when
        // Lifecycle lets the callback go.
        auto answer = std::make_shared<int>();
        const std::weak_ptr<int> kept = answer;
        m_lifecycle->openSettings([answer](Result<QJsonObject>) {});
        answer.reset();
        // Still held: the window has not registered, so Lifecycle keeps the answer pending.
        QVERIFY(!kept.expired());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_dir->filePath(QString::fromLatin1(settingsWindowLog))), 20000);
        // The window never registers, since the behaviour is unset; the callback must still be
        // released once the request times out.
        QTRY_VERIFY_WITH_TIMEOUT(kept.expired(), 20000);
    }

    // The collector narrows its own mask to owner-only; the window it starts saves
    // exports for the user and gets the mask the user had.
    void windowProcessGetsUserMask()
    {
        // Makes 022 the user's mask and restores the previous mask when the test ends.
        const mode_t saved = ::umask(022);
        const auto restore = qScopeGuard([saved] { ::umask(saved); });
        restrictFileMask();
        // Setting 077 returns the mask that was in force, proving restrictFileMask left the
        // collector at 077.
        QCOMPARE(::umask(077), mode_t(077));
        m_lifecycle->start({});
        m_lifecycle->showSettings();
        const QString log = m_dir->filePath(QString::fromLatin1(settingsWindowLog));
        const auto contents = [&log] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(contents().endsWith('\n'), 10000);
        // The second field is the window's inherited mask in octal; "22" means it got the user's
        // 022, not the collector's 077.
        QCOMPARE(contents().trimmed().split(' ').value(1), QByteArray("22"));
    }

    void applySettingsAndLoginStart_data()
    {
        QTest::addColumn<QJsonObject>("kept");
        QTest::addColumn<QJsonObject>("next");
        QTest::addColumn<QList<bool>>("loginFailures");
        QTest::addColumn<bool>("saveFails");
        QTest::addColumn<QList<bool>>("loginCalls");
        QTest::addColumn<QString>("errorCode");  // empty: success
        QTest::addColumn<bool>("saveRan");
        const QJsonObject off{{QStringLiteral("startAtLogin"), false}};
        const QJsonObject on{{QStringLiteral("startAtLogin"), true}};
        using Calls = QList<bool>;
        // Each row: kept settings, new settings, queued login failures, whether the save fails,
        // the expected registration calls, the error code and whether the save ran.
        QTest::addRow("switch on") << off << on << Calls{} << false << Calls{true} << "" << true;
        QTest::addRow("unchanged") << on << on << Calls{} << false << Calls{} << "" << true;
        QTest::addRow("absent counts as off") << QJsonObject{} << off << Calls{} << false << Calls{} << "" << true;
        // The registration is switched on, the save fails, and it is switched back off, giving
        // calls {true, false} and the save's own error.
        QTest::addRow("save fails, switched back") << off << on << Calls{} << true << Calls{true, false} << "storage" << true;
        // The first call succeeds and the switch back fails, so the error becomes
        // startup-rollback.
        QTest::addRow("save fails, switch back fails")
            << off << on << Calls{false, true} << true << Calls{true, false} << "startup-rollback" << true;
        QTest::addRow("switch off, save fails") << on << off << Calls{} << true << Calls{false, true} << "storage" << true;
        // The registration fails first, so the save is never run and nothing is rolled back.
        QTest::addRow("registration fails, nothing saved")
            << off << on << Calls{true} << false << Calls{true} << "startup" << false;
    }

    void applySettingsAndLoginStart()
    {
        QFETCH(QJsonObject, kept);
        QFETCH(QJsonObject, next);
        QFETCH(QList<bool>, loginFailures);
        QFETCH(bool, saveFails);
        QFETCH(QList<bool>, loginCalls);
        QFETCH(QString, errorCode);
        QFETCH(bool, saveRan);
        // Starting with kept settings registers nothing, as the "unchanged" row expects no calls
        // at all.
        m_lifecycle->start(kept);
        m_shell->loginFailures = loginFailures;

        bool ran = false;
        // The save callback runs inside applySettings, and on success its result is what
        // applySettings returns.
        const Result<QJsonObject> result = m_lifecycle->applySettings(next, [&] {
            ran = true;
            return saveFails ? Result<QJsonObject>(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")})
                             : Result<QJsonObject>(QJsonObject{{QStringLiteral("saved"), true}});
        });
        QCOMPARE(m_shell->loginCalls, loginCalls);
        QCOMPARE(ran, saveRan);
        QCOMPARE(isError(result) ? errorOf(result).code : QString(), errorCode);
        if (errorCode == QLatin1String("startup-rollback"))
            QCOMPARE(errorOf(result).message,
                     QStringLiteral("Settings were not saved and login registration could not be restored"));
        if (!isError(result))
            QCOMPARE(result, Result<QJsonObject>(QJsonObject{{QStringLiteral("saved"), true}}));

        // The kept settings follow a successful save only: applying the same again
        // registers nothing when it was saved, and registers again when it was not.
        m_shell->loginCalls.clear();
        m_shell->loginFailures.clear();
        QVERIFY(!isError(m_lifecycle->applySettings(next, [] { return Result<QJsonObject>(QJsonObject{}); })));
        // After a success the kept settings equal next, so nothing registers; after a failure they
        // stay as before, so "switch on, save fails" (off kept, on next) gives false and
        // registration happens again.
        const bool sameAsKept = isError(result) ? kept.value(QStringLiteral("startAtLogin")).toBool()
                                                    == next.value(QStringLiteral("startAtLogin")).toBool()
                                                : true;
        QCOMPARE(m_shell->loginCalls.isEmpty(), sameAsKept);
    }

    void notificationsAndAlerts()
    {
        const QJsonObject quiet{{QStringLiteral("notifications"), false}};
        m_lifecycle->start(quiet);
        // With notifications off the alert never reaches the shell.
        m_lifecycle->showAlert(QStringLiteral("Toner low"), QStringLiteral("Printer 1"));
        QVERIFY(m_shell->notifications.isEmpty());

        const auto save = [] { return Result<QJsonObject>(QJsonObject{}); };
        // Kept was off, so this switches notifications on once; the next apply changes nothing,
        // hence a single notificationsEnabled.
        QVERIFY(!isError(m_lifecycle->applySettings({}, save)));  // absent means on
        QVERIFY(!isError(m_lifecycle->applySettings({{QStringLiteral("notifications"), true}}, save)));
        QCOMPARE(m_shell->steps.count(QStringLiteral("notificationsEnabled")), 1);

        // Titles are cut to 120 characters and messages to 512: 200 becomes 120 and 600 becomes
        // 512.
        m_lifecycle->showAlert(QString(200, QLatin1Char('t')), QString(600, QLatin1Char('m')));
        QCOMPARE(m_shell->notifications, QStringList({QString(120, QLatin1Char('t')), QString(512, QLatin1Char('m'))}));

        m_shell->throwOnNotification = true;
        // The test passes only if Lifecycle catches the thrown Error.
        m_lifecycle->showAlert(QStringLiteral("Toner low"), QStringLiteral("Printer 1"));  // swallowed
    }

    // Needs no start: each shell signal is forwarded by Lifecycle exactly once.
    void shellEventsPassThrough()
    {
        QSignalSpy refresh(m_lifecycle.get(), &Lifecycle::refreshRequested);
        QSignalSpy resumed(m_lifecycle.get(), &Lifecycle::resumed);
        QSignalSpy clock(m_lifecycle.get(), &Lifecycle::clockChanged);
        emit m_shell->refreshRequested();
        emit m_shell->resumed();
        emit m_shell->clockChanged();
        QCOMPARE(refresh.count(), 1);
        QCOMPARE(resumed.count(), 1);
        QCOMPARE(clock.count(), 1);
    }
};

int main(int argc, char **argv)
{
    // This is how the collector's window start reaches runSettingsWindow; any other command line
    // runs the tests.
    if (argc == 4 && qstrcmp(argv[1], "--settings") == 0)
        return runSettingsWindow(argc, argv);
    QCoreApplication app(argc, argv);
    TestLifecycle test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lifecycle.moc"
