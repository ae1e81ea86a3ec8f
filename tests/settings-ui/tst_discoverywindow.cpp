// The discovery page against the real collector scanning a private subnet that
// exists only inside a network namespace the test makes; the found printer is
// added through the printer editor. The collector and the agent run inside the
// namespace; the window talks to the collector over its local socket as always.
#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"
#include "settings-ui/DiscoveryPanel.h"
#include "settings-ui/PrinterEditor.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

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
        KVEL_REQUIRE_FIXTURES("snmprec");
        if (::geteuid() != 0)
            QSKIP("network namespaces need root");
        m_net = QStringLiteral("10.214.%1.").arg(QRandomGenerator::global()->bounded(256));
        // .1 is the collector's own address, .2 the printer; the rest stay silent.
        const QString failure = m_namespace.create({host(1) + "/29", host(2) + "/29"});
        if (!failure.isEmpty())
            QSKIP(qPrintable("no network namespace for the scan: " + failure));
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        const QString recording = m_root.filePath("public.snmprec");
        QVERIFY(test::SnmpRec::writeWithPrinterStatus(test::fixturesDir() + "/snmprec/sharp.snmprec", recording));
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
        auto key = loadInstallationKey(m_dataDir, false);
        QVERIFY(std::holds_alternative<SecureBytes>(key));
        IpcClient client;
        QSignalSpy ready(&client, &IpcClient::ready);
        QVERIFY(!isError(client.open(m_dataDir, std::move(std::get<SecureBytes>(key)))));
        QVERIFY(ready.wait(20000));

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
        QCOMPARE(results->item(0, 1)->text(), QStringLiteral("SHARP MX-3570N"));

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
        QCOMPARE(items.first().toObject().value("name").toString(), QStringLiteral("SHARP MX-3570N"));
        client.close();
    }

    // Nothing keeps running inside the namespace.
    void cleanupTestCase()
    {
        m_collector.stop();
        m_printer.stop();
        QCOMPARE(m_namespace.processIds(), QList<qint64>());
    }
};

QTEST_MAIN(TestDiscoveryWindow)
#include "tst_discoverywindow.moc"
