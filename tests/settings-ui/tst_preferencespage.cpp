/*
 * Tests the preferences page of the settings window through a WindowHarness that owns the window
 * and a scripted collector. Each test scripts collector replies, holds or fails, opens the window,
 * then drives the page's spin boxes, check boxes and Save button. The checks cover clamping of
 * stored values, passing unknown settings keys back unchanged, keeping Save disabled until
 * settings have loaded and while a save is in flight, dropping stale reads, and keeping the stored
 * notification choice where the desktop has no notifications. The harness's collector also records
 * request parameters, so tests compare exactly what the page sent.
 */
#include "tests/settings-ui/WindowHarness.h"

#include <QCheckBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QtTest>

using namespace kvel;

class TestPreferencesPage : public QObject {
    Q_OBJECT

    std::unique_ptr<test::WindowHarness> h;

    // The Save button is found by its text, not by an object name.
    QPushButton *save() const { return h->button<QPushButton>("Save settings"); }
    QSpinBox *interval() const { return h->find<QSpinBox>("pollInterval"); }
    // The low-toner box has no object name used here; it is the first spin box whose suffix is
    // "%", or nullptr if none has one.
    QSpinBox *lowToner() const
    {
        for (QSpinBox *box : h->window->findChildren<QSpinBox *>())
            if (box->suffix() == QLatin1String("%"))
                return box;
        return nullptr;
    }

private Q_SLOTS:
    void init()
    {
        // The colour scheme is fixed before the harness builds the window.
        qputenv("KVEL_COLOR_SCHEME", "light");
        h = std::make_unique<test::WindowHarness>();
    }

    void cleanup() { h.reset(); }

    // Keys the page does not show go back unchanged; stored values out of range
    // are shown, and saved, clamped.
    void saveKeepsUnknownKeys()
    {
        // Stored values lie outside the page's ranges (5 seconds, 140 percent), and webPort and
        // developerMode are keys the page has no control for.
        h->collector.reply("settings.get", {{"intervalSeconds", 5}, {"lowTonerPercent", 140}, {"webPort", 8080},
                                            {"developerMode", true}, {"notifications", false}});
        // The save handler echoes the sent settings back as the stored object.
        h->collector.respond("settings.save", [](const QJsonObject &params) -> Result<QJsonObject> {
            return params.value("settings").toObject();
        });
        QVERIFY(h->open());
        QTRY_VERIFY(save()->isEnabled());
        // 5 seconds is raised to 15, and 140 percent is cut to 100.
        QCOMPARE(interval()->value(), 15);
        QCOMPARE(lowToner()->value(), 100);
        // The printer table is given the same clamped threshold through a property.
        QCOMPARE(h->find<QTableView>("printerTable")->property("lowTonerPercent").toInt(), 100);
        // No background key is stored, and the box comes up ticked; the saved object below then
        // carries background true.
        QVERIFY(h->find<QCheckBox>("backgroundMonitoring")->isChecked());
        QVERIFY(!h->find<QCheckBox>("printerNotifications")->isChecked());
        QTRY_VERIFY(h->find<QCheckBox>("loginStartup")->isEnabled()); // runtime.info says supported
        QVERIFY(!h->find<QCheckBox>("printerNotifications")->isEnabled());

        h->find<QCheckBox>("loginStartup")->setChecked(true);
        h->collector.hold("settings.save");
        save()->click();
        // Save turns off as soon as the request is sent, before any reply.
        QVERIFY(!save()->isEnabled());
        QVERIFY(h->collector.waitForRequests("settings.save", 1));
        // A fleet reload refreshes every action while the save is still out.
        h->collector.notify("printers.changed");
        // printers.changed makes the page list printers again; Save must stay off through that
        // refresh while the held save is unanswered.
        QVERIFY(h->collector.waitForRequests("printers.list", 2));
        QVERIFY(h->settle());
        QVERIFY(!save()->isEnabled());
        h->collector.hold("settings.save", false);
        // Index 0 is the first held save; it is answered with the settings it sent, which then
        // become the stored object.
        h->collector.answerHeld("settings.save", 0, h->collector.paramsOf("settings.save").first().value("settings").toObject());
        // Generation 0 comes from the harness's cloud state; webPort and developerMode are passed
        // back as read, and the clamped values are sent.
        QCOMPARE(h->collector.paramsOf("settings.save").first(),
                 (QJsonObject{{"generation", 0},
                              {"settings", QJsonObject{{"intervalSeconds", 15}, {"lowTonerPercent", 100}, {"webPort", 8080},
                                                       {"developerMode", true}, {"notifications", false},
                                                       {"background", true}, {"startAtLogin", true}}}}));
        QTRY_COMPARE(h->status(), QStringLiteral("Settings saved"));
        QVERIFY(save()->isEnabled());

        // A later save keeps the keys of the object the collector returned.
        h->collector.fail("settings.save", Error{"busy", "Cloud setup or sync is running"});
        interval()->setValue(60);
        save()->click();
        QTRY_COMPARE(h->status(), QStringLiteral("Cloud setup or sync is running"));
        // The failed request still carries webPort 8080 from the object the first save returned.
        QCOMPARE(h->collector.paramsOf("settings.save").last().value("settings").toObject().value("webPort").toInt(), 8080);
        // A failed save leaves the edited value in place and Save usable again.
        QCOMPARE(interval()->value(), 60);
        QVERIFY(save()->isEnabled());
    }

