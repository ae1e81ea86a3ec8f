#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;

namespace kvel {

// Report jobs keep their work (an export, a usage scratch database, a backup file)
// in workspaces inside one owner-only folder beside the database they report on,
// never in the shared temporary folder: what a killed collector leaves there belongs
// to its own data directory and is removed when that directory's next collector
// starts.
QString reportWorkFolder(const QString &databasePath);

// A new empty workspace in folder, which is made owner-only when missing; null when
// the folder is not the current user's private folder or nothing can be made there.
std::unique_ptr<QTemporaryDir> makeReportWorkspace(const QString &folder);

// Removes everything in folder without following links out of it. Only for the
// collector that holds the data directory: it removes live workspaces just as well.
void sweepReportWorkspaces(const QString &folder);

} // namespace kvel
