/*
 * Runs the delivery loop one step at a time. run picks a queued test delivery or claims a due one
 * from the store and has the renderer draw its card. sendRendered then composes the message and
 * hands it to the SMTP client, whose phase callback goes to recordPhase and whose result goes to
 * finish. Only one delivery is current at once; finish clears it and kicks the next step.
 * Cancellation raises runToken so callbacks of an abandoned step return without effect, and a
 * storage failure stops the loop for the life of the object.
 */
#include "email/Dispatcher.h"

#include "core/CredentialStore.h"
#include "email/Message.h"
#include "email/Renderer.h"
#include "email/SmtpClient.h"
#include "email/Store.h"

#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <optional>
#include <utility>

namespace kvel::email {
namespace {

// Reference under which the SMTP password is read from the credential store; it is read only when
// a username is set.
const QString passwordReference = QStringLiteral("smtp/collector");
const QString storageUnavailable = QStringLiteral("Local email storage is unavailable");

} // namespace

struct Dispatcher::Impl {
    Impl(Dispatcher *owner, Store &store, CredentialStore &credentials, Renderer &renderer, SmtpClient &client,
         Clock clock, DispatcherTimeouts timeouts);

    void run();
    void sendRendered(Result<QByteArray> image, qint64 generation);
    Result<bool> recordPhase(int phase);
    void finish(const SmtpResult &result);
    void cancelRun();
    void storageFailure();
    void recordTestOutcome(const QString &recipient, const QString &state, const QString &errorClass);

