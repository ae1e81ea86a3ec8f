// The cloud page of a settings window connected to the real collector, which talks
// to the cloud test server (trusted as a system CA) and watches printers served by
// snmpsim: sign in, map two printers (one created on the server), enrol, and see the
// collector active and its queue drained by a sync.
#include "settings-ui/CloudSettings.h"
#include "tests/settings-ui/WindowHarness.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/RecordedFleet.h"
#include "tests/support/SystemTrust.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimeEdit>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

// The collector binary's path is fixed at build time through the KVEL_COLLECTOR_PATH macro; the
// fleet starts this program as its collector.
const QString collectorProgram = QStringLiteral(KVEL_COLLECTOR_PATH);
// There are two recordings, one local printer each, which is why the local printer box is waited
// on until it holds exactly 2 entries.
const QStringList recordings{QStringLiteral("colour-mfp"), QStringLiteral("colour-limited")};
// This is the timeout for every QTRY wait below; each step involves the collector process, the
// server or the network, so none is instant.
constexpr int slowMs = 60000;

// The customer already has the colour MFP's printer; the server's upload window is open now.
QJsonObject serverControl()
{
    // The single printer under customer-1 is what later fills the remote box with exactly one
    // entry, SN-OFFICE, before enrolment.
    return QJsonObject{
        {"printers",
         QJsonObject{{"customer-1", QJsonArray{QJsonObject{{"id", "srv-office"}, {"uniqueId", "SN-OFFICE"}}}}}},
        {"check", QJsonObject{{"status", "active"}, {"schedule", test::openWindow()}, {"settings", QJsonObject{{"revision", 0}}}}}};
}

using test::child;

QString labelText(const QWidget &window, const char *name)
{
    // child<QLabel> is looked up by object name, so a renamed label fails here rather than later
    // on a text mismatch.
    return child<QLabel>(window, name)->text();
}

// The search matches the visible button text exactly, for a button that has no object name to look
// it up by.
QPushButton *buttonWithText(const QWidget &window, const QString &text)
{
    for (QPushButton *candidate : window.findChildren<QPushButton *>())
        if (candidate->text() == text)
            return candidate;
    // qFatal ends the process, so callers never get a null pointer back.
    qFatal("no button %s", qPrintable(text));
}

} // namespace

// m_root lives for the whole test run and holds both the isolated user folders and the collector's
// data directory.
class TestCloudWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kvc-XXXXXX")};

