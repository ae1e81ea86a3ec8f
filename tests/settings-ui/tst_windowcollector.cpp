/*
 * Runs the main window and printer editor against the real collector at KVEL_COLLECTOR_PATH, using
 * printers simulated from snmpsim recordings. test::RecordedFleet starts a collector over a data
 * folder, and test::CollectorWindow opens a MainWindow whose client is connected to it. The tests
 * compare what the table, inspector and labels show with what the collector returns for
 * "printers.get" and related methods. Detection needs the standard SNMP port, so those steps are
 * skipped without root. PaintedTexts records the text runs a widget paints so their on-screen
 * order can be checked. Everything lives below one temporary directory, with the user folders
 * isolated in initTestCase.
 */
#include "ipc/IpcClient.h"
#include "settings-ui/CollectorConnection.h"
#include "settings-ui/MainWindow.h"
#include "settings-ui/PrinterEditor.h"
#include "settings-ui/PrinterModel.h"
#include "tests/settings-ui/WindowHarness.h"
#include "tests/settings-ui/FileDialogAnswer.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/DatabaseNumber.h"
#include "tests/support/RecordedFleet.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTcpServer>
#include <QRandomGenerator>
#include <QTreeWidget>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

// The collector's path comes from a compile-time macro.
const QString collectorProgram = QStringLiteral(KVEL_COLLECTOR_PATH);

// The Supplies column text the fleet table should show for a stored snapshot, on
// one line (the descriptions of colour-mfp hold line feeds).
QString suppliesColumn(const QJsonObject &snapshot)
{
    QStringList parts;
    // Walks the snapshot's supplies in stored order.
    for (const QJsonValue &entry : snapshot.value("supplies").toObject().value("value").toArray()) {
        const QJsonObject supply = entry.toObject();
        const QJsonValue percent = supply.value("percent");
        // Each part is the description cut to 256 characters, a space, and the percent truncated
        // toward zero, so 39.7 gives "39%"; a non-number percent gives "unknown".
        parts.append(supply.value("description").toString().left(256) + ' '
                     + (percent.isDouble() ? QString::number(qint64(percent.toDouble())) + '%' : QStringLiteral("unknown")));
        // At most eight supplies make up the column.
        if (parts.size() == 8)
            break;
    }
    // With no supplies the column reads "Unavailable". Line feeds are replaced after joining with
    // " · ".
    return parts.isEmpty() ? QStringLiteral("Unavailable") : parts.join(QStringLiteral(" · ")).replace('\n', ' ');
}

QStringList labelTexts(const QWidget *widget)
{
    // Collects every label at any depth, hidden ones included.
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

// Serves a recording as the community detection tries, on the standard SNMP port
// of a random loopback address (as root; else on a free port of 127.0.0.1, where
// detection does not look); that address, or empty when the agent did not start.
QString serveForDetection(test::SnmpSim &agent, const QString &recording, const QString &folder)
{
    // snmpsim answers a recording under the community named by its file, so this copy answers
    // "public".
    const QString answering = folder + QStringLiteral("/public.snmprec");
    // Any failure to make the folder or copy the file returns an empty address; each test passes
    // its own folder.
    if (!QDir().mkpath(folder) || !QFile::copy(test::recordingPath(recording), answering))
        return {};
    QString host = QStringLiteral("127.0.0.1");
    // As root the address is 127.a.b.c, with a in 20–249, b in 1–249 and c in 2–249, since
    // bounded() excludes the upper limit. The agent uses port 161.
    if (::geteuid() == 0) {
        host = QStringLiteral("127.%1.%2.%3")
                   .arg(QRandomGenerator::global()->bounded(20, 250))
                   .arg(QRandomGenerator::global()->bounded(1, 250))
                   .arg(QRandomGenerator::global()->bounded(2, 250));
        agent.setAddress(QHostAddress(host));
        agent.setPort(161);
    }
    // An agent that fails to start also gives an empty address.
    return agent.start({answering}) ? host : QString();
}

// A TCP port of 127.0.0.1 where nothing listens.
quint16 closedTcpPort()
{
    // The server is destroyed on return and closes the port, so nothing listens there afterwards;
    // 0 means listen failed.
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

// A paint device that keeps the texts painted on it, one entry per run of text
// the painter lays out (a text broken over lines or reordered comes in pieces).
class PaintedTexts : public QPaintDevice {
public:
    QStringList texts;

    // The engine is mutable because paintEngine() is const.
    QPaintEngine *paintEngine() const override { return &m_engine; }

protected:
    // Reports a fixed 2000×1000 device at 96 dpi and 32-bit depth, large enough that rendered rows
    // are not clipped; other metrics use the base class.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return 2000;
        case PdmHeight:
            return 1000;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(QStringList &texts)
            : QPaintEngine(AllFeatures)
            , m_texts(texts)
        {
        }
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawPolygon(const QPoint *, int, PolygonDrawMode) override {}
        void drawPath(const QPainterPath &) override {}
        // Only text items are recorded, one entry per run; every other drawing call is ignored.
        void drawTextItem(const QPointF &, const QTextItem &item) override { m_texts.append(item.text()); }
        Type type() const override { return User; }

    private:
        QStringList &m_texts;
    };

    // Declared after texts, so the list the engine refers to is already constructed.
    mutable Engine m_engine{texts};
};

} // namespace

