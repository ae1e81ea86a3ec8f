// The discovery page against the real collector scanning a private subnet that
// exists only inside a network namespace the test makes; the found printer is
// added through the printer editor. The collector and the agent run inside the
// namespace; the window talks to the collector over its local socket as always.
#include "ipc/IpcClient.h"
#include "settings-ui/DiscoveryPanel.h"
#include "settings-ui/MainWindow.h"
#include "settings-ui/PrinterEditor.h"
#include "settings-ui/SettingsEntry.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

// This program run with this first argument, a network and the settings program's
// options is that program, driven as a person would: start a scan of the network,
// close the window once the scan shows.
const char *const settingsDriver = "--drive-settings";
QString drivenNetwork;

void driveWindow()
{
    static QElapsedTimer clock;
    clock.start();
    auto *tick = new QTimer(qApp);
    QObject::connect(tick, &QTimer::timeout, qApp, [tick] {
        if (clock.elapsed() > 60000)
            QCoreApplication::exit(3);
        MainWindow *window = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets())
            window = window != nullptr ? window : qobject_cast<MainWindow *>(top);
        if (window == nullptr)
            return;
        const QString status = window->findChild<QLabel *>("discoveryStatus")->text();
        auto *start = window->findChild<QPushButton *>("startDiscovery");
        if (status.contains(QLatin1String("addresses checked")) && !status.endsWith(QLatin1String("finished"))) {
            tick->stop();
            window->close();
        } else if (start->isEnabled() && status.isEmpty()) {
            window->findChild<QLineEdit *>("discoveryCidr")->setText(drivenNetwork);
            start->click();
        }
    });
    tick->start(50);
}

int runDrivenSettings(int argc, char **argv)
{
    drivenNetwork = QString::fromLocal8Bit(argv[2]);
    qAddPreRoutine([] { QTimer::singleShot(0, qApp, driveWindow); });
    argv[2] = argv[0];
    return settingsMain(argc - 2, argv + 2);
}

} // namespace

class TestDiscoveryWindow : public QObject {
    Q_OBJECT

    // Declared in the order of teardown, last first: the namespace outlives what runs in it.
    test::TempDataDir m_root;
    test::NetworkNamespace m_namespace;
    test::SnmpSim m_printer;
    test::CollectorProcess m_collector{QStringLiteral(KVEL_COLLECTOR_PATH)};
    QString m_net;
    QString m_dataDir;

    QString host(int last) const { return m_net + QString::number(last); }

private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("network namespaces need root");
        m_net = QStringLiteral("10.214.%1.").arg(QRandomGenerator::global()->bounded(256));
        // .1 is the collector's own address, .2 the printer; the rest of the /24
        // stays silent, so scanning all of it takes minutes.
        const QString failure = m_namespace.create({host(1) + "/24", host(2) + "/24"});
        if (!failure.isEmpty())
            QSKIP(qPrintable("no network namespace for the scan: " + failure));
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        const QString recording = m_root.filePath("public.snmprec");
        QVERIFY(QFile::copy(test::recordingPath("colour-mfp"), recording));
        m_printer.setAddress(QHostAddress(host(2)));
        m_printer.setPort(161);
        m_printer.setCommandPrefix(m_namespace.commandPrefix());
        QVERIFY2(m_printer.start({recording}), qPrintable(m_printer.log()));
        m_dataDir = m_root.filePath("data");
        m_collector.setCommandPrefix(m_namespace.commandPrefix());
        QVERIFY2(m_collector.start(m_dataDir), qPrintable(m_collector.log()));
    }

    void findAndAdd()
    {
        IpcClient client;
        QVERIFY(test::openCollectorWindow(client, m_dataDir));

        DiscoveryPanel panel(client);
        panel.setGeneration(0);
        QSignalSpy added(&panel, &DiscoveryPanel::printerAdded);
        panel.findChild<QLineEdit *>("discoveryCidr")->setText(m_net + "0/29");
        panel.findChild<QPushButton *>("startDiscovery")->click();
        auto *status = panel.findChild<QLabel *>("discoveryStatus");
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("6 of 6 addresses checked · 1 printer found · finished"),
                                  60000);
        auto *results = panel.findChild<QTableWidget *>();
        QCOMPARE(results->item(0, 0)->text(), host(2));
        QCOMPARE(results->item(0, 1)->text(), QStringLiteral("SHARP MX-3071"));

        results->setCurrentCell(0, 0);
        for (QPushButton *button : panel.findChildren<QPushButton *>())
            if (button->text() == QStringLiteral("Add selected printer…"))
                button->click();
        auto *editor = panel.findChild<PrinterEditor *>();
        QVERIFY(editor != nullptr);
        editor->findChild<QPushButton *>("detectPrinter")->click();
        auto *save = editor->findChild<QPushButton *>("addDetectedPrinter");
        QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 30000);
        save->click();
        QVERIFY(added.wait(20000));

        const QJsonArray items = m_collector.request("printers.list").value("result").toObject().value("items").toArray();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().toObject().value("host").toString(), host(2));
        QCOMPARE(items.first().toObject().value("name").toString(), QStringLiteral("SHARP MX-3071"));
        client.close();
    }

    // Closing the settings program's window mid-scan ends the scan: its page's
    // stop reaches the collector before the connection closes.
    void closingTheWindowEndsItsScan()
    {
        IpcClient observer;
        QVERIFY(test::openCollectorWindow(observer, m_dataDir));
        const auto scanning = [&observer] {
            return test::callCollector(observer, "discovery.state", {}, 10000)
                .value("result").toObject().value("running").toBool();
        };

        QProcess settings;
        settings.setProcessChannelMode(QProcess::ForwardedChannels);
        settings.start(QCoreApplication::applicationFilePath(),
                       {QLatin1String(settingsDriver), m_net + "0/24", "--data-dir", m_dataDir});
        QVERIFY(settings.waitForFinished(90000));
        QCOMPARE(settings.exitStatus(), QProcess::NormalExit);
        QCOMPARE(settings.exitCode(), 0); // 3: the scan never showed
        QTRY_VERIFY_WITH_TIMEOUT(!scanning(), 2000);
    }

    // Nothing keeps running inside the namespace.
    void cleanupTestCase()
    {
        m_collector.stop();
        m_printer.stop();
        QCOMPARE(m_namespace.processIds(), QList<qint64>());
    }
};

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], settingsDriver) == 0)
        return runDrivenSettings(argc, argv);
    QApplication application(argc, argv);
    TestDiscoveryWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_discoverywindow.moc"
