#pragma once

#include "core/Sqlite.h"

#include <QString>

namespace kvel {

// Holds the write lock of one legacy database: a connection kept inside a
// "BEGIN IMMEDIATE" that is never committed, so no other writer can change the
// file while the migration reads it. Nothing is written through it; releasing it
// rolls back and closes. Movable, not copyable.
class LegacyTransaction {
public:
    // Opens the existing file (no create, no busy wait) and begins the transaction.
    // Throws "legacy-busy" when either fails.
    static LegacyTransaction hold(const QString &path);

    LegacyTransaction(LegacyTransaction &&) noexcept = default;
    ~LegacyTransaction();

private:
    explicit LegacyTransaction(Connection connection);
    Connection m_connection;
};

} // namespace kvel
