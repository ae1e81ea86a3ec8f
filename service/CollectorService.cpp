/*
 * Builds the collector's running service and binds its local request methods. Impl owns the
 * monitor, sync, registration, discovery, report, backup, e-mail and storage-budget members, wires
 * them together through callbacks and signals, and binds the request methods onto the IPC server.
 * Snapshots from the monitor are recorded in the repository together with the e-mail step and land
 * in the forwarding journal. queueStep seals that journal row by row into the cloud outbox, and
 * the storage budget trims both. start and stop switch the timers and members on and off, and the
 * running flag gates the queue and the lifecycle reactions.
 */
#include "service/CollectorService.h"

#include "cloud/PrinterSupport.h"
#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/Sync.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/Records.h"
#include "core/Repository.h"
#include "core/SecureBytes.h"
#include "core/StorageBudget.h"
#include "core/StoreSql.h"
#include "core/Time.h"
#include "email/Service.h"
#include "ipc/IpcServer.h"
#include "ipc/OwnedHandler.h"
#include "monitoring/AutomaticPrinterSetup.h"
#include "monitoring/Discovery.h"
#include "monitoring/MemoryPressure.h"
#include "monitoring/Monitor.h"
#include "monitoring/PrinterProfiles.h"
#include "reports/ConfigurationBackup.h"
#include "reports/ReportJobs.h"
#include "service/BackupUpload.h"
#include "service/CloudMethods.h"
#include "service/Lifecycle.h"
#include "service/LocalMethods.h"
#include "service/PrinterChangeBatch.h"
#include "service/ReportMethods.h"
#include "service/RequestRules.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

namespace kvel {
namespace {

// One hour, between runs of budget enforcement and repository cleanup.
constexpr int maintenanceIntervalMs = 3600000;
// Delay before queueStep tries again while the registration is busy.
constexpr int queueRetryMs = 200;
// At most 4 access entries are offered to discovery for one host: stored printers first, then
// support grants.
constexpr int maxAccessEntries = 4;

} // namespace

// Members are built in declaration order, so budget, printerSupport and registration exist before
// printerSetup, monitor and sync, which take them by reference.
struct CollectorService::Impl {
    Impl(CollectorService *owner, Repository &repository, CloudStore &cloudStore, CredentialStore &credentials,
         PollingAdapter &polling, CloudTransport &transport, IpcServer &server, Clock clock);
    // The destructor body runs before any member is destroyed. Clearing the recording step there
    // keeps the repository from calling takeSnapshot into a dying emailService.
    ~Impl() { repository.setRecordingStep({}); }

    void method(const QString &name, IpcServer::Handler handler);
    void simple(const QString &name, std::function<QJsonObject(const QJsonObject &)> handler);
    void bind();

    QJsonObject runtimeInfo() const;
    Result<QJsonArray> accessFor(const QString &host) const;
    void storageBudget();
    void noteFailure(const Result<QJsonObject> &result);
    void maintenance();
    void queueStep();
    void takeSnapshot(const Connection &connection, const QJsonObject &snapshot);
    void snapshotRecorded();
    void storageFailed(const QString &code);
    Result<QJsonObject> checkBindings(const QJsonArray &bindings) const;
    Result<QJsonObject> applyRemoteSettings(const QJsonObject &remote);
    void accessChanged();
    void registrationChanged();
    QString now() const { return isoUtc(clock()); }

