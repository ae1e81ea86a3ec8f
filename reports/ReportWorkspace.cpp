/*
 * Places report workspaces in a "report-work" folder beside the database. Both making and sweeping
 * first check through openPrivateFolder that the folder is the user's private one; a workspace is
 * a "job-XXXXXX" temporary folder inside it.
 */
#include "reports/ReportWorkspace.h"

#include "platform/PrivateAccess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kvel {

QString reportWorkFolder(const QString &databasePath)
{
    // "/data/printers.sqlite" gives "/data/report-work".
    return QFileInfo(databasePath).absolutePath() + QStringLiteral("/report-work");
}

std::unique_ptr<QTemporaryDir> makeReportWorkspace(const QString &folder)
{
    FileDescriptor checked;
    if (!openPrivateFolder(folder, true, checked))
        return nullptr;
    // The QTemporaryDir removes the workspace with its contents when it is destroyed.
    auto workspace = std::make_unique<QTemporaryDir>(folder + QStringLiteral("/job-XXXXXX"));
    if (!workspace->isValid())
        return nullptr;
    return workspace;
}

void sweepReportWorkspaces(const QString &folder)
{
    FileDescriptor checked;
    if (!openPrivateFolder(folder, false, checked))
        return;
    // Hidden and System also list dot files and broken links, so the sweep leaves none of them
    // behind.
    QDirIterator entries(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        const QFileInfo entry = entries.nextFileInfo();
        // A link goes as a link; removeRecursively does not follow the ones inside.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

} // namespace kvel