private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the collector trusts the test CA inside a mount namespace, which needs root");
        qputenv("KVEL_COLOR_SCHEME", "light");
        // User folders are redirected under the temporary root, so settings written by the window
        // stay inside it.
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
    }

    // The order matters: the server gets its control data before anything connects, and the trust
    // is prepared from the server's CA before the fleet starts.
    void signInMapEnrolAndSync()
    {
        test::CloudTestServer server;
        QVERIFY2(server.start(), qPrintable(server.log()));
        QVERIFY(server.setControl(serverControl()));
        test::SystemTrust trust;
        QVERIFY2(trust.prepare(server.caFile()), qPrintable(trust.log()));
        test::RecordedFleet fleet(collectorProgram);
        // The prefix has to be in place before fleet.start, so the collector process is launched
        // under it.
        fleet.collector().setCommandPrefix(trust.commandPrefix());
        const QString dataDir = m_root.filePath("data");
        const QString failure = fleet.start(dataDir, recordings);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        // The window reads the same data directory the fleet's collector was started with.
        test::CollectorWindow opened(dataDir);
        const MainWindow &window = opened.window;
        const auto label = [&window](const char *name) { return labelText(window, name); };
        const auto button = [&window](const char *name) { return child<QPushButton>(window, name); };
        const auto edit = [&window](const char *name) { return child<QLineEdit>(window, name); };
        auto *local = child<QComboBox>(window, "localPrinter");
        auto *remote = child<QComboBox>(window, "remotePrinter");
        auto *rows = child<QTableWidget>(window, "cloudBindings");
        QPushButton *syncNow = buttonWithText(window, QStringLiteral("Sync now"));
        // This first wait confirms the page begins signed out and not yet enrolled before anything
        // is entered.
        QTRY_COMPARE_WITH_TIMEOUT(label("cloudStatus"), QStringLiteral("Cloud sync off · disconnected"), slowMs);
        QTRY_COMPARE_WITH_TIMEOUT(local->count(), 2, slowMs);

        // An upload window that is closed now: nothing leaves before the test asks.
        const QList<QTimeEdit *> times = window.findChildren<QTimeEdit *>();
        // This relies on findChildren order: the first two QTimeEdit widgets are taken as the
        // start and end of the upload window.
        times.at(0)->setTime(QTime(0, 0));
        times.at(1)->setTime(QTime(0, 30));
        edit("cloudTimezone")->setText(test::noonZone());
        // The spy is attached before the click, so the state emitted by this save is captured.
        QSignalSpy states(child<CloudSettings>(window, "cloudPage"), &CloudSettings::stateChanged);
        button("saveCloudSchedule")->click();
        // Only a state carrying the timezone just entered counts, so an earlier emission cannot
        // satisfy the wait.
        const auto saved = [&states] {
            return !states.isEmpty()
                && states.last().first().value<Json>()["schedule"].toObject()["timezone"] == test::noonZone();
        };
        QTRY_VERIFY_WITH_TIMEOUT(saved(), slowMs);
        QCOMPARE(label("cloudError"), QString());
        // Sync is off: the collector's next time is no sync to come.
        QVERIFY(states.last().first().value<Json>()["nextSync"].isString());
        QCOMPARE(label("nextSyncValue"), QStringLiteral("Not scheduled"));

        edit("serverUrl")->setText(server.url().toString());
        edit("cloudUsername")->setText("alice");
        edit("cloudPassword")->setText("secret");
        button("cloudLogin")->click();
        // The password field is cleared as soon as sign-in is clicked, before any reply arrives.
        QCOMPARE(edit("cloudPassword")->text(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(remote->count(), 1, slowMs);
        QCOMPARE(child<QComboBox>(window, "cloudCustomer")->currentText(), QStringLiteral("Example customer"));
        QCOMPARE(remote->itemText(0), QStringLiteral("SN-OFFICE"));

        // The colour MFP to the customer's existing printer, the other one to one created on saving.
        local->setCurrentIndex(local->findData(test::RecordedFleet::printerId("colour-mfp")));
        remote->setCurrentIndex(0);
        button("addMapping")->click();
        QTRY_COMPARE_WITH_TIMEOUT(rows->rowCount(), 1, slowMs);
        QString question;
        Qt::TextFormat format = Qt::AutoText;
        // The answer is armed before the second add, which asks about an unknown printer; Yes
        // accepts creating it, and the text and format are recorded for checking.
        test::WindowHarness::answerQuestion(QMessageBox::Yes, &question, &format);
        local->setCurrentIndex(local->findData(test::RecordedFleet::printerId("colour-limited")));
        // SN-LOBBY is not among the server's printers, which is what raises the question.
        remote->setEditText("SN-LOBBY");
        button("addMapping")->click();
        QTRY_COMPARE_WITH_TIMEOUT(rows->rowCount(), 2, slowMs);
        QCOMPARE(question, QStringLiteral("Create new printer | Printer ID SN-LOBBY was not found in cloud. Create it "
                                          "for this customer when you save this selection?"));
        QCOMPARE(format, Qt::PlainText);

        button("enrollCloud")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label("cloudStatus"), QStringLiteral("Cloud sync enabled · active"), slowMs);
        QCOMPARE(label("cloudError"), QString());
        QCOMPARE(rows->rowCount(), 0); // the sign-in ends with the enrolment
        // The last enrol request's machines follow the order the mappings were added: the existing
        // printer first, then the one to create.
        const QJsonArray machines = server.events("enroll").last()["body"].toObject()["machines"].toArray();
        QCOMPARE(machines.size(), 2);
        QCOMPARE(machines[0]["uniqueId"].toString(), QStringLiteral("SN-OFFICE"));
        QCOMPARE(machines[0]["create"], QJsonValue(false));
        QCOMPARE(machines[1]["uniqueId"].toString(), QStringLiteral("SN-LOBBY"));
        QCOMPARE(machines[1]["create"], QJsonValue(true));

        // The bound printers are polled again after the enrolment; their readings queue.
        const auto collectorPending = [&fleet] {
            // pending is the collector's own queue count, read straight from its cloud.state
            // reply.
            return fleet.collector().request("cloud.state")["result"].toObject()["pending"].toInteger();
        };
        QTRY_COMPARE_WITH_TIMEOUT(collectorPending(), 2, slowMs);
        QVERIFY(child<QCheckBox>(window, "cloudEnabled")->isChecked());
        // After this save, the page's queue label is waited on until it shows the two readings the
        // collector reports.
        button("saveCloudSchedule")->click();
        QTRY_VERIFY_WITH_TIMEOUT(label("cloudQueue").startsWith("2 pending uploads"), slowMs);

        syncNow->click();
        // Both conditions are required: a zero queue alone could show before the sync finishes and
        // the button is enabled again.
        QTRY_VERIFY_WITH_TIMEOUT(label("cloudQueue").startsWith("0 pending uploads") && syncNow->isEnabled(), slowMs);
        QCOMPARE(label("cloudStatus"), QStringLiteral("Cloud sync enabled · active"));
        QVERIFY(label("lastSyncValue") != QLatin1String("Not yet recorded"));
        // The server's schedule now rules the upload window.
        QCOMPARE(button("saveCloudSchedule")->text(), QStringLiteral("Managed on customer page in cloud"));
        const QJsonObject state = fleet.collector().request("cloud.state")["result"].toObject();
        QSet<QString> bound;
        // bound holds the printer ids from the collector's bindings; every uploaded reading's
        // printerId must fall in this set and cover all of it.
        for (const QJsonValue &binding : state["bindings"].toArray())
            bound.insert(binding["printerId"].toString());
        QSet<QString> uploaded;
        for (const QJsonObject &event : server.events("telemetry"))
            for (const QJsonValue &reading : event["payload"]["readings"].toArray())
                uploaded.insert(reading["printerId"].toString());
        QCOMPARE(uploaded, bound);
        // The existing printer is bound by its server id srv-office, not by its uniqueId.
        QVERIFY(bound.contains("srv-office"));

        // Signed in again, the page shows the stored selection by cloud printer id.
        edit("cloudPassword")->setText("secret");
        button("cloudLogin")->click();
        QTRY_COMPARE_WITH_TIMEOUT(rows->rowCount(), 2, slowMs);
        // There are now two remote printers because SN-LOBBY was created during enrolment.
        QCOMPARE(remote->count(), 2);
        QSet<QString> shown;
        for (int row = 0; row < rows->rowCount(); ++row)
            shown.insert(rows->item(row, 1)->text());
        QCOMPARE(shown, bound);
    }
};

// QTEST_MAIN supplies main(); the moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(TestCloudWindow)
#include "tst_cloudwindow.moc"