class TestWindowCollector : public QObject {
    Q_OBJECT

    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kvw-XXXXXX")};

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("KVEL_COLOR_SCHEME", "light");
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
    }

    // The rows and the inspector show what "printers.get" of the real collector
    // returns for real recordings.
    void rowsAndInspectorOfRecordings()
    {
        // The recording names are also the printer ids, and the rows are expected in this order.
        const QStringList recordings{"colour-mfp", "colour-limited"};
        test::RecordedFleet fleet(collectorProgram);
        const QString dataDir = m_root.filePath("rows");
        const QString failure = fleet.start(dataDir, recordings);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        test::CollectorWindow opened(dataDir);
        MainWindow &window = opened.window;
        auto *table = window.findChild<QTableView *>("printerTable");
        // Up to 20 s for both printers to reach the table.
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 2, 20000);
        for (int row = 0; row < 2; ++row) {
            const QJsonObject got = test::callCollector(opened.client, "printers.get", {{"id", recordings[row]}})
                                        .value("result").toObject();
            const QJsonObject snapshot = got.value("snapshot").toObject();
            QVERIFY(!snapshot.value("supplies").toObject().value("value").toArray().isEmpty());
            // Column 4 must match the text built from the stored snapshot, and column 1 must show
            // the host the fleet served.
            QCOMPARE(table->model()->index(row, 4).data().toString(), suppliesColumn(snapshot));
            QCOMPARE(table->model()->index(row, 1).data().toString(), fleet.host(row));

            table->selectRow(row);
            const QString model = snapshot.value("model").toObject().value("value").toString();
            QVERIFY(!model.isEmpty());
            // The subtitle begins with the model, " · " and the host.
            QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QLabel *>("secondaryText")->text().startsWith(model + " · " + fleet.host(row)),
                                     20000);
            QCOMPARE(window.findChild<QLabel *>("inspectorTitle")->text(), got.value("config").toObject().value("name").toString());
            const QStringList shown = labelTexts(window.findChild<QWidget *>("printerOverview"));
            const QJsonObject first = snapshot.value("supplies").toObject().value("value").toArray().first().toObject();
            // The overview shows the first supply's description with line feeds turned into
            // spaces.
            QVERIFY2(shown.contains(first.value("description").toString().replace('\n', ' ')), qPrintable(shown.join(" | ")));
        }

        // Twelve supplies: the row's four cells are the four toners, not black and the parts of 1.10 to 1.12.
        const auto *model = qobject_cast<const PrinterModel *>(table->model());
        QVERIFY(model);
        // The model's copy of the first row's supplies, in the order it keeps them.
        const QJsonArray shownSupplies = model->printerAt(0).value("snapshot").toObject().value("supplies").toObject()
                                             .value("value").toArray();
        QStringList firstFour;
        for (int i = 0; i < 4 && i < shownSupplies.size(); ++i) {
            // Type 21 on each of the first four entries shows the toners come first.
            QCOMPARE(shownSupplies.at(i).toObject().value("type"), QJsonValue(21)); // toner cartridge
            firstFour << shownSupplies.at(i).toObject().value("description").toString().section(' ', 0, 0);
        }
        QCOMPARE(firstFour, (QStringList{"Black", "Cyan", "Magenta", "Yellow"}));
    }

    // A printer served by snmpsim on the standard port of a loopback address is
    // detected and added through the editor and shows up with its supplies;
    // removing it in the window removes it from the collector.
    void detectAddRemove()
    {
        if (::geteuid() != 0)
            QSKIP("the standard SNMP port needs root");
        test::SnmpSim agent;
        const QString host = serveForDetection(agent, "colour-mfp", m_root.filePath("add-agent"));
        QVERIFY2(!host.isEmpty(), qPrintable(agent.log()));

        test::RecordedFleet fleet(collectorProgram);
        const QString dataDir = m_root.filePath("add");
        const QString failure = fleet.start(dataDir, {});
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        QString id;
        {
            // A separate client and MainWindow exist only for this block. Closing the client at
            // its end leaves the collector free for the window opened below.
            IpcClient client;
            MainWindow owner(client);
            connectToCollector(client, owner, dataDir);
            QTRY_VERIFY_WITH_TIMEOUT(client.isReady(), 20000);
            // The editor starts with an empty config.
            PrinterEditor editor(client, 0, {});
            editor.findChild<QLineEdit *>("printerHost")->setText(host);
            editor.findChild<QLineEdit *>("printerName")->setText("Copy room");
            editor.findChild<QPushButton *>("detectPrinter")->click();
            auto *save = editor.findChild<QPushButton *>("addDetectedPrinter");
            // Save becomes enabled once detection has finished, which may take up to 30 s.
            QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 30000);
            QCOMPARE(editor.findChild<QLabel *>("detectedBrandModel")->text(), QStringLiteral("SHARP MX-3071"));
            QSignalSpy saved(&editor, &PrinterEditor::saved);
            save->click();
            QVERIFY(saved.wait(20000));
            // The saved signal's first argument is the new printer's id.
            id = saved.first().first().toString();
            client.close();
        }
        QVERIFY(!id.isEmpty());
        // A refresh is requested, then the test waits until the snapshot records an attempt.
        fleet.collector().request("printers.refresh", {{"id", id}});
        QTRY_VERIFY_WITH_TIMEOUT(fleet.collector().request("printers.get", {{"id", id}}).value("result").toObject()
                                     .value("snapshot").toObject().contains("attemptedAt"),
                                 30000);

        test::CollectorWindow opened(dataDir);
        MainWindow &window = opened.window;
        auto *table = window.findChild<QTableView *>("printerTable");
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 1, 20000);
        QCOMPARE(table->model()->index(0, 0).data().toString(), QStringLiteral("Copy room"));
        QCOMPARE(table->model()->index(0, 1).data().toString(), host);
        const QJsonObject snapshot = test::callCollector(opened.client, "printers.get", {{"id", id}}).value("result").toObject()
                                         .value("snapshot").toObject();
        QCOMPARE(table->model()->index(0, 4).data().toString(), suppliesColumn(snapshot));
        // The recording has supplies, so the column must not fall back to "Unavailable".
        QVERIFY(table->model()->index(0, 4).data().toString() != QLatin1String("Unavailable"));

        table->selectRow(0);
        auto *remove = window.findChild<QPushButton *>("removePrinter");
        QTRY_VERIFY_WITH_TIMEOUT(remove->isEnabled(), 20000);
        // The confirmation answer is queued before the click that opens the question.
        test::WindowHarness::answerQuestion(QMessageBox::Yes);
        remove->click();
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 0, 20000);
        // The collector itself no longer lists any printer.
        QCOMPARE(test::callCollector(opened.client, "printers.list").value("result").toObject().value("items").toArray().size(),
                 0);
    }

    // A restored printer has no credentials. Its polls cannot ask it, so the collector
    // neither calls it unreachable nor e-mails about it, as it does about a printer
    // that does not answer; the window says its credentials are needed, and Enter in
    // the editor's Address detects it, after which it is polled.
    void restoredPrinterNeedsCredentials()
    {
        test::SnmpSim agent;
        const QString host = serveForDetection(agent, "mono-laser", m_root.filePath("restored-agent"));
        QVERIFY2(!host.isEmpty(), qPrintable(agent.log()));
        const QString backupFile = m_root.filePath("restored-backup.json");
        {
            // The backup's printer carries no credentials.
            const QJsonObject printer{{"id", "front"}, {"name", "Restored printer"}, {"host", host},
                                      {"port", agent.port()}, {"version", "2c"}};
            QFile file(backupFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The backup format, version and settings the restore reads.
            file.write(QJsonDocument(QJsonObject{{"format", "kvel-inkrow"}, {"version", 1},
                                                 {"printers", QJsonArray{printer}},
                                                 {"settings", QJsonObject{{"intervalSeconds", 1800},
                                                                          {"lowTonerPercent", 20}}}})
                           .toJson(QJsonDocument::Compact));
        }
        test::RecordedFleet fleet(collectorProgram);
        const QString dataDir = m_root.filePath("restored-data");
        const QString failure = fleet.start(dataDir, {});
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        test::CollectorWindow opened(dataDir);
        QTRY_VERIFY_WITH_TIMEOUT(opened.client.isReady(), 20000);
        const auto call = [&opened](const QString &method, const QJsonObject &params = {}) {
            return test::callCollector(opened.client, method, params).value("result").toObject();
        };

        // E-mail about unreachable printers, and a printer with credentials that does not answer.
        const QJsonObject email{
            {"smtp", QJsonObject{{"host", "127.0.0.1"}, {"port", closedTcpPort()}, {"security", "starttls"},
                                 {"senderEmail", "collector@example.com"}}},
            {"preferences", QJsonObject{{"enabled", true}, {"recipients", QJsonArray{"ops@example.com"}},
                                        {"events", QJsonArray{"unreachable"}}}}};
        // Generation 0 is passed for the first save of the email settings.
        QVERIFY(call("email.save", {{"generation", 0}, {"config", email}}).contains("generation"));
        // This printer has credentials but points at a free UDP port, so its polls get no answer.
        QVERIFY(call("printers.save",
                     {{"generation", 0},
                      {"config", QJsonObject{{"id", "silent"}, {"name", "Silent printer"}, {"host", "127.0.0.1"},
                                             {"port", test::freeUdpPort()}, {"version", "2c"}}},
                      {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                    .contains("id"));

        MainWindow &window = opened.window;
        auto *reports = window.findChild<QWidget *>("reportsPage");
        QTRY_VERIFY_WITH_TIMEOUT(reports->findChild<QPushButton *>("chooseBackup")->isEnabled(), 20000);
        // The file dialog's answer is queued before the click that opens it.
        test::answerFileDialog(backupFile);
        reports->findChild<QPushButton *>("chooseBackup")->click();
        auto *restore = reports->findChild<QPushButton *>("restoreBackup");
        QTRY_VERIFY_WITH_TIMEOUT(restore->isEnabled(), 30000);
        restore->click();
        QTRY_VERIFY_WITH_TIMEOUT(reports->findChild<QLabel *>("reportStatus")->text().startsWith("Imported 1 printer"),
                                 30000);

        // Both printers were polled, and the one that does not answer was e-mailed about.
        QString id;
        // The restored printer's id is found by its name.
        for (const QJsonValue &item : call("printers.list").value("items").toArray())
            if (item.toObject().value("name") == QJsonValue("Restored printer"))
                id = item.toObject().value("id").toString();
        QVERIFY(!id.isEmpty());
        const auto latest = [&] { return call("printers.get", {{"id", id}}).value("snapshot").toObject(); };
        // Waits up to 60 s for the first poll of the restored printer.
        QTRY_VERIFY_WITH_TIMEOUT(latest().contains("attemptedAt"), 60000);
        const auto emailed = [&](const QString &printerId) {
            for (const QJsonValue &row : call("email.history").value("rows").toArray())
                if (row.toObject().value("printerId") == QJsonValue(printerId))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(emailed("silent"), 60000);
        // The restored printer is flagged credentialsUnavailable, and no mail names it.
        QCOMPARE(latest().value("credentialsUnavailable"), QJsonValue(true));
        QVERIFY(!emailed(id));
        // Only one alert state is offline, the silent printer's, so the restored printer was not
        // counted as unreachable.
        QCOMPARE(test::queryNumber(dataDir + "/printers.sqlite",
                                   "SELECT COUNT(*) FROM alert_state WHERE value LIKE '%\"offline\"%'"),
                 1);

        // The window asks for the credentials where the printer shows.
        auto *table = window.findChild<QTableView *>("printerTable");
        int row = -1;
        // match() returns an empty list until the row appears. value(0) then gives an invalid
        // index whose row is -1, so the wait retries.
        QTRY_VERIFY_WITH_TIMEOUT((row = table->model()->match(table->model()->index(0, 0), Qt::DisplayRole,
                                                             "Restored printer").value(0).row()) >= 0,
                                 20000);
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->index(row, 2).data().toString(), QStringLiteral("Credentials needed"),
                                  20000);
        table->selectRow(row);
        auto *edit = window.findChild<QPushButton *>("editPrinter");
        QTRY_VERIFY_WITH_TIMEOUT(edit->isEnabled(), 20000);
        QCOMPARE(window.findChild<QLabel *>("healthStatus")->text(), QStringLiteral("Credentials needed"));
        QVERIFY(labelTexts(&window).contains(
            "Credentials are unavailable. Choose Edit, then Detect printer and Save changes to enter them."));

        // The checks above run without root; only detection needs it.
        if (::geteuid() != 0)
            QSKIP("detection looks on the standard SNMP port, which needs root");
        edit->click();
        PrinterEditor *editor = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((editor = window.findChild<PrinterEditor *>()) != nullptr, 10000);
        auto *address = editor->findChild<QLineEdit *>("printerHost");
        // The first Return starts detection. Once the add button is enabled, the second Return
        // saves.
        QTest::keyClick(address, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(editor->findChild<QPushButton *>("addDetectedPrinter")->isEnabled(), 30000);
        QSignalSpy saved(editor, &PrinterEditor::saved);
        QTest::keyClick(address, Qt::Key_Return);
        QVERIFY(saved.wait(20000));
        // After the save the collector can poll it, and it reports reachable.
        QTRY_VERIFY_WITH_TIMEOUT(latest().value("reachable") == QJsonValue(true), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(table->model()->index(row, 2).data().toString() != QLatin1String("Credentials needed"),
                                 20000);
    }

    // A printer whose description holds a direction override, a line separator and
    // DEL, added by detection without a name: the name it is stored under and the
    // detection result read on one line, in order, and so do the fleet row and the
    // inspector once the printer is renamed with such characters typed.
    void printerTextOnOneLine()
    {
        if (::geteuid() != 0)
            QSKIP("the standard SNMP port needs root");
        test::SnmpSim agent;
        const QString host = serveForDetection(agent, "hostile-text", m_root.filePath("hostile-agent"));
        QVERIFY2(!host.isEmpty(), qPrintable(agent.log()));
        test::RecordedFleet fleet(collectorProgram);
        const QString dataDir = m_root.filePath("hostile-data");
        const QString failure = fleet.start(dataDir, {});
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        // Detection and polls alike read DEL as a space; the name leaves it out.
        const QString model = QStringLiteral("Invoice FDP.exe Floor 2 ");
        test::CollectorWindow opened(dataDir);
        QTRY_VERIFY_WITH_TIMEOUT(opened.client.isReady(), 20000);
        QString id;
        {
            PrinterEditor editor(opened.client, 0, {});
            editor.findChild<QLineEdit *>("printerHost")->setText(host);
            editor.findChild<QPushButton *>("detectPrinter")->click();
            auto *save = editor.findChild<QPushButton *>("addDetectedPrinter");
            QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 30000);
            QCOMPARE(editor.findChild<QLabel *>("detectedBrandModel")->text(), model);
            QSignalSpy saved(&editor, &PrinterEditor::saved);
            save->click();
            QVERIFY(saved.wait(20000));
            id = saved.first().first().toString();
        }
        // Asked over the window's own channel: a request-mode process would hold up the
        // window's event loop, and its page requests could outwait their timeout.
        const auto stored = [&] {
            return test::callCollector(opened.client, "printers.get", {{"id", id}}).value("result").toObject();
        };
        // The stored name is the shown model with its trailing space trimmed.
        QCOMPARE(stored().value("config").toObject().value("name").toString(), model.trimmed());
        test::callCollector(opened.client, "printers.refresh", {{"id", id}});
        QTRY_VERIFY_WITH_TIMEOUT(stored().value("snapshot").toObject().contains("attemptedAt"), 30000);
        // What the printer reports stays as it was sent, line separator and all.
        QCOMPARE(stored().value("snapshot").toObject().value("model").toObject().value("value").toString(),
                 QString("Invoice") + QChar(0x202E) + "FDP.exe" + QChar(0x2028) + "Floor 2 ");

        // A typed name is kept as typed and shown like the printer's own words.
        const QString typed = QString("Front") + QChar(0x2028) + "desk" + QChar(0x202E) + "2";
        // The shown name has a space where each of the line separator and the override was typed.
        const QString name = QStringLiteral("Front desk 2");
        {
            // Opening the editor with the stored config edits the existing printer.
            PrinterEditor editor(opened.client, 0, stored().value("config").toObject());
            editor.findChild<QLineEdit *>("printerName")->setText(typed);
            QSignalSpy saved(&editor, &PrinterEditor::saved);
            editor.findChild<QPushButton *>("addDetectedPrinter")->click();
            QVERIFY(saved.wait(20000));
        }
        // The raw name is stored exactly as typed.
        QCOMPARE(stored().value("config").toObject().value("name").toString(), typed);

        MainWindow &window = opened.window;
        auto *table = window.findChild<QTableView *>("printerTable");
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->index(0, 0).data().toString(), name, 20000);
        // Two spaces: the description's own trailing space, then the space before the percent.
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->index(0, 4).data().toString(), QStringLiteral("Black Toner  40%"), 20000);
        PaintedTexts row;
        // The first two painted runs must be the name and the host, each in one piece and in
        // order.
        table->viewport()->render(&row);
        QVERIFY2(row.texts.mid(0, 2) == (QStringList{name, host}), qPrintable(row.texts.join(" | ")));

        table->selectRow(0);
        // The subtitle continues with a line feed and "Last checked: ".
        const QString subtitle = model + " · " + host + "\nLast checked: ";
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QLabel *>("secondaryText")->text().startsWith(subtitle), 20000);
        QCOMPARE(window.findChild<QLabel *>("inspectorTitle")->text(), name);
        const QStringList shown = labelTexts(window.findChild<QWidget *>("printerOverview"));
        QVERIFY2(shown.contains("Black Toner "), qPrintable(shown.join(" | ")));
        const QTreeWidgetItem *modelRow = window.findChild<QTreeWidget *>("printerDetails")->topLevelItem(0);
        // The details tree's first row shows the model in its one-line form.
        QCOMPARE(modelRow->text(1), model);
    }
};

QTEST_MAIN(TestWindowCollector)
#include "tst_windowcollector.moc"