    CollectorService *service;
    Repository &repository;
    CloudStore &cloudStore;
    CredentialStore &credentials;
    IpcServer &server;
    Clock clock;
    StorageBudget budget;
    PrinterSupport printerSupport;
    RegistrationManager registration;
    AutomaticPrinterSetup printerSetup;
    Monitor monitor;
    Sync sync;
    Discovery discovery;
    MemoryPressure memoryPressure;
    ReportJobs reportJobs;
    ConfigurationBackup backup;
    BackupUpload backupUpload;
    email::Service emailService;
    QTimer queueTimer;
    QTimer maintenanceTimer;
    PrinterChangeBatch polledPrinters;
    // Code of the latest storage, forwarding or sync failure, reported by runtime.info as
    // storageError.
    QString lastError;
    bool running = false;
    // Null until attach. runtimeInfo reports startup, notifications and tray as unsupported until
    // then.
    Lifecycle *lifecycle = nullptr;
};

CollectorService::Impl::Impl(CollectorService *owner, Repository &repositoryRef, CloudStore &cloudStoreRef,
                             CredentialStore &credentialsRef, PollingAdapter &polling, CloudTransport &transport,
                             IpcServer &serverRef, Clock clockFunction)
    : service(owner)
    , repository(repositoryRef)
    , cloudStore(cloudStoreRef)
    , credentials(credentialsRef)
    , server(serverRef)
    , clock(std::move(clockFunction))
    , budget(repository, cloudStore)
    , printerSupport(cloudStore, credentials, transport,
                     QFileInfo(repository.path()).absolutePath() + QStringLiteral("/printer-support"), clock)
    , registration(cloudStore, credentials, transport,
                   [this](const QJsonArray &bindings) { return checkBindings(bindings); }, clock, RandomSource(),
                   false)
    , printerSetup(polling, repository, credentials, printerSupport, clock)
    , monitor(repository, credentials, polling, nullptr, clock)
    , sync(cloudStore, repository, registration, transport, clock, RandomSource())
    , discovery(polling)
    , reportJobs(repository.path())
    , backup(repository, [this](const QJsonObject &printer) {
        // A restore checks each printer change against the registration, using the printer's id
        // and its connection identity.
        return registration.checkPrinterChange(printer.value(QLatin1String("id")).toString(),
                                               printerIdentity(printer));
    })
    , emailService(repository, credentials, server, clock)
    , polledPrinters(server)
{
    // The registration needs the support member, which is built only after it.
    registration.setPrinterSupport(printerSupport);
    monitor.setProfileResolver([this](const QJsonObject &config) {
        return resolveReaderProfile(printerSupport.catalog(), config);
    });
    discovery.setProfileMatcher([this](const QJsonObject &identity) {
        return matchProfile(printerSupport.catalog(), identity);
    });
    discovery.setAccessProvider([this](const QString &host) { return accessFor(host); });
    sync.setSettingsHandler([this](const QJsonObject &remote) { return applyRemoteSettings(remote); });
    // The support refresh first updates the registration. If that throws, done gets the error and
    // the catalog refresh is skipped.
    sync.setSupportRefresh([this](Sync::Done done) {
        try {
            registration.updatePrinterSupport();
        } catch (const Error &error) {
            done(error);
            return;
        }
        printerSupport.refresh(std::move(done));
    });
    queueTimer.setSingleShot(true);
    maintenanceTimer.setInterval(maintenanceIntervalMs);
    // A forwarding lookup that throws gives an empty object instead, and its code is kept in
    // lastError, so the error never reaches the monitor.
    monitor.setForwardingProvider([this](const QString &printerId) {
        try {
            return registration.forwarding(printerId);
        } catch (const Error &error) {
            lastError = error.code;
            return QJsonObject{};
        }
    });

    QObject::connect(&memoryPressure, &MemoryPressure::sustainedChanged, &monitor, &Monitor::setPressure);
    // Changed printer ids are collected in polledPrinters, which was built over the server.
    QObject::connect(&monitor, &Monitor::printerChanged, service,
                     [this](const QString &id) { polledPrinters.add(id); });
    // The e-mail intake commits with the snapshot: a crash never leaves a recorded change
    // that no incident was made for.
    repository.setRecordingStep(
        [this](const Connection &connection, const QJsonObject &snapshot) { takeSnapshot(connection, snapshot); });
    // After each stored snapshot the budget is enforced and the queue is woken.
    QObject::connect(&monitor, &Monitor::snapshotRecorded, service, [this] { snapshotRecorded(); });
    QObject::connect(&monitor, &Monitor::storageError, service,
                     [this](const QString &code) { storageFailed(code); });
    QObject::connect(&reportJobs, &ReportJobs::changed, service,
                     [this](const Json &state) { server.notify(QStringLiteral("reports.changed"), state); });
    QObject::connect(&queueTimer, &QTimer::timeout, service, [this] { queueStep(); });
    QObject::connect(&maintenanceTimer, &QTimer::timeout, service, [this] { maintenance(); });
    QObject::connect(&sync, &Sync::accessChanged, service, [this] { accessChanged(); });
    QObject::connect(&sync, &Sync::stateChanged, service,
                     [this] { server.notify(QStringLiteral("cloud.changed"), {}); });

    // Methods are bound last, once every member and callback is in place.
    bind();
}

// Every handler, simple or not, is wrapped here with the generic internal error as its fallback
// answer.
void CollectorService::Impl::method(const QString &name, IpcServer::Handler handler)
{
    // The server outlives the service: a request that arrives after the service
    // is gone must not reach its members.
    server.handle(name, ownedHandler(service, std::move(handler),
                                     Error{QStringLiteral("internal"), QStringLiteral("Collector operation failed")}));
}

void CollectorService::Impl::simple(const QString &name,
                                    std::function<QJsonObject(const QJsonObject &)> handler)
{
    // Simple handlers answer synchronously: the returned object is replied at once, and a throw is
    // left to the wrapper from method.
    method(name, [handler = std::move(handler)](const QJsonObject &params, Reply reply) {
        reply(handler(params));
    });
}

void CollectorService::Impl::bind()
{
    // The registry routes every bind*Methods call back into method and simple, so each binding
    // gets the same owner check.
    const LocalMethodRegistry registry{
        [this](const QString &name, IpcServer::Handler handler) { method(name, std::move(handler)); },
        [this](const QString &name, LocalMethodRegistry::Simple handler) { simple(name, std::move(handler)); }};
    const LocalMethodContext context{repository, cloudStore, credentials, server,       registration,
                                     printerSetup, monitor,  discovery,   emailService, lifecycle};
    bindReportMethods(registry, reportJobs);
    bindBackupMethods(registry, {context, reportJobs, backup, backupUpload});
    simple(QStringLiteral("runtime.info"), [this](const QJsonObject &) { return runtimeInfo(); });
    bindPrinterMethods(registry, context);
    bindSettingsMethods(registry, context);
    bindCloudMethods(registry, CloudMethodContext{service, repository, cloudStore, server, registration, sync,
                                                  [this] { return printerSupport.identity(); },
                                                  [this] { registrationChanged(); }});
    bindDiscoveryMethods(registry, context);
}

QJsonObject CollectorService::Impl::runtimeInfo() const
{
    // Without an attached lifecycle the desktop features read false. The monitor status, the
    // stored generation and the last error code are added either way.
    QJsonObject info = lifecycle ? lifecycle->status()
                                 : QJsonObject{{QStringLiteral("startupSupported"), false},
                                               {QStringLiteral("notificationsSupported"), false},
                                               {QStringLiteral("trayAvailable"), false}};
    info.insert(QStringLiteral("native"), true);
    info.insert(QStringLiteral("monitor"), monitor.status());
    info.insert(QStringLiteral("generation"),
                unwrap(cloudStore.state()).value(QStringLiteral("generation")));
    info.insert(QStringLiteral("storageError"), lastError);
    return info;
}

Result<QJsonArray> CollectorService::Impl::accessFor(const QString &host) const
{
    // Any error inside turns the whole answer into the storage failure. For example, 3 stored
    // printers and 2 grants give all 3 printers and 1 grant.
    return resultOf(storageFailure(), [&] {
        QJsonArray entries;
        for (const QJsonValue &value : unwrap(repository.findByHost(host))) {
            if (entries.size() >= maxAccessEntries)
                break;
            const QJsonObject config = value.toObject();
            // Each entry's credentials are validated against the version of the record they belong
            // to.
            const QString version = config.value(QStringLiteral("version")).toString();
            const QString reference =
                unwrap(repository.credentialReference(config.value(QStringLiteral("id")).toString()));
            QByteArray secret = unwrap(credentials.read(reference)).toByteArray();
            const QJsonDocument document = QJsonDocument::fromJson(secret);
            // The decrypted secret is zeroed as soon as it is parsed.
            wipeBytes(secret);
            if (!document.isObject())
                throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Invalid stored record")};
            entries.append(QJsonObject{
                {QStringLiteral("port"), config.value(QStringLiteral("port"))},
                {QStringLiteral("credentials"), unwrap(validateCredentials(document.object(), version))}});
        }
        for (const QJsonValue &grant : unwrap(printerSupport.storedAccess(host))) {
            if (entries.size() >= maxAccessEntries)
                break;
            entries.append(grant);
        }
        return entries;
    });
}

void CollectorService::Impl::noteFailure(const Result<QJsonObject> &result)
{
    // A success leaves the previous code in place.
    if (isError(result))
        lastError = errorOf(result).code;
}

// Keeps the forwarding journal and the cloud outbox within their shared budget: at
// start, hourly and after every write to either.
void CollectorService::Impl::storageBudget()
{
    noteFailure(budget.enforce(clock()));
}

void CollectorService::Impl::maintenance()
{
    storageBudget();
    // Cleanup is stamped with the current UTC time from the injected clock.
    noteFailure(resultOf(storageFailure(), [&] { return unwrap(repository.cleanup(now())); }));
}

// Seals one pending journal row into the cloud outbox per turn of the event loop,
// so local requests are served between two rows.
void CollectorService::Impl::queueStep()
{
    // A stopped service does not forward. The timer is not rearmed, so start has to kick it again.
    if (!running)
        return;
    if (registration.isBusy()) {
        // Retries after 200 ms instead of forwarding alongside a registration step.
        queueTimer.start(queueRetryMs);
        return;
    }
    const auto forwarded = resultOf(storageFailure(), [&] {
        // No pending row or no queue id means there is nothing to forward yet. The loop then waits
        // for a new snapshot, start or registration change to restart the timer.
        if (unwrap(repository.nextJournal()).isEmpty())
            return false;
        const QString queueId =
            unwrap(cloudStore.state()).value(QStringLiteral("queueId")).toString();
        if (queueId.isEmpty())
            return false;
        // The outbox rows are sealed with a key derived from the registration's credentials.
        const SecureBytes key = registrationKey(unwrap(registration.credentials()));
        unwrap(repository.forward(cloudStore, key, queueId));
        return true;
    });
    // On a storage error the loop stops with lastError set, until something restarts the timer.
    if (isError(forwarded)) {
        lastError = errorOf(forwarded).code;
        return;
    }
    if (!std::get<bool>(forwarded))
        return;
    // After a sealed row the budget is enforced again, and the next row is tried on the next
    // event-loop turn.
    storageBudget();
    queueTimer.start(0);
}

void CollectorService::Impl::takeSnapshot(const Connection &connection, const QJsonObject &snapshot)
{
    // If settings cannot be read, the e-mail step is skipped for this snapshot and the recording
    // goes on.
    const auto settings = resultOf(storageFailure(), [&] { return unwrap(repository.settings()); });
    if (isError(settings))
        return;
    const QJsonValue threshold = std::get<0>(settings).value(QStringLiteral("lowTonerPercent"));
    // A missing or non-numeric lowTonerPercent falls back to 20.
    const auto recorded =
        emailService.recordSnapshotIn(connection, snapshot, threshold.isDouble() ? threshold.toInt() : 20);
    if (isError(recorded))
        lastError = errorOf(recorded).code;
}

void CollectorService::Impl::snapshotRecorded()
{
    storageBudget();
    // A pending timer, such as a 200 ms retry, is left alone instead of being reset to 0.
    if (!queueTimer.isActive())
        queueTimer.start(0);
}

void CollectorService::Impl::storageFailed(const QString &code)
{
    // The windows get a fixed message; the code itself is kept for runtime.info.
    lastError = code;
    server.notify(QStringLiteral("storage.changed"),
                  {{QStringLiteral("error"), QStringLiteral("A reading could not be saved")}});
}

// A local printer still has the connection it was bound with.
Result<QJsonObject> CollectorService::Impl::checkBindings(const QJsonArray &bindings) const
{
    // A binding whose printer is gone, or whose identity no longer equals printerIdentity of its
    // stored config, fails the whole check with printer-changed.
    return resultOf(storageFailure(), [&] {
        for (const QJsonValue &value : bindings) {
            const QJsonObject binding = value.toObject();
            const QString id = unwrap(validateId(binding.value(QStringLiteral("localPrinterId"))));
            const QJsonObject config = unwrap(repository.printer(id));
            if (config.isEmpty() || binding.value(QStringLiteral("identity")).toString() != printerIdentity(config))
                throw Error{QStringLiteral("printer-changed"), QStringLiteral("Selected printer connection changed")};
        }
        return QJsonObject{};
    });
}

// The server's remote settings: the polling interval and the low-toner threshold.
Result<QJsonObject> CollectorService::Impl::applyRemoteSettings(const QJsonObject &remote)
{
    return resultOf(storageFailure(), [&] {
        QJsonObject settings = unwrap(repository.settings());
        // pollIntervalMs becomes whole seconds: 90500 gives 90. A missing value gives 0, which is
        // left to validateSettings.
        settings.insert(QStringLiteral("intervalSeconds"),
                        remote.value(QStringLiteral("pollIntervalMs")).toInteger() / 1000);
        // A remote without lowTonerPercent removes the local threshold, so takeSnapshot then uses
        // 20.
        if (remote.contains(QStringLiteral("lowTonerPercent")))
            settings.insert(QStringLiteral("lowTonerPercent"), remote.value(QStringLiteral("lowTonerPercent")));
        else
            settings.remove(QStringLiteral("lowTonerPercent"));
        const QJsonObject saved = unwrap(repository.saveSettings(unwrap(validateSettings(settings))));
        // The monitor interval is taken from the validated, saved settings, not from the remote
        // value.
        monitor.setInterval(saved.value(QStringLiteral("intervalSeconds")).toInt() * 1000);
        server.notify(QStringLiteral("settings.changed"), {});
        return saved;
    });
}

// Bound printers are polled again under their new access, so their next snapshots
// are forwarded (or not) as the cloud now allows.
void CollectorService::Impl::accessChanged()
{
    emailService.refreshAccess();
    server.notify(QStringLiteral("access.changed"), {});
    // Each bound printer is restarted. If the bindings cannot be read, the registration is marked
    // access-denied.
    const auto restarted = resultOf(storageFailure(), [&] {
        for (const QJsonValue &value : unwrap(cloudStore.state()).value(QStringLiteral("bindings")).toArray())
            monitor.restart(value.toObject().value(QStringLiteral("localPrinterId")).toString());
        return true;
    });
    if (isError(restarted)) {
        lastError = errorOf(restarted).code;
        registration.setAccessDenied(true);
    }
}

void CollectorService::Impl::registrationChanged()
{
    accessChanged();
    sync.armTimer();
    // The queue is restarted only while running, since a stopped service does not forward.
    if (running)
        queueTimer.start(0);
}

CollectorService::CollectorService(Repository &repository, CloudStore &cloudStore,
                                   CredentialStore &credentials, PollingAdapter &polling,
                                   CloudTransport &transport, IpcServer &server, Clock clock, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, repository, cloudStore, credentials, polling, transport, server,
                               std::move(clock)))
{
}

