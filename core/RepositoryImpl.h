#pragma once

#include "core/Repository.h"
#include "core/Sqlite.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace kvel {

struct Repository::Impl {
    Connection connection;
    QString path;
    RecordingStep recordingStep;

    // Settings and alert states are read for every poll, the printers' addresses by
    // every save and restore: kept while no other connection changed the file (its
    // data_version) and updated by this repository's own writes.
    qint64 readVersion = -1;
    std::optional<QJsonObject> settings;
    QHash<QString, QJsonArray> alertStates;
    // Every stored printer's address key by printer id.
    std::optional<QHash<QString, QString>> addresses;
    // Drops what was kept when another connection wrote the file since.
    void checkCache();
    const QHash<QString, QString> &addressIndex();
    // Runs write, which changes stored printers, and then change on the kept
    // addresses; a write that fails drops them, to be read again.
    void changeAddresses(const std::function<void()> &write,
                         const std::function<void(QHash<QString, QString> &)> &change);
};

// The secret reference a stored printer uses (its id when it has none recorded);
// empty for a printer that is not stored.
QString storedCredentialReference(const Connection &connection, const QString &printerId);
// Inside the caller's transaction.
void markPending(const Connection &connection, const QString &reference);
void clearPending(const Connection &connection, const QString &reference);

// Writes the journal row of one recorded snapshot inside the caller's transaction.
void writeJournalRow(const Connection &connection, const QJsonObject &recorded,
                       const QString &created, const QJsonObject &registration);

} // namespace kvel
