// The two e-mail pages of a settings window connected to the real collector, which
// sends through aiosmtpd with STARTTLS (its test CA trusted as a system CA) and
// watches a printer served by snmpsim whose magenta toner is under the threshold:
// configure the server and the recipients (one of which the server refuses), send a
// test e-mail, preview the card, and see the printer's notification delivered in the
// history.
#include "tests/settings-ui/WindowHarness.h"
#include "tests/support/RecordedFleet.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/SystemTrust.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

// Path of the collector program, from a build-time definition.
const QString collectorProgram = QStringLiteral(KVEL_COLLECTOR_PATH);
// Its magenta toner reads 14%, under the default threshold of 20%.
const QString recording = QStringLiteral("colour-mfp");
// Timeout for steps that wait on real processes: the collector, the SMTP server and the printer
// simulator.
constexpr int slowMs = 60000;

using test::child;

// The history row of the printer's own notification to ops@, -1 while there is none.
int printerRow(const QTableWidget &history)
{
    // Returns the first matching row. The row's first column starts with the printer's display
    // name, and that name is capitalised, unlike the recording name.
    for (int row = 0; row < history.rowCount(); ++row)
        if (history.item(row, 0)->text().startsWith(QStringLiteral("Colour-mfp\n"))
            && history.item(row, 1)->text() == QStringLiteral("ops@example.com"))
            return row;
    return -1;
}

} // namespace

class TestEmailWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kve-XXXXXX")};

