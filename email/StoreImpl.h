#pragma once

#include "core/Sqlite.h"
#include "email/Store.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace kvel::email {

struct Store::Impl {
    Connection connection;
};

// Shared by the store's operations, inside the caller's transaction where one runs.
Settings loadSettings(const Connection &connection);
void cancelDeliveries(const Connection &connection, const QString &printerId, const QStringList &recipients,
                      bool all);
void purge(const Connection &connection, const QDateTime &now);

} // namespace kvel::email
