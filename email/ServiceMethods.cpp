/*
 * Serves the seven "email." local methods. bind registers each through method, and simple adapts
 * handlers whose reply is ready as soon as they return. A settings save must carry the generation
 * the client last read; save validates the input, holds deliveries, writes settings and password
 * through changeSettings, retries a failed restart recovery and then releases. email.preview
 * renders a sample card asynchronously and keeps the PNG for a limited time, and
 * email.preview.read hands it out base64-encoded in chunks by offset. Numeric parameters go
 * through readInteger, which throws "invalid-input" for anything but whole numbers in range.
 */
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "email/ServiceImpl.h"
#include "ipc/OwnedHandler.h"

#include <QPointer>

#include <cmath>

namespace kvel::email {
namespace {

// Any accepted value is an integer a JSON double holds exactly, so the conversion to qint64 loses
// nothing.
constexpr qint64 maxJsonInteger = 9007199254740991; // 2^53 - 1
constexpr int maxPasswordLength = 4096;
// Equal to the renderer's PNG size limit, so no valid offset lies beyond it.
constexpr qint64 maxPreviewOffset = 2097152;
// Raw bytes per read; base64 turns a full chunk into 87384 characters (21846 groups of 4).
constexpr qsizetype previewChunk = 65536;

const QString passwordReference = QStringLiteral("smtp/collector");

// An absent member gives fallback; anything else must be a finite whole JSON number
// from 0 to maximum.
qint64 readInteger(const QJsonValue &value, qint64 fallback, qint64 maximum)
{
    // Only an absent member takes the fallback; an explicit null fails the isDouble check below.
    if (value.isUndefined())
        return fallback;
    const double number = value.toDouble(-1);
    // Examples: 2.5 fails the floor check, -1 fails the lower bound, the string "5" fails
    // isDouble, and for history's limit 101 exceeds the maximum of 100.
    if (!value.isDouble() || !std::isfinite(number) || number != std::floor(number) || number < 0
        || number > double(maximum))
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid page or generation")};
    return qint64(number);
}

Error staleGeneration()
{
    return Error{QStringLiteral("stale-generation"), QStringLiteral("Email settings changed; reload before saving")};
}

} // namespace

void Service::Impl::method(const QString &name, IpcServer::Handler handler)
{
    server.handle(name, ownedHandler(owner, std::move(handler),
                                     Error{QStringLiteral("email"), QStringLiteral("Email operation failed")}));
}

void Service::Impl::simple(const QString &name, std::function<QJsonObject(const QJsonObject &)> handler)
{
    // The reply is sent as soon as the handler returns; a thrown Error never reaches reply here.
    method(name, [handler = std::move(handler)](const QJsonObject &params, Reply reply) { reply(handler(params)); });
}

void Service::Impl::bind()
{
    simple(QStringLiteral("email.get"), [this](const QJsonObject &) { return get(); });
    simple(QStringLiteral("email.save"), [this](const QJsonObject &params) { return save(params); });
    simple(QStringLiteral("email.history"), [this](const QJsonObject &params) { return history(params); });
    simple(QStringLiteral("email.test"), [this](const QJsonObject &) { return test(); });
    simple(QStringLiteral("email.retry"), [this](const QJsonObject &params) { return retry(params); });
    method(QStringLiteral("email.preview"), [this](const QJsonObject &, Reply reply) { preview(std::move(reply)); });
    simple(QStringLiteral("email.preview.read"), [this](const QJsonObject &params) { return readPreview(params); });
}

QJsonObject Service::Impl::get()
{
    QJsonObject reply;
    const Result<Settings> settings = store->settings();
    if (!isError(settings)) {
        reply = settingsToJson(std::get<0>(settings));
    } else {
        // Stored settings that no longer read come back as the defaults at the stored
        // generation, with the reason, so that the window can save valid ones over them.
        Settings defaults;
        defaults.generation = unwrap(store->generation());
        reply = settingsToJson(defaults);
        reply.insert(QStringLiteral("settingsError"),
                     QJsonObject{{QStringLiteral("code"), errorOf(settings).code},
                                 {QStringLiteral("message"), errorOf(settings).message}});
    }
    // Reported from the credential store whatever state the e-mail settings are in.
    reply.insert(QStringLiteral("passwordStatus"), credentials.mode(passwordReference));
    reply.insert(QStringLiteral("delivery"), dispatcher.state());
    reply.insert(QStringLiteral("lowTonerPercent"),
                 unwrap(repository.settings()).value(QStringLiteral("lowTonerPercent")));
    return reply;
}

QJsonObject Service::Impl::save(const QJsonObject &params)
{
    // readInteger never returns -1 for a supplied value, so -1 means the member was absent and is
    // treated as stale.
    const qint64 generation = readInteger(params.value(QStringLiteral("generation")), -1, maxJsonInteger);
    // The stored generation alone, so that unreadable stored settings can be replaced.
    if (generation == -1 || generation != unwrap(store->generation()))
        throw staleGeneration();
    // Parsed before deliveries are held, so an invalid config is refused without pausing the loop.
    unwrap(parseSettings(params.value(QStringLiteral("config")).toObject()));
    const QJsonValue actionValue = params.value(QStringLiteral("passwordAction"));
    const QString action = actionValue.isUndefined() ? QStringLiteral("preserve") : actionValue.toString();
    if (action != QLatin1StringView("preserve") && action != QLatin1StringView("replace")
        && action != QLatin1StringView("clear"))
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid password action")};
    const QString password = params.value(QStringLiteral("password")).toString();
    if (password.size() > maxPasswordLength)
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Password exceeds limit")};

    dispatcher.hold();
    // The SecureBytes is built from utf8, and utf8 is then wiped.
    QByteArray utf8 = password.toUtf8();
    SecureBytes secret(utf8);
    wipeBytes(utf8);
    // A failure from here on keeps deliveries held until a later save succeeds.
    changeSettings(params, generation, action, std::move(secret));
    // A delivery left "sending" by a crash would block every claim: the recovery that
    // failed at start runs before deliveries resume, and they stay held while it fails.
    if (recoveryPending)
        recoveryPending = isError(store->recoverAfterRestart(clock()));
    // Deliveries stay held while the recovery keeps failing; a throw above skips the release
    // altogether.
    if (!recoveryPending)
        dispatcher.release();
    changed();
    // The reply is the settings as stored after the save, read back through get.
    return get();
}

void Service::Impl::changeSettings(const QJsonObject &params, qint64 generation, const QString &action,
                                   SecureBytes password)
{
    // Parsed and checked again here, with the generation read once more from the store.
    Settings settings = unwrap(parseSettings(params.value(QStringLiteral("config")).toObject()));
    if (unwrap(store->generation()) != generation)
        throw Error{QStringLiteral("stale-generation"), QStringLiteral("Settings changed; reload before saving")};
    // "replace" needs a non-empty password; "clear" and "preserve" ignore the one sent.
    if (action == QLatin1StringView("replace") && (password.isEmpty() || password.size() > maxPasswordLength))
        throw Error{QStringLiteral("invalid-email-settings"),
                    QStringLiteral("Check email addresses, events and SMTP settings")};
    // If storing or removing the password throws, the store is left with notifications switched
    // off and the final save never happens.
    if (action != QLatin1StringView("preserve")) {
        // Notifications are off in the store while the password changes. Stored
        // settings that no longer read give way to the new ones, switched off.
        const Result<Settings> stored = store->settings();
        Settings interim = isError(stored) ? settings : std::get<0>(stored);
        interim.enabled = false;
        unwrap(store->saveSettings(interim, generation, false));
        // The interim save moves the stored generation on by one: a client that read 7 has the
        // interim written at 7 and the new settings at 8.
        ++generation;
        if (action == QLatin1StringView("replace"))
            unwrap(credentials.store(passwordReference, std::move(password)));
        else
            unwrap(credentials.remove(passwordReference));
    }
    unwrap(store->saveSettings(settings, generation, true));
}

QJsonObject Service::Impl::history(const QJsonObject &params)
{
    const qint64 limit = readInteger(params.value(QStringLiteral("limit")), 50, 100);
    const qint64 afterRow = readInteger(params.value(QStringLiteral("afterRow")), 0, maxJsonInteger);
    // The int conversion is exact because limit never exceeds 100.
    return unwrap(store->history(afterRow, int(limit)));
}

QJsonObject Service::Impl::test()
{
    // Refreshes the loop's activity from running before sending, so a stopped service does not
    // turn it on.
    dispatcher.setActive(running);
    return unwrap(dispatcher.sendTest());
}

QJsonObject Service::Impl::retry(const QJsonObject &params)
{
    if (!running)
        throw Error{QStringLiteral("not-running"), QStringLiteral("Email delivery is not running")};
    const QJsonValue acknowledge = params.value(QStringLiteral("acknowledgeDuplicate"));
    // Only a JSON true acknowledges a duplicate; a missing member, a string or a number counts as
    // false.
    unwrap(store->retry(params.value(QStringLiteral("id")).toString(), acknowledge.isBool() && acknowledge.toBool(),
                        clock()));
    // Wakes the loop at once rather than waiting for its tick to send the requeued delivery.
    dispatcher.kick();
    return QJsonObject{{QStringLiteral("queued"), true}};
}

void Service::Impl::preview(Reply reply)
{
    // alive lets the completion do nothing when the Service has been destroyed by the time it
    // runs.
    const QPointer<Service> alive(owner);
    renderer.render(sampleDelivery(clock()), [this, alive, reply = std::move(reply)](Result<QByteArray> image) {
        if (!alive)
            return;
        if (isError(image)) {
            reply(errorOf(image));
            return;
        }
        previewBytes = std::move(std::get<0>(image));
        // A new id replaces any earlier preview, so reads that still carry the old id get
        // "preview-expired"; the timer restarts for the new one.
        previewId = newId();
        previewTimer.start();
        reply(QJsonObject{{QStringLiteral("previewId"), previewId}, {QStringLiteral("bytes"), previewBytes.size()}});
    });
}

QJsonObject Service::Impl::readPreview(const QJsonObject &params)
{
    // The id must match as a JSON string: a number or absent member fails, as does any read after
    // expiry.
    if (previewId.isEmpty() || params.value(QStringLiteral("previewId")) != QJsonValue(previewId))
        throw Error{QStringLiteral("preview-expired"), QStringLiteral("Preview expired; generate it again")};
    const qint64 offset = readInteger(params.value(QStringLiteral("offset")), 0, maxPreviewOffset);
    // An offset equal to the size is allowed and returns an empty chunk with eof true.
    if (offset > previewBytes.size())
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid preview offset")};
    const QByteArray chunk = previewBytes.mid(offset, previewChunk);
    const qint64 next = offset + chunk.size();
    // Example: a 150000-byte PNG is read at offsets 0, 65536 and 131072; the last chunk holds
    // 18928 bytes, nextOffset is 150000 and eof is true.
    return QJsonObject{{QStringLiteral("data"), QString::fromLatin1(chunk.toBase64())},
                       {QStringLiteral("nextOffset"), next},
                       {QStringLiteral("eof"), next == previewBytes.size()}};
}

} // namespace kvel::email
