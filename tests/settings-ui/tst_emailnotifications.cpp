/*
 * Tests the e-mail notification page against a scripted collector and a scripted e-mail service
 * holding one record of SMTP settings, preferences, delivery state, generation and toner
 * threshold. EmailPage owns the connection, the service, the page and a spy on client
 * notifications, and init builds a fresh one per test. Tests edit service.record before loaded()
 * opens the page, so the first email.get already returns the edited record. After loading they
 * send email.changed or settings.changed, wait through settle, and count email.get and
 * email.history requests to tell a full reload from a history-only refresh.
 */
#include "settings-ui/EmailNotifications.h"
#include "tests/settings-ui/EmailTestSupport.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace kvel;

namespace {

// The page on its own, connected to a scripted collector with an e-mail record
// and an empty history.
struct EmailPage : test::ScriptedConnection {
    // Every email.history request is answered by historyPage with the request's params and 0.
    EmailPage()
        : service(collector)
    {
        collector.respond("email.history", [](const QJsonObject &params) { return test::historyPage(params, 0); });
    }
    ~EmailPage()
    {
        client.close();
        page.reset();
    }

    // The page is built before the connection opens, so it sees the connection become ready;
    // shown=false keeps it hidden, which hiddenPageWaitsUntilShown uses to check that a hidden
    // page reads nothing.
    bool open(bool shown = true)
    {
        page = std::make_unique<EmailNotifications>(client);
        if (shown)
            page->show();
        return ScriptedConnection::open();
    }
    // Save turning enabled is taken as the sign that loading finished, waiting up to 10 s.
    bool loaded() { return open() && QTest::qWaitFor([this] { return save()->isEnabled(); }, 10000); }

    template <typename T = QWidget>
    T *find(const QString &name) const
    {
        return page->findChild<T *>(name);
    }
    QPushButton *save() const { return find<QPushButton>("emailSave"); }
    QPushButton *reloadButton() const
    {
        for (QPushButton *button : page->findChildren<QPushButton *>())
            if (button->text() == QLatin1String("Reload saved settings"))
                return button;
        return nullptr;
    }
    QString notice() const { return find<QLabel>("emailNotice")->text(); }
    // Event boxes are named emailEvent plus a suffix, so event("LowToner") finds
    // emailEventLowToner.
    QCheckBox *event(const char *suffix) const { return find<QCheckBox>(QStringLiteral("emailEvent") + suffix); }
    // Lists the seven event boxes in a fixed order.
    QList<QCheckBox *> events() const
    {
        QList<QCheckBox *> boxes;
        for (const char *suffix : {"Unreachable", "LowToner", "PaperJam", "PaperEmpty", "CoverOpen", "OtherFault", "Recovery"})
            boxes.append(event(suffix));
        return boxes;
    }
    int count(const QString &method) const { return int(collector.paramsOf(method).size()); }
    // Waits until the events sent so far were handled and what they asked for arrived.
    bool settle(int notifications)
    {
        return QTest::qWaitFor([&] { return spy.count() >= notifications; }, 10000)
               && test::requestBarrier(collector, client);
    }

    test::ScriptedEmailService service;
    std::unique_ptr<EmailNotifications> page;
    // The spy counts every notification since the page was built, so settle(n) waits for the n-th
    // one overall, not for n new ones since the last call.
    QSignalSpy spy{&client, &IpcClient::notification};
};

// The one notice shown when the local check refuses a save, whichever field is at fault.
const QString checkMessage = QStringLiteral("Check email addresses, events and SMTP settings");

} // namespace

class TestEmailNotifications : public QObject {
    Q_OBJECT

    std::unique_ptr<EmailPage> h;

private Q_SLOTS:
    void init()
    {
        // The colour scheme is set in the environment before the page is created.
        qputenv("KVEL_COLOR_SCHEME", "light");
        h = std::make_unique<EmailPage>();
    }
    void cleanup() { h.reset(); }