private Q_SLOTS:
    void initTestCase()
    {
        // Skips the whole class, before any folders are set up, when not running as root.
        if (::geteuid() != 0)
            QSKIP("the collector trusts the test CA inside a mount namespace, which needs root");
        qputenv("KVEL_COLOR_SCHEME", "light");
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
    }

    // A single test in which each step relies on the previous one: saved SMTP settings, then saved
    // recipients, then test mail, preview and a real notification.
    void configureTestAndNotify()
    {
        test::TestCertificates certificates;
        QVERIFY(certificates.create(m_root.path()));
        test::SmtpTestServer smtp;
        test::SmtpTestServer::Options signIn;
        signIn.user = QStringLiteral("printers");
        signIn.password = QStringLiteral("app-secret");
        // Each refusal has the form address=reply, so the server rejects only nobody@.
        signIn.refusals = QStringList{QStringLiteral("nobody@example.com=550 5.1.1 No such user")};
        QVERIFY2(smtp.start(certificates, signIn), qPrintable(smtp.log()));
        test::SystemTrust trust;
        QVERIFY2(trust.prepare(certificates.caFile), qPrintable(trust.log()));
        test::RecordedFleet fleet(collectorProgram);
        // The collector is started through the trust helper's prefix, so it sees the test CA as a
        // system CA.
        fleet.collector().setCommandPrefix(trust.commandPrefix());
        const QString dataDir = m_root.filePath("data");
        // An empty string means the fleet started; otherwise it holds the reason for the failure.
        const QString failure = fleet.start(dataDir, {recording});
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        test::CollectorWindow opened(dataDir);
        const MainWindow &window = opened.window;
        const auto label = [&window](const char *name) { return child<QLabel>(window, name)->text(); };
        const auto button = [&window](const char *name) { return child<QPushButton>(window, name); };
        const auto edit = [&window](const char *name) { return child<QLineEdit>(window, name); };
        // Pages are switched by clicking the navigation button named nav followed by the page
        // number.
        const auto show = [&window](int page) { child<QPushButton>(window, qPrintable(QStringLiteral("nav%1").arg(page)))->click(); };

        // The SMTP section of the Settings page.
        show(5);
        QTRY_VERIFY_WITH_TIMEOUT(button("smtpSave")->isEnabled(), slowMs);
        QCOMPARE(label("smtpPasswordStatus"),
                 QStringLiteral("No password available; enter one if your server requires authentication"));
        edit("smtpHost")->setText("127.0.0.1");
        // Choosing a security mode resets the port to that mode's default: 465 for index 1 and 587
        // for index 0. The test server's real port is set only after both checks.
        child<QComboBox>(window, "smtpSecurity")->setCurrentIndex(1);
        QCOMPARE(child<QSpinBox>(window, "smtpPort")->value(), 465);
        child<QComboBox>(window, "smtpSecurity")->setCurrentIndex(0);
        QCOMPARE(child<QSpinBox>(window, "smtpPort")->value(), 587);
        child<QSpinBox>(window, "smtpPort")->setValue(smtp.port());
        edit("smtpUsername")->setText("printers");
        edit("smtpPassword")->setText("app-secret");
        edit("smtpSenderName")->setText("Office printers");
        edit("smtpSenderEmail")->setText("printers@example.com");
        button("smtpSave")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label("smtpNotice"), QStringLiteral("SMTP settings saved"), slowMs);
        // After saving, the password field is emptied and the status line reports a stored
        // password instead.
        QCOMPARE(edit("smtpPassword")->text(), QString());
        QVERIFY2(label("smtpPasswordStatus").startsWith(QStringLiteral("Password ")), qPrintable(label("smtpPasswordStatus")));

        // The notification page reads the record that the SMTP section saved.
        show(4);
        QTRY_VERIFY_WITH_TIMEOUT(button("emailSave")->isEnabled(), slowMs);
        // Test is disabled until a recipient has been saved.
        QVERIFY(!button("emailTest")->isEnabled()); // no recipient yet
        QCOMPARE(label("emailThreshold"), QStringLiteral("Low toner: 20% or below. Change this threshold in Settings."));
        child<QCheckBox>(window, "emailEnabled")->setChecked(true);
        child<QPlainTextEdit>(window, "emailRecipients")->setPlainText("ops@example.com\nnobody@example.com");
        child<QCheckBox>(window, "emailEventLowToner")->setChecked(true);
        button("emailSave")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label("emailNotice"), QStringLiteral("Notification settings saved"), slowMs);

        QTRY_VERIFY_WITH_TIMEOUT(button("emailTest")->isEnabled(), slowMs);
        button("emailTest")->click();
        // One recipient is refused and the other accepted, so the notice reports a partial failure
        // and not an outright error.
        QTRY_COMPARE_WITH_TIMEOUT(label("emailNotice"),
                                  QStringLiteral("Test email: Failed for nobody@example.com · The SMTP server refused "
                                                 "this recipient address. Accepted by SMTP for the other recipient."),
                                  slowMs);
        QVERIFY2(smtp.waitForMessages(1, slowMs), qPrintable(smtp.log()));
        const QJsonObject test = smtp.summary(1);
        // Only the accepted address reached the server, and the sign-in used the configured user.
        QCOMPARE(test.value("rcptTos").toArray(), QJsonArray{"ops@example.com"});
        QCOMPARE(test.value("login").toString(), QStringLiteral("printers"));

        // The sample card, read back in chunks.
        QTRY_VERIFY_WITH_TIMEOUT(button("emailPreview")->isEnabled(), slowMs);
        button("emailPreview")->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QDialog *>("emailPreviewDialog") != nullptr, slowMs);
        auto *preview = window.findChild<QDialog *>("emailPreviewDialog");
        // The same 800-pixel width as in the scripted preview test, here from the real renderer.
        QCOMPARE(child<QLabel>(*preview, "emailPreviewImage")->pixmap().width(), 800);
        preview->close();

        // A poll after notifications were switched on opens the low-toner condition.
        show(0);
        QTRY_VERIFY_WITH_TIMEOUT(button("refreshAll")->isEnabled(), slowMs);
        // The notification is sent only after a poll that happens with notifications switched on.
        button("refreshAll")->click();
        show(4);
        auto *history = child<QTableWidget>(window, "emailHistory");
        // Waits until the printer's row exists and its status column shows delivery. printerRow is
        // called again because rows can change while waiting.
        QTRY_VERIFY_WITH_TIMEOUT(printerRow(*history) >= 0
                                     && history->item(printerRow(*history), 3)->text() == "Accepted by SMTP",
                                 slowMs);
        const int row = printerRow(*history);
        QVERIFY2(history->item(row, 0)->text().contains(QStringLiteral("14% remaining")),
                 qPrintable(history->item(row, 0)->text()));
        QCOMPARE(history->item(row, 1)->text(), QStringLiteral("ops@example.com"));
        QVERIFY2(smtp.waitForMessages(2, slowMs), qPrintable(smtp.log()));
        // The second message also went only to ops@.
        QCOMPARE(smtp.summary(2).value("rcptTos").toArray(), QJsonArray{"ops@example.com"});
    }
};

QTEST_MAIN(TestEmailWindow)
#include "tst_emailwindow.moc"