    // Save waits for the settings: it stays off before they arrive and after a
    // failed read, so a save can never replace keys the page never saw.
    void saveNeedsLoadedSettings()
    {
        h->collector.hold("settings.get");
        QVERIFY(h->open());
        QVERIFY(h->collector.waitForRequests("settings.get", 1));
        // Other requests answer while settings.get is held, so Add printer works but Save does
        // not.
        QVERIFY(h->settle()); // cloud state and page arrived meanwhile
        QVERIFY(h->button("Add printer")->isEnabled());
        QVERIFY(!save()->isEnabled());
        // A failed read leaves Save off.
        h->collector.answerHeld("settings.get", 0, Error{"storage", "Local storage operation failed"});
        QTRY_COMPARE(h->status(), QStringLiteral("Local storage operation failed"));
        QVERIFY(!save()->isEnabled());

        // settings.changed makes the page read settings again.
        h->collector.notify("settings.changed");
        QVERIFY(h->collector.waitForRequests("settings.get", 2));
        // Index 0 now names the second read, the first having been answered.
        h->collector.answerHeld("settings.get", 0, QJsonObject{{"intervalSeconds", 300}, {"lowTonerPercent", 10}});
        QTRY_VERIFY(save()->isEnabled());
        QCOMPARE(interval()->value(), 300);
    }

    // Of two reads in flight only the newer one lands.
    void staleReadDropped()
    {
        h->collector.hold("settings.get");
        QVERIFY(h->open());
        QVERIFY(h->collector.waitForRequests("settings.get", 1));
        h->collector.notify("settings.changed");
        QVERIFY(h->collector.waitForRequests("settings.get", 2));
        // The newer read (index 1) is answered first with 900, then the older one with 60.
        h->collector.answerHeld("settings.get", 1, QJsonObject{{"intervalSeconds", 900}});
        h->collector.answerHeld("settings.get", 0, QJsonObject{{"intervalSeconds", 60}});
        QTRY_COMPARE(interval()->value(), 900);
        // settle lets the older reply arrive; the value must still be 900.
        QVERIFY(h->settle());
        QCOMPARE(interval()->value(), 900);
    }

    void notificationChoice_data()
    {
        QTest::addColumn<bool>("supported");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("ticked");
        // Rows: unsupported keeps a stored true and adds nothing when absent; supported ticks the
        // box when absent and saves true, and passes a stored false back.
        QTest::addColumn<QJsonValue>("saved");  // undefined: the saved object has no such key
        // Undefined marks rows whose stored object omits notifications entirely.
        const QJsonValue absent(QJsonValue::Undefined);
        QTest::addRow("unsupported, on") << false << QJsonValue(true) << false << QJsonValue(true);
        QTest::addRow("unsupported, absent") << false << absent << false << absent;
        QTest::addRow("supported, absent") << true << absent << true << QJsonValue(true);
        QTest::addRow("supported, off") << true << QJsonValue(false) << false << QJsonValue(false);
    }

    // Where the desktop cannot show notifications the box is unticked and says
    // why; saving the other preferences keeps the stored choice.
    void notificationChoice()
    {
        QFETCH(bool, supported);
        QFETCH(QJsonValue, stored);
        QFETCH(bool, ticked);
        QFETCH(QJsonValue, saved);
        QJsonObject settings{{"intervalSeconds", 1800}, {"lowTonerPercent", 20}};
        if (!stored.isUndefined())
            settings.insert("notifications", stored);
        h->collector.reply("settings.get", settings);
        // runtime.info is scripted per row; startup stays supported so the login box's enabling
        // shows the reply has arrived.
        h->collector.reply("runtime.info", {{"startupSupported", true}, {"notificationsSupported", supported}});
        h->collector.reply("settings.save", settings);
        QVERIFY(h->open());
        QTRY_VERIFY(save()->isEnabled());
        QTRY_VERIFY(h->find<QCheckBox>("loginStartup")->isEnabled()); // runtime.info arrived
        auto *box = h->find<QCheckBox>("printerNotifications");
        QCOMPARE(box->isEnabled(), supported);
        QCOMPARE(box->isChecked(), ticked);
        // The tooltip explains the disabled box only when notifications are unsupported.
        QCOMPARE(box->toolTip().contains("no notification service"), !supported);

        save()->click();
        QVERIFY(h->collector.waitForRequests("settings.save", 1));
        // value() returns Undefined for a missing key, so the absent rows compare against
        // Undefined.
        QCOMPARE(h->collector.paramsOf("settings.save").first().value("settings").toObject().value("notifications"),
                 saved);
    }

    void quitCollector()
    {
        h->collector.reply("runtime.quit", {{"stopping", true}});
        QVERIFY(h->open());
        h->find<QPushButton>("quitInkrow")->click();
        QVERIFY(h->collector.waitForRequests("runtime.quit", 1));
        // Quit sends runtime.quit with an empty parameter object.
        QCOMPARE(h->collector.paramsOf("runtime.quit").first(), QJsonObject());
    }
};

QTEST_MAIN(TestPreferencesPage)
#include "tst_preferencespage.moc"
