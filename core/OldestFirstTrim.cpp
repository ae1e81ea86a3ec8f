#include "core/OldestFirstTrim.h"

#include "core/StoreSql.h"
#include "core/Time.h"

#include <QDateTime>

namespace kvel {

namespace {

constexpr int RetentionDays = 7;

} // namespace

qint64 trimOldestFirst(const Connection &connection, const OldestFirstTrim &statements, const QString &now,
                       qint64 maxBytes)
{
    const QDateTime time = QDateTime::fromString(now, Qt::ISODateWithMs);
    if (!time.isValid() || maxBytes < 0)
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid retention options")};
    const QString cutoff = isoUtc(time.toUTC().addDays(-RetentionDays));
    // Run after every recorded snapshot: when no row is too old and all of them fit,
    // nothing is written (no transaction, no sync). Both checks read an index entry
    // or a single row, however full the table is.
    {
        Statement older = prepareBound(connection, statements.anyOlder, {cutoff});
        if (step(older) && columnInt64(older, 0) == 0 && queryInt64(connection, statements.bytes) <= maxBytes)
            return 0;
    }
    return inTransaction(connection, [&] {
        qint64 dropped = run(connection, statements.deleteOlder, {cutoff});
        // The total follows every delete, so the loop stops at the first row that fits.
        while (queryInt64(connection, statements.bytes) > maxBytes && run(connection, statements.deleteOldest) > 0)
            ++dropped;
        run(connection, statements.countDropped, {dropped});
        return dropped;
    });
}

} // namespace kvel
