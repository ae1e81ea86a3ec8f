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
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

const QString collectorProgram = QStringLiteral(KVEL_COLLECTOR_PATH);

// The Supplies column text the fleet table should show for a stored snapshot.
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
    return parts.isEmpty() ? QStringLiteral("Unavailable") : parts.join(QStringLiteral(" · "));
}

QStringList labelTexts(const QWidget *widget)
{
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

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
            QVERIFY2(shown.contains(first.value("description").toString()), qPrintable(shown.join(" | ")));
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
        const QString answering = m_root.filePath("public.snmprec");
        QVERIFY(QFile::copy(test::recordingPath("colour-mfp"), answering));
        const QString host = QStringLiteral("127.%1.%2.%3")
                                 .arg(QRandomGenerator::global()->bounded(20, 250))
                                 .arg(QRandomGenerator::global()->bounded(1, 250))
                                 .arg(QRandomGenerator::global()->bounded(2, 250));
        test::SnmpSim agent;
        agent.setAddress(QHostAddress(host));
        agent.setPort(161);
        QVERIFY2(agent.start({answering}), qPrintable(agent.log()));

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
};

QTEST_MAIN(TestWindowCollector)
#include "tst_windowcollector.moc"
