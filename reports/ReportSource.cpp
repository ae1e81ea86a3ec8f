/*
 * Lets a job's cancel check stop a long SQLite statement through a progress handler, and gives the
 * one storage error of the report components.
 */
#include "reports/ReportSource.h"

#include <sqlite3.h>

namespace kvel {
namespace {

constexpr int progressSteps = 1000;

int progress(void *check)
{
    // A nonzero answer makes SQLite interrupt the running statement.
    return isCancelled(*static_cast<const CancelCheck *>(check)) ? 1 : 0;
}

} // namespace

Error reportStorageError()
{
    return Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")};
}

bool isCancelled(const CancelCheck &cancelled)
{
    return cancelled && cancelled();
}

void interruptWhenCancelled(const Connection &connection, const CancelCheck &cancelled)
{
    if (cancelled)
        sqlite3_progress_handler(connection.get(), progressSteps, progress,
                                 const_cast<CancelCheck *>(&cancelled));
}

} // namespace kvel
