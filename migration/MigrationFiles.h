#pragma once

#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace kvel {

// The legacy databases and their tables, in the order every migration step walks
// them. A legacy installation must have printers.sqlite and may lack cloud.sqlite.
inline const QStringList databaseFiles{QStringLiteral("printers.sqlite"), QStringLiteral("cloud.sqlite")};
inline const QStringList printerTables{QStringLiteral("printers"), QStringLiteral("snapshots"),
                                       QStringLiteral("events"),   QStringLiteral("secrets"),
                                       QStringLiteral("alert_state"), QStringLiteral("settings")};
inline const QStringList cloudTables{QStringLiteral("cloud_state"), QStringLiteral("cloud_secret"),
                                     QStringLiteral("cloud_outbox"), QStringLiteral("cloud_metadata"),
                                     QStringLiteral("cloud_pending")};

inline bool isCloudFile(const QString &fileName)
{
    return fileName == QLatin1String("cloud.sqlite");
}

inline const QStringList &tablesOf(bool cloud)
{
    return cloud ? cloudTables : printerTables;
}

// Whether anything stands at path, a dangling link included.
inline bool pathTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Whether a database, or a journal that SQLite would replay into whatever database
// is given this name next, stands at path: a write-ahead log or rollback journal
// left by another database there would overwrite a migrated copy on its first open.
inline bool databaseTaken(const QString &path)
{
    return pathTaken(path) || pathTaken(path + QStringLiteral("-wal")) || pathTaken(path + QStringLiteral("-journal"));
}

} // namespace kvel
