// The reports page of a settings window against the real collector program.
#include "ipc/IpcClient.h"
#include "tests/settings-ui/FileDialogAnswer.h"
#include "tests/settings-ui/WindowHarness.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <sys/stat.h>

using namespace kvel;

namespace {

const QString collectorProgram = QStringLiteral(KVEL_COLLECTOR_PATH);

QJsonObject printerConfig(const QString &id, const QString &host, int port)
{
    return {{"id", id}, {"name", "Printer " + id}, {"host", host}, {"port", port}, {"version", "2c"}};
}

// A settings window connected to a running collector; it records the ids of the
// report jobs that ended.
struct Window : test::CollectorWindow {
    explicit Window(const QString &dataDir)
        : CollectorWindow(dataDir)
    {
        QObject::connect(&client, &IpcClient::notification, [this](const QString &event, const Json &params) {
            if (event == QLatin1String("reports.changed"))
                endedJobs << params.value("jobId").toString();
        });
    }

    // The other pages have widgets of the same kinds: look only on the reports page.
    QWidget *page() const { return window.findChild<QWidget *>("reportsPage"); }
    QPushButton *button(const char *name) const { return page()->findChild<QPushButton *>(QLatin1String(name)); }
    QString status() const { return page()->findChild<QLabel *>("reportStatus")->text(); }
    QString backupText() const { return page()->findChild<QPlainTextEdit *>()->toPlainText(); }
    // The page is usable once the window has a cloud generation.
    bool ready() const { return QTest::qWaitFor([this] { return button("exportFleet")->isEnabled(); }, 20000); }
    void chooseFile(const char *buttonName, const QString &path)
    {
        test::answerFileDialog(path);
        button(buttonName)->click();
    }

    QStringList endedJobs;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The whole export file of a held job, as "reports.read" gives it.
QByteArray readExport(const test::CollectorProcess &collector, const QString &jobId)
{
    QByteArray file;
    for (qint64 offset = 0;;) {
        const QJsonObject chunk =
            collector.request("reports.read", {{"jobId", jobId}, {"offset", offset}}).value("result").toObject();
        if (chunk.isEmpty())
            return "<read failed>";
        file += QByteArray::fromBase64(chunk.value("data").toString().toLatin1());
        offset = chunk.value("nextOffset").toInteger();
        if (chunk.value("eof").toBool())
            return file;
    }
}

QStringList printersOf(const test::CollectorProcess &collector)
{
    QStringList printers;
    for (const QJsonValue &item : collector.request("printers.list").value("result").toObject().value("items").toArray()) {
        const QJsonObject printer = item.toObject();
        printers << printer.value("name").toString() + "@" + printer.value("host").toString() + ":"
                        + QString::number(printer.value("port").toInt());
    }
    return printers;
}

// The arguments of a running process, empty when it is gone.
QStringList commandLine(const QString &pid)
{
    QFile file("/proc/" + pid + "/cmdline");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.readAll();
    if (text.endsWith('\0'))
        text.chop(1);
    QStringList arguments;
    for (const QByteArray &argument : text.split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    return arguments;
}

// The file mask ("0022") of a running process of the collector program on this
// data directory, the settings window or the collector itself; empty while none runs.
QString maskOf(const QString &dataDir, bool window)
{
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        const QStringList arguments = commandLine(pid);
        const bool ours = arguments.size() > 2 && QFileInfo(arguments.first()).fileName() == "kvel-collector"
                          && QFileInfo(arguments.last()).absoluteFilePath() == QFileInfo(dataDir).absoluteFilePath();
        if (!ours || arguments.contains("--settings") != window)
            continue;
        QFile status("/proc/" + pid + "/status");
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("Umask:"))
                return QString::fromLatin1(line.mid(6).trimmed());
    }
    return {};
}

} // namespace

class TestReportsWindow : public QObject {
    Q_OBJECT