CollectorService::~CollectorService()
{
    stop();
}

// Loads the registration and validated settings and applies the polling interval; 1800 seconds
// gives 1800000 ms. The first error becomes the result instead of a throw.
Result<QJsonObject> CollectorService::initialize()
{
    return resultOf(storageFailure(), [&] {
        unwrap(d->registration.initialize());
        const QJsonObject settings = unwrap(validateSettings(unwrap(d->repository.settings())));
        d->monitor.setInterval(settings.value(QStringLiteral("intervalSeconds")).toInt() * 1000);
        d->storageBudget();
        // The fleet's addresses are read once now, not by the first save or restore.
        unwrap(d->repository.addressKeys());
        return QJsonObject{{QStringLiteral("initialized"), true}};
    });
}

// Connects the lifecycle's alerts, refresh requests, resume and clock changes. Resume and clock
// changes are ignored while stopped.
void CollectorService::attach(Lifecycle &lifecycle)
{
    d->lifecycle = &lifecycle;
    connect(&d->monitor, &Monitor::alertsRaised, &lifecycle, &Lifecycle::showAlert);
    connect(&lifecycle, &Lifecycle::refreshRequested, this, [this] { d->monitor.refresh(QString()); });
    connect(&lifecycle, &Lifecycle::resumed, this, [this] {
        if (!d->running)
            return;
        d->sync.armTimer();
        d->monitor.refresh(QString());
    });
    connect(&lifecycle, &Lifecycle::clockChanged, this, [this] {
        if (d->running)
            d->sync.armTimer();
    });
}

// A second start is ignored. The queue timer fires at once so journal rows left from an earlier
// run are forwarded.
void CollectorService::start()
{
    if (d->running)
        return;
    d->running = true;
    d->emailService.start();
    d->monitor.start();
    d->sync.start();
    d->queueTimer.start(0);
    d->maintenanceTimer.start();
}

// Unlike start, stop has no running guard and runs on every call, including from the destructor.
// The upload is wiped only after the report worker has been waited for.
void CollectorService::stop()
{
    d->running = false;
    d->emailService.stop();
    d->maintenanceTimer.stop();
    d->queueTimer.stop();
    d->polledPrinters.clear();
    d->discovery.cancel();
    d->printerSetup.stop();
    d->printerSupport.reset();
    d->monitor.stop();
    d->sync.stop();
    d->reportJobs.stop(); // waits for the report worker, so it goes last
    d->backupUpload.wipe();
}

} // namespace kvel
