/*
 * Drives a discovery panel against a scripted collector connection and checks what the panel sends
 * and shows as a subnet scan starts, polls, finishes, is refused, stopped, destroyed or cut off.
 * Each test gets a fresh connection and panel from init, with generation 5 and a canned empty
 * reply to discovery.cancel, so cancel requests can always be counted. Replies for discovery.start
 * and discovery.state are queued before startScan clicks start. The tests then wait on the panel's
 * widgets or on the collector's request log, finding widgets by object name or, for stop and add,
 * by caption.
 */
#include "settings-ui/DiscoveryPanel.h"
#include "settings-ui/PrinterEditor.h"
#include "tests/settings-ui/WindowTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

using namespace kvel;

namespace {

// Builds a scan-state reply in the shape the panel reads: progress counts, a running flag and one
// entry per requested printer, with hosts numbered from 1 upward in the last octet. The first
// printer always has an empty model and the rest share one model, so tests see both an empty and a
// prefilled name field; printers=3, for example, gives three entries whose third host ends in .3.
QJsonObject scanState(bool running, int checked, int total, int printers)
{
    QJsonArray found;
    for (int i = 0; i < printers; ++i)
        found.append(QJsonObject{{"host", QStringLiteral("192.168.40.%1").arg(i + 1)}, {"model", i == 0 ? "" : "LaserJet"}});
    return {{"running", running}, {"checked", checked}, {"total", total}, {"printers", found}, {"active", 0}, {"pending", 0}};
}

} // namespace

class TestDiscoveryPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScriptedConnection> m_c;
    std::unique_ptr<DiscoveryPanel> m_panel;

    // Returns the first panel button whose visible text matches exactly, or null when none does.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *candidate : m_panel->findChildren<QPushButton *>())
            if (candidate->text() == text)
                return candidate;
        return nullptr;
    }
    QPushButton *start() const { return m_panel->findChild<QPushButton *>("startDiscovery"); }
    QPushButton *stop() const { return button("Stop discovery"); }
    QPushButton *add() const { return button("Add selected printer…"); }
    QTableWidget *results() const { return m_panel->findChild<QTableWidget *>(); }
    QString status() const { return m_panel->findChild<QLabel *>("discoveryStatus")->text(); }

    // The click sends the request at once, so the tests queue the discovery.start reply before
    // calling this; the text is set exactly as given, spaces included.
    void startScan(const QString &cidr)
    {
        m_panel->findChild<QLineEdit *>("discoveryCidr")->setText(cidr);
        start()->click();
        QVERIFY(m_c->collector.waitForRequests("discovery.start", 1));
    }

