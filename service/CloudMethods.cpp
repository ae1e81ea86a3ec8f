/*
 * Binds the cloud.* request methods to the registration manager and the sync. Most setup steps
 * share one binding path: check the client's generation, run the named registration operation, and
 * answer through a shared completion. That completion notifies the windows and, for steps that
 * register, clears the sync's last error and runs the registration-changed reaction. Enrolment
 * first rebuilds the client's printer selection from the local repository. State, configure and
 * sync work on the cloud store, the registration and the sync directly.
 */
#include "service/CloudMethods.h"

#include "cloud/RegistrationManager.h"
#include "cloud/Sync.h"
#include "core/CloudStore.h"
#include "core/Records.h"
#include "core/Repository.h"
#include "ipc/IpcServer.h"
#include "service/RequestRules.h"

#include <QJsonArray>

#include <memory>

namespace kvel {
namespace {

// Caps the machines or bindings array of one enrolment at 1000 entries.
constexpr int maxSelection = 1000;

using Operation = void (RegistrationManager::*)(const QJsonObject &, RegistrationManager::Done);

Error invalidSelection()
{
    return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid printer selection")};
}

// The registration's view plus what only the collector knows: the generation, its
// identities, whether a sync runs, and the forwarding journal added to the counts.
QJsonObject cloudState(const CloudMethodContext &c)
{
    // Starts from the registration's counts, and the loop below adds the journal's to them. For
    // example, 3 pending in the registration view and 2 in the journal give 5, and a key missing
    // on either side counts as 0.
    QJsonObject state = c.registration.state();
    const QJsonObject stored = unwrap(c.cloudStore.state());
    state.insert(QStringLiteral("generation"), stored.value(QStringLiteral("generation")));
    state.insert(QStringLiteral("installationId"), unwrap(c.cloudStore.installationId()));
    // A missing or failing identity provider leaves installationPublicKey out rather than failing
    // the whole state.
    if (c.supportIdentity) {
        const Result<QJsonObject> identity = c.supportIdentity();
        if (!isError(identity))
            state.insert(QStringLiteral("installationPublicKey"), std::get<0>(identity).value(QStringLiteral("publicKey")));
    }
    state.insert(QStringLiteral("syncing"), c.sync.isSyncing());
    if (!c.sync.lastError().isEmpty())
        state.insert(QStringLiteral("error"), c.sync.lastError());
    const QJsonObject journal = unwrap(c.repository.journalStats());
    for (const char *key : {"pending", "quarantined", "dropped"}) {
        const QString name = QString::fromLatin1(key);
        state.insert(name, state.value(name).toInteger() + journal.value(name).toInteger());
    }
    return state;
}

// Every setup completion tells the windows to reload the cloud state, success or not.
RegistrationManager::Done completion(const CloudMethodContext &c, Reply reply, bool registers)
{
    // The reply is moved into the completion, which runs when the registration operation ends,
    // possibly long after the request.
    return [c, reply = std::move(reply), registers](Result<QJsonObject> result) {
        // owner is a QPointer. Once the service is destroyed it reads as null, and the completion
        // returns without replying or touching any member.
        if (!c.owner)
            return;
        // Only a successful registering step clears the sync's last error and runs the
        // registration-changed reaction. Failures still notify below.
        if (registers && !isError(result)) {
            c.sync.forgetLastError();
            c.registrationChanged();
        }
        c.server.notify(QStringLiteral("cloud.changed"), {});
        c.server.notify(QStringLiteral("access.changed"), {});
        reply(std::move(result));
    };
}

void bindSetup(const LocalMethodRegistry &registry, const CloudMethodContext &c, const char *name,
               Operation operation, bool registers = false)
{
    // operation is a member pointer, so one lambda serves each setup method. A generation mismatch
    // throws before the operation starts.
    registry.method(QString::fromLatin1(name), [c, operation, registers](const QJsonObject &params, Reply reply) {
        checkGeneration(params, c.cloudStore);
        (c.registration.*operation)(params, completion(c, std::move(reply), registers));
    });
}

// The settings window names local printers; the collector adds what it knows of them.
QJsonObject enrolmentParams(const CloudMethodContext &c, const QJsonObject &params)
{
    // A machines array selects enrolment of new machines. Otherwise the bindings array is used,
    // and a missing, non-array or oversized one is refused.
    const bool machines = params.value(QStringLiteral("machines")).isArray();
    const QString key = machines ? QStringLiteral("machines") : QStringLiteral("bindings");
    const QJsonValue selection = params.value(key);
    if (!selection.isArray() || selection.toArray().size() > maxSelection)
        throw invalidSelection();
    QJsonArray rebuilt;
    for (const QJsonValue &value : selection.toArray()) {
        const QJsonObject entry = value.toObject();
        // Each id is validated and looked up. A printer removed since the window listed it fails
        // the whole enrolment with not-found.
        const QString id = unwrap(validateId(entry.value(QStringLiteral("localPrinterId"))));
        const QJsonObject config = unwrap(c.repository.printer(id));
        if (config.isEmpty())
            throw Error{QStringLiteral("not-found"), QStringLiteral("Selected printer was removed")};
        if (machines) {
            // Machines keep the client's other fields, but their id, identity and name are
            // overwritten from the local config.
            QJsonObject machine = entry;
            machine.insert(QStringLiteral("localPrinterId"), id);
            machine.insert(QStringLiteral("identity"), printerIdentity(config));
            machine.insert(QStringLiteral("name"), config.value(QStringLiteral("name")));
            rebuilt.append(machine);
        } else {
            // Bindings keep only printerId from the client; the id and identity come from the
            // local config.
            rebuilt.append(QJsonObject{{QStringLiteral("localPrinterId"), id},
                                       {QStringLiteral("printerId"), entry.value(QStringLiteral("printerId"))},
                                       {QStringLiteral("identity"), printerIdentity(config)}});
        }
    }
    // The other params pass through unchanged; only the selected array is replaced.
    QJsonObject prepared = params;
    prepared.insert(key, rebuilt);
    return prepared;
}

QJsonObject configure(const CloudMethodContext &c, const QJsonObject &params)
{
    checkGeneration(params, c.cloudStore);
    const QJsonValue enabled = params.value(QStringLiteral("enabled"));
    // enabled must be a JSON bool, so a string or number is refused before anything is saved.
    if (!enabled.isBool())
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid cloud option")};
    unwrap(c.registration.configure(enabled.toBool(), params.value(QStringLiteral("schedule")).toObject()));
    // Rearms the sync timer after the registration stores the option and schedule, so the new
    // schedule takes effect.
    c.sync.armTimer();
    c.server.notify(QStringLiteral("cloud.changed"), {});
    return cloudState(c);
}

// Answers at once: {"started": true}, or what the sync said before it started.
void syncNow(const CloudMethodContext &c, const QJsonObject &params, Reply reply)
{
    checkGeneration(params, c.cloudStore);
    // The reply sits in a shared holder that both the sync callback and the code below take from
    // with exchange. Whichever runs first answers, and the other finds it empty. If syncNow calls
    // back at once, that result is the answer; otherwise started: true is.
    auto holder = std::make_shared<Reply>(std::move(reply));
    c.sync.syncNow([holder](Result<QJsonObject> result) {
        if (const Reply answer = std::exchange(*holder, nullptr))
            answer(std::move(result));
    });
    if (const Reply answer = std::exchange(*holder, nullptr))
        answer(QJsonObject{{QStringLiteral("started"), true}});
}

} // namespace

void bindCloudMethods(const LocalMethodRegistry &registry, const CloudMethodContext &context)
{
    const CloudMethodContext &c = context;
    registry.simple(QStringLiteral("cloud.state"), [c](const QJsonObject &) { return cloudState(c); });
    bindSetup(registry, c, "cloud.login", &RegistrationManager::login);
    bindSetup(registry, c, "cloud.lookup", &RegistrationManager::lookup);
    bindSetup(registry, c, "cloud.printers", &RegistrationManager::printers);
    bindSetup(registry, c, "cloud.printerSupport.prepare", &RegistrationManager::preparePrinterSupport);
    // resume and recover pass registers as true, so success runs the registration-changed
    // reaction. login, lookup, printers, prepare and cancelPending only notify.
    bindSetup(registry, c, "cloud.resume", &RegistrationManager::resume, true);
    bindSetup(registry, c, "cloud.recover", &RegistrationManager::recover, true);
    bindSetup(registry, c, "cloud.cancelPending", &RegistrationManager::cancelPending);
    registry.method(QStringLiteral("cloud.enroll"), [c](const QJsonObject &params, Reply reply) {
        checkGeneration(params, c.cloudStore);
        // Enrolment also registers, and enrolmentParams may throw before the registration is
        // called.
        c.registration.enroll(enrolmentParams(c, params), completion(c, std::move(reply), true));
    });
    registry.simple(QStringLiteral("cloud.configure"), [c](const QJsonObject &params) { return configure(c, params); });
    registry.method(QStringLiteral("cloud.sync"),
                    [c](const QJsonObject &params, Reply reply) { syncNow(c, params, std::move(reply)); });
}

} // namespace kvel
