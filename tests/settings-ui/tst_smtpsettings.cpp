/*
 * Tests the SMTP section of the settings window against a scripted collector. Each test gets a
 * fresh SmtpPage from init and may seed the service record first. It then opens the page, edits
 * widgets found by object name, and checks the fields, the notice label and the "email.save"
 * parameters the collector recorded. Saves go through saved(), which counts the earlier save
 * requests so that it waits for exactly the new one, then for the expected notice and a re-enabled
 * Save button. sharedGeneration places the EmailNotifications page beside the section to check
 * that both pages follow one record generation.
 */
#include "settings-ui/EmailNotifications.h"
#include "settings-ui/SmtpSettings.h"
#include "tests/settings-ui/EmailTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest>

using namespace kvel;

namespace {

// The SMTP section, and beside it the notification page that shares its record.
struct SmtpPage : test::ScriptedConnection {
    // The scripted email service is built over the base's collector. "email.history" gets a
    // separate reply made by test::historyPage from the request parameters and 0.
    SmtpPage()
        : service(collector)
    {
        collector.respond("email.history", [](const QJsonObject &params) { return test::historyPage(params, 0); });
    }
    // The client is closed before host.reset() deletes the widgets, so the pages are torn down
    // after the connection has gone.
    ~SmtpPage()
    {
        client.close();
        host.reset();
    }

    // The host widget holds the SMTP section and, when asked, the notification page, both on the
    // same client. The page counts as loaded once Save becomes enabled, which it may take up to 10
    // s to do.
    bool open(bool withNotifications = false)
    {
        // The host owns the layout and both pages through Qt parenting, so resetting it deletes
        // smtp and notifications and leaves those raw pointers dangling.
        host = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(host.get());
        smtp = new SmtpSettings(client);
        layout->addWidget(smtp);
        if (withNotifications) {
            notifications = new EmailNotifications(client);
            layout->addWidget(notifications);
        }
        host->show();
        // && short-circuits, so a connection that fails to open returns false without waiting.
        return ScriptedConnection::open() && QTest::qWaitFor([this] { return save()->isEnabled(); }, 10000);
    }

    // Searches only below smtp, so the notification page's widgets need their own findChild. The
    // result is null when no child has that name.
    template <typename T = QLineEdit>
    T *find(const QString &name) const
    {
        return smtp->findChild<T *>(name);
    }
    QPushButton *save() const { return find<QPushButton>("smtpSave"); }
    QSpinBox *port() const { return find<QSpinBox>("smtpPort"); }
    QComboBox *security() const { return find<QComboBox>("smtpSecurity"); }
    QCheckBox *clearBox() const { return find<QCheckBox>("smtpClearPassword"); }
    QString notice() const { return find<QLabel>("smtpNotice")->text(); }
    QString passwordStatus() const { return find<QLabel>("smtpPasswordStatus")->text(); }
    // Takes the last recorded save, so it is only meaningful after at least one save; QList::last
    // on an empty list is undefined.
    QJsonObject lastSave() const { return collector.paramsOf("email.save").last(); }
    // Saves and waits for the reply.
    bool saved(const QString &notice = QStringLiteral("SMTP settings saved"))
    {
        // Counting first means an earlier save cannot satisfy the wait. In loadAndSave the second
        // call waits for two recorded saves.
        const int before = int(collector.paramsOf("email.save").size());
        save()->click();
        // A save counts as done only when the request arrived and the page shows the given notice
        // with Save enabled again, both within 10 s.
        return collector.waitForRequests("email.save", before + 1)
               && QTest::qWaitFor([&] { return this->notice() == notice && save()->isEnabled(); }, 10000);
    }

    test::ScriptedEmailService service;
    std::unique_ptr<QWidget> host;
    SmtpSettings *smtp = nullptr;
    EmailNotifications *notifications = nullptr;
};

// The notice the section shows when its own check refuses a save before anything is sent.
const QString checkMessage = QStringLiteral("Check email addresses, events and SMTP settings");

} // namespace

