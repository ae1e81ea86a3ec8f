// The cloud page against a scripted collector: state rendering, the control rules,
// schedule, sync and setup actions, stale replies, sign-in and printer mapping.
#include "settings-ui/CloudSettings.h"
#include "tests/settings-ui/WindowHarness.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QtTest>

using namespace kvel;

namespace {

// Address used both as a registered server and as a typed sign-in server; tests compare it with
// variants that add blanks or a trailing slash.
const QString server = QStringLiteral("https://cloud.example.com");

// Takes base by value and overwrites any key that extra also has. For example,
// cloudState({{"generation", 4}}) keeps every default but gives generation 4, and an empty extra
// returns the defaults unchanged.
QJsonObject merged(QJsonObject base, const QJsonObject &extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// A "cloud.state" reply of a collector that never connected, with changes.
QJsonObject cloudState(const QJsonObject &extra = {})
{
    // The defaults use generation 3, and many tests expect it back as the "generation" parameter
    // of their requests. The schedule zone Asia/Kuala_Lumpur is why rendered times carry +08.
    return merged({{"generation", 3},
                   {"enabled", false},
                   {"serverUrl", ""},
                   {"customerId", ""},
                   {"status", "disconnected"},
                   {"schedule", QJsonObject{{"start", "10:00"}, {"end", "17:00"}, {"timezone", "Asia/Kuala_Lumpur"}}},
                   {"nextSync", QJsonValue::Null},
                   {"lastSync", QJsonValue::Null},
                   {"error", QJsonValue::Null},
                   {"bindings", QJsonArray()},
                   {"credentialMode", "unavailable"},
                   {"installationId", "install-1"},
                   {"installationPublicKey", "PUBLIC-KEY"},
                   {"syncing", false},
                   {"pendingSetup", false},
                   {"pending", 0},
                   {"quarantined", 0},
                   {"dropped", 0}},
                  extra);
}

// Builds ids cust-1 to cust-count and names Customer 1 to Customer count. A count of 0 gives an
// empty list, and signIn then waits forever for a filled customer box.
QJsonArray customers(int count)
{
    QJsonArray list;
    for (int i = 1; i <= count; ++i)
        list.append(QJsonObject{{"id", QStringLiteral("cust-%1").arg(i)}, {"name", QStringLiteral("Customer %1").arg(i)}});
    return list;
}

// An undefined uniqueId leaves the key out entirely, so the page has to fall back to the cloud id.
// Any other value, including a number, is stored as given.
QJsonObject cloudPrinter(const QString &id, const QJsonValue &uniqueId)
{
    QJsonObject printer{{"id", id}};
    if (!uniqueId.isUndefined())
        printer.insert(QStringLiteral("uniqueId"), uniqueId);
    return printer;
}

} // namespace

// Each test function gets a fresh scripted connection, page and spy from init(), and loses them
// again in cleanup().
class TestCloudSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScriptedConnection> m_c;
    // Built on m_c's client, so it must be destroyed before m_c.
    std::unique_ptr<CloudSettings> m_page;
    // Counts stateChanged emissions. showState uses the count as proof that a reply was rendered,
    // and its last entry holds the rendered state object.
    std::unique_ptr<QSignalSpy> m_states;

    // Unlike WindowHarness::find, ends the test program on a missing name instead of returning
    // null, so later dereferences need no checks.
    template <typename T = QWidget>
    T *find(const QString &name) const
    {
        T *found = m_page->findChild<T *>(name);
        if (found == nullptr)
            qFatal("no widget %s", qPrintable(name));
        return found;
    }
    // Matches the visible text exactly, so a renamed button ends the program through qFatal rather
    // than silently returning null.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *candidate : m_page->findChildren<QPushButton *>())
            if (candidate->text() == text)
                return candidate;
        qFatal("no button %s", qPrintable(text));
    }
    QString text(const QString &label) const { return find<QLabel>(label)->text(); }
    QComboBox *customerBox() const { return find<QComboBox>("cloudCustomer"); }
    QComboBox *localBox() const { return find<QComboBox>("localPrinter"); }
    QComboBox *remoteBox() const { return find<QComboBox>("remotePrinter"); }
    QTableWidget *bindings() const { return find<QTableWidget>("cloudBindings"); }
    // The scripted collector inside the current connection; it is invalid once m_c is reset in
    // cleanup.
    test::ScriptedCollector &collector() { return m_c->collector; }

    // Shows the state as the main window's reload would, and waits until it was rendered.
    void showState(const QJsonObject &state)
    {
        // The reply is scripted before reload() so that the request reload() sends finds it
        // waiting.
        collector().reply("cloud.state", state);
        // The count is taken before the reload so that only a newly rendered state ends the wait.
        // Waiting on text instead could pass on stale content.
        const qsizetype before = m_states->size();
        m_page->reload();
        QTRY_VERIFY(m_states->size() > before);
    }
    // Signs in and waits until the first customer's printers are listed.
    void signIn(const QJsonArray &customerList = customers(1), const QJsonArray &printers = {})
    {
        // Scripts all three replies a sign-in triggers before clicking: login, printer-support
        // preparation and the first customer's cloud printers.
        collector().reply("cloud.login", {{"customers", customerList}});
        collector().reply("cloud.printerSupport.prepare", {{"available", true}});
        collector().reply("cloud.printers", {{"items", printers}});
        find<QLineEdit>("cloudUsername")->setText("alice");
        find<QLineEdit>("cloudPassword")->setText("secret");
        find<QPushButton>("cloudLogin")->click();
        // Both conditions are needed. A filled customer box alone could be seen while the login is
        // still busy, and the re-enabled button marks the end of that busy state.
        QTRY_VERIFY(customerBox()->count() > 0 && find<QPushButton>("cloudLogin")->isEnabled());
        // With the default empty printer list this waits for a count of 0, which holds at once; it
        // only matters when printers are passed.
        QTRY_COMPARE(remoteBox()->count(), printers.size());
    }
    void typeServer(const QString &address) { find<QLineEdit>("serverUrl")->setText(address); }
    // Maps the local printer at index local to the unique ID typed or chosen.
    void map(int local, const QString &uniqueId)
    {
        // The local printer is chosen by index, and the remote box's edit text is set as if typed.
        // That lets tests use unique IDs the cloud list does not contain.
        localBox()->setCurrentIndex(local);
        remoteBox()->setEditText(uniqueId);
        find<QPushButton>("addMapping")->click();
    }
    // Every control that needs a ready collector, by name or text, and whether it is on.
    QStringList enabledControls() const
    {
        // Names are appended in the fixed order of the two lists below, so QCOMPARE against an
        // expected list also checks order.
        QStringList on;
        // The named buttons are looked up by object name.
        for (const char *name : {"cloudLogin", "addMapping", "enrollCloud", "resumeSetup", "cancelSetup",
                                 "recoverRegistration", "saveCloudSchedule"})
            if (find<QPushButton>(QLatin1String(name))->isEnabled())
                on.append(QLatin1String(name));
        // These buttons have no object name and are looked up by their text.
        for (const char *label : {"Sync now", "Remove mapping", "Next local page"})
            if (button(QLatin1String(label))->isEnabled())
                on.append(QLatin1String(label));
        return on;
    }

