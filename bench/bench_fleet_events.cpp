// What the flood of poll announcements costs an idle settings window: the CPU time
// of the window's process while a collector polls one printer after another, as in
// every round. The announcements come from a child process: the project's channel
// server (a scripted collector serving a fleet whose first page of 50 printers the
// window shows) fed one polled printer every PACE milliseconds, announced as the
// collector announces a recorded poll: "email.changed" at once (sent for every
// recorded snapshot, e-mail off too) and the printer through the collector's own
// PrinterChangeBatch. Five sides, alternated, 7 runs each, in CPU seconds per 1000
// polls:
//  - window, printers on other pages: the real main window and its printer model,
//    announcements as the collector sends them.
//  - bare client (the fair peer): the same channel client with no window, the same
//    announcements; what reading them costs before any window work.
//  - window, other pages, one write per poll: the same window, each
//    "printer.changed" written on its own as the collector did before it batched them.
//  - window, printers on its page: every announcement names a row on the page,
//    which the window reads again ("printers.get"); for scale.
//  - bare client, idle: the same time with no announcements at all; the floor
//    that any client pays for being alive that long.
// Each run ends with a round trip behind the last announcement, so replies still on
// their way count too. Goal: the median over the runs of the window's cost less the
// bare client's in the same run is at most 0.1 s; a missed goal exits 1.
//
// usage: bench_fleet_events [polls per run] [pace ms]      default 500 10
// QT_QPA_PLATFORM picks the window system (offscreen when unset).
#include "bench/EventWait.h"
#include "bench/Goal.h"
#include "bench/ProcessCpu.h"
#include "bench/Spread.h"
#include "ipc/IpcClient.h"
#include "service/PrinterChangeBatch.h"
#include "settings-ui/MainWindow.h"
#include "tests/settings-ui/WindowTestSupport.h"
#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTableView>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

using namespace kvel;

