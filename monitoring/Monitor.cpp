#include "monitoring/Monitor.h"

#include "core/CredentialStore.h"
#include "core/CredentialsUnavailable.h"
#include "core/Repository.h"
#include "core/Time.h"
#include "monitoring/AlertKeys.h"
#include "monitoring/PollingAdapter.h"
#include "monitoring/Reading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace kvel {

namespace {

constexpr int PageSize = 50;
constexpr int TakenPerPass = 50;
constexpr int BusyRetryMs = 100;
constexpr int MinimumIntervalMs = 10;
constexpr int DefaultIntervalMs = 1800000;
constexpr int DefaultLowTonerPercent = 20;

// A queued poll, and whether someone asked for it (a refresh, a changed printer)
// rather than the round's page.
struct Queued {
    QString id;
    bool asked = false;
};

struct InFlight {
    qint64 generation = 0;
    bool cancelled = false;
    bool asked = false;
};

} // namespace

QJsonObject failureSnapshot(const QString &printerId, const QDateTime &attemptedAt, const Error &cause)
{
    const QJsonObject failed = emptyReading(QStringLiteral("failed"));
    QJsonArray diagnostics{QStringLiteral("Printer request failed")};
    QJsonObject snapshot{{QStringLiteral("printerId"), printerId},
                         {QStringLiteral("attemptedAt"), isoUtc(attemptedAt)},
                         {QStringLiteral("reachable"), false},
                         {QStringLiteral("model"), failed},
                         {QStringLiteral("serial"), failed},
                         {QStringLiteral("supplies"), failed},
                         {QStringLiteral("counters"), failed},
                         {QStringLiteral("status"), failed},
                         {QStringLiteral("errors"),
                          QJsonObject{{QStringLiteral("bits"), failed}, {QStringLiteral("alerts"), failed}}}};
    // Without its credentials the printer was never asked: the record says so, beside
    // the failure every reader knows, rather than pass for a printer that did not answer.
    if (cause.code == QLatin1String("credentials-unavailable")) {
        snapshot.insert(CredentialsUnavailableKey, true);
        diagnostics.append(QStringLiteral("Printer credentials unavailable"));
    }
    snapshot.insert(QStringLiteral("diagnostics"), diagnostics);
    return snapshot;
}

struct Monitor::Impl {
    Monitor *owner = nullptr;
    Repository &repository;
    CredentialStore &credentials;
    PollingAdapter &polling;
    Clock clock;
    ForwardingProvider forwardingProvider;
    ProfileResolver profileResolver;
    QTimer roundTimer;
    // Polls someone asked for go first and are never turned away: at most one per
    // stored printer. The round's own queue holds one page at most.
    QList<QString> asked;
    QList<QString> queue;
    QSet<QString> queued;
    QMap<QString, InFlight> inFlight;
    bool active = false;
    bool roundRunning = false;
    bool pagesDone = false;
    bool roundOwed = false;
    bool pressure = false;
    bool pumpScheduled = false;
    bool roundWaiting = false;  // as last told to the adapter
    qint64 cursor = 0;
    qint64 generation = 0;
    int rounds = 0;
    int delayedRounds = 0;

    Impl(Monitor *o, Repository &r, CredentialStore &c, PollingAdapter &p, Clock k)
        : owner(o), repository(r), credentials(c), polling(p), clock(std::move(k))
    {
    }

    int limit() const { return pressure ? 1 : 2; }

    void startRound()
    {
        ++rounds;
        roundRunning = true;
        pagesDone = false;
        cursor = 0;
        schedulePass();
    }

    void schedulePass()
    {
        if (pumpScheduled || !active)
            return;
        pumpScheduled = true;
        QTimer::singleShot(0, owner, [this] {
            pumpScheduled = false;
            pass();
        });
    }

    void enqueue(const QString &id)
    {
        if (queued.contains(id))
            return;
        queue.append(id);
        queued.insert(id);
    }