private Q_SLOTS:
    // Runs once before all tests. A fixed process zone and US English locale keep time texts such
    // as "9:05 PM" the same on every machine; the page still converts into the schedule's own
    // zone.
    void initTestCase()
    {
        qputenv("TZ", "UTC");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Runs before every test function and every data row.
    void init()
    {
        m_c = std::make_unique<test::ScriptedConnection>();
        collector().respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 2);
        });
        // A default state is scripted before open so that any state request sent during startup is
        // answered.
        collector().reply("cloud.state", cloudState());
        QVERIFY(m_c->open());
        // The page is built only after open() succeeded, so it starts on a connected client.
        m_page = std::make_unique<CloudSettings>(m_c->client);
        m_page->show();
        // Created after show(), so the spy counts only states rendered from here on.
        m_states = std::make_unique<QSignalSpy>(m_page.get(), &CloudSettings::stateChanged);
    }

    // Tears down in reverse order of creation: the spy before the page it watches, then the page
    // before the connection whose client it was built on.
    void cleanup()
    {
        m_states.reset();
        m_page.reset();
        m_c.reset();
    }

    // Each row gives a state and the four label texts expected from it.
    void stateRendering_data()
    {
        QTest::addColumn<QJsonObject>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("nextSync");
        QTest::addColumn<QString>("lastSync");
        QTest::addColumn<QString>("queue");
        // Pluralised counts joined by two spaces, a middle dot and two spaces.
        const QString empty = QStringLiteral("0 pending uploads  ·  0 quarantined  ·  0 dropped");
        // The default state renders with placeholders for both sync times.
        QTest::addRow("never connected") << cloudState() << "Cloud sync off · disconnected"
                                         << "Not scheduled" << "Not yet recorded" << empty;
        // A null status word renders as "Not registered".
        QTest::addRow("no status word") << cloudState({{"status", QJsonValue::Null}}) << "Cloud sync off · Not registered"
                                        << "Not scheduled" << "Not yet recorded" << empty;
        // The zone is +08, so a next sync at 13:05 UTC renders as 9:05 PM and a last sync at 09:00
        // UTC as 5:00 PM. Both ignore the UTC set in initTestCase.
        QTest::addRow("active and syncing")
            << cloudState({{"enabled", true}, {"status", "active"}, {"syncing", true},
                           {"nextSync", "2026-03-04T13:05:00.000Z"}, {"lastSync", "2026-03-03T09:00:00.000Z"},
                           {"pending", 4}, {"quarantined", 2}, {"dropped", 7}})
            << "Cloud sync enabled · active · Syncing…"
            << "4 Mar, 9:05 PM +08" << "3 Mar, 5:00 PM +08"
            << "4 pending uploads  ·  2 quarantined  ·  7 dropped";
        // A count of one takes the singular "upload".
        QTest::addRow("one pending upload")
            << cloudState({{"status", "active"}, {"pending", 1}}) << "Cloud sync off · active" << "Not scheduled"
            << "Not yet recorded" << "1 pending upload  ·  0 quarantined  ·  0 dropped";
        // The same instant as above shows as 2:05 PM CET once the schedule names a one-hour zone,
        // which proves the schedule's zone is used.
        QTest::addRow("schedule zone")
            << cloudState({{"enabled", true}, {"status", "suspended"},
                           {"schedule", QJsonObject{{"start", "08:00"}, {"end", "09:00"}, {"timezone", "Europe/Berlin"}}},
                           {"nextSync", "2026-03-04T13:05:00.000Z"}})
            << "Cloud sync enabled · suspended" << "4 Mar, 2:05 PM CET" << "Not yet recorded" << empty;
        // With sync off the next sync shows "Not scheduled" even though a time was sent, while the
        // last sync is still shown.
        QTest::addRow("sync off has no next sync")
            << cloudState({{"nextSync", "2026-03-04T13:05:00.000Z"}, {"lastSync", "2026-03-03T09:00:00.000Z"}})
            << "Cloud sync off · disconnected" << "Not scheduled" << "3 Mar, 5:00 PM +08" << empty;
        // The credential mode, pending setup and error each add their own line under the status
        // line, in this order.
        QTest::addRow("every line")
            << cloudState({{"status", "revoked"}, {"credentialMode", "session"}, {"pendingSetup", true},
                           {"setupServerUrl", server}, {"error", "Device clock is earlier than the last successful sync."}})
            << "Cloud sync off · revoked\n"
               "Credentials last only for this collector session. Sign in again after restart.\n"
               "Setup is pending. Sign in to its server, then resume or cancel.\n"
               "Device clock is earlier than the last successful sync."
            << "Not scheduled" << "Not yet recorded" << empty;
        // A number and an unparsable word both fall back to placeholders.
        QTest::addRow("next sync not text") << cloudState({{"nextSync", 17}, {"lastSync", "yesterday"}})
                                            << "Cloud sync off · disconnected" << "Not scheduled" << "Not yet recorded"
                                            << empty;
        // With sync on, an unreadable next sync shows "Not yet recorded" rather than "Not
        // scheduled".
        QTest::addRow("next sync unreadable")
            << cloudState({{"enabled", true}, {"nextSync", "soon"}}) << "Cloud sync enabled · disconnected"
            << "Not yet recorded" << "Not yet recorded" << empty;
    }
    void stateRendering()
    {
        QFETCH(QJsonObject, state);
        QFETCH(QString, status);
        QFETCH(QString, nextSync);
        QFETCH(QString, lastSync);
        QFETCH(QString, queue);
        // Before any state arrives the status shows the connecting text, so the row's status must
        // come from showState.
        QCOMPARE(text("cloudStatus"), QStringLiteral("Connecting to the local collector…"));
        showState(state);
        QCOMPARE(text("cloudStatus"), status);
        QCOMPARE(text("nextSyncValue"), nextSync);
        QCOMPARE(text("lastSyncValue"), lastSync);
        QCOMPARE(text("cloudQueue"), queue);
        QCOMPARE(text("collectorInstallation"), QStringLiteral("install-1"));
        QCOMPARE(text("collectorAccessIdentity"), QStringLiteral("PUBLIC-KEY"));
        // The emitted state must equal the received object exactly, with nothing dropped or added.
        QCOMPARE(m_states->last().first().value<Json>(), state);
        QCOMPARE(find<QCheckBox>("cloudEnabled")->isChecked(), state.value("enabled").toBool());
        const QJsonObject schedule = state.value("schedule").toObject();
        QCOMPARE(find<QLineEdit>("cloudTimezone")->text(), schedule.value("timezone").toString());
        const QList<QTimeEdit *> times = m_page->findChildren<QTimeEdit *>();
        // Assumes findChildren returns the start editor before the end editor.
        QCOMPARE(times.at(0)->time().toString("HH:mm"), schedule.value("start").toString());
        QCOMPARE(times.at(1)->time().toString("HH:mm"), schedule.value("end").toString());
    }

    // Checks which controls are on as the state, the sign-in and the busy flag change.
    void controlsFollowStateAndConnection()
    {
        // Before any state arrives every control is off.
        QCOMPARE(enabledControls(), QStringList());
        showState(cloudState());
        QTRY_COMPARE(localBox()->count(), 2);
        // Without a sign-in, sync or pending setup, only sign-in and schedule saving are offered.
        // The local box check first ensures the list load has also finished.
        QCOMPARE(enabledControls(), (QStringList{"cloudLogin", "saveCloudSchedule"}));
        showState(cloudState({{"enabled", true}}));
        // "Sync now" only needs sync enabled in the state, not a sign-in.
        QVERIFY(button("Sync now")->isEnabled());
        signIn(customers(1));
        // A sign-in adds mapping, enrolment and removal. Resume, cancel and recover stay off
        // because this state has no pending setup and no registration.
        QCOMPARE(enabledControls(), (QStringList{"cloudLogin", "addMapping", "enrollCloud", "saveCloudSchedule",
                                                 "Sync now", "Remove mapping"}));
        QVERIFY(customerBox()->isEnabled());

        showState(cloudState({{"enabled", true}, {"syncing", true}}));
        // A syncing state turns every listed control off.
        QCOMPARE(enabledControls(), QStringList());
        QVERIFY(customerBox()->isEnabled()); // needs only the sign-in

        // A schedule the customer page in the cloud manages cannot be edited here.
        showState(cloudState({{"customerScheduleManaged", true}}));
        QPushButton *save = find<QPushButton>("saveCloudSchedule");
        QVERIFY(!save->isEnabled());
        QCOMPARE(save->text(), QStringLiteral("Managed on customer page in cloud"));
        QVERIFY(!find<QLineEdit>("cloudTimezone")->isEnabled());
        for (QTimeEdit *edit : m_page->findChildren<QTimeEdit *>())
            QVERIFY(!edit->isEnabled());
        QVERIFY(find<QCheckBox>("cloudEnabled")->isEnabled());
        // Clearing the flag restores both the button's text and its enabled state.
        showState(cloudState({{"customerScheduleManaged", false}}));
        QVERIFY(save->isEnabled());
        QCOMPARE(save->text(), QStringLiteral("Save sync settings"));
        QVERIFY(find<QLineEdit>("cloudTimezone")->isEnabled());
    }

    // The first rendered state picks the tab and fills the server field. The tab is 1 when nothing
    // is registered, otherwise 0.
    void firstStateChoosesTabAndAddress_data()
    {
        QTest::addColumn<QJsonObject>("state");
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("address");
        QTest::addRow("not registered") << cloudState() << 1 << "";
        QTest::addRow("registered") << cloudState({{"serverUrl", server}}) << 0 << server;
        // A pending setup's server wins over the registered one for the address field.
        QTest::addRow("pending setup") << cloudState({{"serverUrl", server}, {"pendingSetup", true},
                                                      {"setupServerUrl", "https://other.example.com"}})
                                       << 0 << "https://other.example.com";
    }
    void firstStateChoosesTabAndAddress()
    {
        QFETCH(QJsonObject, state);
        QFETCH(int, tab);
        QFETCH(QString, address);
        auto *sections = find<QTabWidget>("cloudSections");
        showState(state);
        QCOMPARE(sections->currentIndex(), tab);
        QCOMPARE(find<QLineEdit>("serverUrl")->text(), address);

        // Later states neither switch tabs nor overwrite an address.
        sections->setCurrentIndex(1 - tab);
        typeServer("https://typed.example.com");
        showState(cloudState({{"serverUrl", "https://third.example.com"}}));
        QCOMPARE(sections->currentIndex(), 1 - tab);
        QCOMPARE(find<QLineEdit>("serverUrl")->text(), QStringLiteral("https://typed.example.com"));
    }

    // An empty failure object means the save is accepted.
    void scheduleSave_data()
    {
        QTest::addColumn<QJsonObject>("failure"); // empty: accepted
        QTest::addRow("accepted") << QJsonObject();
        QTest::addRow("refused zone") << QJsonObject{{"code", "invalid-schedule"}, {"message", "Choose a valid timezone"}};
        QTest::addRow("stale generation")
            << QJsonObject{{"code", "stale-generation"},
                           {"message", "Cloud connection changed. Refresh settings before retrying."}};
    }
    // Checks the sent schedule, the busy state, and how reload and sign-in react to each outcome.
    void scheduleSave()
    {
        QFETCH(QJsonObject, failure);
        showState(cloudState());
        signIn();
        find<QCheckBox>("cloudEnabled")->setChecked(true);
        const QList<QTimeEdit *> times = m_page->findChildren<QTimeEdit *>();
        times.at(0)->setTime(QTime(7, 30));
        times.at(1)->setTime(QTime(19, 5));
        // The leading blank is kept on purpose: the request shows the zone is sent exactly as
        // typed, without trimming.
        find<QLineEdit>("cloudTimezone")->setText(" Europe/Nowhere");
        if (failure.isEmpty())
            collector().reply("cloud.configure", cloudState());
        else
            collector().fail("cloud.configure", Error{failure.value("code").toString(), failure.value("message").toString()});
        // Counts earlier state requests so that a reload after the save can be told apart.
        const qsizetype reloads = collector().paramsOf("cloud.state").size();
        // Scripted before the click so the reload that follows the save gets it. Only the stale
        // row moves to generation 4.
        collector().reply("cloud.state", cloudState({{"generation", failure.isEmpty() ? 3 : 4}}));
        find<QPushButton>("saveCloudSchedule")->click();
        QVERIFY(!find<QPushButton>("saveCloudSchedule")->isEnabled()); // busy until the reply
        // The request carries the generation of the last rendered state, which is 3.
        QVERIFY(collector().waitForRequests("cloud.configure", 1));
        QCOMPARE(collector().paramsOf("cloud.configure").first(),
                 (QJsonObject{{"enabled", true},
                              {"schedule", QJsonObject{{"start", "07:30"}, {"end", "19:05"}, {"timezone", " Europe/Nowhere"}}},
                              {"generation", 3}}));
        QTRY_VERIFY(find<QPushButton>("saveCloudSchedule")->isEnabled());

        const QString code = failure.value("code").toString();
        if (code == "invalid-schedule") {
            QCOMPARE(text("cloudError"), QStringLiteral("Choose a valid timezone"));
            // A short window in which a reload would have been sent, checked next.
            QTest::qWait(50);
            QCOMPARE(collector().paramsOf("cloud.state").size(), reloads); // no reload
            QCOMPARE(find<QLineEdit>("cloudTimezone")->text(), QStringLiteral(" Europe/Nowhere"));
            QCOMPARE(customerBox()->count(), 1);
            return;
        }
        // Accepted and stale saves both reload the state once.
        QTRY_COMPARE(collector().paramsOf("cloud.state").size(), reloads + 1);
        QTRY_COMPARE(m_states->last().first().value<Json>().value("generation").toInt(), failure.isEmpty() ? 3 : 4);
        if (code == "stale-generation") {
            // The message outlives the reload, which dropped the sign-in of the old generation.
            QCOMPARE(text("cloudError"), failure.value("message").toString());
            // Generation 3 to 4 clears the sign-in, just as generationChangeClearsSession shows.
            QCOMPARE(customerBox()->count(), 0);
        } else {
            QCOMPARE(text("cloudError"), QString());
            QCOMPARE(customerBox()->count(), 1); // saving the schedule keeps the sign-in
        }
    }

    // A held sync request keeps the page busy until the test answers it.
    void syncNow()
    {
        showState(cloudState({{"enabled", true}, {"status", "active"}}));
        signIn();
        QTRY_COMPARE(localBox()->count(), 2);
        // Holding makes the collector keep the request unanswered until answerHeld.
        collector().hold("cloud.sync");
        button("Sync now")->click();
        QVERIFY(collector().waitForRequests("cloud.sync", 1));
        QCOMPARE(collector().paramsOf("cloud.sync").first(), (QJsonObject{{"generation", 3}}));
        QCOMPARE(enabledControls(), QStringList()); // busy
        button("Sync now")->click(); // disabled: nothing sent
        // Still one held request: the second click was ignored while busy.
        QCOMPARE(collector().heldCount("cloud.sync"), 1);

        const qsizetype reloads = collector().paramsOf("cloud.state").size();
        collector().reply("cloud.state", cloudState({{"enabled", true}, {"status", "active"}, {"syncing", true}}));
        // Answering with a syncing state scripted in advance makes the follow-up reload render
        // "Syncing…".
        collector().answerHeld("cloud.sync", 0, QJsonObject{{"started", true}});
        QTRY_COMPARE(collector().paramsOf("cloud.state").size(), reloads + 1);
        QTRY_COMPARE(text("cloudStatus"), QStringLiteral("Cloud sync enabled · active · Syncing…"));
        QCOMPARE(customerBox()->count(), 1);
        // Stays off afterwards because the new state is syncing, not because of the finished
        // request.
        QVERIFY(!button("Sync now")->isEnabled());
        QCOMPARE(collector().paramsOf("cloud.sync").size(), 1);
    }

    // Resume and cancel need a pending setup; recover needs a registered server and customer.
    void setupActions_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("pending");
        QTest::addRow("resume") << "resumeSetup" << "cloud.resume" << true;
        QTest::addRow("cancel") << "cancelSetup" << "cloud.cancelPending" << true;
        QTest::addRow("recover") << "recoverRegistration" << "cloud.recover" << false;
    }
    void setupActions()
    {
        QFETCH(QString, action);
        QFETCH(QString, method);
        QFETCH(bool, pending);
        // The pending case has no registered server, and the recover case has no pending setup.
        const QJsonObject state = pending ? cloudState({{"pendingSetup", true}, {"setupServerUrl", server}})
                                          : cloudState({{"serverUrl", server}, {"customerId", "cust-1"}});
        showState(state);
        signIn();
        QVERIFY(find<QPushButton>(action)->isEnabled());
        // Enrolment is offered only when no setup is pending.
        QCOMPARE(find<QPushButton>("enrollCloud")->isEnabled(), !pending);

        // First a refusal, to show that failures leave the session alone.
        collector().fail(method, Error{"wrong-server", "Sign in to cancel pending setup"});
        find<QPushButton>(action)->click();
        QTRY_COMPARE(text("cloudError"), QStringLiteral("Sign in to cancel pending setup"));
        QCOMPARE(customerBox()->count(), 1); // a failure keeps the sign-in

        // Then success. The reload that follows moves to generation 4 and signs out.
        collector().reply(method, {});
        collector().reply("cloud.state", cloudState({{"generation", 4}, {"serverUrl", server}, {"status", "active"}}));
        find<QPushButton>(action)->click();
        QTRY_COMPARE(text("cloudStatus"), QStringLiteral("Cloud sync off · active"));
        // The request carries generation 3, the state shown when the button was clicked, not the
        // generation 4 that followed.
        QCOMPARE(collector().paramsOf(method).last(), (QJsonObject{{"generation", 3}}));
        QCOMPARE(text("cloudError"), QString());
        QCOMPARE(customerBox()->count(), 0); // signed out: the user signs in again
        // Back to the controls of a signed-out state, with nothing pending.
        QCOMPARE(enabledControls(), (QStringList{"cloudLogin", "saveCloudSchedule"}));
    }

    // Resume and cancel need the sign-in to be on the pending setup's server.
    void setupNeedsThePendingServer_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("enabled");
        // The stored address of a pending setup, with an explicit port.
        const QString stored = QStringLiteral("https://cloud.example.com:8443");
        QTest::addRow("same") << stored << stored << true;
        // Surrounding blanks and one trailing slash are ignored, on either side.
        QTest::addRow("blanks and slash") << "  https://cloud.example.com:8443/ " << stored << true;
        QTest::addRow("stored with slash") << stored << stored + "/" << true;
        // Host case does not matter.
        QTest::addRow("host case") << "https://CLOUD.example.com:8443" << stored << true;
        // Scheme, host, port, path, query, fragment and user info must all match. Even an empty
        // query marker makes the addresses differ.
        QTest::addRow("scheme") << "http://cloud.example.com:8443" << stored << false;
        QTest::addRow("host") << "https://other.example.com:8443" << stored << false;
        QTest::addRow("port") << "https://cloud.example.com" << stored << false;
        QTest::addRow("path") << "https://cloud.example.com:8443/api" << stored << false;
        QTest::addRow("query") << "https://cloud.example.com:8443/?a=1" << stored << false;
        QTest::addRow("empty query") << "https://cloud.example.com:8443?" << stored << false;
        QTest::addRow("fragment") << "https://cloud.example.com:8443#top" << stored << false;
        QTest::addRow("user") << "https://alice@cloud.example.com:8443" << stored << false;
        QTest::addRow("stored with path") << stored << stored + "/api" << false;
        // With both empty there is no server to match.
        QTest::addRow("nothing typed") << "" << "" << false;
    }
    void setupNeedsThePendingServer()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, enabled);
        showState(cloudState({{"pendingSetup", true}, {"setupServerUrl", stored}}));
        typeServer(typed);
        // The server is typed before signing in, so the sign-in belongs to that address.
        signIn();
        QCOMPARE(find<QPushButton>("resumeSetup")->isEnabled(), enabled);
        QCOMPARE(find<QPushButton>("cancelSetup")->isEnabled(), enabled);
    }

    // Replies that belong to an older reload, a cleared sign-in or a page that is
    // gone change nothing.
    void lateRepliesDropped()
    {
        // The first shown state sends one request, and the two reloads below send two held ones,
        // hence a count of 3.
        showState(cloudState());
        collector().hold("cloud.state");
        m_page->reload();
        m_page->reload();
        QVERIFY(collector().waitForRequests("cloud.state", 3));
        const qsizetype states = m_states->size();
        // The later reload's request, held second, is answered first and rendered.
        collector().answerHeld("cloud.state", 1, cloudState({{"generation", 5}}));
        QTRY_COMPARE(m_states->size(), states + 1);
        // The remaining, earlier request is answered afterwards and must change neither the state
        // count nor the status.
        collector().answerHeld("cloud.state", 0, cloudState({{"generation", 4}, {"status", "old"}}));
        QTest::qWait(50);
        QCOMPARE(m_states->size(), states + 1);
        QCOMPARE(text("cloudStatus"), QStringLiteral("Cloud sync off · disconnected"));
        // Stops holding so that later state requests are answered at once.
        collector().hold("cloud.state", false);

        // Typing an address while signing in clears the sign-in: its reply only ends the busy state.
        collector().hold("cloud.login");
        find<QPushButton>("cloudLogin")->click();
        QVERIFY(collector().waitForRequests("cloud.login", 1));
        // The sign-in carries generation 5 from the newer state, not the dropped 4.
        QCOMPARE(collector().paramsOf("cloud.login").first().value("generation").toInt(), 5);
        typeServer(server);
        collector().answerHeld("cloud.login", 0, QJsonObject{{"customers", customers(2)}});
        QTRY_VERIFY(find<QPushButton>("cloudLogin")->isEnabled());
        QTest::qWait(50);
        // The reply arrived after the address changed, so no customers are listed and no printer
        // support is prepared.
        QCOMPARE(customerBox()->count(), 0);
        QCOMPARE(collector().paramsOf("cloud.printerSupport.prepare").size(), 0);

        // An error of a cleared sign-in is not shown either.
        collector().hold("cloud.login");
        find<QPushButton>("cloudLogin")->click();
        // The count of 2 includes the earlier login, whose held entry was already answered.
        QVERIFY(collector().waitForRequests("cloud.login", 2));
        typeServer("https://other.example.com");
        // The held index is 0 again because the earlier held entry was already answered.
        collector().answerHeld("cloud.login", 0, Error{"http-401", "Sign-in failed"});
        QTRY_VERIFY(find<QPushButton>("cloudLogin")->isEnabled());
        QCOMPARE(text("cloudError"), QString());

        // The page goes while a sign-in and a state are on their way.
        find<QPushButton>("cloudLogin")->click();
        collector().hold("cloud.state");
        m_page->reload();
        QVERIFY(collector().waitForRequests("cloud.login", 3));
        QVERIFY(collector().waitForRequests("cloud.state", 4));
        // The spy goes before the page it watches, as in cleanup.
        m_states.reset();
        m_page.reset();
        // The replies now reach a client with no page behind them; the wait below only has to pass
        // without the program failing.
        collector().answerHeld("cloud.login", 0, QJsonObject{{"customers", customers(1)}});
        collector().answerHeld("cloud.state", 0, cloudState());
        QTest::qWait(50);
    }

    // Covers sign-in, mapping, duplicate refusal, creation after a question, removal and enrolment
    // in sequence.
    void signInMapAndEnrol()
    {
        showState(cloudState());
        QTRY_COMPARE(localBox()->count(), 2);
        // Local items read as name, a middle dot and the host, with the printer id as item data.
        QCOMPARE(localBox()->itemText(1), QStringLiteral("Printer 2 · 10.0.0.2"));
        QCOMPARE(localBox()->itemData(1).toString(), QStringLiteral("p2"));
        // The blanks around the address are trimmed before sending, as the login parameters show.
        typeServer(" " + server + " ");
        collector().hold("cloud.login");
        find<QLineEdit>("cloudUsername")->setText("alice");
        find<QLineEdit>("cloudPassword")->setText("secret");
        find<QPushButton>("cloudLogin")->click();
        // The password field is emptied as soon as the request leaves, not when the answer
        // arrives.
        QCOMPARE(find<QLineEdit>("cloudPassword")->text(), QString()); // emptied before the reply
        QVERIFY(collector().waitForRequests("cloud.login", 1));
        QCOMPARE(collector().paramsOf("cloud.login").first(),
                 (QJsonObject{{"serverUrl", server}, {"username", "alice"}, {"password", "secret"}, {"generation", 3}}));
        collector().reply("cloud.printerSupport.prepare", {{"available", true}});
        collector().reply("cloud.printers",
                          {{"items", QJsonArray{cloudPrinter("c-1", "SN-1"), cloudPrinter("c-2", QJsonValue::Undefined),
                                                cloudPrinter("c-3", 33)}}});
        collector().answerHeld("cloud.login", 0, QJsonObject{{"customers", customers(2)}});
        QTRY_COMPARE(remoteBox()->count(), 3);
        QCOMPARE(customerBox()->count(), 2);
        QCOMPARE(customerBox()->itemText(1), QStringLiteral("Customer 2"));
        // The first customer is chosen automatically, so both follow-up requests name cust-1 with
        // generation 3.
        const QList<QJsonObject> customerParams{QJsonObject{{"customerId", "cust-1"}, {"generation", 3}}};
        QCOMPARE(collector().paramsOf("cloud.printerSupport.prepare"), customerParams);
        QCOMPARE(collector().paramsOf("cloud.printers"), customerParams);
        // Index 1 is c-2, which has no unique ID. Index 2 shows c-3 because its unique ID is a
        // number, not text.
        QCOMPARE(remoteBox()->itemText(1), QStringLiteral("c-2")); // no unique ID: its cloud id
        QCOMPARE(remoteBox()->itemText(2), QStringLiteral("c-3"));

        // An existing cloud printer, chosen from the list.
        collector().reply("cloud.lookup", {{"printer", cloudPrinter("c-1", "SN-1")}});
        localBox()->setCurrentIndex(0);
        remoteBox()->setCurrentIndex(0);
        find<QPushButton>("addMapping")->click();
        // A lookup of the chosen unique ID confirms the printer before the row is added.
        QTRY_COMPARE(bindings()->rowCount(), 1);
        QCOMPARE(collector().paramsOf("cloud.lookup").first(),
                 (QJsonObject{{"customerId", "cust-1"}, {"uniqueId", "SN-1"}, {"generation", 3}}));
        QCOMPARE(bindings()->item(0, 0)->text(), QStringLiteral("Printer 1 · 10.0.0.1"));
        QCOMPARE(bindings()->item(0, 1)->text(), QStringLiteral("SN-1"));
        // The row shows the unique ID and keeps the cloud id under Qt::UserRole.
        QCOMPARE(bindings()->item(0, 1)->data(Qt::UserRole).toString(), QStringLiteral("c-1"));

        // The same local printer, or the same unique ID, is refused without asking the collector.
        map(0, "SN-9");
        QCOMPARE(text("cloudError"), QStringLiteral("Remove the existing mapping before using this printer again."));
        // The typed ID is trimmed before the duplicate check, so " SN-1 " matches the mapped SN-1.
        map(1, " SN-1 ");
        QCOMPARE(text("cloudError"), QStringLiteral("Remove the existing mapping before using this printer again."));
        // Neither refusal reached the collector: still the one lookup from before.
        QCOMPARE(collector().paramsOf("cloud.lookup").size(), 1);

        // A unique ID the server does not know: created only when the user says so.
        collector().reply("cloud.lookup", {{"printer", QJsonObject()}});
        QString question;
        // Set up before the click so the timer catches the modal question once it appears.
        test::WindowHarness::answerQuestion(QMessageBox::Cancel, &question);
        map(1, "  NEW-9 ");
        // The question quotes the trimmed ID.
        QTRY_COMPARE(question, QStringLiteral("Create new printer | Printer ID NEW-9 was not found in cloud. Create it "
                                              "for this customer when you save this selection?"));
        QTRY_VERIFY(find<QPushButton>("addMapping")->isEnabled());
        QCOMPARE(bindings()->rowCount(), 1);
        // The second attempt answers Yes, so the row is added and later enrolled with create set.
        test::WindowHarness::answerQuestion(QMessageBox::Yes);
        map(1, "NEW-9");
        QTRY_COMPARE(bindings()->rowCount(), 2);
        QCOMPARE(bindings()->item(1, 1)->text(), QStringLiteral("NEW-9"));

        // Remove mapping takes out the selected row only.
        collector().reply("cloud.lookup", {{"printer", cloudPrinter("c-2", QJsonValue::Undefined)}});
        map(0, "c-2");
        QCOMPARE(text("cloudError"), QStringLiteral("Remove the existing mapping before using this printer again."));
        // With no row selected, the click removes nothing.
        button("Remove mapping")->click(); // nothing selected
        QCOMPARE(bindings()->rowCount(), 2);
        bindings()->selectRow(0);
        button("Remove mapping")->click();
        // Removing row 0 frees local printer p1, so mapping it again succeeds.
        QCOMPARE(bindings()->rowCount(), 1);
        map(0, "c-2");
        QTRY_COMPARE(bindings()->rowCount(), 2);

        collector().reply("cloud.enroll", {});
        collector().reply("cloud.state", cloudState({{"generation", 4}, {"status", "active"}, {"serverUrl", server}}));
        find<QPushButton>("enrollCloud")->click();
        QVERIFY(collector().waitForRequests("cloud.enroll", 1));
        // Rows keep their table order: NEW-9 for p2 first, then c-2 for p1, which was added after
        // the removal. Only the row made after the question has create set.
        const QJsonArray machines{
            QJsonObject{{"uniqueId", "NEW-9"}, {"create", true}, {"localPrinterId", "p2"}},
            QJsonObject{{"uniqueId", "c-2"}, {"create", false}, {"localPrinterId", "p1"}}};
        QCOMPARE(collector().paramsOf("cloud.enroll").first(),
                 (QJsonObject{{"customerId", "cust-1"}, {"machines", machines}, {"generation", 3}}));
        // Enrolment triggers a reload to generation 4, which clears the whole sign-in.
        QTRY_COMPARE(text("cloudStatus"), QStringLiteral("Cloud sync off · active"));
        QCOMPARE(customerBox()->count(), 0);
        QCOMPARE(remoteBox()->count(), 0);
        QCOMPARE(bindings()->rowCount(), 0);
        QCOMPARE(localBox()->count(), 2); // the local list survives the sign-out
    }

    // Enrolment is not blocked locally when nothing is mapped; the collector decides.
    void emptySelectionIsSent()
    {
        showState(cloudState());
        signIn();
        collector().fail("cloud.enroll", Error{"invalid-bindings", "Select printers before enrollment"});
        find<QPushButton>("enrollCloud")->click();
        QTRY_COMPARE(text("cloudError"), QStringLiteral("Select printers before enrollment"));
        // An empty machines array is still sent.
        QCOMPARE(collector().paramsOf("cloud.enroll").first().value("machines").toArray(), QJsonArray());
        QCOMPARE(customerBox()->count(), 1);
    }

    void failedSignIn()
    {
        showState(cloudState());
        collector().fail("cloud.login", Error{"invalid-input", "Enter username and password"});
        // The password field was never filled.
        find<QPushButton>("cloudLogin")->click(); // no password: still sent
        QTRY_COMPARE(text("cloudError"), QStringLiteral("Enter username and password"));
        QCOMPARE(collector().paramsOf("cloud.login").first().value("password").toString(), QString());
        QCOMPARE(customerBox()->count(), 0);
        QVERIFY(!find<QPushButton>("addMapping")->isEnabled());

        // A sign-in whose printer list fails leaves the lists empty.
        collector().reply("cloud.login", {{"customers", customers(1)}});
        collector().reply("cloud.printerSupport.prepare", {});
        collector().fail("cloud.printers", Error{"invalid-response", "Invalid printer list"});
        find<QLineEdit>("cloudPassword")->setText("secret");
        find<QPushButton>("cloudLogin")->click();
        QTRY_COMPARE(text("cloudError"), QStringLiteral("Invalid printer list"));
        // The customer stays listed, but no cloud printers are.
        QCOMPARE(customerBox()->count(), 1);
        QCOMPARE(remoteBox()->count(), 0);
        QCOMPARE(find<QLineEdit>("cloudPassword")->text(), QString());
    }

    // The stored bindings show only for the registered server and customer.
    void storedBindings()
    {
        // Two stored rows for cust-2: p1 bound to c-1, and p2 bound to c-7.
        const QJsonArray stored{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "c-1"}},
                                QJsonObject{{"localPrinterId", "p2"}, {"printerId", "c-7"}}};
        showState(cloudState({{"serverUrl", server + "/"}, {"customerId", "cust-2"}, {"bindings", stored}}));
        QCOMPARE(find<QLineEdit>("serverUrl")->text(), server + "/");
        // The registered address ends in a slash and the typed one does not; the two still count
        // as the same server.
        typeServer(server);
        signIn(customers(2), {cloudPrinter("c-1", "SN-1")});
        // The first customer, cust-1, is selected after sign-in and is not the registered cust-2.
        QCOMPARE(bindings()->rowCount(), 0); // customer 1 is not the registered one
        customerBox()->setCurrentIndex(1);
        QTRY_COMPARE(bindings()->rowCount(), 2);
        // Stored rows show the raw local id and cloud id.
        QCOMPARE(bindings()->item(1, 0)->text(), QStringLiteral("p2"));
        QCOMPARE(bindings()->item(1, 1)->text(), QStringLiteral("c-7"));

        // Their cloud id is not a unique ID, so the duplicate check does not see SN-1.
        collector().reply("cloud.lookup", {{"printer", cloudPrinter("c-1", "SN-1")}});
        // A third local printer is added directly to the box, since p1 and p2 are already bound.
        localBox()->addItem("Printer 3 · 10.0.0.3", "p3");
        map(2, "SN-1");
        QTRY_COMPARE(bindings()->rowCount(), 3);

        collector().reply("cloud.enroll", {});
        find<QPushButton>("enrollCloud")->click();
        QVERIFY(collector().waitForRequests("cloud.enroll", 1));
        // c-1 appears in the cloud list with SN-1, so the stored p1 row is sent as SN-1. c-7 is
        // not in the list and is sent as its cloud id. SN-1 therefore goes out twice.
        QCOMPARE(collector().paramsOf("cloud.enroll").first().value("machines").toArray(),
                 (QJsonArray{QJsonObject{{"uniqueId", "SN-1"}, {"create", false}, {"localPrinterId", "p1"}},
                             QJsonObject{{"uniqueId", "c-7"}, {"create", false}, {"localPrinterId", "p2"}},
                             QJsonObject{{"uniqueId", "SN-1"}, {"create", false}, {"localPrinterId", "p3"}}}));
    }

    // A thousand stored rows, l0 to l999 bound to c0 to c999, for the registered server and
    // customer.
    void mappingLimit()
    {
        QJsonArray stored;
        for (int i = 0; i < 1000; ++i)
            stored.append(QJsonObject{{"localPrinterId", QStringLiteral("l%1").arg(i)}, {"printerId", QStringLiteral("c%1").arg(i)}});
        showState(cloudState({{"serverUrl", server}, {"customerId", "cust-1"}, {"bindings", stored}}));
        signIn();
        QCOMPARE(bindings()->rowCount(), 1000);
        collector().reply("cloud.lookup", {{"printer", cloudPrinter("c-new", "SN-NEW")}});
        // Local index 0 is p1, which no stored row uses, so the mapping gets past the duplicate
        // check.
        map(0, "SN-NEW");
        // The lookup is still sent, yet the answer adds no 1001st row.
        QVERIFY(collector().waitForRequests("cloud.lookup", 1));
        QTRY_VERIFY(find<QPushButton>("addMapping")->isEnabled());
        QCOMPARE(bindings()->rowCount(), 1000);
        QCOMPARE(bindings()->item(999, 1)->text(), QStringLiteral("c999"));
        // The last row has no value under Qt::UserRole + 1.
        QVERIFY(bindings()->item(999, 1)->data(Qt::UserRole + 1).isNull());
    }

    // The question box waits inside the lookup reply, while the client holds back
    // further replies and events; a sign-in cleared meanwhile (here by the lost
    // connection) makes its Yes add nothing.
    void questionOutlivedBySignIn()
    {
        showState(cloudState());
        signIn();
        QTRY_COMPARE(localBox()->count(), 2);
        collector().reply("cloud.lookup", {{"printer", QJsonObject()}});
        bool clearedWhileAsking = false;
        // Polls every 10 ms for the modal box, as WindowHarness::whenQuestionShows does. It is
        // parented to the test object, so it goes with it.
        auto *timer = new QTimer(this);
        timer->setInterval(10);
        connect(timer, &QTimer::timeout, this, [this, timer, &clearedWhileAsking] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            timer->stop();
            // Closes the collector side while the question is open.
            collector().close();
            // Queued with the box as context, so it runs inside the box's own event loop and is
            // dropped if the box is gone first.
            QTimer::singleShot(0, box, [this, box, &clearedWhileAsking] {
                // Waits, still inside that loop, until the lost connection has cleared the
                // customer list, and only then answers Yes.
                clearedWhileAsking = QTest::qWaitFor([this] { return customerBox()->count() == 0; });
                box->button(QMessageBox::Yes)->click();
            });
        });
        timer->start();
        map(0, "NEW-1");
        QTRY_VERIFY(!timer->isActive());
        // The box closed after its Yes, and map() has returned.
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QTest::qWait(50);
        QVERIFY(clearedWhileAsking);
        QCOMPARE(bindings()->rowCount(), 0);
    }

    // Texts from the server that look like HTML are shown as they are.
    void serverTextsShownLiterally()
    {
        // HTML in the status and error must not be rendered.
        showState(cloudState({{"status", "<b>active</b>"}, {"error", "<a href='x'>Renew</a>"}}));
        QCOMPARE(find<QLabel>("cloudStatus")->textFormat(), Qt::PlainText);
        // The error line comes last in the status text.
        QVERIFY(text("cloudStatus").endsWith("<a href='x'>Renew</a>"));
        signIn(customers(1), {cloudPrinter("c-1", "<img src=x>SN")});
        collector().reply("cloud.lookup", {{"printer", QJsonObject()}});
        QString question;
        Qt::TextFormat format = Qt::AutoText;
        // Records both the question's text and its text format.
        test::WindowHarness::answerQuestion(QMessageBox::Cancel, &question, &format);
        localBox()->setCurrentIndex(0);
        remoteBox()->setCurrentIndex(0);
        find<QPushButton>("addMapping")->click();
        QTRY_VERIFY(question.contains("Printer ID <img src=x>SN was not found"));
        QCOMPARE(format, Qt::PlainText);

        // A failing lookup's message goes to the error label, also as plain text.
        collector().fail("cloud.lookup", Error{"http-500", "<h1>Internal error</h1>"});
        find<QPushButton>("addMapping")->click();
        QTRY_COMPARE(text("cloudError"), QStringLiteral("<h1>Internal error</h1>"));
        QCOMPARE(find<QLabel>("cloudError")->textFormat(), Qt::PlainText);
    }

    // Pages hold 50 printers.
    void localPrinterPages_data()
    {
        QTest::addColumn<int>("printers");
        QTest::addColumn<QList<int>>("pages");  // the first page, then after each "Next local page"
        QTest::addRow("one page") << 14 << QList<int>{14};
        QTest::addRow("one full page") << 50 << QList<int>{50};
        // For 100 printers, the last page is full; one more press wraps to the first page.
        QTest::addRow("full last page") << 100 << QList<int>{50, 50, 50};
        // For 120 printers: 50, 50, 20, then the first 50 again.
        QTest::addRow("short last page") << 120 << QList<int>{50, 50, 20, 50};
    }

    // "Next local page" is offered only while printers are not shown: after the
    // last page it starts from the first, and a single page offers nothing.
    void localPrinterPages()
    {
        QFETCH(int, printers);
        QFETCH(QList<int>, pages);
        // Replaces init's two-printer fleet with this row's count.
        collector().respond("printers.list", [printers](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, printers);
        });
        showState(cloudState());
        // Finds the page-size label by its text ending, since it has no object name.
        const auto pageText = [this] {
            for (QLabel *label : m_page->findChildren<QLabel *>())
                if (label->text().endsWith("local printers on this page"))
                    return label->text();
            return QString();
        };
        for (qsizetype shown = 0; shown < pages.size(); ++shown) {
            if (shown > 0) {
                QTRY_VERIFY(button("Next local page")->isEnabled());
                button("Next local page")->click();
            }
            // Only the extra step after the last page starts over at printer 1. Any other step
            // starts at printer shown × 50 + 1, for example 51 for the second.
            const bool again = shown > 0 && shown == pages.size() - 1;
            const QString first = QStringLiteral("Printer %1 · ").arg(again ? 1 : shown * 50 + 1);
            QTRY_VERIFY2(localBox()->itemText(0).startsWith(first), qPrintable(localBox()->itemText(0)));
            QCOMPARE(localBox()->count(), pages.at(shown));
            QCOMPARE(pageText(), QStringLiteral("%1 local printers on this page").arg(pages.at(shown)));
        }
        // Settles first, so a look-ahead still on its way cannot switch the button afterwards.
        QVERIFY(m_c->settle());
        // Every row with one page has the button off, even 50 printers, where listPage reports
        // more because the page is exactly full.
        QCOMPARE(button("Next local page")->isEnabled(), pages.size() > 1);
    }

    // Printers another client adds reach the open page: a page with room shows
    // them (the chosen printer stays chosen), and after a full last page "Next
    // local page" turns on for the page they start.
    void printersAddedElsewhere()
    {
        // Shared with the responder so the fleet can grow between loads.
        auto printers = std::make_shared<int>(49);
        collector().respond("printers.list", [printers](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, *printers);
        });
        showState(cloudState());
        QTRY_COMPARE(localBox()->count(), 49);
        // Picks p2, to check that a refill keeps the choice.
        localBox()->setCurrentIndex(1);

        *printers = 50;
        // The notification alone makes the page load again.
        collector().notify("printer.changed", {{"id", "p50"}, {"added", true}});
        QTRY_COMPARE(localBox()->count(), 50);
        QCOMPARE(localBox()->currentData().toString(), QStringLiteral("p2"));
        QVERIFY(m_c->settle());
        // With 50 printers on the only page, nothing follows.
        QVERIFY(!button("Next local page")->isEnabled());

        *printers = 51;
        collector().notify("printer.changed", {{"id", "p51"}, {"added", true}});
        QTRY_VERIFY(button("Next local page")->isEnabled());
        // The 51st printer enables the button but does not grow the shown page past 50.
        QCOMPARE(localBox()->count(), 50);
        button("Next local page")->click();
        QTRY_COMPARE(localBox()->count(), 1);
        QCOMPARE(localBox()->itemData(0).toString(), QStringLiteral("p51"));
    }

    // Removals and renames by another client reach the open page as additions do:
    // the shown page loads again with its look ahead, so "Next local page" turns
    // off once nothing follows, a removed printer is no longer offered and a
    // renamed one shows its new name. A poll's plain change loads nothing.
    void printersRemovedOrRenamedElsewhere()
    {
        // Rows 1 to 51, so the first page is full and one printer follows.
        auto rows = std::make_shared<QList<int>>();
        for (int row = 1; row <= 51; ++row)
            rows->append(row);
        // Switches printer 2's name to "Lobby" for later loads.
        auto lobby = std::make_shared<bool>(false);
        collector().respond("printers.list", [rows, lobby](const QJsonObject &params) -> Result<QJsonObject> {
            const qint64 cursor = params.value("cursor").toInteger();
            const qint64 limit = params.value("limit").toInteger();
            QJsonArray items;
            for (int row : std::as_const(*rows)) {
                QJsonObject item = test::listItem(row);
                if (row == 2 && *lobby)
                    item.insert("name", "Lobby");
                // Every row is built, but only rows after the cursor are returned, up to the
                // limit.
                if (row > cursor && items.size() < limit)
                    items.append(item);
            }
            return QJsonObject{{"items", items},
                               {"cursor", items.isEmpty() ? cursor : items.last()["rowId"].toInteger()},
                               {"hasMore", items.size() == limit}};
        });
        // Counts every list request sent so far.
        const auto loads = [this] { return collector().paramsOf("printers.list").size(); };
        showState(cloudState());
        QTRY_VERIFY(button("Next local page")->isEnabled());

        qsizetype before = loads();
        rows->removeOne(51);
        collector().notify("printer.changed", {{"id", "p51"}, {"removed", true}});
        // At least two loads: the shown page again, and the look-ahead behind it.
        QTRY_VERIFY(loads() >= before + 2); // the page and its look ahead
        // Waits for the look-ahead's answer, which turns the button off.
        QVERIFY(m_c->settle());
        QVERIFY(!button("Next local page")->isEnabled());

        // Removing a shown printer leaves 49 of the 50 rows.
        rows->removeOne(10);
        collector().notify("printer.changed", {{"id", "p10"}, {"removed", true}});
        QTRY_COMPARE(localBox()->count(), 49);
        QCOMPARE(localBox()->findData("p10"), -1);

        *lobby = true;
        collector().notify("printer.changed", {{"id", "p2"}, {"renamed", true}});
        // Index 1 is still p2, because p10 was the one removed.
        QTRY_COMPARE(localBox()->itemText(1), QStringLiteral("Lobby · 10.0.0.2"));

        QVERIFY(m_c->settle());
        // Counts after settling, so earlier loads do not count.
        before = loads();
        collector().notify("printer.changed", {{"id", "p3"}});
        // The first answer comes after the event; a load it started precedes the second.
        QVERIFY(m_c->settle() && m_c->settle());
        // A change notice without added, removed or renamed sends no list request.
        QCOMPARE(loads(), before);
    }

    // A failed page keeps the list, and the next state does not reload a full one.
    void localPageFails()
    {
        // Sixty printers: a full first page and ten more behind it.
        collector().respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 60);
        });
        showState(cloudState());
        QTRY_COMPARE(localBox()->count(), 50);
        QTRY_VERIFY(button("Next local page")->isEnabled());
        // Every further list request now fails.
        collector().fail("printers.list", Error{"storage", "Local storage operation failed"});
        button("Next local page")->click();
        QTRY_COMPARE(text("cloudError"), QStringLiteral("Local storage operation failed"));
        // The failed page leaves the current 50 printers in place.
        QCOMPARE(localBox()->count(), 50);
        const qsizetype loads = collector().paramsOf("printers.list").size();
        // A new state with the list already full sends no list request.
        showState(cloudState());
        QTest::qWait(50);
        QCOMPARE(collector().paramsOf("printers.list").size(), loads);
    }

    void generationChangeClearsSession()
    {
        // Registered server and customer with one stored binding, so the binding shows once signed
        // in.
        showState(cloudState({{"serverUrl", server}, {"customerId", "cust-1"},
                              {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "c-1"}}}}}));
        signIn(customers(2), {cloudPrinter("c-1", "SN-1")});
        QCOMPARE(bindings()->rowCount(), 1);
        // Same generation 3: the sign-in, customers and bindings all stay.
        showState(cloudState({{"serverUrl", server}, {"customerId", "cust-1"}}));
        QCOMPARE(customerBox()->count(), 2); // the same generation keeps everything
        // Generation 4 clears customers, cloud printers and bindings, and turns enrolment off.
        showState(cloudState({{"generation", 4}, {"serverUrl", server}, {"customerId", "cust-1"}}));
        QCOMPARE(customerBox()->count(), 0);
        QCOMPARE(remoteBox()->count(), 0);
        QCOMPARE(bindings()->rowCount(), 0);
        QVERIFY(!find<QPushButton>("enrollCloud")->isEnabled());
    }

    // Collector notifications lead to a state reload.
    void cloudChangedReloads()
    {
        showState(cloudState());
        const qsizetype states = m_states->size();
        // Scripted before the notifications so that the reload they cause renders "active".
        collector().reply("cloud.state", cloudState({{"status", "active"}}));
        collector().notify("access.changed");
        collector().notify("cloud.changed");
        // Waits for exactly one more rendered state after both notifications.
        QTRY_COMPARE(m_states->size(), states + 1);
        QCOMPARE(text("cloudStatus"), QStringLiteral("Cloud sync off · active"));
    }

    // Closing the collector's side of the socket.
    void disconnection()
    {
        showState(cloudState({{"enabled", true}}));
        signIn();
        // The same object as collector(), reached through m_c directly.
        m_c->collector.close();
        QTRY_COMPARE(text("cloudStatus"), QStringLiteral("Collector disconnected. Reopen settings to reconnect."));
        // Every control that needs the collector turns off, and the sign-in is dropped.
        QCOMPARE(enabledControls(), QStringList());
        QCOMPARE(customerBox()->count(), 0);
        // Fields that only hold input stay editable.
        QVERIFY(find<QLineEdit>("serverUrl")->isEnabled());
        QVERIFY(find<QCheckBox>("cloudEnabled")->isEnabled());
    }
};

// Creates the application and runs the private slots in order: initTestCase once, then init and
// cleanup around each test function and each data row.
QTEST_MAIN(TestCloudSettings)
#include "tst_cloudsettings.moc"
