// The collector watching a few printers played back from the project's recordings,
// for someone who has no printer at hand: snmpsim serves each on a loopback address,
// the real collector polls them in a fresh data directory, and, where a display is,
// the settings window opens on it. Everything goes at Ctrl+C, the data directory too. Run by
// tools/try-without-printers.sh; not a test.
#include "tests/support/CollectorProcess.h"
#include "tests/support/RecordedFleet.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>

using namespace kvel;

namespace {

volatile std::sig_atomic_t stopAsked = 0;

void askToStop(int)
{
    stopAsked = 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Ctrl+C reaches the collector and snmpsim too; this program then stops what is left
    // and removes its folders.
    std::signal(SIGINT, askToStop);
    std::signal(SIGTERM, askToStop);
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
    const QString failure = fleet.start(dataDir, recordings);
    if (!failure.isEmpty() || stopAsked) {
        std::fprintf(stderr, "%s\n", stopAsked ? "stopped" : qPrintable(failure));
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

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &application, [] {
        if (stopAsked)
            QCoreApplication::quit();
    });
    watch.start(100);
    application.exec();
    if (window.state() != QProcess::NotRunning) {
        window.terminate();
        window.waitForFinished(5000);
    }
    return 0;
}
