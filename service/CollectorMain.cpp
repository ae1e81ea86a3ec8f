#include "service/CollectorMain.h"

#include "base/Error.h"
#include "base/Version.h"
#include "migration/MigrationMode.h"
#include "platform/FileMask.h"
#include "platform/SecretProtection.h"
#include "service/RequestMode.h"
#include "service/RuntimeInfo.h"
#include "service/ServerMode.h"
#include "service/SettingsWindowEntry.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kvel {
namespace {

bool hasArgument(int argc, char **argv, const char *option)
{
    const size_t length = std::strlen(option);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], option, length) == 0 && (argv[i][length] == '\0' || argv[i][length] == '='))
            return true;
    }
    return false;
}

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

// The two modes with a command line of their own are options the parser does not
// know, so Qt calls them unknown: the hint says where they go instead.
const char *optionErrorHint(const QStringList &unknownOptions)
{
    if (unknownOptions.contains(QLatin1String("runtime-info")))
        return "--runtime-info stands alone: run kvel-collector --runtime-info with no other option.";
    if (unknownOptions.contains(QLatin1String("settings")))
        return "--settings comes first: kvel-collector --settings [window options] (--settings --help lists them).";
    return "Run kvel-collector --help for the options.";
}

// A display that is set but cannot be opened (a session that ended, a stale
// autostart) would abort the widget application. With "offscreen" as the last
// platform to try, the program runs on and the shell finds no tray host. Qt's
// complaints about the display are dropped: standard error carries only the
// collector's own error line. The variable is restored for the processes this
// one starts later.
std::unique_ptr<QCoreApplication> makeWidgetApplication(int &argc, char **argv)
{
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    QByteArray platforms = chosen;
    if (platforms.isEmpty())
        platforms = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "xcb" : "wayland;xcb";
    if (!platforms.split(';').contains("offscreen"))
        platforms += ";offscreen";
    qputenv("QT_QPA_PLATFORM", platforms);
    const QtMessageHandler previous = qInstallMessageHandler(dropMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    if (chosen.isEmpty())
        qunsetenv("QT_QPA_PLATFORM");
    else
        qputenv("QT_QPA_PLATFORM", chosen);
    return application;
}

// Only a collector with a tray icon needs the widget application, which needs a
// display, so everything else gets the core application.
std::unique_ptr<QCoreApplication> makeApplication(int &argc, char **argv)
{
    const bool display = qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
                         || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool tray = !hasArgument(argc, argv, "--headless") && !hasArgument(argc, argv, "--request")
                      && !hasArgument(argc, argv, "--migration") && !(argc == 2 && std::strcmp(argv[1], "--runtime-info") == 0);
    if (display && tray)
        return makeWidgetApplication(argc, argv);
    return std::make_unique<QCoreApplication>(argc, argv);
}

QString resolveDataDir(const QCommandLineParser &parser)
{
    QString dir = parser.value(QStringLiteral("data-dir"));
    if (dir.isEmpty())
        dir = qEnvironmentVariable("KVEL_DATA_DIR");
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
              + QStringLiteral("/Kvel Inkrow Native");
    return QFileInfo(dir).absoluteFilePath();
}

// On an account that never had a desktop session the folders above the data
// directory and the key folder (~/.local/share, ~/.config) may not exist yet.
// They are made with the user's own umask, as any program would make them; the
// collector's own folders below them are made owner-only later.
void makeBaseFolders(const QString &dataDir)
{
    QDir().mkpath(QFileInfo(dataDir).absolutePath());
    QDir().mkpath(QFileInfo(defaultMasterKeyFolder()).absolutePath());
}

int runMode(QCoreApplication &application, const QCommandLineParser &parser, const QString &dataDir)
{
    const bool request = parser.isSet(QStringLiteral("request"));
    const bool open = parser.isSet(QStringLiteral("open"));
    const bool migration = parser.isSet(QStringLiteral("migration"));
    if (!request && !migration)
        makeBaseFolders(dataDir);
    // Databases, keys and locks this process creates are for its user alone.
    restrictFileMask();
    if (migration) {
        if (!parser.isSet(QStringLiteral("data-dir")) || !parser.isSet(QStringLiteral("legacy-dir")) || request
            || open)
            throw Error{QStringLiteral("migration-arguments"),
                        QStringLiteral("Migration requires explicit legacy and native directories")};
        return runMigration(application, parser.value(QStringLiteral("legacy-dir")), dataDir);
    }
    if (request)
        return runRequestMode(application, dataDir, parser.value(QStringLiteral("request")));
    return runServer(application,
                     ServerOptions{dataDir, parser.isSet(QStringLiteral("headless")), open});
}

} // namespace