    Dispatcher *owner;
    Store &store;
    CredentialStore &credentials;
    Renderer &renderer;
    SmtpClient &client;
    Clock clock;
    QTimer timer;
    QTimer busyRetry;
    // active is set by setActive and stop, held by hold and release; run does nothing unless
    // active and not held.
    bool active = false;
    bool held = false;
    bool storageFailed = false; // for the life of the object
    quint64 runToken = 0;       // raised by every cancellation; old callbacks see it moved
    // The delivery of the running step, set from claim or the test queue and reset by finish;
    // while it is set, run will not start a second step.
    std::optional<Delivery> current;
    bool isTest = false;
    int testPhase = NothingSent;
    QList<Delivery> testQueue;
    QString error;
    QString testState;
    // The latest test's outcome for each recipient, in the settings' order: testState
    // tells only of the last one finished.
    struct TestOutcome {
        QString recipient;
        QString state;
        QString error;
    };
    QList<TestOutcome> testOutcomes;
    // The card of the incident being sent, drawn once for all its recipients (the card
    // shows nothing of a recipient). Dropped once a step takes a delivery of another
    // incident, finds nothing due or is cancelled, so at most one image is ever kept.
    struct {
        QString incidentId;
        QByteArray png;
    } drawn;
};

Dispatcher::Impl::Impl(Dispatcher *dispatcher, Store &storeRef, CredentialStore &credentialsRef, Renderer &rendererRef,
                       SmtpClient &clientRef, Clock clockFunction, DispatcherTimeouts timeouts)
    : owner(dispatcher)
    , store(storeRef)
    , credentials(credentialsRef)
    , renderer(rendererRef)
    , client(clientRef)
    , clock(std::move(clockFunction))
{
    // The tick repeats every tickMs while active; busyRetry fires once, busyRetryMs after the
    // renderer was found busy. Both are connected with owner as context, so no run follows the
    // owner's destruction.
    timer.setInterval(timeouts.tickMs);
    busyRetry.setSingleShot(true);
    busyRetry.setInterval(timeouts.busyRetryMs);
    QObject::connect(&timer, &QTimer::timeout, owner, [this] { run(); });
    QObject::connect(&busyRetry, &QTimer::timeout, owner, [this] { run(); });
}

void Dispatcher::Impl::storageFailure()
{
    storageFailed = true;
    error = storageUnavailable;
}

// Updates every entry for recipient, so a recipient listed twice in the settings gets the same
// outcome in both; a recipient not listed is ignored.
void Dispatcher::Impl::recordTestOutcome(const QString &recipient, const QString &state, const QString &errorClass)
{
    for (TestOutcome &outcome : testOutcomes) {
        if (outcome.recipient == recipient)
            outcome = {recipient, state, errorClass};
    }
}

void Dispatcher::Impl::run()
{
    // Returns at once while paused, after a storage failure, or while a step is current.
    if (!active || held || storageFailed || current)
        return;
    if (renderer.busy()) {
        busyRetry.start();
        return;
    }
    // Settings are read before anything is taken, so a failure here leaves both the test queue and
    // the store untouched.
    const Result<Settings> settings = store.settings();
    if (isError(settings)) {
        storageFailed = true;
        error = QStringLiteral("Local email settings are unavailable");
        Q_EMIT owner->changed();
        return;
    }
    // Test deliveries go first; they never enter the store.
    isTest = !testQueue.isEmpty();
    if (isTest) {
        current = testQueue.takeFirst();
        testPhase = NothingSent;
    } else {
        Result<std::optional<Delivery>> claimed = store.claim(clock());
        if (isError(claimed)) {
            storageFailure();
            Q_EMIT owner->changed();
            return;
        }
        current = std::move(std::get<0>(claimed));
    }
    // Reuses the drawn card only for a delivery of the same non-empty incident; the test
    // deliveries from sampleDeliveries share one incident id, so the first recipient's card is
    // sent to all the others without drawing again.
    if (!current || current->incidentId.isEmpty() || current->incidentId != drawn.incidentId)
        drawn = {};
    if (!current)
        return;
    Q_EMIT owner->changed();
    // The generation is kept so sendRendered can tell whether the settings changed while the card
    // was drawn.
    const qint64 generation = std::get<0>(settings).generation;
    if (!drawn.png.isEmpty())
        return sendRendered(drawn.png, generation);
    const QPointer<Dispatcher> alive(owner);
    const quint64 token = runToken;
    // The callback may arrive after cancellation or destruction: alive catches the latter and a
    // moved runToken the former. Only a successful image is cached, and only while a delivery is
    // still current.
    renderer.render(*current, [this, alive, token, generation](Result<QByteArray> image) {
        if (!alive || token != runToken)
            return;
        if (!isError(image) && current)
            drawn = {current->incidentId, std::get<0>(image)};
        sendRendered(std::move(image), generation);
    });
}

void Dispatcher::Impl::sendRendered(Result<QByteArray> image, qint64 generation)
{
    if (!current)
        return;
    // A card that cannot be drawn is retried like a transient send failure.
    if (isError(image))
        return finish({SmtpResult::Transient, QStringLiteral("render")});
    // Settings are reloaded because they may have changed during rendering; a changed generation,
    // a pause or a deactivation ends the step as transient so it is retried under the new state.
    const Result<Settings> loaded = store.settings();
    if (isError(loaded))
        return finish({SmtpResult::Transient, QStringLiteral("storage")});
    const Settings &settings = std::get<0>(loaded);
    if (settings.generation != generation || !active || held)
        return finish({SmtpResult::Transient, QStringLiteral("configuration")});
    SecureBytes password;
    if (!settings.username.isEmpty()) {
        // A failed password read ends the step as permanent with the class authentication.
        Result<SecureBytes> read = credentials.read(passwordReference);
        if (isError(read))
            return finish({SmtpResult::Permanent, QStringLiteral("authentication")});
        password = std::move(std::get<0>(read));
    }
    Result<QByteArray> message = composeMessage(*current, settings, std::get<0>(image));
    if (isError(message))
        return finish({SmtpResult::Permanent, QStringLiteral("configuration")});

    const QPointer<Dispatcher> alive(owner);
    const quint64 token = runToken;
    // Both callbacks carry the same token check as the render callback; a stale phase callback
    // gets a cancelled Error back instead of recording a phase for a delivery no longer current.
    client.send(
        settings, std::move(password), *current, std::move(std::get<0>(message)),
        [this, alive, token](int phase) -> Result<bool> {
            if (!alive || token != runToken || !current)
                return Error{QStringLiteral("cancelled"), QStringLiteral("Delivery cancelled")};
            return recordPhase(phase);
        },
        [this, alive, token](const SmtpResult &result) {
            if (alive && token == runToken)
                finish(result);
        });
}

Result<bool> Dispatcher::Impl::recordPhase(int phase)
{
    // Pausing between render and DATA answers the client with an Error, so no phase is recorded
    // for a send that is being abandoned.
    if (!active || held)
        return Error{QStringLiteral("cancelled"), QStringLiteral("Delivery paused")};
    if (isTest) {
        // Test phases are kept in memory only; finish uses DataSent to report unconfirmed.
        testPhase = phase;
        return true;
    }
    // Recorded before the message data goes out, so a crash during DATA is
    // "unconfirmed" after the restart instead of being sent again unasked.
    return store.setPhase(current->id, phase);
}

void Dispatcher::Impl::finish(const SmtpResult &result)
{
    if (!current)
        return;
    if (isTest) {
        // For example, a Transient result after the phase reached DataSent gives unconfirmed,
        // since the server may hold the message; the same result before DATA gives failed.
        if (result.outcome == SmtpResult::Accepted)
            testState = QStringLiteral("accepted");
        else if (testPhase == DataSent || result.outcome == SmtpResult::Unconfirmed)
            testState = QStringLiteral("unconfirmed");
        else
            testState = QStringLiteral("failed");
        if (result.outcome != SmtpResult::Accepted)
            error = result.error;
        recordTestOutcome(current->recipient, testState,
                          result.outcome == SmtpResult::Accepted ? QString() : result.error);
    } else if (isError(store.recordResult(current->id, result, clock()))) {
        storageFailure();
    }
    current.reset();
    Q_EMIT owner->changed();
    // Kicks the next step at once instead of waiting for the tick; after a storage failure run
    // would return anyway.
    if (!storageFailed)
        owner->kick();
}

void Dispatcher::Impl::cancelRun()
{
    // Moving the token first makes every callback of the abandoned render or send return without
    // effect.
    ++runToken;
    drawn = {};
    // The queue is emptied here and the taken tests are marked only after finish, so the
    // test-state check below sees what finish set for the running step.
    const QList<Delivery> droppedTests = std::exchange(testQueue, {});
    renderer.cancel();
    client.cancel();
    // A running step ends as transient configuration: a real delivery is recorded for retry, and a
    // test whose phase reached DataSent ends unconfirmed.
    if (current)
        finish({SmtpResult::Transient, QStringLiteral("configuration")});
    for (const Delivery &dropped : droppedTests)
        recordTestOutcome(dropped.recipient, QStringLiteral("failed"), QStringLiteral("cancelled"));
    // Tests that never ran end as failed rather than showing "queued" for ever; a
    // test that may have reached the server keeps saying so.
    if (!droppedTests.isEmpty() && testState != QLatin1StringView("unconfirmed")) {
        testState = QStringLiteral("failed");
        error = QStringLiteral("cancelled");
    }
}

Dispatcher::Dispatcher(Store &store, CredentialStore &credentials, Renderer &renderer, SmtpClient &client,
                       Clock clock, QObject *parent, DispatcherTimeouts timeouts)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, store, credentials, renderer, client, std::move(clock), timeouts))
{
}