private Q_SLOTS:
    // A fresh connection per test keeps request logs apart. The cancel reply is queued up front
    // because the stop, limit and destruction paths all send discovery.cancel. Generation 5 is
    // what progressUntilFinished expects in the start parameters.
    void init()
    {
        m_c = std::make_unique<test::ScriptedConnection>();
        m_c->collector.reply("discovery.cancel", {});
        QVERIFY(m_c->open());
        m_panel = std::make_unique<DiscoveryPanel>(m_c->client);
        m_panel->setGeneration(5);
    }

    void cleanup()
    {
        // The panel goes before the connection it was built on, so its teardown still has a
        // client.
        m_panel.reset();
        m_c.reset();
    }

    void progressUntilFinished()
    {
        m_c->collector.reply("discovery.start", scanState(true, 0, 254, 0));
        m_c->collector.reply("discovery.state", scanState(true, 100, 254, 1));
        // The leading space reaches the collector unchanged, so the panel passes the field text
        // through without trimming.
        startScan(" 192.168.40.0/24");
        QCOMPARE(m_c->collector.paramsOf("discovery.start").first(),
                 (QJsonObject{{"generation", 5}, {"cidr", " 192.168.40.0/24"}}));
        QVERIFY(!start()->isEnabled());
        QTRY_VERIFY(stop()->isEnabled());
        QVERIFY(m_c->collector.waitForRequests("discovery.state", 1));
        // One printer found gives the singular word; the finished reply below shows the plural for
        // three.
        QTRY_COMPARE(status(), QStringLiteral("100 of 254 addresses checked · 1 printer found"));
        QVERIFY(!add()->isEnabled());

        m_c->collector.reply("discovery.state", scanState(false, 254, 254, 3));
        QTRY_COMPARE(status(), QStringLiteral("254 of 254 addresses checked · 3 printers found · finished"));
        // Polls are counted after the not-running reply and again 1.3 s later; equal counts show
        // polling ended when running turned false.
        const int polls = m_c->collector.paramsOf("discovery.state").size();
        QTest::qWait(1300);
        QCOMPARE(m_c->collector.paramsOf("discovery.state").size(), polls); // the timer stopped
        QVERIFY(start()->isEnabled());
        QVERIFY(!stop()->isEnabled());
        QCOMPARE(results()->rowCount(), 3);
        QCOMPARE(results()->item(2, 0)->text(), QStringLiteral("192.168.40.3"));
        QVERIFY(!add()->isEnabled());
        // Add becomes enabled only once a row is current.
        results()->setCurrentCell(1, 0);
        QVERIFY(add()->isEnabled());
        // A scan that finished by itself sends no cancel.
        QCOMPARE(m_c->collector.paramsOf("discovery.cancel").size(), 0);
    }

    void refusedStart()
    {
        m_c->collector.fail("discovery.start", Error{"invalid-subnet", "Use a private IPv4 subnet /24 through /32"});
        // Even an empty subnet is sent, and the collector's refusal message becomes the status
        // while the buttons return to idle.
        startScan("");
        QTRY_COMPARE(status(), QStringLiteral("Use a private IPv4 subnet /24 through /32"));
        QVERIFY(start()->isEnabled());
        QVERIFY(!stop()->isEnabled());
        QVERIFY(m_c->settle());
        QCOMPARE(m_c->collector.paramsOf("discovery.cancel").size(), 0);
    }

    // Rows of 256 and 257 printers sit on either side of the panel's limit.
    void printerLimit_data()
    {
        QTest::addColumn<int>("printers");
        QTest::addRow("256 shown") << 256;
        QTest::addRow("257 stops") << 257;
    }

    void printerLimit()
    {
        QFETCH(int, printers);
        m_c->collector.reply("discovery.start", scanState(true, 0, 254, 0));
        m_c->collector.reply("discovery.state", scanState(true, 10, 254, printers));
        startScan("10.0.0.0/24");
        // At 256 every row shows; at 257 the whole reply is refused, the table stays empty, the
        // scan is cancelled and start is enabled again.
        if (printers <= 256) {
            QTRY_COMPARE(results()->rowCount(), 256);
            return;
        }
        QTRY_COMPARE(status(), QStringLiteral("Discovery response exceeds limit"));
        QCOMPARE(results()->rowCount(), 0);
        QVERIFY(m_c->collector.waitForRequests("discovery.cancel", 1));
        QVERIFY(start()->isEnabled());
    }

    // Stop cancels on the collector and a state reply that was under way is ignored.
    void stopDropsLateState()
    {
        m_c->collector.reply("discovery.start", scanState(true, 0, 254, 0));
        // Holding state requests keeps the first poll unanswered, so stop is clicked while it is
        // in flight.
        m_c->collector.hold("discovery.state");
        startScan("10.0.0.0/24");
        QVERIFY(m_c->collector.waitForRequests("discovery.state", 1));
        stop()->click();
        // The stopped status is set on the click itself, before any cancel reply.
        QCOMPARE(status(), QStringLiteral("Discovery stopped"));
        QVERIFY(m_c->collector.waitForRequests("discovery.cancel", 1));
        // The held poll is answered after stop with two printers; neither the status nor the table
        // may take them.
        m_c->collector.answerHeld("discovery.state", 0, scanState(true, 50, 254, 2));
        QVERIFY(m_c->settle());
        QCOMPARE(status(), QStringLiteral("Discovery stopped"));
        QCOMPARE(results()->rowCount(), 0);
        QVERIFY(start()->isEnabled());
    }

    void destroyedPageCancels()
    {
        m_c->collector.reply("discovery.start", scanState(true, 0, 254, 0));
        startScan("10.0.0.0/24");
        QTRY_VERIFY(stop()->isEnabled());
        // Destroying the panel mid-scan must by itself send discovery.cancel.
        m_panel.reset();
        QVERIFY(m_c->collector.waitForRequests("discovery.cancel", 1));
    }

    void lostConnection()
    {
        m_c->collector.reply("discovery.start", scanState(true, 0, 254, 0));
        startScan("10.0.0.0/24");
        QTRY_VERIFY(stop()->isEnabled());
        // Unlike a stop or a refusal, a lost connection leaves both buttons disabled.
        m_c->collector.close();
        QTRY_COMPARE(status(), QStringLiteral("Collector disconnected"));
        QVERIFY(!start()->isEnabled());
        QVERIFY(!stop()->isEnabled());
    }

    void unknownGeneration()
    {
        m_panel->setGeneration(-1);
        QVERIFY(!start()->isEnabled());
    }

    // A found printer opens the editor prefilled; each save is announced.
    void addFoundPrinter()
    {
        // A start reply that is already not running lists both printers at once, so no poll is
        // needed; printers.detect echoes the requested host back.
        m_c->collector.reply("discovery.start", scanState(false, 254, 254, 2));
        m_c->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            return QJsonObject{{"detectionId", "d"}, {"host", params.value("host")}, {"model", "M"}, {"readings", QJsonObject()}};
        });
        m_c->collector.reply("printers.addDetected", {{"id", "x"}});
        m_c->collector.reply("printers.cancelDetection", {});
        startScan("10.0.0.0/24");
        QTRY_COMPARE(results()->rowCount(), 2);
        QSignalSpy added(m_panel.get(), &DiscoveryPanel::printerAdded);
        // Row 0 has an empty model and so an empty name field; row 1 prefills the shared model as
        // the name.
        for (int row : {0, 1}) {
            results()->setCurrentCell(row, 0);
            add()->click();
            auto *editor = m_panel->findChild<PrinterEditor *>();
            QVERIFY(editor != nullptr);
            QCOMPARE(editor->windowTitle(), QStringLiteral("Add discovered printer"));
            QCOMPARE(editor->findChild<QLineEdit *>("printerHost")->text(), QStringLiteral("192.168.40.%1").arg(row + 1));
            QCOMPARE(editor->findChild<QLineEdit *>("printerName")->text(), row == 0 ? QString() : QStringLiteral("LaserJet"));
            editor->findChild<QPushButton *>("detectPrinter")->click();
            QTRY_VERIFY(editor->findChild<QPushButton *>("addDetectedPrinter")->isEnabled());
            editor->findChild<QPushButton *>("addDetectedPrinter")->click();
            QTRY_COMPARE(added.size(), row + 1);
            // The editor is gone after each add, so the next findChild reaches the new editor.
            QTRY_VERIFY(m_panel->findChild<PrinterEditor *>() == nullptr);
        }
        results()->setCurrentCell(0, 0);
        add()->click();
        // Rejecting an editor adds nothing, so the signal count stays at two.
        m_panel->findChild<PrinterEditor *>()->reject();
        QVERIFY(m_c->settle());
        QCOMPARE(added.size(), 2);
    }

    // A model that would break or reverse its line is shown, and offered as the
    // name, on one line and in order.
    void modelOnOneLine()
    {
        // Three control or formatting characters are put into the model; the expected text has
        // each replaced by one space, in the table cell and in the name field alike.
        const QString model = QString("Invoice") + QChar(0x202E) + "FDP.exe" + QChar(0x2028) + "B" + QChar(0x7F);
        // This reply leaves out active and pending, which scanState always sets.
        m_c->collector.reply("discovery.start",
                             {{"running", false}, {"checked", 1}, {"total", 1},
                              {"printers", QJsonArray{QJsonObject{{"host", "192.168.40.9"}, {"model", model}}}}});
        startScan("192.168.40.9/32");
        QTRY_COMPARE(results()->rowCount(), 1);
        QCOMPARE(results()->item(0, 1)->text(), QStringLiteral("Invoice FDP.exe B "));
        results()->setCurrentCell(0, 0);
        add()->click();
        auto *editor = m_panel->findChild<PrinterEditor *>();
        QVERIFY(editor != nullptr);
        QCOMPARE(editor->findChild<QLineEdit *>("printerName")->text(), QStringLiteral("Invoice FDP.exe B "));
        editor->reject();
    }
};

QTEST_MAIN(TestDiscoveryPanel)
#include "tst_discoverypanel.moc"
