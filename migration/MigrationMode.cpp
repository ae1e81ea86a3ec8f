/*
 * Runs the collector's migration mode: the helper's key is read first, the native folder and its
 * credential store are set up, the migration is prepared, and only then is the channel opened, a
 * session attached and readiness printed as one JSON line on standard output.
 */
#include "migration/MigrationMode.h"

#include "core/CredentialStore.h"
#include "core/StoredJson.h"
#include "ipc/IpcServer.h"
#include "migration/MigrationBootstrap.h"
#include "migration/MigrationSession.h"
#include "migration/Upgrade.h"
#include "platform/PrivateDirectory.h"

#include <QTimer>

#include <cstdio>

namespace kvel {

int runMigration(QCoreApplication &application, const QString &legacyDir, const QString &nativeDir)
{
    // Declared in the order of construction, so that any failure and the normal end
    // both release the channel folder before the engine lets the directories go.
    SecureBytes key = readMigrationBootstrap();
    // Later paths are built from the directory the check reports, not from the given text.
    const QString native = unwrap(ensurePrivateDirectory(nativeDir, true)).value(QStringLiteral("directory")).toString();
    const QString credentialFolder = native + QStringLiteral("/credentials");
    CredentialStore credentials(credentialFolder, makeProtectedFileBackend(credentialFolder));
    Upgrade upgrade(credentials);
    const QJsonObject prepared = unwrap(upgrade.prepare(legacyDir, native));

    IpcServer server;
    unwrap(server.listen(native + QStringLiteral("/upgrade/channel"), std::move(key)));
    MigrationSession session(upgrade, prepared, server);
    QObject::connect(&session, &MigrationSession::finished, &application,
                     [&application] { QTimer::singleShot(100, &application, &QCoreApplication::quit); });

    const QJsonObject ready{{QStringLiteral("migrationReady"), true}, {QStringLiteral("directory"), server.directory()}};
    // The flush makes the ready line reach the helper before the event loop starts waiting.
    std::fputs((compactJson(ready) + '\n').constData(), stdout);
    std::fflush(stdout);
    return application.exec();
}

} // namespace kvel
