/*
 * Tests the desktop shell and its login-start helper: writing and removing the autostart desktop
 * entry, the entry's name and command, its error cases, and how clock-change and resume signals
 * reach the shell. Shells are built with makeDesktopShell, which takes the data directory, a flag
 * and a pair of sources: an autostart folder and clock sources. The clock tests drive an eventfd
 * and a suspended-time counter by hand and watch the shell's signals with spies. The main function
 * creates a QApplication rather than a GUI-less one, since the tray checks use QSystemTrayIcon.
 */
#include "service/DesktopShell.h"
#include "platform/LoginStart.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvel;

namespace {

// Recomputes the name the code under test must use: the fixed prefix plus the first 16 hex digits
// of the SHA-256 of the UTF-8 data directory, so any directory gives a 33-character name whatever
// characters it holds.
QString expectedValueName(const QString &dataDir)
{
    return QStringLiteral("KvelInkrowNative-")
         + QString::fromLatin1(
               QCryptographicHash::hash(dataDir.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// An eventfd accepts only 8-byte writes; adding 1 to its counter makes it readable, which stands
// in for a wall-clock change.
void writeCounter(int fd)
{
    const quint64 one = 1;
    QCOMPARE(::write(fd, &one, sizeof one), ssize_t(sizeof one));
}

} // namespace

class TestDesktopShell : public QObject {
    Q_OBJECT

private slots:
    void loginStartWritesAndRemovesTheEntry()
    {
        test::TempDataDir folder;
        // The directory holds spaces, single and double quotes and a percent sign, so the Exec
        // line below checks that each is quoted or escaped.
        const QString dataDir = QStringLiteral("/srv/kvel data/it's \"ours\" 100%");
        // The temporary folder is given as the autostart folder, so the entry is written there
        // instead of the user's real one.
        auto shell = makeDesktopShell(dataDir, false, {folder.path(), {}});

        const QString entry = folder.filePath(expectedValueName(dataDir) + QStringLiteral(".desktop"));
        QCOMPARE(shell->setStartAtLogin(true), Result<QJsonObject>(QJsonObject{}));
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        QVERIFY(lines.contains(QStringLiteral("[Desktop Entry]")));
        QVERIFY(lines.contains(QStringLiteral("Type=Application")));
        QVERIFY(lines.contains(QStringLiteral("Exec=")
                               + quoteExecArgument(QCoreApplication::applicationFilePath())
                               + QStringLiteral(" --data-dir \"/srv/kvel data/it's \\\\\"ours\\\\\" 100%%\"")));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(entry).constData(), &info), 0);
        // Masking with 07777 compares the permission, setuid, setgid and sticky bits, so the entry
        // must be exactly owner read and write.
        QCOMPARE(info.st_mode & 07777, 0600u);
        // Written by rename: nothing but the entry is left in the folder.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(entry).fileName()});

        // Enabling again rewrites in place; disabling twice succeeds both times.
        QVERIFY(!isError(shell->setStartAtLogin(true)));
        QVERIFY(!isError(shell->setStartAtLogin(false)));
        QVERIFY(!QFile::exists(entry));
        // A second disable, with the entry already gone, must still succeed rather than report a
        // missing file.
        QVERIFY(!isError(shell->setStartAtLogin(false)));
    }

    void loginValueNameFollowsTheDataDirectory()
    {
        const LoginStart first(QStringLiteral("/data/a"), QStringLiteral("/bin/x"), QStringLiteral("/tmp"));
        const LoginStart again(QStringLiteral("/data/a"), QStringLiteral("/bin/y"), QStringLiteral("/tmp"));
        const LoginStart other(QStringLiteral("/data/b"), QStringLiteral("/bin/x"), QStringLiteral("/tmp"));
        QCOMPARE(first.valueName(), expectedValueName(QStringLiteral("/data/a")));
        // Only the data directory feeds the name: a different program path gives the same name,
        // and a different directory gives another.
        QCOMPARE(first.valueName(), again.valueName());
        QVERIFY(first.valueName() != other.valueName());
    }

    void loginStartErrors()
    {
        test::TempDataDir folder;
        const Error tooLong{QStringLiteral("startup"),
                            QStringLiteral("Installed path is too long for Windows login registration")};
        const Error cannotOpen{QStringLiteral("startup"),
                               QStringLiteral("Cannot open current-user login registration")};
        const Error cannotUpdate{QStringLiteral("startup"),
                                 QStringLiteral("Cannot update current-user login registration")};

        // The command is the quoted program, " --data-dir " and the quoted directory:
        // make it exactly one character over the limit.
        const QString program = QCoreApplication::applicationFilePath();
        const qsizetype fixed = quoteExecArgument(program).size() + QStringLiteral(" --data-dir \"\"").size();
        // The directory is a slash plus 261 - fixed - 1 letters, so its length is 261 - fixed and
        // the command is exactly 261 characters; chopping one letter gives the 260-character case
        // that must still be accepted.
        const QString longDir = QStringLiteral("/") + QString(261 - fixed - 1, QLatin1Char('d'));
        const LoginStart atLimit(longDir.chopped(1), program, folder.path());
        QCOMPARE(atLimit.command().size(), 260);
        QVERIFY(!isError(atLimit.set(true)));
        QVERIFY(!isError(atLimit.set(false)));
        const LoginStart overLimit(longDir, program, folder.path());
        QCOMPARE(overLimit.command().size(), 261);
        // Over the limit both enabling and disabling are refused with the same error, and no entry
        // file is left behind.
        QCOMPARE(overLimit.set(true), Result<QJsonObject>(tooLong));
        QCOMPARE(overLimit.set(false), Result<QJsonObject>(tooLong));
        QVERIFY(!QFile::exists(overLimit.filePath()));

        // The autostart folder is a plain file.
        const QString notAFolder = folder.filePath(QStringLiteral("file"));
        // Creating a plain file at the autostart folder's path makes the folder impossible to use.
        QVERIFY(QFile(notAFolder).open(QIODevice::WriteOnly));
        QCOMPARE(LoginStart(QStringLiteral("/d"), program, notAFolder).set(true),
                 Result<QJsonObject>(cannotOpen));

        // Something that is not a file sits where the entry goes.
        const LoginStart blocked(QStringLiteral("/blocked"), program, folder.path());
        // A directory with a child at the entry's path makes both writing and removing the entry
        // fail.
        QVERIFY(QDir().mkpath(blocked.filePath() + QStringLiteral("/inside")));
        QCOMPARE(blocked.set(true), Result<QJsonObject>(cannotUpdate));
        QCOMPARE(blocked.set(false), Result<QJsonObject>(cannotUpdate));
    }

    void clockChangeAndResumeReachTheShell()
    {
        const int wallClock = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        QVERIFY(wallClock >= 0);
        qint64 suspendedMs = 0;
        // An hour between samples: only the clock event can trigger the resume check.
        auto shell = makeDesktopShell(QStringLiteral("/d"), false,
                                      {{}, {wallClock, [&suspendedMs] { return suspendedMs; }, 3600000}});
        QSignalSpy clock(shell.get(), &DesktopShell::clockChanged);
        QSignalSpy resumed(shell.get(), &DesktopShell::resumed);
        shell->start();

        // Each write is preceded by a change in suspended time: 200 ms must raise only
        // clockChanged, while the later 45000 ms jump must also raise resumed.
        suspendedMs += 200;  // too short to be a suspend
        writeCounter(wallClock);
        QTRY_COMPARE(clock.count(), 1);
        QCOMPARE(resumed.count(), 0);

        suspendedMs += 45000;
        writeCounter(wallClock);
        QTRY_COMPARE(clock.count(), 2);
        QCOMPARE(resumed.count(), 1);
    }

    void resumeIsFoundWithoutAClockEvent()
    {
        // The large starting value must not count as a resume by itself, which the wait and check
        // after start confirm; only growth after start matters.
        qint64 suspendedMs = 1000000;
        ClockSources sources;
        sources.suspendedMs = [&suspendedMs] { return suspendedMs; };
        // With no eventfd given, only the 10 ms periodic check can notice the 60000 ms jump.
        sources.resumeCheckMs = 10;
        auto shell = makeDesktopShell(QStringLiteral("/d"), false, {{}, sources});
        QSignalSpy clock(shell.get(), &DesktopShell::clockChanged);
        QSignalSpy resumed(shell.get(), &DesktopShell::resumed);
        shell->start();

        QTest::qWait(50);
        QCOMPARE(resumed.count(), 0);
        suspendedMs += 60000;
        QTRY_COMPARE(resumed.count(), 1);
        // Waiting again after the signal checks that later samples do not report the same jump a
        // second time.
        QTest::qWait(50);
        QCOMPARE(resumed.count(), 1);  // one resume, one signal
        // No eventfd was given, so clockChanged must never fire.
        QCOMPARE(clock.count(), 0);
    }

    void runsWithoutATrayHost()
    {
        // The test needs a session with no tray host, so it is skipped wherever one is present.
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this session has a tray host");
        auto shell = makeDesktopShell(QStringLiteral("/d"), true, {});
        shell->start();
        const QJsonObject expected{{QStringLiteral("startupSupported"), true},
                                   {QStringLiteral("notificationsSupported"), false},
                                   {QStringLiteral("trayAvailable"), false}};
        QCOMPARE(shell->capabilities(), expected);
        // With no tray, showing a notification and hiding the tray must run without failing, and
        // the capabilities must stay as they were.
        shell->showNotification(QStringLiteral("Toner low"), QStringLiteral("Printer 1"));
        shell->notificationsEnabled();
        shell->hideTray();
        QCOMPARE(shell->capabilities(), expected);
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestDesktopShell test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopshell.moc"
