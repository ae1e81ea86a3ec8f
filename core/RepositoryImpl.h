#pragma once

#include "core/Repository.h"
#include "core/Sqlite.h"

#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kvel {

struct Repository::Impl {
    Connection connection;
    QString path;

    // Settings and alert states are read for every poll, the address keys by every
    // step of a restore: kept while no other connection changed the file (its
    // data_version) and updated or dropped by this repository's own writes.
    qint64 readVersion = -1;
    std::optional<QJsonObject> settings;
    QHash<QString, QJsonArray> alertStates;
    std::optional<QSet<QString>> addressKeys;
    // Drops what was kept when another connection wrote the file since.
    void checkCache();
};

// Shared between the printer operations and the backup import: whether another
// printer already uses host (compared by address or case-folded name) and port.
bool hasPortConflict(const Connection &connection, const QString &host, int port,
                     const QString &excludeId);
QSet<QString> readAddressKeys(const Connection &connection);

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
