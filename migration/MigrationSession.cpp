/*
 * Serves the migration channel's four requests for one helper. The constructor registers handlers
 * on the server that forward to Impl, which binds the first caller of "migration.begin", lets only
 * that peer import credentials, activate or roll back, and restarts the idle timer on each
 * accepted request. end stops both timers and emits finished once, whether a timer fires, the
 * bound peer disconnects or an activation or rollback succeeds.
 */
#include "migration/MigrationSession.h"

#include "core/StoredJson.h"
#include "ipc/IpcServer.h"
#include "migration/Upgrade.h"

#include <QPointer>
#include <QTimer>

namespace kvel {

namespace {

// Bound on an import request's compact JSON, in bytes.
constexpr qsizetype ImportLimit = 65536;

Error unavailable()
{
    return Error{QStringLiteral("migration-session"), QStringLiteral("Migration session is unavailable")};
}

Error invalidRequest()
{
    return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid migration request")};
}

// "kind" and "id" texts and a "secret" object, nothing else, in at most 64 KiB.
bool isImportRequest(const QJsonObject &params)
{
    if (params.size() != 3 || !params.value(QStringLiteral("kind")).isString()
        || !params.value(QStringLiteral("id")).isString() || !params.value(QStringLiteral("secret")).isObject())
        return false;
    // The serialised request holds the secret, so this copy is wiped once its size is known.
    QByteArray text = compactJson(params);
    const bool small = text.size() <= ImportLimit;
    wipeBytes(text);
    return small;
}

} // namespace

struct MigrationSession::Impl {
    Impl(MigrationSession &owner, Upgrade &engine, const QJsonObject &manifest, int idle)
        : session(owner)
        , upgrade(engine)
        , prepared(manifest)
        , idleMs(idle)
    {
    }

    MigrationSession &session;
    Upgrade &upgrade;
    QJsonObject prepared;
    // 0 means no peer is bound yet; a caller id of 0 is refused everywhere.
    quint64 boundSession = 0;
    bool ended = false;
    QTimer idleTimer{&session};
    QTimer limitTimer{&session};
    int idleMs;

    void end()
    {
        // Makes end idempotent, so a timer firing after a successful finish cannot emit finished
        // twice.
        if (ended)
            return;
        ended = true;
        idleTimer.stop();
        limitTimer.stop();
        Q_EMIT session.finished();
    }

    // The bound peer's requests: anything else is refused without counting as activity.
    void acceptFromBound(quint64 caller)
    {
        if (ended || caller == 0 || caller != boundSession)
            throw unavailable();
        idleTimer.start(idleMs);
    }

    void begin(quint64 caller, const QJsonObject &params, const Reply &reply)
    {
        // Parameters are checked before availability, so a begin with parameters gets
        // invalid-input even when the session is already bound.
        if (!params.isEmpty())
            throw invalidRequest();
        if (ended || boundSession != 0 || caller == 0)
            throw unavailable();
        boundSession = caller;
        idleTimer.start(idleMs);
        // The bound peer receives the manifest from preparation as its first reply.
        reply(prepared);
    }

    void import(quint64 caller, const QJsonObject &params, const Reply &reply)
    {
        acceptFromBound(caller);
        if (!isImportRequest(params))
            throw Error{QStringLiteral("size-limit"), QStringLiteral("Migration credential chunk must be at most 64 KiB")};
        QByteArray text = compactJson(params.value(QStringLiteral("secret")).toObject());
        SecureBytes secret(text);
        wipeBytes(text);
        // importSecret's result is sent back as it is, error or not; the session goes on either
        // way.
        reply(upgrade.importSecret(params.value(QStringLiteral("kind")).toString(),
                                   params.value(QStringLiteral("id")).toString(), std::move(secret)));
    }

    // Activation or rollback: the session ends once the operation succeeded and its
    // reply is on its way.
    void finish(quint64 caller, const QJsonObject &params, const Reply &reply,
                Result<QJsonObject> (Upgrade::*operation)(const QJsonObject &))
    {
        acceptFromBound(caller);
        if (!params.isEmpty())
            throw invalidRequest();
        const Result<QJsonObject> result = (upgrade.*operation)(prepared);
        // The reply goes out before end emits finished; in migration mode the process then quits
        // 100 ms later, and a failed operation leaves the session open for another try.
        reply(result);
        if (!isError(result))
            end();
    }
};

MigrationSession::MigrationSession(Upgrade &upgrade, const QJsonObject &prepared, IpcServer &server,
                                   QObject *parent)
    : MigrationSession(upgrade, prepared, server, Limits{}, parent)
{
}

MigrationSession::MigrationSession(Upgrade &upgrade, const QJsonObject &prepared, IpcServer &server, Limits limits,
                                   QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(*this, upgrade, prepared, limits.idleMs))
{
    for (QTimer *timer : {&d->idleTimer, &d->limitTimer}) {
        timer->setSingleShot(true);
        // A coarse timer would end the session up to a fraction of a second early.
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this] { d->end(); });
    }
    // The idle minute runs from construction, so a helper that never calls begin is dropped too.
    d->idleTimer.start(limits.idleMs);
    d->limitTimer.start(limits.totalMs);

    // The server may outlive the session: a request after it is gone finds it unavailable.
    const QPointer<MigrationSession> self(this);
    // Every handler reaches Impl through this check, which turns a request after destruction into
    // "unavailable" rather than a dangling access.
    auto live = [self]() -> Impl & {
        if (!self)
            throw unavailable();
        return *self->d;
    };
    server.handleSession(QStringLiteral("migration.begin"), [live](quint64 caller, const QJsonObject &params, Reply reply) {
        live().begin(caller, params, reply);
    });
    server.handleSession(QStringLiteral("migration.import"), [live](quint64 caller, const QJsonObject &params, Reply reply) {
        live().import(caller, params, reply);
    });
    server.handleSession(QStringLiteral("migration.activate"), [live](quint64 caller, const QJsonObject &params, Reply reply) {
        live().finish(caller, params, reply, &Upgrade::activate);
    });
    server.handleSession(QStringLiteral("migration.rollback"), [live](quint64 caller, const QJsonObject &params, Reply reply) {
        live().finish(caller, params, reply, &Upgrade::rollback);
    });
    connect(&server, &IpcServer::peerClosed, this, [this](qulonglong closed) {
        // Only the bound peer's departure ends the session; other peers may close freely.
        if (closed == d->boundSession && !d->ended)
            d->end();
    });
}

MigrationSession::~MigrationSession() = default;

} // namespace kvel