    // A hidden page reads nothing, on ready or on events; showing it reads the
    // settings and the newest history page.
    void hiddenPageWaitsUntilShown()
    {
        // Opened hidden, the page receives both events yet issues neither email.get nor
        // email.history.
        QVERIFY(h->open(false));
        h->collector.notify("email.changed");
        h->collector.notify("settings.changed");
        QVERIFY(h->settle(2));
        QCOMPARE(h->count("email.get"), 0);
        QCOMPARE(h->count("email.history"), 0);

        // Showing reads once: one email.get and one history request from row 0 with a page of 50.
        h->page->show();
        QTRY_VERIFY(h->save()->isEnabled());
        QCOMPARE(h->count("email.get"), 1);
        QCOMPARE(h->collector.paramsOf("email.history"), QList<QJsonObject>{QJsonObject({{"afterRow", 0}, {"limit", 50}})});
        QCOMPARE(h->find<QPlainTextEdit>("emailRecipients")->toPlainText(), QStringLiteral("ops@example.com"));
        QVERIFY(h->find<QCheckBox>("emailEnabled")->isChecked());
        QVERIFY(h->event("LowToner")->isChecked());
        QVERIFY(!h->event("Recovery")->isChecked());
    }

    // What apply writes is no edit; a box the user ticks is, and it holds back the
    // test e-mail and every event-driven reload until the user reloads.
    void editsHoldReloads()
    {
        h->service.record.preferences["events"] = QJsonArray{"unreachable", "recovery"};
        QVERIFY(h->loaded());
        QCOMPARE(h->notice(), QString());
        QVERIFY(h->event("Unreachable")->isChecked());
        QVERIFY(h->event("Recovery")->isChecked());
        QVERIFY(!h->event("LowToner")->isChecked());
        QVERIFY(h->find<QPushButton>("emailTest")->isEnabled());

        // Ticking a box after loading marks the page dirty, while the same boxes set by the load
        // did not, and the test button turns disabled.
        h->event("PaperJam")->setChecked(true);
        QCOMPARE(h->notice(), QStringLiteral("Unsaved changes — save before sending a test email"));
        QVERIFY(!h->find<QPushButton>("emailTest")->isEnabled());

        // The record's recipients change, yet the dirty page keeps its edits and its shown
        // recipients; only history is read again, giving two history requests against one
        // email.get.
        h->service.record.preferences["recipients"] = QJsonArray{"someone@example.com"};
        h->collector.notify("email.changed");
        h->collector.notify("settings.changed");
        QVERIFY(h->settle(2));
        QCOMPARE(h->count("email.get"), 1);
        QCOMPARE(h->count("email.history"), 2); // the dirty page refreshes only its history
        QVERIFY(h->event("PaperJam")->isChecked());
        QCOMPARE(h->find<QPlainTextEdit>("emailRecipients")->toPlainText(), QStringLiteral("ops@example.com"));

        // Reload drops the ticked box, shows the new recipients and enables the test button again.
        h->reloadButton()->click();
        QTRY_COMPARE(h->find<QPlainTextEdit>("emailRecipients")->toPlainText(), QStringLiteral("someone@example.com"));
        QVERIFY(!h->event("PaperJam")->isChecked());
        QVERIFY(h->find<QPushButton>("emailTest")->isEnabled());
    }

    void localCheck_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("recipients");
        QTest::addColumn<bool>("anyEvent");
        QTest::addColumn<QString>("savedHost");
        // Each row sets the enabled box, the recipient text, two event boxes and the saved host;
        // sent is the recipient array the save must carry.
        QTest::addColumn<QJsonValue>("sent"); // null: refused locally

        QStringList twenty;
        for (int i = 1; i <= 20; ++i)
            twenty.append(QStringLiteral("user%1@example.com").arg(i));
        QJsonArray twentySent;
        for (const QString &address : twenty)
            twentySent.append(address);
        const QString host = QStringLiteral("smtp.example.com");

