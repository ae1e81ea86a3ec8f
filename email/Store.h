#pragma once

#include "base/Result.h"
#include "core/Sqlite.h"
#include "email/Delivery.h"
#include "email/model/Settings.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kvel::email {

// Everything the e-mail notifications keep, in five "email_" tables of printers.sqlite:
// the settings with their generation, each printer's conditions, the incidents with
// one delivery per recipient, and the delivery queue. It has a read-write connection
// of its own (never the Repository's) that waits at most 50 ms for the write lock.
// Every writing operation is one "BEGIN IMMEDIATE" transaction that leaves nothing
// behind when it fails. Used on the thread that opened it.
class Store {
public:
    // Opens the file and creates the tables; throws Error.
    static std::unique_ptr<Store> open(const QString &path);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // The stored settings (defaults before the first save); a stored document that no
    // longer validates fails with the parser's error.
    Result<Settings> settings() const;
    // The stored generation alone, readable even when the stored document is not.
    Result<qint64> generation() const;
    // Stores settings at expectedGeneration + 1 ("stale-generation" on a mismatch).
    // cancelUncovered cancels pending deliveries to recipients no longer listed, and
    // all of them when notifications are now off.
    Result<bool> saveSettings(const Settings &settings, qint64 expectedGeneration, bool cancelUncovered);
    // Turns changed conditions of one printer into an incident; true when the snapshot
    // had events to notify.
    Result<bool> recordSnapshot(const QJsonObject &payload, int lowTonerPercent, const QDateTime &now);
    // The same intake on another connection to this file, inside the transaction open
    // there (the one that records the snapshot): a failure undoes only the intake.
    static Result<bool> recordSnapshotIn(const Connection &connection, const QJsonObject &payload,
                                         int lowTonerPercent, const QDateTime &now);
    // Cancels the printer's pending deliveries and drops its conditions; false for "".
    Result<bool> forgetPrinter(const QString &printerId);

    // The delivery queue.
    // The next due delivery, moved to "sending"; none while one is sending. Purges first.
    Result<std::optional<Delivery>> claim(const QDateTime &now);
    Result<bool> setPhase(const QString &id, int phase);
    // False when the delivery is no longer "sending" (nothing changes then).
    Result<bool> recordResult(const QString &id, const SmtpResult &result, const QDateTime &now);
    // Resolves a delivery left "sending" by a crash; run once at start.
    Result<bool> recoverAfterRestart(const QDateTime &now);
    // Queues a failed or unconfirmed delivery again, by hand.
    Result<bool> retry(const QString &id, bool acknowledgeDuplicate, const QDateTime &now);
    // {"rows", "nextCursor", "overflowCount"}, newest first, below afterRow when not 0.
    Result<QJsonObject> history(qint64 afterRow, int limit) const;

    struct Impl;

private:
    Store();
    struct ImplCloser {
        void operator()(Impl *impl) const;
    };
    std::unique_ptr<Impl, ImplCloser> d;
};

// The error class as stored: one of the known classes, else "send-failed".
QString normaliseErrorClass(const QString &errorClass);

} // namespace kvel::email
