// The record of printer secrets that may exist while no printer names them. It
// lives in native_metadata, one key per reference, so the file's layout stays as
// it is.
#include "core/Repository.h"

#include "core/RepositoryImpl.h"
#include "core/StoreSql.h"

namespace kvel {

namespace {

const QString pendingPrefix = QStringLiteral("pendingCredential:");

} // namespace

// Returns the reference that the printer's secret is stored under: the reference in its credential
// row, or the printer ID itself when no such row exists. Returns empty text when no printer has
// this ID.
QString storedCredentialReference(const Connection &connection, const QString &printerId)
{
    Statement statement = prepareBound(connection,
                                       "SELECT c.reference FROM printers p LEFT JOIN native_credentials c "
                                       "ON c.printerId=p.id WHERE p.id=?",
                                       {printerId});
    if (!step(statement))
        return {};
    // The LEFT JOIN produces NULL when the printer has no credential row.
    return columnIsNull(statement, 0) ? printerId : columnText(statement, 0);
}

void markPending(const Connection &connection, const QString &reference)
{
    // INSERT OR IGNORE makes marking the same reference twice a no-op. The stored value 0 is never
    // read back here.
    run(connection, "INSERT OR IGNORE INTO native_metadata(key,value) VALUES(?,0)", {pendingPrefix + reference});
}

void clearPending(const Connection &connection, const QString &reference)
{
    // Clearing a reference that was never marked deletes nothing and is not an error.
    run(connection, "DELETE FROM native_metadata WHERE key=?", {pendingPrefix + reference});
}

Result<QJsonObject> Repository::markCredentialPending(const QString &reference)
{
    return storeCall([&] {
        markPending(d->connection, reference);
        return QJsonObject();
    });
}

Result<QJsonObject> Repository::clearCredentialPending(const QString &reference)
{
    return storeCall([&] {
        clearPending(d->connection, reference);
        return QJsonObject();
    });
}

Result<QStringList> Repository::pendingCredentials() const
{
    // Worked example: the key "pendingCredential:abc" is matched on its first 18 characters and
    // yields "abc" from position 19 onward.
    return storeCall([&] {
        // substr is 1-based: the key's text after the prefix.
        Statement statement = prepareBound(d->connection,
                                           "SELECT substr(key,?) FROM native_metadata WHERE substr(key,1,?)=?",
                                           {pendingPrefix.size() + 1, pendingPrefix.size(), pendingPrefix});
        QStringList references;
        while (step(statement))
            references.append(columnText(statement, 0));
        return references;
    });
}

Result<bool> Repository::credentialReferenced(const QString &reference) const
{
    return storeCall([&] {
        // ?1 is bound once and used twice. A reference is in use when a credential row names it,
        // or when it is the ID of a printer that has no credential row, matching how
        // storedCredentialReference resolves references. LIMIT 1 applies to the whole union.
        Statement statement = prepareBound(
            d->connection,
            "SELECT 1 FROM native_credentials WHERE reference=?1 UNION ALL SELECT 1 FROM printers p "
            "WHERE p.id=?1 AND NOT EXISTS(SELECT 1 FROM native_credentials c WHERE c.printerId=p.id) LIMIT 1",
            {reference});
        // The result is true as soon as either branch yields a row.
        return step(statement);
    });
}

} // namespace kvel