// Every test slot runs on a new SmtpPage built in init and destroyed in cleanup, so no record or
// widget state carries over.
class TestSmtpSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<SmtpPage> h;

private Q_SLOTS:
    void init()
    {
        // The scheme variable is set before any page is built.
        qputenv("KVEL_COLOR_SCHEME", "light");
        h = std::make_unique<SmtpPage>();
    }
    void cleanup() { h.reset(); }

    // The fields show the record; a stored port survives its security, and what
    // the user saves goes back whole beside the preferences it did not touch.
    void loadAndSave()
    {
        // Seeded before open, so the first load already shows these values.
        h->service.record.smtp = {{"host", "mail.example.net"}, {"port", 2465},          {"security", "tls"},
                                  {"username", "ops"},          {"senderName", "Fleet"}, {"senderEmail", "fleet@example.net"}};
        QVERIFY(h->open());
        QCOMPARE(h->find("smtpHost")->text(), QStringLiteral("mail.example.net"));
        QCOMPARE(h->port()->value(), 2465);
        // Index 1 is the "tls" entry; portFollowsSecurity shows it selects port 465, while index 0
        // selects 587.
        QCOMPARE(h->security()->currentIndex(), 1);
        QCOMPARE(h->find("smtpUsername")->text(), QStringLiteral("ops"));
        QCOMPARE(h->find("smtpSenderName")->text(), QStringLiteral("Fleet"));
        QCOMPARE(h->find("smtpSenderEmail")->text(), QStringLiteral("fleet@example.net"));
        QCOMPARE(h->notice(), QString()); // what apply wrote is no edit
        QCOMPARE(h->passwordStatus(), QStringLiteral("Password saved securely on this computer"));

        // Spaces and capitals are typed on purpose: the save sends them verbatim, and the reply
        // puts back the trimmed lower-case form checked below.
        h->find("smtpHost")->setText(" Relay.Example.NET ");
        QCOMPARE(h->notice(), QStringLiteral("Unsaved SMTP changes"));
        QVERIFY(h->saved());
        const QJsonObject params = h->lastSave();
        // The save carries the generation the page loaded; the reply's generation is used by the
        // next save.
        QCOMPARE(params.value("generation"), QJsonValue(1));
        QCOMPARE(params.value("config").toObject().value("smtp").toObject(),
                 (QJsonObject{{"host", " Relay.Example.NET "}, {"port", 2465}, {"security", "tls"}, {"username", "ops"},
                              {"senderName", "Fleet"}, {"senderEmail", "fleet@example.net"}}));
        // Preferences the section does not edit go back exactly as the record holds them.
        QCOMPARE(params.value("config").toObject().value("preferences").toObject(), h->service.record.preferences);
        QCOMPARE(h->find("smtpHost")->text(), QStringLiteral("relay.example.net")); // the stored form
        QVERIFY(h->saved()); // with the generation of the reply
        // Each reply advances the generation by one: 1 for the first save, then 2.
        QCOMPARE(h->lastSave().value("generation"), QJsonValue(2));
    }

    // The security choice sets its standard port, over one the user typed.
    void portFollowsSecurity()
    {
        // With no smtp in the record, security is at index 0 and the port at 587.
        QVERIFY(h->open());
        QCOMPARE(h->port()->value(), 587);
        // Trace: index 1 gives 465; the typed 2525 is then replaced by 587 on index 0; the typed
        // 2587 is replaced by 465 on index 1.
        h->security()->setCurrentIndex(1);
        QCOMPARE(h->port()->value(), 465);
        h->port()->setValue(2525);
        h->security()->setCurrentIndex(0);
        QCOMPARE(h->port()->value(), 587);
        h->port()->setValue(2587);
        h->security()->setCurrentIndex(1);
        QCOMPARE(h->port()->value(), 465);
        QCOMPARE(h->notice(), QStringLiteral("Unsaved SMTP changes"));
    }

    // Each row gives the typed text, whether the clear box is ticked, the expected passwordAction
    // and password parameters, and the record's status after the reply.
    void passwordActions_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("clear");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("status");
        QTest::newRow("keep") << "" << false << "preserve" << "" << "persistent";
        QTest::newRow("set") << "app-password 1" << false << "replace" << "app-password 1" << "persistent";
        // Ticking the box empties the typed text, so the clear row sends an empty password.
        QTest::newRow("clear") << "typed then cleared" << true << "clear" << "" << "unavailable";
    }

    // An empty field keeps the stored password, a typed one replaces it, the box
    // removes it; the field is empty after the reply.
    void passwordActions()
    {
        QFETCH(QString, typed);
        QFETCH(bool, clear);
        QFETCH(QString, action);
        QFETCH(QString, sent);
        QFETCH(QString, status);
        // Every row starts from a stored password.
        h->service.record.passwordStatus = QStringLiteral("persistent");
        QVERIFY(h->open());
        QLineEdit *password = h->find("smtpPassword");
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        password->setText(typed);
        h->clearBox()->setChecked(clear);
        // The box disables the field and empties it, so a clear never sends typed text.
        QCOMPARE(password->isEnabled(), !clear);
        QCOMPARE(password->text(), clear ? QString() : typed);

        QVERIFY(h->saved());
        QCOMPARE(h->lastSave().value("passwordAction"), QJsonValue(action));
        QCOMPARE(h->lastSave().value("password"), QJsonValue(sent));
        // Whatever the row, the reply leaves the field empty and enabled and the box unticked.
        QCOMPARE(password->text(), QString());
        QVERIFY(password->isEnabled());
        QVERIFY(!h->clearBox()->isChecked());
        // Only the clear action changes the record's status, to "unavailable".
        QCOMPARE(h->service.record.passwordStatus, status);
        QCOMPARE(h->notice(), QStringLiteral("SMTP settings saved"));
    }

    // A refused save empties the password field too and keeps the other edits.
    void refusedSaveForgetsPassword()
    {
        QVERIFY(h->open());
        h->find("smtpSenderName")->setText("Office printers");
        h->find("smtpPassword")->setText("secret");
        // Moving the record's generation past the page's makes the next save stale, so saved()
        // waits for the refusal notice instead.
        h->service.record.generation = 5; // saved elsewhere meanwhile
        QVERIFY(h->saved(QStringLiteral("Email settings changed; reload before saving")));
        QCOMPARE(h->find("smtpPassword")->text(), QString());
        QCOMPARE(h->find("smtpSenderName")->text(), QStringLiteral("Office printers"));
        // The refused request had still carried the typed password as a replacement.
        QCOMPARE(h->lastSave().value("passwordAction"), QJsonValue("replace"));

        // "email.changed" leaves a page with edits alone; Reload takes the record.
        h->collector.notify("email.changed");
        QVERIFY(test::requestBarrier(h->collector, h->client));
        QCOMPARE(h->find("smtpSenderName")->text(), QStringLiteral("Office printers"));
        h->find<QPushButton>("smtpReload")->click();
        // Reload replaces the edited sender name with the record's value.
        QTRY_COMPARE(h->find("smtpSenderName")->text(), QStringLiteral("Printers"));
        QVERIFY(h->saved());
        // After the reload the save carries the record's generation 5 and is accepted.
        QCOMPARE(h->lastSave().value("generation"), QJsonValue(5));
    }

    // An empty status reads like "unavailable". The keep placeholder appears only with the two
    // statuses that have a password.
    void statusTexts_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("placeholder"); // the password field's, never at odds with the status
        const QString keep = QStringLiteral("Leave blank to keep the saved password");
        QTest::newRow("persistent") << "persistent" << "Password saved securely on this computer" << keep;
        QTest::newRow("session") << "session" << "Password available for this session only; re-enter it after restarting"
                                 << keep;
        QTest::newRow("unavailable") << "unavailable"
                                     << "No password available; enter one if your server requires authentication" << "";
        QTest::newRow("missing") << "" << "No password available; enter one if your server requires authentication"
                                 << "";
    }
    void statusTexts()
    {
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QString, placeholder);
        h->service.record.passwordStatus = status;
        QVERIFY(h->open());
        QCOMPARE(h->passwordStatus(), text);
        QCOMPARE(h->find("smtpPassword")->placeholderText(), placeholder);
    }

    void localCheck_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // The empty-field rows count on notifications being on, as their names state.
        QTest::newRow("no sender while notifications are on") << "smtpSenderEmail" << "";
        QTest::newRow("no server while notifications are on") << "smtpHost" << "";
        QTest::newRow("sender without a domain") << "smtpSenderEmail" << "printers@";
        // 250 letters plus ".com" make 254 characters.
        QTest::newRow("host of 254 characters") << "smtpHost" << QString(250, 'a') + ".com";
        QTest::newRow("host with two dots") << "smtpHost" << "smtp..example.com";
    }

    // The section checks with the collector's model before it sends anything.
    void localCheck()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QVERIFY(h->open());
        h->find(field)->setText(value);
        QCOMPARE(h->find(field)->text(), value); // the field takes up to 256 characters
        h->save()->click();
        QCOMPARE(h->notice(), checkMessage);
        // No "email.save" is ever recorded, and the refused value stays in the field.
        QVERIFY(test::requestBarrier(h->collector, h->client));
        QCOMPARE(h->collector.paramsOf("email.save").size(), 0);
        QCOMPARE(h->find(field)->text(), value);
    }

    // The two pages share one record: a save on one makes the idle, unedited other
    // reload with the new generation; one with edits is refused until it reloads.
    void sharedGeneration()
    {
        // Both pages are built on the same client.
        QVERIFY(h->open(true));
        auto *recipients = h->notifications->findChild<QPlainTextEdit *>("emailRecipients");
        auto *notificationSave = h->notifications->findChild<QPushButton *>("emailSave");
        auto *notificationNotice = h->notifications->findChild<QLabel *>("emailNotice");
        // The notification page must finish its own load before it is edited.
        QTRY_VERIFY(notificationSave->isEnabled());

        // Clean notification page: it follows the SMTP save.
        h->find("smtpHost")->setText("relay.example.org");
        QVERIFY(h->saved());
        // The saving page itself ignores the event it caused while it waits.
        QTRY_COMPARE(h->collector.paramsOf("email.get").size(), 3);
        QVERIFY(h->settle());
        recipients->setPlainText("desk@example.org");
        notificationSave->click();
        QTRY_COMPARE(notificationNotice->text(), QStringLiteral("Notification settings saved"));
        // Trace, starting from generation 1: the SMTP save makes 2 and the notification save makes
        // 3.
        QCOMPARE(h->service.record.generation, qint64(3));
        QCOMPARE(h->service.record.smtp.value("host"), QJsonValue("relay.example.org"));

        // The SMTP page followed that save (its reload answered before the edits below);
        // now both have edits and the first wins.
        QTRY_COMPARE(h->collector.paramsOf("email.get").size(), 4);
        QVERIFY(h->settle());
        h->find("smtpSenderName")->setText("Help desk");
        recipients->setPlainText("desk@example.org\nlab@example.org");
        // The SMTP save wins with generation 4. The notification save still carries 3, so it is
        // refused and its edit stays on screen only.
        QVERIFY(h->saved());
        notificationSave->click();
        QTRY_COMPARE(notificationNotice->text(), QStringLiteral("Email settings changed; reload before saving"));
        QCOMPARE(recipients->toPlainText(), QStringLiteral("desk@example.org\nlab@example.org"));
        QCOMPARE(h->service.record.preferences.value("recipients"), QJsonValue(QJsonArray{"desk@example.org"}));
        QCOMPARE(h->service.record.smtp.value("senderName"), QJsonValue("Help desk"));
    }
};

QTEST_MAIN(TestSmtpSettings)
#include "tst_smtpsettings.moc"
