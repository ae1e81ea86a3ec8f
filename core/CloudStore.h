#pragma once

#include "base/Result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <memory>

namespace kvel {

// The oldest outbox entry of one queue; both empty when the queue has none.
struct OutboxEntry {
    QString batchId;
    QByteArray envelope;
};

// True when value is, or holds at any depth, an object with a secret-looking key.
bool hasSecretField(const QJsonValue &value);

// The store over cloud.sqlite: the public cloud state, the pending setup operation,
// the installation id and the outbox of sealed batches waiting for upload. Secrets
// never go here. One read-write connection, used on the thread that made the store.
class CloudStore {
public:
    // Opens or creates the file; throws Error.
    explicit CloudStore(const QString &path);
    ~CloudStore();
    CloudStore(const CloudStore &) = delete;
    CloudStore &operator=(const CloudStore &) = delete;

    Result<QJsonObject> state() const;
    Result<QJsonObject> saveState(const QJsonObject &state);
    Result<QJsonObject> pending() const;
    Result<QJsonObject> savePending(const QJsonObject &operation);
    Result<QJsonObject> clearPending(const QString &requestId);
    Result<QJsonObject> commitRegistration(const QJsonObject &state, const QString &requestId);
    Result<QString> installationId() const;

    Result<QJsonObject> enqueue(const QJsonObject &envelope, const QString &created,
                                const QString &queueIdentity);
    Result<QJsonObject> outboxEnvelope(const QString &batchId) const;
    Result<OutboxEntry> nextOutbox(const QString &queueIdentity) const;
    Result<QJsonObject> removeOutbox(const QString &batchId);
    // Entries older than 7 days, then the oldest until the rest fit in maxBytes; the
    // oldest are found by an index, so a trim costs what it removes.
    Result<QJsonObject> trimOutbox(const QString &now, qint64 maxBytes);
    // These count the entries: for where the figures are shown, not for every write.
    Result<QJsonObject> outboxStats(const QString &queueIdentity) const;
    Result<QJsonObject> stats() const;
    // The envelopes' bytes (the "bytes" of stats) without counting anything: the file
    // keeps the figure as entries come and go, whoever writes them.
    Result<qint64> outboxBytes() const;

    struct Impl;

private:
    struct ImplCloser {
        void operator()(Impl *impl) const;
    };
    std::unique_ptr<Impl, ImplCloser> d;
};

} // namespace kvel
