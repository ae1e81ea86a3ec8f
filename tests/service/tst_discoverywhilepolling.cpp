// A subnet scan of the real collector program while it polls its fleet. Every probe
// of a host that never answers holds a polling slot for two seconds, and the scan
// sends the next one at once; the round must still get its turns, and a person's
// refresh must be recorded before the scan ends. All of it runs inside a network
// namespace of the test's own: the silent hosts are addresses where nobody lives.
#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

#include <unistd.h>

using namespace kvel;

namespace {

const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);
// Offline printers enough for the round to outlast the first polls of the scan.
constexpr int OfflinePrinters = 6;

QJsonObject saveRequest(const QString &id, const QString &host)
{
    return {{"generation", 0},
            {"config", QJsonObject{{"id", id}, {"name", id}, {"host", host}, {"port", 161}, {"version", "2c"}}},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}};
}

} // namespace

class TestDiscoveryWhilePolling : public QObject {
    Q_OBJECT

    // Declared in the order of teardown, last first: the namespace outlives what runs in it.
    test::TempDataDir m_root;
    test::NetworkNamespace m_namespace;
    test::SnmpSim m_printer;
    test::CollectorProcess m_collector{program};

private Q_SLOTS:
    void roundAndRefreshGoOnDuringAScan()
    {
        if (::geteuid() != 0)
            QSKIP("network namespaces need root");
        QVERIFY(m_root.isValid());
        // One /16 link: the collector at .0.1 and a recorded printer at .0.2; the
        // offline printers at .1.x and the scanned /24 at .2.x have no one behind them.
        const QString net = QStringLiteral("10.%1.").arg(100 + QRandomGenerator::global()->bounded(150));
        const QString failure = m_namespace.create({net + "0.1/16", net + "0.2/16"});
        if (!failure.isEmpty())
            QSKIP(qPrintable("no network namespace: " + failure));
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        const QString recording = m_root.filePath("public.snmprec");
        QVERIFY(QFile::copy(test::recordingPath("mono-laser"), recording));
        m_printer.setAddress(QHostAddress(net + "0.2"));
        m_printer.setPort(161);
        m_printer.setCommandPrefix(m_namespace.commandPrefix());
        QVERIFY2(m_printer.start({recording}), qPrintable(m_printer.log()));

        const QString dataDir = m_root.filePath("data");
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_collector.setCommandPrefix(m_namespace.commandPrefix());
        QVERIFY2(m_collector.start(dataDir), qPrintable(m_collector.log()));
        IpcClient window;
        QVERIFY(test::openCollectorWindow(window, dataDir));
        // Printers whose poll was recorded; a save's own announcement says "added".
        QStringList recorded;
        connect(&window, &IpcClient::notification, this, [&](const QString &event, const QJsonObject &params) {
            if (event == QLatin1String("printer.changed") && !params.contains("added"))
                recorded << params.value("id").toString();
        });

        // The answering printer is polled first; that poll is over before the scan,
        // so a later reading of it can only come from the refresh.
        const auto save = [&](const QString &id, const QString &host) {
            return test::callCollector(window, "printers.save", saveRequest(id, host)).contains("result");
        };
        QVERIFY(save("front", net + "0.2"));
        for (int i = 1; i <= OfflinePrinters; ++i)
            QVERIFY(save(QString("offline-%1").arg(i), net + "1." + QString::number(i)));
        QVERIFY(QTest::qWaitFor([&] { return recorded.contains("front"); }, 60000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return test::callCollector(window, "runtime.info").value("result").toObject()
                           .value("monitor").toObject().value("active").toInt() == 2;
            },
            60000));

        const QJsonObject started =
            test::callCollector(window, "discovery.start", {{"generation", 0}, {"cidr", net + "2.0/24"}});
        QVERIFY2(started.value("result").toObject().value("running").toBool(),
                 QJsonDocument(started).toJson().constData());
        recorded.clear();
        QCOMPARE(test::callCollector(window, "printers.refresh", {{"id", "front"}}).value("result"),
                 QJsonValue(QJsonObject{{"queued", true}}));

        // Two polls were under way when the scan began; a third offline printer needs
        // a slot the scan left. The refresh waits behind the round's own queue.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QStringList offline = recorded.filter("offline-");
                return recorded.contains("front") && QSet<QString>(offline.begin(), offline.end()).size() > 2;
            },
            240000));
        const QJsonObject scan = test::callCollector(window, "discovery.state").value("result").toObject();
        QVERIFY2(scan.value("running").toBool(), QJsonDocument(scan).toJson().constData());
        QCOMPARE(test::callCollector(window, "discovery.cancel").value("result"), QJsonValue(QJsonObject()));
    }

    void cleanupTestCase()
    {
        m_collector.stop();
        m_printer.stop();
        m_namespace.remove();
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryWhilePolling)
#include "tst_discoverywhilepolling.moc"
