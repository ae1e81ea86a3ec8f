// Detection of a printer while the real collector polls a fleet whose printers never
// answer: each such poll holds one of the two polling slots for seconds, and the round
// refills a slot the moment one frees. The detection must still get its turns.
#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QUdpSocket>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <vector>

using namespace kvel;

namespace {

const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);
const QString loopback = QStringLiteral("127.0.0.1");
// Enough silent printers to keep both slots busy for longer than a detection may take.
constexpr int OfflinePrinters = 16;

// A printer of no known make: detection reads its description and object id, walks
// the printer name column (absent) and the device status column before its full
// poll, so it needs five turns at a slot.
const QByteArray unlistedPrinter = "1.3.6.1.2.1.1.1.0|4|Office Laser 9000\n"
                                   "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1\n"
                                   "1.3.6.1.2.1.25.3.5.1.1.1|2|3\n";

QJsonObject printer(const QString &id, quint16 port)
{
    return {{"id", id}, {"name", "Printer " + id}, {"host", loopback}, {"port", port}, {"version", "2c"}};
}

QJsonObject saveRequest(const QString &id, quint16 port, const QString &community)
{
    return {{"generation", 0},
            {"config", printer(id, port)},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", community}}}};
}

} // namespace

class TestDetectionWhilePolling : public QObject {
    Q_OBJECT

    test::TempDataDir m_root;

private Q_SLOTS:
    void detectionSucceedsWhileOfflinePrintersHoldTheSlots()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        const QString recording = m_root.filePath("office.snmprec");
        QFile file(recording);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(unlistedPrinter) == unlistedPrinter.size());
        file.close();
        test::SnmpSim agent;
        QVERIFY2(agent.start({recording}), qPrintable(agent.log()));
        // Bound and never read: a poll to one of them hears nothing until it times out.
        std::vector<std::unique_ptr<QUdpSocket>> silent;
        for (int i = 0; i < OfflinePrinters; ++i) {
            silent.push_back(std::make_unique<QUdpSocket>());
            QVERIFY(silent.back()->bind(QHostAddress::LocalHost, 0));
        }

        const QString dataDir = m_root.filePath("data");
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        IpcClient window;
        QVERIFY(test::openCollectorWindow(window, dataDir));

        // The answering printer is stored so that detection tries its access first.
        QVERIFY(!test::callCollector(window, "printers.save", saveRequest("answering", agent.port(), "office"))
                     .contains("error"));
        for (int i = 0; i < OfflinePrinters; ++i) {
            const QJsonObject saved = test::callCollector(
                window, "printers.save", saveRequest(QString("offline-%1").arg(i), silent[i]->localPort(), "public"));
            QVERIFY2(!saved.contains("error"), QJsonDocument(saved).toJson().constData());
        }
        // Both slots hold offline polls before the detection starts.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return test::callCollector(window, "runtime.info").value("result").toObject()
                           .value("monitor").toObject().value("active").toInt() == 2;
            },
            30000));

        const QJsonObject answer = test::callCollector(
            window, "printers.detect",
            {{"generation", 0},
             {"host", loopback},
             {"printerId", "answering"},
             {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}});
        QVERIFY2(!answer.contains("error"), QJsonDocument(answer).toJson().constData());
        const QJsonObject detection = answer.value("result").toObject();
        QCOMPARE(detection.value("model"), QJsonValue("Office Laser 9000"));
        QCOMPARE(detection.value("support"), QJsonValue("limited"));
    }
};

QTEST_GUILESS_MAIN(TestDetectionWhilePolling)
#include "tst_detectionwhilepolling.moc"
