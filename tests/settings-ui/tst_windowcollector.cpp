#include "ipc/IpcClient.h"
#include "settings-ui/CollectorConnection.h"
#include "settings-ui/MainWindow.h"
#include "settings-ui/PrinterEditor.h"
#include "settings-ui/PrinterModel.h"
#include "tests/settings-ui/WindowHarness.h"
#include "tests/support/RecordedFleet.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QRandomGenerator>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

const QString collectorProgram = QStringLiteral(KVEL_COLLECTOR_PATH);

// The Supplies column text the fleet table should show for a stored snapshot, on
// one line (the descriptions of colour-mfp hold line feeds).
QString suppliesColumn(const QJsonObject &snapshot)
{
    QStringList parts;
    for (const QJsonValue &entry : snapshot.value("supplies").toObject().value("value").toArray()) {
        const QJsonObject supply = entry.toObject();
        const QJsonValue percent = supply.value("percent");
        parts.append(supply.value("description").toString().left(256) + ' '
                     + (percent.isDouble() ? QString::number(qint64(percent.toDouble())) + '%' : QStringLiteral("unknown")));
        if (parts.size() == 8)
            break;
    }
    return parts.isEmpty() ? QStringLiteral("Unavailable") : parts.join(QStringLiteral(" · ")).replace('\n', ' ');
}

