// Writes a picture of each page of the settings window, connected to the real
// collector watching printers from the project's recordings. Run by
// tools/settings-screenshots.sh under a real X server; not a test.
#include "ipc/IpcClient.h"
#include "settings-ui/CollectorConnection.h"
#include "settings-ui/ColourScheme.h"
#include "settings-ui/MainWindow.h"
#include "tests/settings-ui/EmailScreenshots.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/RecordedFleet.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/SystemTrust.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <unistd.h>

using namespace kvel;

namespace {

// The reports page with the last week's usage of the fleet.
bool showUsage(MainWindow &window)
{
    window.findChild<QPushButton *>(QStringLiteral("loadUsage"))->click();
    auto *status = window.findChild<QLabel *>(QStringLiteral("reportStatus"));
    return QTest::qWaitFor([status] { return status->text().startsWith(QLatin1String("Usage calculated.")); }, 20000);
}

// The e-mail page scrolled down to its delivery history, with the newest delivery
// picked so that the line under the table reads it in full.
bool showDeliveryInFull(MainWindow &window)
{
    auto *history = window.findChild<QTableView *>(QStringLiteral("emailHistory"));
    auto *detail = window.findChild<QLabel *>(QStringLiteral("emailHistoryDetail"));
    if (!QTest::qWaitFor([history] { return history->model()->rowCount() > 0; }, 20000))
        return false;
    history->setCurrentIndex(history->model()->index(0, 0));
    for (QWidget *up = detail->parentWidget(); up; up = up->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(up)) {
            QTest::qWait(200); // the detail's new text is laid out first
            area->ensureWidgetVisible(detail, 0, 24);
            break;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("KVEL_COLOR_SCHEME", "light");
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fputs("usage: settings_screenshots OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    const QString output = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(output);
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kvshot-XXXXXX"));
    if (!test::isolateUserFolders(root.filePath(QStringLiteral("user"))))
        return 1;

    // E-mail goes to aiosmtpd, whose test CA the collector trusts as a system CA when
    // run as root; otherwise the history shows the deliveries failing verification.
    test::TestCertificates certificates;
    test::SmtpTestServer smtp;
    test::SmtpTestServer::Options signIn;
    signIn.user = QStringLiteral("printers");
    signIn.password = QStringLiteral("app-secret");
    test::SystemTrust trust;
    if (!certificates.create(root.path()) || !smtp.start(certificates, signIn) || !trust.prepare(certificates.caFile)) {
        std::fprintf(stderr, "no SMTP test server: %s%s\n", qPrintable(smtp.log()), qPrintable(trust.log()));
        return 1;
    }
    test::RecordedFleet fleet(QStringLiteral(KVEL_COLLECTOR_PATH));
    if (::geteuid() == 0)
        fleet.collector().setCommandPrefix(trust.commandPrefix());
    const QString dataDir = root.filePath(QStringLiteral("data"));
    const QString failure =
        fleet.start(dataDir, test::RecordedFleet::sampleRecordings());
    const QString emailFailure = failure.isEmpty() ? test::prepareEmail(fleet.collector(), smtp.port()) : QString();
    if (!failure.isEmpty() || !emailFailure.isEmpty()) {
        std::fprintf(stderr, "%s%s\n", qPrintable(failure), qPrintable(emailFailure));
        return 1;
    }

    IpcClient client;
    int code = 0;
    {
        MainWindow window(client);
        window.show();
        connectToCollector(client, window, dataDir);
        auto *table = window.findChild<QTableView *>(QStringLiteral("printerTable"));
        if (!QTest::qWaitFor([&] { return table->model()->rowCount() > 0; }, 20000)) {
            std::fputs("the fleet page stayed empty\n", stderr);
            code = 1;
        } else {
            table->selectRow(0);
            QTest::qWait(1500);
            const char *const names[] = {"fleet", "cloud", "reports", "discovery", "email", "settings"};
            for (int page = 0; page < 6; ++page) {
                window.findChild<QPushButton *>(QStringLiteral("nav%1").arg(page))->click();
                if ((page == 2 && !showUsage(window)) || (page == 4 && !showDeliveryInFull(window)))
                    code = 1;
                QTest::qWait(300);
                const QString file = output + QStringLiteral("/%1-%2.png").arg(page).arg(QLatin1String(names[page]));
                if (!window.grab().save(file))
                    code = 1;
            }
            if (!test::shootEmailDetails(window, output))
                code = 1;
            // The fleet once more in the dark scheme, which re-themes the open window.
            qputenv("KVEL_COLOR_SCHEME", "dark");
            ColourSchemeSource::instance().refresh();
            window.findChild<QPushButton *>(QStringLiteral("nav0"))->click();
            QTest::qWait(500);
            if (!window.grab().save(output + QStringLiteral("/6-fleet-dark.png")))
                code = 1;
        }
        client.close();
    }
    return code;
}
