/*
 * Decides, from the stored cloud state, whether a local printer may use the cloud connection and
 * what forwarding data it gets. It also blocks changes to printers bound in saved or pending
 * bindings and saves the enabled flag and upload schedule. A binding in the state's "bindings"
 * array links a localPrinterId to a server printerId, and an unbound printer is always allowed.
 * Each call reads the state from the store afresh, so results follow the last saved state.
 */
#include "cloud/RegistrationManager.h"

#include "cloud/RegistrationManagerImpl.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/UploadSchedule.h"
#include "core/CloudStore.h"
#include "core/StoreSql.h"
#include "core/Time.h"

#include <QJsonArray>

namespace kvel {
namespace {

// Returns the first matching binding; the empty object it returns when none matches is how callers
// recognise an unbound printer.
QJsonObject bindingOf(const QJsonObject &cloudState, const QString &localPrinterId)
{
    for (const QJsonValue &value : cloudState.value(QStringLiteral("bindings")).toArray()) {
        const QJsonObject binding = value.toObject();
        if (binding.value(QStringLiteral("localPrinterId")).toString() == localPrinterId)
            return binding;
    }
    return {};
}

} // namespace

bool RegistrationManager::Impl::printerAllowed(const QJsonObject &cloudState, const QString &localPrinterId) const
{
    // An unbound printer is never restricted by the cloud connection.
    if (bindingOf(cloudState, localPrinterId).isEmpty())
        return true;
    // A bound printer needs all of these: no local denial, status "active", accessState "allowed",
    // and remoteUploadsEnabled not false (a missing member counts as true).
    return !accessDenied && cloudState.value(QStringLiteral("status")).toString() == QLatin1String("active")
        && cloudState.value(QStringLiteral("accessState")).toString() == QLatin1String("allowed")
        && cloudState.value(QStringLiteral("remoteUploadsEnabled")).toBool(true);
}

void RegistrationManager::setAccessDenied(bool denied)
{
    // Denying access also resets printer support; clearing the denial only changes the flag.
    d->accessDenied = denied;
    if (denied)
        d->resetPrinterSupport();
}

bool RegistrationManager::printerAllowed(const QString &localPrinterId) const
{
    const Result<QJsonObject> cloudState = d->store.state();
    // A storage error counts as not allowed instead of being raised.
    return !isError(cloudState) && d->printerAllowed(std::get<0>(cloudState), localPrinterId);
}

QJsonObject RegistrationManager::forwarding(const QString &localPrinterId) const
{
    // Unlike printerAllowed, a storage error here is thrown through unwrap.
    const QJsonObject cloudState = unwrap(d->store.state());
    if (!cloudState.value(QStringLiteral("enabled")).toBool() || !d->printerAllowed(cloudState, localPrinterId)
        || cloudState.value(QStringLiteral("credentialMode")).toString() == QLatin1String("unavailable"))
        return {};
    const QJsonObject binding = bindingOf(cloudState, localPrinterId);
    // Needed even after printerAllowed, because printerAllowed returns true for an unbound
    // printer, which has nothing to forward to.
    if (binding.isEmpty())
        return {};
    return QJsonObject{
        {QStringLiteral("queueId"), cloudState.value(QStringLiteral("queueId"))},
        {QStringLiteral("serverPrinterId"), binding.value(QStringLiteral("printerId"))},
        {QStringLiteral("identity"),
         QJsonObject{{QStringLiteral("version"), 1},
                     {QStringLiteral("serverId"), cloudState.value(QStringLiteral("serverId"))},
                     {QStringLiteral("customerId"), cloudState.value(QStringLiteral("customerId"))},
                     {QStringLiteral("collectorId"), cloudState.value(QStringLiteral("collectorId"))},
                     {QStringLiteral("keyId"), cloudState.value(QStringLiteral("keyId"))}}}};
}

Result<QJsonObject> RegistrationManager::checkPrinterChange(const QString &localPrinterId,
                                                            const QString &identity) const
{
    // The change is allowed, with an empty object, unless a saved or pending binding for this
    // printer records a different identity.
    return resultOf(storageFailure(), [&] {
        const QJsonObject cloudState = unwrap(d->store.state());
        const QJsonObject pending = unwrap(d->store.pending());
        QJsonArray candidates = cloudState.value(QStringLiteral("bindings")).toArray();
        for (const QJsonValue &value : pending.value(QStringLiteral("bindings")).toArray())
            candidates.append(value);
        for (const QJsonValue &value : candidates) {
            const QJsonObject binding = value.toObject();
            if (binding.value(QStringLiteral("localPrinterId")).toString() == localPrinterId
                && binding.value(QStringLiteral("identity")).toString() != identity)
                throw Error{QStringLiteral("authentication-required"),
                            QStringLiteral("Authenticate and remove this printer selection before changing its "
                                           "connection or deleting it")};
        }
        return QJsonObject{};
    });
}

Result<QJsonObject> RegistrationManager::configure(bool enabled, const QJsonObject &schedule)
{
    return resultOf(storageFailure(), [&] {
        // A running cloud setup is refused before the schedule is validated or any state is read.
        if (d->busy)
            throw Error{QStringLiteral("busy"), QStringLiteral("Cloud setup is running")};
        const QJsonObject validated = unwrap(validateSchedule(schedule));
        if (unwrap(d->store.state()).value(QStringLiteral("customerScheduleManaged")).toBool())
            throw Error{QStringLiteral("managed-schedule"),
                        QStringLiteral("Edit the shared upload schedule on the customer page in cloud")};
        QJsonObject cloudState = unwrap(d->store.state());
        // Credentials are read only when enabling, before anything is saved.
        if (enabled)
            d->readCredentials();
        // nextSync is recomputed only when the schedule differs or no next sync is stored;
        // re-saving the same schedule keeps the planned time. lastSync is passed only when it
        // parses to a valid time.
        if (validated != cloudState.value(QStringLiteral("schedule")).toObject()
            || cloudState.value(QStringLiteral("nextSync")).isNull()) {
            const QDateTime lastSync = storedTime(cloudState.value(QStringLiteral("lastSync")));
            const QDateTime next =
                unwrap(nextSyncTime(d->clock(), validated, lastSync.isValid() ? std::optional(lastSync) : std::nullopt,
                                    d->random()));
            cloudState.insert(QStringLiteral("nextSync"), isoUtc(next));
        }
        cloudState.insert(QStringLiteral("enabled"), enabled);
        cloudState.insert(QStringLiteral("schedule"), validated);
        unwrap(d->store.saveState(cloudState));
        // Printer support is updated only after the state is saved, so it sees the new enabled
        // flag and schedule.
        d->updatePrinterSupport();
        return d->registrationState();
    });
}

} // namespace kvel