namespace {

constexpr int Runs = 7;
constexpr int FleetSize = 100000;

SecureBytes benchKey()
{
    return SecureBytes(QByteArray(32, 'b'));
}

QString printerId(int row)
{
    return QStringLiteral("p%1").arg(row);
}

// The child: a scripted collector on dataDir; each line "count first span mode" on
// standard input polls count printers first, first + 1, ... (over span printers,
// then again from first), one every paceMs, each announced with "email.changed" and
// its printer through the collector's batch (mode "batched") or on its own
// ("single"), or nothing announced at all ("none"), and answers "done" once all went
// out. Ends when standard input closes.
int serve(const QString &dataDir, int paceMs)
{
    QCoreApplication app(*new int(0), nullptr);
    test::ScriptedCollector collector;
    collector.reply(QStringLiteral("cloud.state"), {{"generation", 0}, {"status", "disconnected"}});
    collector.reply(QStringLiteral("settings.get"), {{"intervalSeconds", 1800}, {"lowTonerPercent", 20}});
    collector.reply(QStringLiteral("runtime.info"), {{"startupSupported", true}, {"notificationsSupported", false}});
    collector.respond(QStringLiteral("printers.list"),
                      [](const QJsonObject &params) -> Result<QJsonObject> { return test::listPage(params, FleetSize); });
    const QJsonObject snapshot = test::snapshotWith({test::supply("Black", 45), test::supply("Cyan", 60)});
    collector.respond(QStringLiteral("printers.get"), [snapshot](const QJsonObject &params) -> Result<QJsonObject> {
        QJsonObject config = test::listItem(params.value("id").toString().mid(1).toInt());
        for (const char *key : {"rowId", "snapshot", "credentialMode", "canPoll"})
            config.remove(QLatin1String(key));
        return QJsonObject{{"config", config}, {"snapshot", snapshot}, {"credentialMode", "persistent"}, {"canPoll", true}};
    });
    if (!collector.listen(dataDir, benchKey()))
        return 1;
    PrinterChangeBatch batch(collector.server());

    int remaining = 0;
    int first = 0;
    int span = 1;
    int polled = 0;
    QByteArray mode;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(paceMs);
    QObject::connect(&pace, &QTimer::timeout, &collector, [&] {
        const QString id = printerId(first + polled++ % span);
        // In the collector's order: the recording's announcement, then the printer's.
        if (mode != "none")
            collector.notify(QStringLiteral("email.changed"));
        if (mode == "batched")
            batch.add(id);
        else if (mode == "single")
            collector.notify(QStringLiteral("printer.changed"), {{"id", id}});
        if (--remaining > 0)
            return;
        pace.stop();
        // Once the last batch went out.
        QTimer::singleShot(mode == "batched" ? PrinterChangeBatch::intervalMs + 10 : 0, &collector, [] {
            std::printf("done\n");
            std::fflush(stdout);
        });
    });
    QFile input;
    input.open(stdin, QIODevice::ReadOnly);
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &collector, [&] {
        const QByteArray line = input.readLine();
        if (line.isEmpty()) {
            QCoreApplication::quit();
            return;
        }
        const QList<QByteArray> words = line.trimmed().split(' ');
        remaining = words.value(0).toInt();
        first = words.value(1).toInt();
        span = qMax(1, words.value(2).toInt());
        mode = words.value(3);
        polled = 0;
        pace.start();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

enum class Side { OtherPages, BareClient, OneWritePerPoll, OnPage, Idle };

// One run: a fresh client (and window) on the child's collector; CPU seconds of
// this process from the command until the round trip behind the last announcement.
double run(QProcess &child, const QString &dataDir, Side side, int polls)
{
    IpcClient client;
    std::unique_ptr<MainWindow> window;
    if (side != Side::BareClient && side != Side::Idle) {
        window = std::make_unique<MainWindow>(client);
        window->show();
    }
    if (isError(client.open(dataDir, benchKey())) || !waitFor([&] { return client.isReady(); }, 20000, 1000))
        qFatal("the window did not connect");
    if (window) {
        auto *table = window->findChild<QTableView *>(QStringLiteral("printerTable"));
        if (!waitFor([table] { return table->model()->rowCount() == 50; }, 20000, 1000))
            qFatal("the window did not load its page");
    }
    const auto roundTrip = [&client] {
        bool answered = false;
        client.request(QStringLiteral("runtime.info"), {}, [&answered](Result<QJsonObject>) { answered = true; });
        if (!waitFor([&answered] { return answered; }, 20000, 1000))
            qFatal("no round trip");
    };
    roundTrip(); // what the window asked for on connecting is answered

    // The page holds rows 1 to 50; the other pages start at 51.
    const QByteArray count = QByteArray::number(polls);
    const QByteArray mode = side == Side::OneWritePerPoll ? "single" : side == Side::Idle ? "none" : "batched";
    const QByteArray command = (side == Side::OnPage ? count + " 1 50 " : count + " 51 " + count + ' ') + mode + '\n';
    const double before = processCpuSeconds();
    child.write(command);
    if (!waitFor([&child] { return child.canReadLine(); }, 600000, 1000) || !child.readLine().startsWith("done"))
        qFatal("the announcements did not end");
    roundTrip();
    const double spent = processCpuSeconds() - before;
    client.close();
    return spent;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--serve") == 0)
        return serve(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KVEL_COLOR_SCHEME", "light");
    QApplication app(argc, argv);
    const int polls = argc > 1 ? QByteArray(argv[1]).toInt() : 500;
    const int paceMs = argc > 2 ? QByteArray(argv[2]).toInt() : 10;

    test::TempDataDir temp;
    const QString dataDir = temp.filePath(QStringLiteral("data"));
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), dataDir, QString::number(paceMs)});
    if (!child.waitForReadyRead(20000) || !child.readLine().startsWith("ready"))
        qFatal("the scripted collector did not start");

    // In the order of Side.
    const struct {
        Side side;
        const char *name;
    } sides[] = {{Side::OtherPages, "window, printers on other pages"},
                 {Side::BareClient, "bare client (no window)"},
                 {Side::OneWritePerPoll, "window, other pages, one write per poll"},
                 {Side::OnPage, "window, printers on its page"},
                 {Side::Idle, "bare client, idle"}};
    constexpr int sideCount = int(std::size(sides));
    std::vector<double> seconds[sideCount];
    for (int runIndex = 0; runIndex < Runs; ++runIndex) {
        // Alternate which side goes first.
        for (int k = 0; k < sideCount; ++k) {
            const int i = (runIndex + k) % sideCount;
            seconds[i].push_back(run(child, dataDir, sides[i].side, polls) * 1000.0 / polls);
        }
    }
    std::printf("CPU seconds of the window's process per 1000 polls, each announced with \"email.changed\" and "
                "\"printer.changed\" (%d polls a run, one every %d ms, batches of %d ms, %s):\n",
                polls, paceMs, PrinterChangeBatch::intervalMs, qPrintable(QGuiApplication::platformName()));
    for (int i = 0; i < sideCount; ++i)
        printSpread(sides[i].name, seconds[i], " s");
    std::vector<double> windowCost;
    for (int runIndex = 0; runIndex < Runs; ++runIndex)
        windowCost.push_back(seconds[int(Side::OtherPages)][runIndex] - seconds[int(Side::BareClient)][runIndex]);
    printSpread("window less bare client, same run", windowCost, " s");
    std::fflush(stdout);
    child.closeWriteChannel();
    child.waitForFinished(10000);
    return goalExitCode(
        withinGoal("the window's cost over the bare client (median s per 1000 polls)", median(windowCost), 0.1));
}