    // Ahead of the round, also when the printer already waits in its page. A
    // person's refresh goes to the front, moving the printer up when it already
    // waits; saved and re-granted printers keep their order.
    void enqueueAsked(const QString &id, bool first)
    {
        if (asked.contains(id)) {
            if (!first)
                return;
            asked.removeOne(id);
        }
        queue.removeOne(id);
        if (first)
            asked.prepend(id);
        else
            asked.append(id);
        queued.insert(id);
    }

    // A single poll that is not already running.
    void ask(const QString &id, bool first)
    {
        if (!roundRunning) {
            // A run of single polls that reads no pages.
            roundRunning = true;
            pagesDone = true;
        }
        enqueueAsked(id, first);
        schedulePass();
    }

    Queued takeNext()
    {
        const bool fromAsked = !asked.isEmpty();
        const QString id = (fromAsked ? asked : queue).takeFirst();
        queued.remove(id);
        return {id, fromAsked};
    }

    // Back to the front of the list it came from.
    void putBack(const Queued &poll)
    {
        if (queued.contains(poll.id))
            return;
        (poll.asked ? asked : queue).prepend(poll.id);
        queued.insert(poll.id);
    }

    bool hasQueued() const { return !asked.isEmpty() || !queue.isEmpty(); }

    // The adapter keeps the round a slot against a scan while the round has polls
    // it would start, however long it takes to ask again.
    void stateRoundWaiting(bool waiting)
    {
        if (waiting == roundWaiting)
            return;
        roundWaiting = waiting;
        polling.setRoundWaiting(waiting);
    }

    // Reads the next page of the round into the queue.
    void readPage()
    {
        Result<QJsonArray> page = repository.printers(cursor, PageSize);
        if (isError(page)) {
            Q_EMIT owner->storageError(errorOf(page).code);
            pagesDone = true;
            return;
        }
        const QJsonArray items = std::get<0>(page);
        pagesDone = items.size() < PageSize;
        for (const QJsonValue &value : items) {
            const QJsonObject item = value.toObject();
            cursor = qint64(item.value(QStringLiteral("rowId")).toDouble(0));
            const QString id = item.value(QStringLiteral("id")).toString();
            if (!inFlight.contains(id))
                enqueue(id);
        }
    }

    void pass()
    {
        if (!active)
            return;
        int taken = 0;
        // Printers whose cancelled poll has not come back: that reply runs the next
        // pass, so they wait at the front of the queue instead of being retried at once.
        QList<Queued> waiting;
        while (inFlight.size() < limit() && taken < TakenPerPass) {
            if (queue.isEmpty() && roundRunning && !pagesDone)
                readPage();
            if (!hasQueued())
                break;
            const Queued next = takeNext();
            ++taken;
            if (inFlight.contains(next.id)) {
                waiting.append(next);
                continue;
            }
            Result<QJsonObject> config = repository.printer(next.id);
            if (!isError(config) && !std::get<0>(config).isEmpty())
                launch(next, std::get<0>(config));
        }
        for (auto poll = waiting.crbegin(); poll != waiting.crend(); ++poll)
            putBack(*poll);

        const bool launchable =
            asked.size() + queue.size() > waiting.size() || (roundRunning && !pagesDone);
        stateRoundWaiting(launchable);
        if (roundRunning && !hasQueued() && inFlight.isEmpty() && pagesDone) {
            roundRunning = false;
            if (roundOwed) {
                roundOwed = false;
                if (active)
                    startRound();
            }
        } else if (inFlight.size() < limit() && launchable) {
            schedulePass();
        }
    }

