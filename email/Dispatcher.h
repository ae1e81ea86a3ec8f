#pragma once

#include "base/Result.h"
#include "email/Delivery.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>

namespace kvel {
class CredentialStore;
}

namespace kvel::email {

class Renderer;
class SmtpClient;
class Store;

struct DispatcherTimeouts {
    int tickMs = 15000;
    int busyRetryMs = 100; // while the renderer draws something else
};

// The delivery loop: one step at a time it takes a queued test delivery or claims the
// next due delivery, has its card rendered, composes and sends the message, and records
// the phase and the result in the store. Runs on its tick, and at once when kicked.
class Dispatcher : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    Dispatcher(Store &store, CredentialStore &credentials, Renderer &renderer, SmtpClient &client, Clock clock,
               QObject *parent = nullptr, DispatcherTimeouts timeouts = {});
    ~Dispatcher() override;

    void setActive(bool on);
    // Pauses deliveries (a running step is cancelled) until release.
    void hold();
    void release();
    void stop();
    // Runs one step on the next turn of the event loop.
    void kick();
    // Queues the sample notification to every recipient: {"queued": true, "recipients": n}.
    Result<QJsonObject> sendTest();
    // Cancels the running step when it belongs to the printer, and forgets the
    // printer's conditions and pending deliveries.
    void forgetPrinter(const QString &printerId);
    // {"busy", "paused", "error", "testState", "testRecipients"}; the last holds the
    // latest test's {"recipient", "testState", "error"} for each recipient.
    QJsonObject state() const;

Q_SIGNALS:
    void changed();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel::email