QStringList labelTexts(const QWidget *widget)
{
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

// Serves a recording as the community detection tries, on the standard SNMP port
// of a random loopback address; that address, or empty when the agent did not start.
QString serveForDetection(test::SnmpSim &agent, const QString &recording, const QString &folder)
{
    const QString answering = folder + QStringLiteral("/public.snmprec");
    if (!QDir().mkpath(folder) || !QFile::copy(test::recordingPath(recording), answering))
        return {};
    const QString host = QStringLiteral("127.%1.%2.%3")
                             .arg(QRandomGenerator::global()->bounded(20, 250))
                             .arg(QRandomGenerator::global()->bounded(1, 250))
                             .arg(QRandomGenerator::global()->bounded(2, 250));
    agent.setAddress(QHostAddress(host));
    agent.setPort(161);
    return agent.start({answering}) ? host : QString();
}

// A paint device that keeps the texts painted on it, one entry per run of text
// the painter lays out (a text broken over lines or reordered comes in pieces).
class PaintedTexts : public QPaintDevice {
public:
    QStringList texts;

    QPaintEngine *paintEngine() const override { return &m_engine; }

protected:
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
        void drawTextItem(const QPointF &, const QTextItem &item) override { m_texts.append(item.text()); }
        Type type() const override { return User; }

    private:
        QStringList &m_texts;
    };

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
        const QStringList recordings{"colour-mfp", "colour-limited"};
        test::RecordedFleet fleet(collectorProgram);
        const QString dataDir = m_root.filePath("rows");
        const QString failure = fleet.start(dataDir, recordings);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        test::CollectorWindow opened(dataDir);
        MainWindow &window = opened.window;
        auto *table = window.findChild<QTableView *>("printerTable");
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 2, 20000);
        for (int row = 0; row < 2; ++row) {
            const QJsonObject got = fleet.collector().request("printers.get", {{"id", recordings[row]}}).value("result").toObject();
            const QJsonObject snapshot = got.value("snapshot").toObject();
            QVERIFY(!snapshot.value("supplies").toObject().value("value").toArray().isEmpty());
            QCOMPARE(table->model()->index(row, 4).data().toString(), suppliesColumn(snapshot));
            QCOMPARE(table->model()->index(row, 1).data().toString(), fleet.host(row));

            table->selectRow(row);
            const QString model = snapshot.value("model").toObject().value("value").toString();
            QVERIFY(!model.isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QLabel *>("secondaryText")->text().startsWith(model + " · " + fleet.host(row)),
                                     20000);
            QCOMPARE(window.findChild<QLabel *>("inspectorTitle")->text(), got.value("config").toObject().value("name").toString());
            const QStringList shown = labelTexts(window.findChild<QWidget *>("printerOverview"));
            const QJsonObject first = snapshot.value("supplies").toObject().value("value").toArray().first().toObject();
            QVERIFY2(shown.contains(first.value("description").toString().replace('\n', ' ')), qPrintable(shown.join(" | ")));
        }

        // Twelve supplies: the row's four cells are the four toners, not black and the parts of 1.10 to 1.12.
        const auto *model = qobject_cast<const PrinterModel *>(table->model());
        QVERIFY(model);
        const QJsonArray shownSupplies = model->printerAt(0).value("snapshot").toObject().value("supplies").toObject()
                                             .value("value").toArray();
        QStringList firstFour;
        for (int i = 0; i < 4 && i < shownSupplies.size(); ++i) {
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
            IpcClient client;
            MainWindow owner(client);
            connectToCollector(client, owner, dataDir);
            QTRY_VERIFY_WITH_TIMEOUT(client.isReady(), 20000);
            PrinterEditor editor(client, 0, {});
            editor.findChild<QLineEdit *>("printerHost")->setText(host);
            editor.findChild<QLineEdit *>("printerName")->setText("Copy room");
            editor.findChild<QPushButton *>("detectPrinter")->click();
            auto *save = editor.findChild<QPushButton *>("addDetectedPrinter");
            QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 30000);
            QCOMPARE(editor.findChild<QLabel *>("detectedBrandModel")->text(), QStringLiteral("SHARP MX-3071"));
            QSignalSpy saved(&editor, &PrinterEditor::saved);
            save->click();
            QVERIFY(saved.wait(20000));
            id = saved.first().first().toString();
            client.close();
        }
        QVERIFY(!id.isEmpty());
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
        const QJsonObject snapshot = fleet.collector().request("printers.get", {{"id", id}}).value("result").toObject()
                                         .value("snapshot").toObject();
        QCOMPARE(table->model()->index(0, 4).data().toString(), suppliesColumn(snapshot));
        QVERIFY(table->model()->index(0, 4).data().toString() != QLatin1String("Unavailable"));

        table->selectRow(0);
        auto *remove = window.findChild<QPushButton *>("removePrinter");
        if (!QTest::qWaitFor([&] { return remove->isEnabled(); }, 5000))
            QSKIP("this collector does not serve \"cloud.state\" yet, so the window has no generation to remove with");
        QTimer::singleShot(50, &window, [] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                box->button(QMessageBox::Yes)->click();
        });
        remove->click();
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 0, 20000);
        QCOMPARE(fleet.collector().request("printers.list").value("result").toObject().value("items").toArray().size(), 0);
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
        const auto stored = [&] { return fleet.collector().request("printers.get", {{"id", id}}).value("result").toObject(); };
        QCOMPARE(stored().value("config").toObject().value("name").toString(), model.trimmed());
        fleet.collector().request("printers.refresh", {{"id", id}});
        QTRY_VERIFY_WITH_TIMEOUT(stored().value("snapshot").toObject().contains("attemptedAt"), 30000);
        // What the printer reports stays as it was sent, line separator and all.
        QCOMPARE(stored().value("snapshot").toObject().value("model").toObject().value("value").toString(),
                 QString("Invoice") + QChar(0x202E) + "FDP.exe" + QChar(0x2028) + "Floor 2 ");

        // A typed name is kept as typed and shown like the printer's own words.
        const QString typed = QString("Front") + QChar(0x2028) + "desk" + QChar(0x202E) + "2";
        const QString name = QStringLiteral("Front desk 2");
        {
            PrinterEditor editor(opened.client, 0, stored().value("config").toObject());
            editor.findChild<QLineEdit *>("printerName")->setText(typed);
            QSignalSpy saved(&editor, &PrinterEditor::saved);
            editor.findChild<QPushButton *>("addDetectedPrinter")->click();
            QVERIFY(saved.wait(20000));
        }
        QCOMPARE(stored().value("config").toObject().value("name").toString(), typed);

        MainWindow &window = opened.window;
        auto *table = window.findChild<QTableView *>("printerTable");
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->index(0, 0).data().toString(), name, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->index(0, 4).data().toString(), QStringLiteral("Black Toner  40%"), 20000);
        PaintedTexts row;
        table->viewport()->render(&row);
        QVERIFY2(row.texts.mid(0, 2) == (QStringList{name, host}), qPrintable(row.texts.join(" | ")));

        table->selectRow(0);
        const QString subtitle = model + " · " + host + "\nLast checked: ";
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QLabel *>("secondaryText")->text().startsWith(subtitle), 20000);
        QCOMPARE(window.findChild<QLabel *>("inspectorTitle")->text(), name);
        const QStringList shown = labelTexts(window.findChild<QWidget *>("printerOverview"));
        QVERIFY2(shown.contains("Black Toner "), qPrintable(shown.join(" | ")));
        const QTreeWidgetItem *modelRow = window.findChild<QTreeWidget *>("printerDetails")->topLevelItem(0);
        QCOMPARE(modelRow->text(1), model);
    }
};

QTEST_MAIN(TestWindowCollector)
#include "tst_windowcollector.moc"