    void launch(const Queued &poll, const QJsonObject &config)
    {
        const QString &id = poll.id;
        const qint64 launched = ++generation;
        inFlight.insert(id, InFlight{launched, false, poll.asked});

        // Every outcome, also a failed preparation, goes through the event loop, so a
        // result is never recorded inside a pass or inside request().
        QPointer<Monitor> guard(owner);
        PollingAdapter::Done done = [guard, id, launched](Result<QJsonObject> result) {
            if (!guard)
                return;
            QMetaObject::invokeMethod(
                guard.data(),
                [guard, id, launched, result = std::move(result)]() mutable {
                    if (guard)
                        guard->d->record(id, launched, std::move(result));
                },
                Qt::QueuedConnection);
        };

        // Read only once the poll has its slot: a poll that waits reads no secret.
        PollingAdapter::Prepare prepare = [guard, id, config]() -> Result<PreparedRequest> {
            if (!guard)
                return Error{QStringLiteral("cancelled"), QStringLiteral("Printer request cancelled")};
            return guard->d->prepare(id, config);
        };
        polling.requestPreparedAtStart(id, std::move(prepare), std::move(done), RequestKind::MonitorPoll);
    }

    Result<PreparedRequest> prepare(const QString &id, const QJsonObject &config)
    {
        Result<QString> reference = repository.credentialReference(id);
        if (isError(reference))
            return errorOf(reference);

        QJsonObject credentialsObject;
        {
            Result<SecureBytes> secret = credentials.read(std::get<0>(reference));
            QByteArray bytes = isError(secret) ? QByteArray() : std::get<0>(secret).toByteArray();
            const QJsonDocument document = QJsonDocument::fromJson(bytes);
            wipeBytes(bytes);
            if (isError(secret) || !document.isObject())
                return Error{QStringLiteral("credentials-unavailable"), QStringLiteral("Printer credentials unavailable")};
            credentialsObject = document.object();
        }

        if (!profileResolver)
            return PreparedRequest{config, credentialsObject};
        Result<QJsonObject> resolved = profileResolver(config);
        if (isError(resolved))
            return errorOf(resolved);
        return PreparedRequest{std::get<0>(resolved), credentialsObject};
    }

    void record(const QString &id, qint64 launched, Result<QJsonObject> result)
    {
        const auto entry = inFlight.constFind(id);
        if (entry == inFlight.cend() || entry->generation != launched)
            return;
        const bool cancelled = entry->cancelled;
        const bool wasAsked = entry->asked;
        inFlight.remove(id);

        // Polls wait for their slot in the adapter; "busy" comes only from a printer
        // whose SNMPv3 user another request has in use, asked again shortly.
        if (isError(result) && errorOf(result).code == QStringLiteral("busy")) {
            if (!active)
                return schedulePass();
            if (!cancelled) {
                putBack({id, wasAsked});
                stateRoundWaiting(true);
                QTimer::singleShot(BusyRetryMs, owner, [this] { schedulePass(); });
                return;
            }
        }
        if (!active || cancelled)
            return schedulePass();

        // A printer removed while it was polled gets nothing recorded.
        const Result<bool> stored = repository.hasPrinter(id);
        if (isError(stored) || !std::get<0>(stored))
            return schedulePass();

        const QJsonObject snapshot =
            isError(result) ? failureSnapshot(id, now(), errorOf(result)) : std::get<0>(result);
        if (snapshot.value(QStringLiteral("printerId")) != QJsonValue(id)) {
            Q_EMIT owner->storageError(QStringLiteral("invalid-snapshot"));
            return schedulePass();
        }

        const QJsonObject forwarding = forwardingProvider ? forwardingProvider(id) : QJsonObject();
        Result<QJsonObject> recorded = repository.recordSnapshot(snapshot, forwarding);
        if (isError(recorded)) {
            Q_EMIT owner->storageError(errorOf(recorded).code);
            return schedulePass();
        }

        evaluateAndStoreAlerts(id, snapshot);
        Q_EMIT owner->snapshotRecorded(std::get<0>(recorded));
        Q_EMIT owner->printerChanged(id);
        schedulePass();
    }

