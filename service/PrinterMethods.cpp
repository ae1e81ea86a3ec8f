/*
 * Implements the printer methods of the local service and registers them. The changing methods
 * first pass checkChange; save, rename and addDetected then all go through savePrinter.
 * savePrinter validates the configuration, stores any new secret before the record that names it,
 * restarts monitoring and announces the change. The list and history methods page through the
 * repository by cursor, at most 50 entries at a time. A new secret's reference is recorded as
 * pending before the secret is written, so a crash leaves a secret the next start removes.
 */
#include "service/LocalMethods.h"

#include "cloud/RegistrationManager.h"
#include "core/CredentialStore.h"
#include "core/Records.h"
#include "core/Repository.h"
#include "core/SecureBytes.h"
#include "core/StoredJson.h"
#include "email/Service.h"
#include "monitoring/AutomaticPrinterSetup.h"
#include "monitoring/Monitor.h"
#include "service/PrinterListItem.h"
#include "service/RequestRules.h"

#include <QJsonArray>
#include <QUuid>

namespace kvel {
namespace {

// Both the default and the ceiling for list and history pages.
constexpr qint64 pageSize = 50;

const QLatin1String idKey("id");
const QLatin1String configKey("config");
const QLatin1String credentialsKey("credentials");
const QLatin1String generationKey("generation");

Error printerRemoved()
{
    return Error{QStringLiteral("not-found"), QStringLiteral("Printer was removed")};
}

QString requestedId(const QJsonObject &params)
{
    // unwrap throws the validation Error, and the registry answers the request with it.
    return unwrap(validateId(params.value(idKey)));
}

// The secret of a stored printer: its recorded reference, or for an older record
// without one the printer id. A printer that is not stored owns no secret, whatever
// name its id shares with one.
QString storedReference(const LocalMethodContext &c, const QString &id, const QJsonObject &stored)
{
    return stored.isEmpty() ? QString() : unwrap(c.repository.credentialReference(id));
}

// The repository records the reference as pending first: a crash before the printer
// names it leaves a secret the next start removes.
QString storeCredentials(const LocalMethodContext &c, const QString &reference,
                         const QJsonObject &credentials)
{
    unwrap(c.repository.markCredentialPending(reference));
    // The plain JSON text is wiped as soon as the SecureBytes has been built from it.
    QByteArray text = compactJson(credentials);
    SecureBytes secret(text);
    wipeBytes(text);
    Result<QString> mode = c.credentials.store(reference, std::move(secret));
    if (isError(mode))
        (void)c.repository.clearCredentialPending(reference);  // nothing was kept
    // A failed store is rethrown here after its pending record was cleared. On success the mode is
    // returned, for example "persistent", which savePrinter checks.
    return unwrap(std::move(mode));
}

// A secret no printer names any more; its pending record goes with it, or stays
// for the next start to try again. True when it is gone.
bool removeCredentials(const LocalMethodContext &c, const QString &reference)
{
    if (isError(c.credentials.remove(reference)))
        return false;
    (void)c.repository.clearCredentialPending(reference);
    return true;
}

// Saves a printer configuration, with new credentials when params has them. The
// secret is stored before the configuration that names it, and removed again when
// anything after that fails; the old secret goes only once the new one is in use.
QJsonObject savePrinter(const LocalMethodContext &c, const QJsonObject &params)
{
    // These checks all run before any secret is written. An invalid configuration, a registration
    // binding that refuses the identity, or a port conflict reported for this host and port throws
    // with nothing changed.
    const QJsonObject config = unwrap(validatePrinterConfig(params.value(configKey).toObject()));
    const QString id = config.value(idKey).toString();
    unwrap(c.registration.checkPrinterChange(id, printerIdentity(config)));
    if (unwrap(c.repository.portConflict(config.value(QLatin1String("host")).toString(),
                                         config.value(QLatin1String("port")).toInt(), id)))
        throw duplicatePrinterError();

    const QJsonObject existing = unwrap(c.repository.printer(id));
    // Empty for a printer not yet stored, so no old secret is removed later.
    const QString oldReference = storedReference(c, id, existing);
    const QString version = config.value(QLatin1String("version")).toString();

    QString mode = QStringLiteral("unchanged");
    QString newReference;
    // If credentials are given, they are stored under a fresh reference. If not, the stored secret
    // is kept with mode "unchanged", but only for a stored printer whose version is the same. A
    // new printer, or a changed version, without credentials throws "credentials-required".
    // Example: an edit that changes only the name keeps the old secret.
    if (params.contains(credentialsKey)) {
        const QJsonObject credentials =
            unwrap(validateCredentials(params.value(credentialsKey).toObject(), version));
        // The reference is fresh on every save, so the old secret stays in place until the
        // configuration that names the new one is saved.
        newReference = QStringLiteral("printer_") + QUuid::createUuid().toString(QUuid::Id128);
        mode = storeCredentials(c, newReference, credentials);
    } else if (existing.isEmpty() || existing.value(QLatin1String("version")).toString() != version) {
        throw Error{QStringLiteral("credentials-required"),
                    QStringLiteral("Enter credentials for the selected SNMP version")};
    }

    // If anything in this block throws, the new secret is removed and the error rethrown; the old
    // secret and the old record stay as they were.
    try {
        // A printer set up automatically is polled unattended: its secret must survive a restart.
        if (!newReference.isEmpty() && config.value(QLatin1String("automaticSetup")).toBool()
            && mode != QLatin1String("persistent"))
            throw Error{QStringLiteral("credentials-unavailable"),
                        QStringLiteral("Printer settings could not be saved securely. Try again after "
                                       "unlocking your computer's protected storage.")};
        // A poll still running with the old configuration must not be recorded.
        c.monitor.restart(id);
        unwrap(c.repository.savePrinter(config, newReference));
    } catch (...) {
        if (!newReference.isEmpty())
            removeCredentials(c, newReference);
        throw;
    }
    // The old secret goes only after the save succeeded. The result is ignored, so a secret that
    // could not be removed does not fail the save.
    if (!newReference.isEmpty() && !oldReference.isEmpty() && oldReference != newReference)
        removeCredentials(c, oldReference);
    // restart runs once more, now that the new record and secret are in place.
    c.monitor.restart(id);
    QJsonObject event{{idKey, id}};
    // A new printer takes the highest row id: windows reload only a page it can land on.
    // A new name or address changes its label in lists that polls leave alone.
    const QLatin1String nameKey("name");
    const QLatin1String hostKey("host");
    // Example: a new printer gets "added", a name or host edit gets "renamed", and a change of
    // port alone gets neither flag.
    if (existing.isEmpty())
        event.insert(QLatin1String("added"), true);
    else if (existing.value(nameKey) != config.value(nameKey) || existing.value(hostKey) != config.value(hostKey))
        event.insert(QLatin1String("renamed"), true);
    c.server.notify(QStringLiteral("printer.changed"), event);
    return {{QStringLiteral("credentialMode"), mode}, {idKey, id}};
}

QJsonObject listPrinters(const LocalMethodContext &c, const QJsonObject &params)
{
    // cursor is the last row id already seen, 0 for the first page. limit defaults to 50 and is
    // bounded by it.
    const qint64 cursor = readBoundedInteger(params.value(QLatin1String("cursor")), 0, maxJsonInteger);
    const qint64 limit = readBoundedInteger(params.value(QLatin1String("limit")), pageSize, pageSize);
    // With a limit of zero, an empty page would equal the limit, report hasMore and never advance
    // the cursor.
    if (limit == 0)
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid page size")};
    QJsonArray items;
    qint64 last = cursor;
    for (const QJsonValue &value : unwrap(c.repository.printers(cursor, int(limit)))) {
        const QJsonObject config = value.toObject();
        const QString id = config.value(idKey).toString();
        const QString mode = c.credentials.mode(unwrap(c.repository.credentialReference(id)));
        items.append(printerListItem(config, unwrap(c.repository.latest(id)), mode));
        // last follows each item's rowId, so the returned cursor resumes after this page. A row
        // without a rowId keeps the previous value.
        last = config.value(QLatin1String("rowId")).toInteger(last);
    }
    // hasMore means the page came back full. Example: 100 printers come back as pages of 50, 50
    // and then 0, and only the last reports false.
    return {{QStringLiteral("items"), items},
            {QStringLiteral("cursor"), last},
            {QStringLiteral("hasMore"), items.size() == limit}};
}

QJsonObject getPrinter(const LocalMethodContext &c, const QJsonObject &params)
{
    const QString id = requestedId(params);
    const QJsonObject config = unwrap(c.repository.printer(id));
    if (config.isEmpty())
        throw printerRemoved();
    return {{configKey, config},
            {QStringLiteral("snapshot"), unwrap(c.repository.latest(id))},
            {QStringLiteral("credentialMode"), c.credentials.mode(unwrap(c.repository.credentialReference(id)))},
            {QStringLiteral("canPoll"), true}};
}

QJsonObject printerHistory(const LocalMethodContext &c, const QJsonObject &params)
{
    const qint64 limit = readBoundedInteger(params.value(QLatin1String("limit")), pageSize, pageSize);
    const qint64 cursor = readBoundedInteger(params.value(QLatin1String("cursor")), 0, maxJsonInteger);
    // Unlike printers.get, an unknown id is not refused here; the repository's answer for it is
    // returned.
    return unwrap(c.repository.events(requestedId(params), cursor, int(limit)));
}

void checkChange(const LocalMethodContext &c, const QJsonObject &params)
{
    // Each changing request passes both checks before anything is read or written, and either one
    // can throw.
    checkGeneration(params, c.cloudStore);
    passBusyGate(c.registration);
}

QJsonObject renamePrinter(const LocalMethodContext &c, const QJsonObject &params)
{
    // checkChange runs here because savePrinter does not call it; only the "printers.save" entry
    // adds it there.
    checkChange(c, params);
    QJsonObject config = unwrap(c.repository.printer(requestedId(params)));
    if (config.isEmpty())
        throw printerRemoved();
    const QLatin1String nameKey("name");
    // A request without "name" clears the stored name.
    if (params.contains(nameKey))
        config.insert(nameKey, params.value(nameKey));
    else
        config.remove(nameKey);
    // No credentials are passed and the version is unchanged, so savePrinter keeps the stored
    // secret.
    return savePrinter(c, {{configKey, config}, {generationKey, params.value(generationKey)}});
}

QJsonObject addDetected(const LocalMethodContext &c, const QJsonObject &params)
{
    checkChange(c, params);
    // The detection is looked up by its id, host and generation. Its configuration and credentials
    // are then saved like a manual save, so they are stored as a new secret.
    const QJsonObject detected = unwrap(c.printerSetup.consume(
        params.value(QLatin1String("detectionId")).toString(), params.value(QLatin1String("host")).toString(),
        params.value(generationKey).toInteger(0)));
    QJsonObject config = detected.value(configKey).toObject();
    // A blank or whitespace-only name keeps the detected name.
    const QString name = params.value(QLatin1String("name")).toString().trimmed();
    if (!name.isEmpty())
        config.insert(QLatin1String("name"), name);
    return savePrinter(c, {{configKey, config},
                           {credentialsKey, detected.value(credentialsKey)},
                           {generationKey, params.value(generationKey)}});
}

QJsonObject removePrinter(const LocalMethodContext &c, const QJsonObject &params)
{
    checkChange(c, params);
    const QString id = requestedId(params);
    // An empty identity is passed, so any binding that names this printer with an identity can
    // refuse the removal before anything changes.
    unwrap(c.registration.checkPrinterChange(id, QString()));
    // The reference is read before the record goes, because storedReference finds nothing once the
    // printer is no longer stored.
    const QString reference = storedReference(c, id, unwrap(c.repository.printer(id)));
    c.monitor.restart(id);
    unwrap(c.repository.removePrinter(id));
    c.email.forgetPrinter(id);
    // credentialCleanupPending tells the caller that the secret could not be removed and is still
    // stored.
    const bool cleanupPending = !reference.isEmpty() && !removeCredentials(c, reference);
    c.server.notify(QStringLiteral("printer.changed"), {{idKey, id}, {QLatin1String("removed"), true}});
    return {{QStringLiteral("removed"), true}, {QStringLiteral("credentialCleanupPending"), cleanupPending}};
}

QJsonObject refreshPrinter(const LocalMethodContext &c, const QJsonObject &params)
{
    // Without an id, an empty id goes to monitor.refresh, and no existence check is made.
    const QString id = params.contains(idKey) ? requestedId(params) : QString();
    if (!id.isEmpty() && !unwrap(c.repository.hasPrinter(id)))
        throw printerRemoved();
    // A false result from refresh is reported as "stopped".
    if (!c.monitor.refresh(id))
        throw Error{QStringLiteral("stopped"), QStringLiteral("Collector stopped")};
    return {{QStringLiteral("queued"), true}};
}

QJsonObject cancelDetection(const LocalMethodContext &c, const QJsonObject &params)
{
    const QString requestId = params.value(QLatin1String("requestId")).toString();
    // A request id that isDetectionRequestId rejects is refused before cancel is called.
    if (!isDetectionRequestId(requestId))
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid detection request")};
    c.printerSetup.cancel(requestId);
    return {};
}

} // namespace

void bindPrinterMethods(const LocalMethodRegistry &registry, const LocalMethodContext &context)
{
    // Each handler receives a copy of the context. Its members are references, so the copy still
    // reaches the service's own objects.
    const auto simple = [&](const char *name, QJsonObject (*handler)(const LocalMethodContext &, const QJsonObject &)) {
        registry.simple(QString::fromLatin1(name),
                        [context, handler](const QJsonObject &params) { return handler(context, params); });
    };
    simple("printers.list", listPrinters);
    simple("printers.get", getPrinter);
    simple("printers.history", printerHistory);
    // Of the entries, only this one adds checkChange in front of savePrinter; rename and
    // addDetected call it in their own bodies.
    simple("printers.save", [](const LocalMethodContext &c, const QJsonObject &params) {
        checkChange(c, params);
        return savePrinter(c, params);
    });
    // This entry is asynchronous. checkChange throws before detection starts, and the reply is
    // handed to printerSetup, which answers it later.
    registry.method(QStringLiteral("printers.detect"), [context](const QJsonObject &params, Reply reply) {
        checkChange(context, params);
        context.printerSetup.detect(params, std::move(reply));
    });
    simple("printers.cancelDetection", cancelDetection);
    simple("printers.addDetected", addDetected);
    simple("printers.rename", renamePrinter);
    simple("printers.remove", removePrinter);
    simple("printers.refresh", refreshPrinter);
}

} // namespace kvel
