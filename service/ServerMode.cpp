#include "service/ServerMode.h"

#include "cloud/CloudClient.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/CredentialSweep.h"
#include "core/Repository.h"
#include "ipc/InstallationKey.h"
#include "ipc/IpcServer.h"
#include "migration/Upgrade.h"
#include "monitoring/SnmpClient.h"
#include "platform/PrivateDirectory.h"
#include "platform/QuitSignals.h"
#include "reports/ReportWorkspace.h"
#include "service/CollectorService.h"
#include "service/DesktopShell.h"
#include "service/Lifecycle.h"
#include "service/RequestMode.h"

#include <QDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace kvel {
namespace {

// As the event loop ends after an orderly quit.
constexpr int stoppedCode = 0;

const char *const databaseFiles[] = {"printers.sqlite", "printers.sqlite-wal", "printers.sqlite-shm",
                                     "cloud.sqlite",    "cloud.sqlite-wal",    "cloud.sqlite-shm"};

// Another collector owns the directory: ask it to show its settings window.
int handOverOpen(QCoreApplication &application, const QString &dataDir)
{
    const QString directory =
        unwrap(ensurePrivateDirectory(dataDir, false)).value(QStringLiteral("directory")).toString();
    auto key = loadInstallationKey(directory, false);
    if (key.index() == 1)
        throw std::get<Error>(key);
    return localRequest(application, directory, QStringLiteral("runtime.showSettings"), {},
                        std::move(std::get<SecureBytes>(key)));
}

} // namespace

int runServer(QCoreApplication &application, const ServerOptions &options)
{
    // Caught before the endpoint and the stores open, so that a stop asked for at any
    // moment of the start closes them in order too (the default action would leave
    // the socket and the databases' -wal and -shm files behind).
    auto quitSignals = std::make_unique<QuitSignals>();
    // Declared in the order of construction, so that an early failure and the
    // normal end both destroy in reverse and the server releases the lock last.
    IpcServer server;
    const auto listened = server.listen(options.dataDir, [](const QString &ownedDir) {
        return loadInstallationKey(ownedDir, true);
    });
    if (isError(listened)) {
        if (options.open && errorOf(listened).code == QLatin1String("already-running")) {
            // The hand-over holds no lock or store: a stop signal ends it at once, as it
            // ends any request.
            quitSignals.reset();
            return handOverOpen(application, options.dataDir);
        }
        throw errorOf(listened);
    }
    const QDir dataDir(std::get<0>(listened).value(QStringLiteral("directory")).toString());

    for (const char *name : databaseFiles)
        unwrap(verifyPrivateFile(dataDir.filePath(QString::fromLatin1(name))));
    unwrap(Upgrade::verifyStartup(dataDir.path()));

    Repository repository(dataDir.filePath(QStringLiteral("printers.sqlite")));
    CloudStore cloudStore(dataDir.filePath(QStringLiteral("cloud.sqlite")));
    CredentialStore credentials(dataDir.filePath(QStringLiteral("credentials")));
    (void)sweepCredentials(repository, credentials);  // what a crash left: tried again next start
    // Report workspaces a killed run left; the lock keeps every other collector out.
    sweepReportWorkspaces(reportWorkFolder(repository.path()));
    SnmpClient snmp;
    CloudClient cloudClient(false);

    CollectorService service(repository, cloudStore, credentials, snmp, cloudClient, server,
                             [] { return QDateTime::currentDateTimeUtc(); });
    unwrap(service.initialize());
    // Asked to stop while the stores opened: the start ends here, nothing started yet.
    if (quitSignals->arrived())
        return stoppedCode;

    Lifecycle lifecycle(server, makeDesktopShell(dataDir.path(), !options.headless), dataDir.path());
    service.attach(lifecycle);
    QObject::connect(&lifecycle, &Lifecycle::quitRequested, &application, &QCoreApplication::quit);
    // One that comes from here on is read once the event loop runs.
    QObject::connect(quitSignals.get(), &QuitSignals::quitRequested, &lifecycle, &Lifecycle::requestQuit);
    lifecycle.start(unwrap(repository.settings()));

    QObject::connect(&application, &QCoreApplication::aboutToQuit, &service, [&service] { service.stop(); });
    service.start();
    // A window that could not start is reported where start failures go; the
    // collector itself runs on. A stop before the window came up is no failure.
    if (options.open)
        QTimer::singleShot(0, &lifecycle, [&lifecycle] {
            lifecycle.openSettings([](Result<QJsonObject> result) {
                if (isError(result) && errorOf(result).code != QLatin1String("stopping"))
                    writeResultLine(result, stderr);
            });
        });

    std::fputs("{\"ready\":true,\"native\":true}\n", stdout);
    std::fflush(stdout);

    const int code = lifecycle.run(application);
    // Stopping now: a further stop signal must neither end the process half-way
    // through closing the databases and the endpoint nor change its exit code.
    ignoreQuitSignals();
    service.stop();
    return code;
}

} // namespace kvel
