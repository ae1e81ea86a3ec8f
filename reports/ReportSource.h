#pragma once

#include "base/Error.h"
#include "core/Sqlite.h"

#include <QString>

#include <functional>

namespace kvel {

// A job's cancel check: reads the job's shared flag. An empty one never cancels.
using CancelCheck = std::function<bool()>;

// What a report job hands to every report computation.
struct ReportSource {
    QString databasePath; // printers.sqlite
    CancelCheck cancelled;
    QString workFolder; // the job's private workspace, for scratch files of the computation
};

bool isCancelled(const CancelCheck &cancelled);

// What the report and backup components give for any failure that is not an Error.
Error reportStorageError();

// Lets a cancellation cut a long statement short: every 1000 virtual-machine steps
// SQLite asks the check, and a true answer interrupts the running statement, which
// then fails with the storage error. The check must outlive the connection.
void interruptWhenCancelled(const Connection &connection, const CancelCheck &cancelled);

} // namespace kvel