    // Short: the endpoint path inside its runtime folder must stay under 108 bytes.
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kvr-XXXXXX")};

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        qputenv("KVEL_COLOR_SCHEME", "light");
    }

    // A fleet CSV saved through the window is the collector's own file of that job;
    // a backup saved through one window and imported through another brings the
    // printers and, when asked, the preferences to a second collector.
    void exportAndImport()
    {
        test::CollectorProcess source(collectorProgram);
        QVERIFY2(source.start(m_root.filePath("source")), qPrintable(source.log()));
        for (const QJsonObject &config : {printerConfig("front", "127.0.0.1", 9), printerConfig("lab", "::1", 9),
                                          printerConfig("hall", "127.0.0.3", 1161)}) {
            const QJsonObject saved = source.request(
                "printers.save",
                {{"generation", 0}, {"config", config}, {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}});
            QVERIFY2(saved.contains("result"), qPrintable(QJsonDocument(saved).toJson()));
        }
        QVERIFY(source.request("settings.save", {{"generation", 0},
                                                 {"settings", QJsonObject{{"intervalSeconds", 900}, {"lowTonerPercent", 12}}}})
                    .contains("result"));

        const QString fleetFile = m_root.filePath("fleet.csv");
        const QString backupFile = m_root.filePath("backup.json");
        {
            Window window(m_root.filePath("source"));
            QVERIFY(window.ready());
            window.chooseFile("exportFleet", fleetFile);
            QTRY_COMPARE_WITH_TIMEOUT(window.status(), QStringLiteral("Saved fleet.csv"), 30000);
            QCOMPARE(window.endedJobs.size(), 1);
            const QByteArray fleet = readFile(fleetFile);
            QVERIFY(fleet.count('\n') >= 4);
            QCOMPARE(fleet, readExport(source, window.endedJobs.first()));

            // The collector judges the usage filters: over a year is refused, a week is calculated.
            QDateEdit *from = window.page()->findChildren<QDateEdit *>().value(0);
            from->setDate(QDate::currentDate().addDays(-400));
            window.button("loadUsage")->click();
            QTRY_COMPARE_WITH_TIMEOUT(window.status(),
                                      QStringLiteral("Choose valid dates within one year, grouping and timezone"), 30000);
            from->setDate(QDate::currentDate().addDays(-7));
            window.button("loadUsage")->click();
            QTRY_VERIFY_WITH_TIMEOUT(window.status().startsWith("Usage calculated."), 30000);

            window.chooseFile("saveBackup", backupFile);
            QTRY_COMPARE_WITH_TIMEOUT(window.status(), QStringLiteral("Saved backup.json"), 30000);
            QCOMPARE(QJsonDocument::fromJson(readFile(backupFile)).object().value("printers").toArray().size(), 3);
        }

        test::CollectorProcess target(collectorProgram);
        QVERIFY2(target.start(m_root.filePath("target")), qPrintable(target.log()));
        QVERIFY(target.request("printers.save", {{"generation", 0},
                                                 {"config", printerConfig("kept", "127.0.0.3", 1161)},
                                                 {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                    .contains("result"));
        Window window(m_root.filePath("target"));
        QVERIFY(window.ready());
        window.chooseFile("chooseBackup", backupFile);
        QTRY_COMPARE_WITH_TIMEOUT(window.status(), QStringLiteral("Review the backup before importing."), 30000);
        QCOMPARE(window.backupText(),
                 QStringLiteral("Review 3 printers (3 names shown):\nPrinter front · 127.0.0.1\nPrinter lab · ::1\n"
                                "Printer hall · 127.0.0.3"));
        for (QCheckBox *box : window.page()->findChildren<QCheckBox *>())
            if (box->text() == QLatin1String("Also restore polling interval and low toner threshold"))
                box->setChecked(true);
        window.button("restoreBackup")->click();
        QTRY_COMPARE_WITH_TIMEOUT(window.status(),
                                  QStringLiteral("Imported 2 printers; skipped 1 existing address. Enter credentials for "
                                                 "the imported printers: on Printers, select each one and choose "
                                                 "Edit, then Detect printer and Save changes."),
                                  30000);
        QCOMPARE(printersOf(target),
                 (QStringList{"Printer kept@127.0.0.3:1161", "Printer front@127.0.0.1:9", "Printer lab@::1:9"}));
        const QJsonObject settings = target.request("settings.get").value("result").toObject();
        QCOMPARE(settings.value("intervalSeconds").toInt(), 900);
        QCOMPARE(settings.value("lowTonerPercent").toInt(), 12);
    }

    // The collector keeps its own files owner-only, but the settings window it
    // starts saves exports for the user and so runs with the user's file mask.
    void windowOfTheCollectorHasTheUserMask()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        const mode_t saved = ::umask(022);
        const auto restore = qScopeGuard([saved] { ::umask(saved); });
        const QString dataDir = m_root.filePath("mask-data");
        test::CollectorProcess collector(collectorProgram);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        QVERIFY(collector.request("runtime.showSettings").contains("result"));
        QString windowMask;
        QVERIFY(QTest::qWaitFor([&] { return !(windowMask = maskOf(dataDir, true)).isEmpty(); }, 20000));
        QCOMPARE(windowMask, QStringLiteral("0022"));
        QCOMPARE(maskOf(dataDir, false), QStringLiteral("0077"));
    }
};

QTEST_MAIN(TestReportsWindow)
#include "tst_reportswindow.moc"