Dispatcher::~Dispatcher()
{
    // active is cleared before cancelling so that run refuses any further step.
    d->active = false;
    d->timer.stop();
    d->cancelRun();
}

void Dispatcher::setActive(bool on)
{
    // Repeated calls with the same value do nothing and emit no signal.
    if (on == d->active)
        return;
    d->active = on;
    if (on) {
        d->timer.start();
        kick();
    } else {
        d->timer.stop();
        d->cancelRun();
    }
    Q_EMIT changed();
}

void Dispatcher::hold()
{
    // held is set before cancelRun so recordPhase and run refuse from now on; the cancelled step's
    // finish still kicks, but run returns.
    d->held = true;
    d->cancelRun();
    Q_EMIT changed();
}

void Dispatcher::release()
{
    d->held = false;
    Q_EMIT changed();
    kick();
}

void Dispatcher::stop()
{
    d->active = false;
    d->timer.stop();
    d->cancelRun();
}

void Dispatcher::kick()
{
    // Bound to this object: nothing runs once it is gone.
    QTimer::singleShot(0, this, [this] { d->run(); });
}

Result<QJsonObject> Dispatcher::sendTest()
{
    // A test is refused while deliveries are paused, since run would not take it.
    if (!d->active || d->held || d->storageFailed)
        return Error{QStringLiteral("delivery-paused"),
                     QStringLiteral("Email delivery is paused; a test email cannot be sent now")};
    // Only one test at a time: it is refused while tests are queued or one is running, but a
    // running real delivery does not block it.
    if (!d->testQueue.isEmpty() || (d->current && d->isTest))
        return Error{QStringLiteral("busy"), QStringLiteral("A test email is already pending")};
    Result<Settings> loaded = d->store.settings();
    if (isError(loaded))
        return errorOf(loaded);
    const Settings &settings = std::get<0>(loaded);
    if (settings.host.isEmpty() || settings.senderEmail.isEmpty() || settings.recipients.isEmpty())
        return Error{QStringLiteral("configuration"), QStringLiteral("Save SMTP settings and recipients first")};
    // Every test delivery shares one incident, so the card is drawn once; run takes test
    // deliveries ahead of due deliveries.
    d->testQueue.append(sampleDeliveries(d->clock(), settings.recipients));
    // Outcomes restart as queued, one per recipient in the settings' order, and state reports them
    // in that order.
    d->testOutcomes.clear();
    for (const QString &recipient : settings.recipients)
        d->testOutcomes.append({recipient, QStringLiteral("queued"), {}});
    d->testState = QStringLiteral("queued");
    d->error.clear();
    Q_EMIT changed();
    kick();
    return QJsonObject{{QStringLiteral("queued"), true}, {QStringLiteral("recipients"), settings.recipients.size()}};
}

void Dispatcher::forgetPrinter(const QString &printerId)
{
    // Cancels only when the running step belongs to this printer; the store then forgets the
    // printer, and a failed write stops the loop.
    if (d->current && d->current->printerId == printerId)
        d->cancelRun();
    if (isError(d->store.forgetPrinter(printerId)))
        d->storageFailure();
    Q_EMIT changed();
    kick();
}

QJsonObject Dispatcher::state() const
{
    QJsonArray recipients;
    for (const Impl::TestOutcome &outcome : d->testOutcomes)
        recipients.append(QJsonObject{{QStringLiteral("recipient"), outcome.recipient},
                                      {QStringLiteral("testState"), outcome.state},
                                      {QStringLiteral("error"), outcome.error}});
    // paused is true for a hold, an inactive loop or a storage failure alike, so this flag alone
    // does not tell them apart.
    return QJsonObject{{QStringLiteral("busy"), d->current.has_value()},
                       {QStringLiteral("paused"), d->held || !d->active || d->storageFailed},
                       {QStringLiteral("error"), d->error},
                       {QStringLiteral("testState"), d->testState},
                       {QStringLiteral("testRecipients"), recipients}};
}

} // namespace kvel::email