    void evaluateAndStoreAlerts(const QString &id, const QJsonObject &snapshot)
    {
        Result<QJsonArray> stored = repository.alertState(id);
        Result<QJsonObject> settings = repository.settings();
        if (isError(stored) || isError(settings))
            return;
        const QJsonObject values = std::get<0>(settings);
        const QJsonValue threshold = values.value(QStringLiteral("lowTonerPercent"));
        const QJsonObject evaluation = evaluateAlerts(
            std::get<0>(stored), snapshot, threshold.isDouble() ? threshold.toInt() : DefaultLowTonerPercent);
        // Unchanged keys are not written again: most polls change nothing.
        const QJsonArray keys = evaluation.value(QStringLiteral("keys")).toArray();
        if (keys != std::get<0>(stored) && isError(repository.saveAlertState(id, keys)))
            return;

        const QJsonValue notifications = values.value(QStringLiteral("notifications"));
        const QJsonArray fresh = evaluation.value(QStringLiteral("fresh")).toArray();
        if ((notifications.isBool() && !notifications.toBool()) || fresh.isEmpty())
            return;
        Result<QJsonObject> printer = repository.printer(id);
        if (isError(printer))
            return;
        QStringList messages;
        for (const QJsonValue &message : fresh)
            messages << message.toString();
        Q_EMIT owner->alertsRaised(std::get<0>(printer).value(QStringLiteral("name")).toString(),
                                   messages.join(QLatin1Char('\n')));
    }

    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTimeUtc(); }
};

Monitor::Monitor(Repository &repository, CredentialStore &credentials, PollingAdapter &polling, QObject *parent,
                 Clock clock)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, repository, credentials, polling, std::move(clock)))
{
    d->roundTimer.setInterval(DefaultIntervalMs);
    connect(&d->roundTimer, &QTimer::timeout, this, [this] {
        if (!d->active)
            return;
        if (d->roundRunning) {
            d->roundOwed = true;
            ++d->delayedRounds;
        } else {
            d->startRound();
        }
    });
}

Monitor::~Monitor()
{
    stop();
}

void Monitor::start()
{
    if (d->active)
        return;
    d->active = true;
    d->roundTimer.start();
    if (!d->roundRunning)
        d->startRound();
}

void Monitor::stop()
{
    d->active = false;
    d->roundTimer.stop();
    d->asked.clear();
    d->queue.clear();
    d->queued.clear();
    d->stateRoundWaiting(false);
    d->roundOwed = false;
    d->roundRunning = false;
    // Entries stay until their results arrive, which are then dropped.
    for (auto it = d->inFlight.begin(); it != d->inFlight.end(); ++it) {
        it->cancelled = true;
        d->polling.cancel(it.key());
    }
}

bool Monitor::refresh(const QString &id)
{
    if (!d->active)
        return false;
    if (id.isEmpty()) {
        if (!d->roundRunning)
            d->startRound();
        else if (d->pagesDone)
            d->roundOwed = true; // the running one reads no more pages
        return true;
    }
    if (!d->inFlight.contains(id))
        d->ask(id, true);
    return true;
}

void Monitor::restart(const QString &id)
{
    const auto entry = d->inFlight.find(id);
    if (entry == d->inFlight.end()) {
        if (d->active)
            d->ask(id, false);
        return;
    }
    entry->cancelled = true;
    d->polling.cancel(id);
    d->enqueueAsked(id, false);
    d->schedulePass();
}

void Monitor::setInterval(int milliseconds)
{
    d->roundTimer.setInterval(qMax(milliseconds, MinimumIntervalMs));
}

void Monitor::setPressure(bool on)
{
    d->pressure = on;
    d->polling.setConcurrency(on ? 1 : 2);
    d->schedulePass();
}

QJsonObject Monitor::status() const
{
    return {{QStringLiteral("active"), d->inFlight.size()},
            {QStringLiteral("queued"), d->asked.size() + d->queue.size()},
            {QStringLiteral("rounds"), d->rounds},
            {QStringLiteral("delayedRounds"), d->delayedRounds},
            {QStringLiteral("pressure"), d->pressure}};
}

void Monitor::setProfileResolver(ProfileResolver resolver)
{
    d->profileResolver = std::move(resolver);
}

void Monitor::setForwardingProvider(ForwardingProvider provider)
{
    d->forwardingProvider = std::move(provider);
}

} // namespace kvel
