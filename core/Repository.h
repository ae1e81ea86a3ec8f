#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"
#include "core/Sqlite.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kvel {

class CloudStore;

// The store over printers.sqlite: printers, credential references, settings, alert
// state, snapshot history, fault events, latest readings and the forwarding journal.
// One read-write connection, used on the thread that made the repository.
class Repository {
public:
    // Opens (and creates or upgrades to the current layout) the file; throws Error.
    explicit Repository(const QString &path);
    ~Repository();
    Repository(const Repository &) = delete;
    Repository &operator=(const Repository &) = delete;

    QString path() const;

    Result<QJsonArray> printers(qint64 afterRowId, int limit) const;
    Result<QJsonObject> printer(const QString &id) const;
    // Whether a printer with this id is stored (without reading its configuration).
    Result<bool> hasPrinter(const QString &id) const;
    Result<QJsonArray> findByHost(const QString &host) const;
    Result<bool> portConflict(const QString &host, int port, const QString &excludeId) const;
    // The printerAddressKey of every stored printer. The addresses are read in one
    // pass and kept, updated by this repository's own writes, until another connection
    // writes the file: address checks of saves and restores cost no read of the fleet.
    Result<QSet<QString>> addressKeys() const;
    Result<QJsonObject> savePrinter(const QJsonObject &config, const QString &reference);
    Result<QJsonObject> removePrinter(const QString &id);
    Result<QString> credentialReference(const QString &printerId) const;
    Result<QJsonObject> settings() const;
    Result<QJsonObject> saveSettings(const QJsonObject &settings);
    Result<QJsonArray> alertState(const QString &id) const;
    Result<QJsonObject> saveAlertState(const QString &id, const QJsonArray &keys);
    // Adds the printers (and merges the settings, unless empty) in one transaction:
    // {"added", "skipped"}, skipped counting printers whose address a stored printer
    // already uses; two of the list on one address fail with duplicatePrinterError.
    Result<QJsonObject> importBackup(const QJsonArray &printers, const QJsonObject &settings);

    // Printer secrets that may exist while no printer names them: a new reference
    // from just before its secret is stored until the printer names it, and an old
    // one from the moment the printer stops naming it (savePrinter and removePrinter
    // record that in their own transaction) until its secret is removed. What a
    // crash leaves here is removed at the next start (sweepCredentials).
    Result<QJsonObject> markCredentialPending(const QString &reference);
    Result<QJsonObject> clearCredentialPending(const QString &reference);
    Result<QStringList> pendingCredentials() const;
    // Whether a stored printer names the reference (its own, or its id when it has none).
    Result<bool> credentialReferenced(const QString &reference) const;

    // History, latest readings and fault events.
    Result<QJsonObject> recordSnapshot(const QJsonObject &snapshot, const QJsonObject &registration);
    // Work that belongs to every recorded snapshot (the recorded form) and must commit
    // with it or not at all: run on this connection inside the recording's transaction,
    // after its rows. It reports its own failures and does not throw; anything thrown
    // fails the recording. Empty: nothing.
    using RecordingStep = std::function<void(const Connection &, const QJsonObject &recorded)>;
    void setRecordingStep(RecordingStep step);
    Result<QJsonObject> events(const QString &printerId, qint64 cursor, int limit) const;
    Result<QJsonObject> latest(const QString &printerId) const;
    Result<QJsonObject> cleanup(const QString &now);

    // Forwarding journal of snapshots waiting to be sealed for the cloud.
    Result<QJsonObject> nextJournal() const;
    Result<QJsonObject> forward(CloudStore &cloudStore, const SecureBytes &key, const QString &queueId);
    // Counts the rows: for where the figures are shown, not for every write.
    Result<QJsonObject> journalStats() const;
    // The journal's bytes (the "bytes" of journalStats) without counting anything: the
    // file keeps the figure as rows come and go, whoever writes them.
    Result<qint64> journalBytes() const;
    // Rows older than 7 days, then the oldest until the rest fit in maxBytes; the
    // oldest are found by an index, so a trim costs what it removes.
    Result<QJsonObject> trimJournal(const QString &now, qint64 maxBytes);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// The key under which two printers use the same address and port (the conflict of
// portConflict): the canonical text of an IP address, else the lower-cased host
// name, then ":" and the port.
QString printerAddressKey(const QString &host, qint64 port);
// Two printers on one address and port.
Error duplicatePrinterError();

} // namespace kvel