        // Semicolons, commas and newlines all separate recipients, surrounding spaces are trimmed
        // and letter case is kept.
        QTest::newRow("semicolon and comma") << true << " a@example.com; b@Example.COM,c@example.com\n" << true << host
                                             << QJsonValue(QJsonArray{"a@example.com", "b@Example.COM", "c@example.com"});
        QTest::newRow("empty line skipped") << true << "a@example.com\n\nb@example.com" << true << host
                                            << QJsonValue(QJsonArray{"a@example.com", "b@example.com"});
        // A blank line is skipped, but a line of spaces or blanks after a final comma is refused.
        QTest::newRow("line of spaces") << true << "a@example.com\n   \nb@example.com" << true << host << QJsonValue();
        QTest::newRow("comma and blanks") << true << "a@example.com,  " << true << host << QJsonValue();
        QTest::newRow("not an address") << true << "ops at example.com" << true << host << QJsonValue();
        // Twenty addresses pass and twenty-one are refused.
        QTest::newRow("twenty") << true << twenty.join('\n') << true << host << QJsonValue(twentySent);
        QTest::newRow("twenty-one") << true << twenty.join('\n') + "\nextra@example.com" << true << host << QJsonValue();
        // With notifications off, no recipients, no events and no saved host still save, with an
        // empty recipient array.
        QTest::newRow("off and empty") << false << "" << false << "" << QJsonValue(QJsonArray());
        // With notifications on, missing events, recipients or a saved host each refuse the save.
        QTest::newRow("on without events") << true << "a@example.com" << false << host << QJsonValue();
        QTest::newRow("on without recipients") << true << "" << true << host << QJsonValue();
        QTest::newRow("on without a saved server") << true << "a@example.com" << true << "" << QJsonValue();
    }

    // Preferences are checked with the collector's own model before anything is
    // sent; a refusal keeps the edits.
    void localCheck()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, recipients);
        QFETCH(bool, anyEvent);
        QFETCH(QString, savedHost);
        QFETCH(QJsonValue, sent);
        h->service.record.smtp["host"] = savedHost;
        // Preferences start off and empty, so every value in the save comes from the edits made
        // below.
        h->service.record.preferences = {{"enabled", false}, {"recipients", QJsonArray()}, {"events", QJsonArray()}};
        QVERIFY(h->loaded());

        h->find<QCheckBox>("emailEnabled")->setChecked(enabled);
        h->find<QPlainTextEdit>("emailRecipients")->setPlainText(recipients);
        // PaperEmpty is ticked before Unreachable, yet the saved events list unreachable first, so
        // the order is the page's own, not the order of ticking.
        h->event("PaperEmpty")->setChecked(anyEvent);
        h->event("Unreachable")->setChecked(anyEvent);
        h->save()->click();
        if (sent.isNull()) {
            // The barrier lets any save the click might have sent arrive before the count of zero
            // is checked; a refusal keeps the typed text exactly and leaves save enabled.
            QVERIFY(test::requestBarrier(h->collector, h->client));
            QCOMPARE(h->count("email.save"), 0);
            QCOMPARE(h->notice(), checkMessage);
            QCOMPARE(h->find<QPlainTextEdit>("emailRecipients")->toPlainText(), recipients);
            QVERIFY(h->save()->isEnabled());
            return;
        }
        QVERIFY(h->collector.waitForRequests("email.save", 1));
        const QJsonObject params = h->collector.paramsOf("email.save").first();
        // The save carries the loaded record's generation and preserves the stored password
        // without a password field, and its smtp block is the saved one unchanged.
        QCOMPARE(params.value("generation"), QJsonValue(1));
        QCOMPARE(params.value("passwordAction"), QJsonValue("preserve"));
        QVERIFY(!params.contains("password"));
        const QJsonObject config = params.value("config").toObject();
        QCOMPARE(config.value("smtp").toObject(), h->service.record.smtp);
        QCOMPARE(config.value("preferences").toObject(),
                 (QJsonObject{{"enabled", enabled},
                              {"recipients", sent},
                              {"events", anyEvent ? QJsonArray{"unreachable", "paper-empty"} : QJsonArray()}}));
        QTRY_COMPARE(h->notice(), QStringLiteral("Notification settings saved"));
        // A successful save is followed by one more history read, two in all.
        QTRY_COMPARE(h->count("email.history"), 2);
    }

    // Each save carries the generation of the reply before it.
    void consecutiveSaves()
    {
        QVERIFY(h->loaded());
        for (int round = 0; round < 2; ++round) {
            // Round 0 ticks CoverOpen and round 1 unticks it, so each round has a change to save;
            // save stays disabled from the click until the reply.
            h->event("CoverOpen")->setChecked(round == 0);
            h->save()->click();
            QVERIFY(!h->save()->isEnabled());
            QTRY_COMPARE(h->notice(), QStringLiteral("Notification settings saved"));
            QTRY_VERIFY(h->save()->isEnabled());
        }
        const QList<QJsonObject> saves = h->collector.paramsOf("email.save");
        QCOMPARE(saves.size(), 2);
        QCOMPARE(saves.at(0).value("generation"), QJsonValue(1));
        QCOMPARE(saves.at(1).value("generation"), QJsonValue(2));
        // Saves at generations 1 and 2 leave the record at 3, each reply's generation becoming the
        // next save's.
        QCOMPARE(h->service.record.generation, qint64(3));
    }

    void deliveryNotice_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("testState");
        // error and testState are the delivery fields and recipients the per-recipient outcomes;
        // notice is the text expected after the reload.
        QTest::addColumn<QJsonArray>("recipients"); // each one's outcome of the latest test
        QTest::addColumn<QString>("notice");
        // Builds one per-recipient outcome; error defaults to empty.
        const auto outcome = [](const char *recipient, const char *state, const char *error = "") {
            return QJsonObject{{"recipient", recipient}, {"testState", state}, {"error", error}};
        };
        const QJsonObject refusedA = outcome("a@example.com", "failed", "recipient");
        const QJsonObject refusedB = outcome("b@example.com", "failed", "recipient");
        const QJsonObject acceptedC = outcome("c@example.com", "accepted");
        const QJsonObject acceptedD = outcome("d@example.com", "accepted");
        const QString refusedAddress =
            "Test email: Failed · The SMTP server refused a recipient address. Check the recipients.";

        // With no error each test state maps to its own phrase, and an empty state gives an empty
        // notice.
        QTest::newRow("nothing") << "" << "" << QJsonArray() << "";
        QTest::newRow("queued") << "" << "queued" << QJsonArray() << "Test email: Queued";
        QTest::newRow("accepted") << "" << "accepted" << QJsonArray() << "Test email: Accepted by SMTP";
        QTest::newRow("unconfirmed") << "" << "unconfirmed" << QJsonArray() << "Test email: Unconfirmed";
        QTest::newRow("failed test says why") << "authentication" << "failed" << QJsonArray()
                                              << "Test email: Failed · The SMTP server refused the username or password.";
        QTest::newRow("refused recipient") << "recipient" << "failed" << QJsonArray{refusedA} << refusedAddress;
        // send-failed adds its own sentence after an unconfirmed state.
        QTest::newRow("unknown class") << "send-failed" << "unconfirmed" << QJsonArray()
                                       << "Test email: Unconfirmed · The email could not be sent.";
        // An error given as a whole sentence is shown alone, with no state or recipient summary,
        // even beside per-recipient outcomes.
        QTest::newRow("collector's sentence") << "Local email storage is unavailable" << "accepted"
                                              << QJsonArray{refusedA, acceptedC} << "Local email storage is unavailable";
        // Whichever finished last, a refusal beside acceptances names who was refused.
        QTest::newRow("one of two refused, then one accepted")
            << "recipient" << "accepted" << QJsonArray{refusedA, acceptedC}
            << "Test email: Failed for a@example.com · The SMTP server refused this recipient address. Accepted by "
               "SMTP for the other recipient.";
        // Refused addresses are named in array order and the rest counted as accepted, here two of
        // four.
        QTest::newRow("two of four refused")
            << "recipient" << "failed" << QJsonArray{acceptedC, refusedA, acceptedD, refusedB}
            << "Test email: Failed for a@example.com, b@example.com · The SMTP server refused these recipient "
               "addresses. Accepted by SMTP for the other 2 recipients.";
        // When every recipient was refused, one is still queued, or another failure sits beside
        // the refusal, the general refused-address notice is shown instead of a per-recipient
        // split.
        QTest::newRow("all refused") << "recipient" << "failed" << QJsonArray{refusedA, refusedB} << refusedAddress;
        QTest::newRow("one still queued") << "recipient" << "failed"
                                          << QJsonArray{refusedA, outcome("c@example.com", "queued")} << refusedAddress;
        QTest::newRow("another failure beside")
            << "recipient" << "failed" << QJsonArray{outcome("d@example.com", "failed", "timeout"), acceptedC, refusedA}
            << refusedAddress;
    }

    // The delivery state of a reload reports the test e-mail; the threshold line
    // follows the collector's settings.
    void deliveryNotice()
    {
        QFETCH(QString, error);
        QFETCH(QString, testState);
        QFETCH(QJsonArray, recipients);
        QFETCH(QString, notice);
        // With no threshold in the record, 20% is shown on load.
        h->service.record.lowTonerPercent = QJsonValue::Undefined;
        QVERIFY(h->loaded());
        QCOMPARE(h->find<QLabel>("emailThreshold")->text(),
                 QStringLiteral("Low toner: 20% or below. Change this threshold in Settings."));

        h->service.record.delivery = {{"busy", false},
                                      {"paused", false},
                                      {"error", error},
                                      {"testState", testState},
                                      {"testRecipients", recipients}};
        h->service.record.lowTonerPercent = 7;
        h->collector.notify("settings.changed");
        QTRY_COMPARE(h->find<QLabel>("emailThreshold")->text(),
                     QStringLiteral("Low toner: 7% or below. Change this threshold in Settings."));
        // The notice is checked only after the threshold text changed, so the same reload has
        // already applied the delivery state.
        QCOMPARE(h->notice(), notice);
    }

    // The delivery state is shown when it is news: an old test result never comes
    // back over a newer notice, and the result of a new test always shows.
    void deliveryNewsOnly()
    {
        const QString refused = QStringLiteral(
            "Test email: Failed · The SMTP server refused a recipient address. Check the recipients.");
        h->service.record.preferences["enabled"] = false;
        h->service.record.delivery["error"] = "recipient";
        h->service.record.delivery["testState"] = "failed";
        // A failed test already in the record shows on the first load.
        QVERIFY(h->loaded());
        QCOMPARE(h->notice(), refused);

        // A save with no edits still goes through and replaces the failure notice.
        h->save()->click();
        QTRY_COMPARE(h->notice(), QStringLiteral("Notification settings saved"));
        h->collector.notify("email.changed");
        QVERIFY(h->settle(1));
        // The email.get count of two, not settle, is what confirms the event's reload was handled;
        // it brings back the same failure, which is not news and stays hidden.
        QTRY_COMPARE(h->count("email.get"), 2);
        QVERIFY(h->settle(1));
        QCOMPARE(h->notice(), QStringLiteral("Notification settings saved"));

        // Edits dropped by a reload take their notice with them.
        h->event("PaperJam")->setChecked(true);
        h->reloadButton()->click();
        QTRY_COMPARE(h->notice(), refused);

        // A newly queued test makes its next result news, so the same failure shows again after
        // email.changed.
        h->collector.reply("email.test", {{"queued", true}, {"recipients", 1}});
        h->find<QPushButton>("emailTest")->click();
        QTRY_COMPARE(h->notice(), QStringLiteral("Test queued. See the result below."));
        h->collector.notify("email.changed"); // failed again, the same way
        QTRY_COMPARE(h->notice(), refused);
    }

    void testButtonNeedsSavedSettings_data()
    {
        // Each row empties one saved field that sending a test needs.
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("key");
        QTest::newRow("no host") << "smtp" << "host";
        QTest::newRow("no sender") << "smtp" << "senderEmail";
        QTest::newRow("no recipients") << "preferences" << "recipients";
    }

    // A test always uses saved settings that can send: a server, a sender and at
    // least one recipient (notifications may be off).
    void testButtonNeedsSavedSettings()
    {
        QFETCH(QString, member);
        QFETCH(QString, key);
        // Notifications are off in every row, so the button depends only on the saved fields.
        h->service.record.preferences["enabled"] = false;
        if (member == "smtp")
            h->service.record.smtp[key] = "";
        else
            h->service.record.preferences[key] = QJsonArray();
        QVERIFY(h->loaded());
        QVERIFY(!h->find<QPushButton>("emailTest")->isEnabled());
    }

    // A test e-mail is one busy action: events wait for it, its outcome shows at the
    // next reload.
    void testEmail()
    {
        h->service.record.preferences["enabled"] = false;
        QVERIFY(h->loaded());
        auto *test = h->find<QPushButton>("emailTest");
        QVERIFY(test->isEnabled());

        // Holding email.test keeps the page busy: save, preview and the enabled box are all
        // disabled, and the request carries an empty object.
        h->collector.hold("email.test");
        test->click();
        QVERIFY(h->collector.waitForRequests("email.test", 1));
        QCOMPARE(h->collector.paramsOf("email.test").first(), QJsonObject());
        QVERIFY(!h->save()->isEnabled());
        QVERIFY(!h->find<QPushButton>("emailPreview")->isEnabled());
        QVERIFY(!h->find<QCheckBox>("emailEnabled")->isEnabled());
        h->service.record.delivery["testState"] = "queued";
        h->collector.notify("email.changed"); // ignored while busy
        QVERIFY(h->settle(1));
        QCOMPARE(h->count("email.get"), 1);

        // Answering the held request shows the queued notice, reads history again and enables
        // save.
        h->collector.answerHeld("email.test", 0, QJsonObject{{"queued", true}, {"recipients", 1}});
        QTRY_COMPARE(h->notice(), QStringLiteral("Test queued. See the result below."));
        QTRY_COMPARE(h->count("email.history"), 2);
        QVERIFY(h->save()->isEnabled());

        h->service.record.delivery["testState"] = "accepted";
        h->collector.notify("email.changed");
        QTRY_COMPARE(h->notice(), QStringLiteral("Test email: Accepted by SMTP"));

        // With the hold released the next test fails at once with a busy error, whose message
        // becomes the notice; history is still read again, four times in all, and the test button
        // stays enabled.
        h->collector.hold("email.test", false);
        h->collector.fail("email.test", Error{"busy", "A test email is already pending"});
        test->click();
        QTRY_COMPARE(h->notice(), QStringLiteral("A test email is already pending"));
        QTRY_COMPARE(h->count("email.history"), 4); // after an error too
        QVERIFY(test->isEnabled());
    }

    // A save cut off by a lost connection: the client fails it before it reports
    // the disconnection; the page is then idle and not loaded, and keeps the edits.
    void disconnectionDuringSave()
    {
        QVERIFY(h->loaded());
        h->collector.hold("email.save");
        h->event("Recovery")->setChecked(true);
        h->save()->click();
        QVERIFY(h->collector.waitForRequests("email.save", 1));
        // The spy is made after the save is logged, so it counts only the disconnection caused
        // below.
        QSignalSpy lost(&h->client, &IpcClient::disconnected);
        h->collector.close();
        QTRY_COMPARE(lost.count(), 1);
        // Save and preview stay disabled because nothing is loaded, while the enabled box stays
        // usable because the page is not busy, and the ticked edit is kept.
        QVERIFY(!h->save()->isEnabled());
        QVERIFY(!h->find<QPushButton>("emailPreview")->isEnabled());
        QVERIFY(h->find<QCheckBox>("emailEnabled")->isEnabled()); // not busy
        QVERIFY(h->event("Recovery")->isChecked());
        QCOMPARE(h->notice(), QStringLiteral("Local collector connection closed"));
    }
};

QTEST_MAIN(TestEmailNotifications)
#include "tst_emailnotifications.moc"
