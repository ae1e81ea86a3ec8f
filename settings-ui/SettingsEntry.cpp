#include "settings-ui/SettingsEntry.h"

#include "base/Version.h"
#include "ipc/IpcClient.h"
#include "settings-ui/CollectorConnection.h"
#include "settings-ui/MainWindow.h"
#include "settings-ui/WindowApplication.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace kvel {
namespace {

QString chooseDataDir(const QCommandLineParser &parser)
{
    QString dir = parser.value(QStringLiteral("data-dir"));
    if (dir.isEmpty())
        dir = qEnvironmentVariable("KVEL_DATA_DIR");
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Kvel Inkrow Native");
    return dir;
}

void describeOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Opens the settings window of the collector that runs on the data directory: --data-dir,\n"
                       "else $KVEL_DATA_DIR, else \"Kvel Inkrow Native\" in the user's data folder\n"
                       "($XDG_DATA_HOME, ~/.local/share). \"--settings --version\" alone prints the version."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("data-dir"), QStringLiteral("Native collector data directory"),
                      QStringLiteral("directory")});
    parser.addOption({QStringLiteral("smoke-close"), QStringLiteral("Development window lifecycle check")});
    parser.addOption({QStringLiteral("smoke-ready"), QStringLiteral("Development authenticated settings check")});
    parser.addOption({QStringLiteral("smoke-stay"), QStringLiteral("Development persistent settings check")});
}

QStringList argumentList(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// Help is answered before the application object exists, so it needs no display.
// Qt's own window options ("-platform", "-style", ...) are the application's to
// take, and anything else unknown is judged once they are gone; read as words
// here, a single-dash option is never taken for a string of letters such as -h.
bool answerHelp(int argc, char **argv)
{
    QCommandLineParser parser;
    describeOptions(parser);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QStringList arguments = argumentList(argc, argv);
    parser.parse(arguments);
    if (!parser.isSet(QStringLiteral("help")) && !parser.isSet(QStringLiteral("help-all")))
        return false;
    // Without an application object Qt names no program; the window is only ever
    // reached through the collector's "--settings".
    QString help = parser.helpText();
    help.replace(0, help.indexOf(u'\n'),
                 QStringLiteral("Usage: %1 --settings [options]").arg(QFileInfo(arguments.first()).fileName()));
    std::fputs(qPrintable(help), stdout);
    return true;
}

void printReadyLine()
{
    std::fputs("{\"uiReady\":true}\n", stdout);
    std::fflush(stdout);
}

} // namespace

int settingsMain(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(versionText);
        return 0;
    }

    if (answerHelp(argc, argv))
        return 0;

    const std::unique_ptr<QApplication> application = makeWindowApplication(argc, argv);
    QCommandLineParser parser;
    describeOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "Kvel Inkrow Native: %s\nRun kvel-collector --settings --help for the window's options.\n",
                     qPrintable(parser.errorText()));
        return 1;
    }
    QApplication::setApplicationName(QStringLiteral("Kvel Inkrow Native"));

    const QString dataDir = chooseDataDir(parser);
    const bool smokeReady = parser.isSet(QStringLiteral("smoke-ready"));
    const bool smokeStay = parser.isSet(QStringLiteral("smoke-stay"));

    IpcClient client;
    int code = 0;
    {
        MainWindow window(client);
        window.show();

        QObject::connect(&client, &IpcClient::ready, &window, [&client, &window, smokeReady, smokeStay] {
            QPointer<MainWindow> guard(&window);
            client.request(QStringLiteral("runtime.uiOpened"), {}, [guard, smokeReady, smokeStay](Result<QJsonObject> reply) {
                if (guard.isNull() || isError(reply))
                    return;
                if (!std::get<QJsonObject>(reply).value(QStringLiteral("primary")).toBool()) {
                    QCoreApplication::exit(0);
                    return;
                }
                guard->setProperty("registeredUi", true);
                if (smokeReady || smokeStay)
                    printReadyLine();
                if (smokeReady)
                    QTimer::singleShot(100, guard.data(), &QWidget::close);
            });
        });
        QObject::connect(&client, &IpcClient::notification, &window, [&window](const QString &event, const Json &) {
            if (event == QLatin1String("runtime.stopping"))
                QCoreApplication::exit(0);
            if (event == QLatin1String("runtime.showSettings")) {
                window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
                window.showNormal();
                window.raise();
                window.activateWindow();
            }
        });

        // Precise: a coarse timer may fire up to 5 % early, before the promised 5000 ms.
        if (smokeReady)
            QTimer::singleShot(5000, Qt::PreciseTimer, application.get(), [] { QCoreApplication::exit(2); });
        QTimer::singleShot(0, &window, [&client, &window, &dataDir] { connectToCollector(client, window, dataDir); });
        if (parser.isSet(QStringLiteral("smoke-close")))
            QTimer::singleShot(150, &window, &QWidget::close);

        code = QApplication::exec();
    }
    // The window went first: its pages stopped what they started on the collector
    // while the connection was up, and close() lets those requests leave.
    client.close();
    return code;
}

} // namespace kvel
