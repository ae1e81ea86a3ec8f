#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kvel {

// The phases of one migration, in the only order in which they follow each other.
inline const QStringList migrationPhases{QStringLiteral("preparing"),    QStringLiteral("importing"),
                                         QStringLiteral("activating"),   QStringLiteral("active"),
                                         QStringLiteral("rolling-back"), QStringLiteral("rolled-back")};

// nativeDir + "/upgrade.json", checked: a private regular file of at most 1 MiB holding
// one object with version 1, a non-null UUID id, this nativeDir, a legacyDir text and a
// known phase. Further members come back unchanged. Throws Error.
QJsonObject readManifest(const QString &nativeDir);

// Saves the manifest as compact JSON, atomically and owner-only; a failed save leaves
// the previous file as it was. Throws Error.
void writeManifest(const QString &path, const QJsonObject &manifest);

// Creates the folder when missing and checks that it is private. Throws Error.
void ensureUpgradeDirectory(const QString &folder);

} // namespace kvel