int collectorMain(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--settings") == 0)
        return runSettingsWindow(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(versionText);
        return 0;
    }

    const std::unique_ptr<QCoreApplication> application = makeApplication(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kvel Inkrow Native"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));

    if (argc == 2 && std::strcmp(argv[1], "--runtime-info") == 0) {
        std::puts(QJsonDocument(runtimeInformation()).toJson(QJsonDocument::Compact).constData());
        return 0;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Watches the printers kept in its data directory, in the background with a tray icon\n"
        "where a desktop is. The data directory is --data-dir, else $KVEL_DATA_DIR, else\n"
        "\"Kvel Inkrow Native\" in the user's data folder ($XDG_DATA_HOME, ~/.local/share).\n"
        "\n"
        "Modes of their own:\n"
        "  --settings [window options]  The settings window; first on the command line\n"
        "                               (--settings --help lists the window's options)\n"
        "  --runtime-info               Platform, loaded modules and library versions as\n"
        "                               JSON; alone on the command line\n"
        "\n"
        "Requests to the collector of the data directory: --request <method>, its JSON\n"
        "parameters on standard input (nothing stands for {}), and one JSON line back,\n"
        "{\"result\":...} or {\"error\":{\"code\":...,\"message\":...}}. For example, a printer's\n"
        "settings and latest snapshot, whose \"diagnostics\" say why it does not poll:\n"
        "  echo '{\"id\":\"office-1\"}' | kvel-collector --request printers.get\n"
        "The methods (the settings window uses a few more of its own):\n"
        "  runtime.info\n"
        "  printers.list printers.get printers.history printers.save printers.rename\n"
        "  printers.remove printers.refresh printers.detect printers.cancelDetection\n"
        "  printers.addDetected\n"
        "  settings.get settings.save\n"
        "  email.get email.save email.test email.preview email.history email.retry\n"
        "  reports.start reports.state reports.read reports.page reports.cancel\n"
        "  backup.download backup.begin backup.chunk backup.preview backup.page\n"
        "  backup.restore backup.cancel\n"
        "  cloud.state cloud.login cloud.lookup cloud.printers cloud.enroll cloud.configure\n"
        "  cloud.sync cloud.resume cloud.recover cloud.cancelPending\n"
        "  discovery.start discovery.state discovery.cancel\n"
        "  runtime.quit"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("migration"), QStringLiteral("Run the explicitly armed legacy migration helper")});
    parser.addOption({QStringLiteral("legacy-dir"), QStringLiteral("Legacy profile for the migration helper"),
                      QStringLiteral("directory")});
    parser.addOption({QStringLiteral("open"), QStringLiteral("Open Inkrow settings")});
    parser.addOption({QStringLiteral("headless"), QStringLiteral("Run without a tray icon")});
    // Qt's own version option would print another text than "--version" alone.
    parser.addOption({{QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Displays version information.")});
    parser.addOption({QStringLiteral("data-dir"), QStringLiteral("Native data directory (separate from the legacy app)"),
                      QStringLiteral("directory")});
    parser.addOption({QStringLiteral("request"), QStringLiteral("Send a local request with JSON parameters on stdin"),
                      QStringLiteral("method")});
    // Qt's own message for an unknown option or a missing value, and what to do next.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s: %s\n%s\n", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(parser.errorText()), optionErrorHint(parser.unknownOptionNames()));
        return 1;
    }
    parser.process(*application);
    if (parser.isSet(QStringLiteral("version"))) {
        std::puts(versionText);
        return 0;
    }

    // Only request mode answers on standard output; migration mode refuses "--request".
    const bool requestMode = parser.isSet(QStringLiteral("request")) && !parser.isSet(QStringLiteral("migration"));
    try {
        return runMode(*application, parser, resolveDataDir(parser));
    } catch (const Error &error) {
        return writeResultLine(error, requestMode ? stdout : stderr);
    } catch (...) {
        return writeResultLine(Error{QStringLiteral("startup"), QStringLiteral("Native collector could not start")},
                               stderr);
    }
}

} // namespace kvel
