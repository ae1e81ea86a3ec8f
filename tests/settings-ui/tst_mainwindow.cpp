/*
 * Tests how the main settings window reacts to its collector connection, using a scripted
 * collector that listens in a fresh temporary data folder for each test. init starts the collector
 * and scripts its cloud.state reply, openWindow builds a client and window and then connects them,
 * and cleanup tears everything down in reverse dependency order. Each test reads results from the
 * window's status bar, its navigation buttons and its page stack, all found by object name. The
 * connection tests call connectToCollector directly against missing, shared, unkeyed and keyed
 * folders to check the message each failure leaves.
 */
#include "ipc/IpcClient.h"
#include "settings-ui/CollectorConnection.h"
#include "settings-ui/MainWindow.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QtTest>

using namespace kvel;

namespace {

SecureBytes testKey()
{
    // A fixed 32-byte key that the scripted collector listens under; the client never has it
    // stored, which connectionFailures relies on for its last case.
    return SecureBytes(QByteArray(32, 'k'));
}

QString labelText(const QWidget &window, const char *name)
{
    // The label must exist under that object name: findChild returns nullptr otherwise and the
    // call would dereference it.
    return window.findChild<QLabel *>(QLatin1String(name))->text();
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_user;
    std::unique_ptr<test::TempDataDir> m_temp;
    std::unique_ptr<test::ScriptedCollector> m_collector;
    std::unique_ptr<IpcClient> m_client;
    std::unique_ptr<MainWindow> m_window;

    // The status bar's current message is the window's only report of connection state, so most
    // checks go through it.
    QString status() const { return m_window->statusBar()->currentMessage(); }

    // A window whose client is connected to the scripted collector.
    void openWindow()
    {
        m_client = std::make_unique<IpcClient>();
        // The window holds the client by reference, so the client must outlive it; cleanup
        // destroys the window before the client for this reason.
        m_window = std::make_unique<MainWindow>(*m_client);
        m_window->show();
        // QVERIFY failing here returns only from openWindow, not from the calling test.
        QVERIFY(m_collector->connectClient(*m_client));
    }

private Q_SLOTS:
    // Installation keys and their master key stay in folders of the test's own.
    void initTestCase() { QVERIFY(test::isolateUserFolders(m_user.path())); }

    void init()
    {
        m_temp = std::make_unique<test::TempDataDir>();
        m_collector = std::make_unique<test::ScriptedCollector>();
        QVERIFY(m_collector->listen(m_temp->filePath("data"), testKey()));
        // The window asks for cloud.state once the client is ready;
        // readyLoadsAndDisconnectKeepsNavigation waits for exactly that request.
        m_collector->reply("cloud.state", {{"generation", 3}, {"status", "disconnected"}});
    }

    void cleanup()
    {
        // The client is closed while the window still exists, then the window goes first (it
        // refers to the client), and the collector before the temporary folder it listens in.
        if (m_client)
            m_client->close();
        m_window.reset();
        m_client.reset();
        m_collector.reset();
        m_temp.reset();
    }

    void readyLoadsAndDisconnectKeepsNavigation()
    {
        openWindow();
        QVERIFY(m_collector->waitForRequests("cloud.state", 1));
        QTRY_COMPARE(status(), QStringLiteral("Connected to the local collector"));

        // Closing the collector side drops the connection; the window must still switch pages
        // afterwards.
        m_collector->close();
        QTRY_COMPARE(status(), QStringLiteral("Collector disconnected. Reopen settings to reconnect."));
        auto *pages = m_window->findChild<QStackedWidget *>("mainPages");
        // nav3 is clicked twice to show that clicking the current page keeps it, then 1 and 5;
        // page 5's title and subtitle are checked after the loop.
        for (int i : {3, 3, 1, 5}) {
            m_window->findChild<QPushButton *>(QStringLiteral("nav%1").arg(i))->click();
            QCOMPARE(pages->currentIndex(), i);
        }
        QCOMPARE(labelText(*m_window, "pageTitle"), QStringLiteral("Settings"));
        QCOMPARE(labelText(*m_window, "pageSubtitle"),
                 QStringLiteral("Set polling, supply alerts and background monitoring."));
    }

    void pageTitles_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("title");
        QTest::addRow("fleet") << 0 << "Printer fleet";
        QTest::addRow("cloud") << 1 << "Cloud sync";
        QTest::addRow("reports") << 2 << "Reports & backup";
        QTest::addRow("discovery") << 3 << "Discover printers";
        QTest::addRow("email") << 4 << "Email notifications";
    }

    void pageTitles()
    {
        QFETCH(int, page);
        QFETCH(QString, title);
        // This client is never connected: titles and navigation work without a collector.
        IpcClient client;
        MainWindow window(client);
        // A new window starts on page 0.
        QCOMPARE(labelText(window, "pageTitle"), QStringLiteral("Printer fleet"));
        auto *button = window.findChild<QPushButton *>(QStringLiteral("nav%1").arg(page));
        button->click();
        button->click(); // the page already shown: nothing else changes
        // Navigation buttons stay checked on a second click rather than toggling off.
        QVERIFY(button->isChecked());
        QCOMPARE(labelText(window, "pageTitle"), title);
        QCOMPARE(window.findChild<QStackedWidget *>("mainPages")->currentIndex(), page);
    }

    // The connection step's failures stay in the status bar: a folder that is not
    // there has no collector, one that others may open is no collector's.
    void connectionFailures()
    {
        IpcClient client;
        MainWindow window(client);
        const QString missing = m_temp->filePath("missing");
        // connectToCollector writes its failure into the window's status bar; the client is reused
        // across all three attempts.
        connectToCollector(client, window, missing);
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("Start the native collector before opening settings. No collector runs for ") + missing
                     + QStringLiteral(": the folder does not exist."));

        const QString shared = m_temp->filePath("shared");
        QVERIFY(QDir().mkdir(shared));
        // Owner rwx plus read and execute for others, so the folder is open to other users and
        // must be rejected.
        QVERIFY(QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                  | QFile::ExeOther));
        connectToCollector(client, window, shared);
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("Start the native collector before opening settings. "
                                "Private collector data or peer ownership could not be verified"));

        // The scripted collector listens under a key of its own; none is stored.
        connectToCollector(client, window, m_collector->directory());
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("Inkrow cannot access its secure local connection key Check secure storage and app signing."));
    }

    void connectsWithTheInstallationKey()
    {
        test::ScriptedCollector collector;
        // Unlike listen, this stores the key in the isolated user folders set up in initTestCase,
        // so the client can find it.
        QVERIFY(collector.listenWithInstallationKey(m_temp->filePath("keyed")));
        IpcClient client;
        MainWindow window(client);
        QSignalSpy ready(&client, &IpcClient::ready);
        connectToCollector(client, window, m_temp->filePath("keyed"));
        // Success is only the client's ready signal, given up to 10 seconds.
        QVERIFY(ready.wait(10000));
        client.close();
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
