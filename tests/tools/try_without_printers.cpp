// The collector watching a few printers played back from the project's recordings,
// for someone who has no printer at hand: snmpsim serves each on a loopback address,
// the real collector polls them in a fresh data directory, and, where a display is,
// the settings window opens on it. Everything goes at Ctrl+C or when the terminal
// closes, the data directory too. Run by tools/try-without-printers.sh; not a test.
#include "platform/QuitSignals.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/RecordedFleet.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace kvel;

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Ctrl+C and a closed terminal reach the collector and snmpsim too; this program then
    // stops what is left, at whichever step it was, and removes its folders. Under nohup
    // it stays, as the collector does.
    const QuitSignals stopSignals;
    const auto stopAsked = [&stopSignals] { return stopSignals.arrived(); };
    const QString collector = QStringLiteral(KVEL_COLLECTOR_PATH);
    // The user's own key folder, which the window and requests started by hand use too,
    // with a data directory of this run.
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kvel-try-XXXXXX"));
    if (!root.isValid()) {
        std::fputs("cannot make the data directory of this run\n", stderr);
        return 1;
    }
    const QString dataDir = root.filePath(QStringLiteral("data"));
    const QStringList recordings = test::RecordedFleet::sampleRecordings();
    std::printf("Starting the collector with %lld printers played back from tests/data/snmp...\n",
                static_cast<long long>(recordings.size()));
    std::fflush(stdout);
    test::RecordedFleet fleet(collector);
    const QString failure = fleet.start(dataDir, recordings, stopAsked);
    if (!failure.isEmpty()) {
        // A stop may show first as a collector or agent that ended.
        std::fprintf(stderr, "%s\n", stopAsked() ? "stopped" : qPrintable(failure));
        return 1;
    }
    const QJsonArray printers =
        fleet.collector().request(QStringLiteral("printers.list")).value("result").toObject().value("items").toArray();
    for (const QJsonValue &printer : printers)
        std::printf("  %-16s %s:%d\n", qPrintable(printer["name"].toString()), qPrintable(printer["host"].toString()),
                    printer["port"].toInt());

    QProcess window;
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        window.setProcessChannelMode(QProcess::ForwardedChannels);
        window.start(collector, {QStringLiteral("--settings"), QStringLiteral("--data-dir"), dataDir});
    }
    const QByteArray program = collector.toLocal8Bit();
    const QByteArray data = dataDir.toLocal8Bit();
    std::printf("Data directory: %s\n"
                "The settings window:  '%s' --settings --data-dir '%s'\n"
                "A request:            echo '{}' | '%s' --data-dir '%s' --request printers.list\n"
                "Stop everything with Ctrl+C.\n",
                data.constData(), program.constData(), data.constData(), program.constData(), data.constData());
    std::fflush(stdout);

    // Queued, so that the quit lands in the loop even when the signal is read just before
    // it runs; one read during the setup shows in stopAsked().
    QObject::connect(&stopSignals, &QuitSignals::quitRequested, &application, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (!stopAsked())
        application.exec();
    if (window.state() != QProcess::NotRunning) {
        window.terminate();
        window.waitForFinished(5000);
    }
    return 0;
}
