#pragma once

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

} // namespace kvel
