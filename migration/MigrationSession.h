#pragma once

#include <QJsonObject>
#include <QObject>

#include <memory>

namespace kvel {

class IpcServer;
class Upgrade;

// The one conversation of the migration channel: the first peer to call
// "migration.begin" is bound and alone may import, activate or roll back. The
// session ends after a successful activation or rollback, after a minute without an
// accepted request, fifteen minutes after it began, or when the bound peer goes.
class MigrationSession : public QObject {
    Q_OBJECT

public:
    struct Limits {
        int idleMs = 60000;
        int totalMs = 900000;
    };

    // Registers the four migration methods on server; upgrade and server must outlive
    // the session. prepared is the manifest that preparation returned.
    MigrationSession(Upgrade &upgrade, const QJsonObject &prepared, IpcServer &server, QObject *parent = nullptr);
    MigrationSession(Upgrade &upgrade, const QJsonObject &prepared, IpcServer &server, Limits limits,
                     QObject *parent = nullptr);
    ~MigrationSession() override;

Q_SIGNALS:
    // Once, when the session ends.
    void finished();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
