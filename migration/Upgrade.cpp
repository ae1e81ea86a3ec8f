/*
 * The public engine forwards each operation to Impl through upgradeCall, so the engine's own
 * errors pass through and any other exception becomes a storage error. The Impl helpers shared by
 * every phase live here too: phase checkpoints, copy paths and session matching.
 */
#include "migration/Upgrade.h"

#include "migration/Manifest.h"
#include "migration/UpgradeImpl.h"

#include <QFileInfo>

namespace kvel {

Upgrade::Upgrade(CredentialStore &credentials)
    : d(std::make_unique<Impl>(credentials))
{
}

Upgrade::~Upgrade() = default;

Result<QJsonObject> Upgrade::prepare(const QString &legacyDir, const QString &nativeDir)
{
    return upgradeCall([&] { return d->prepare(legacyDir, nativeDir); });
}

Result<QJsonObject> Upgrade::importSecret(const QString &kind, const QString &id, SecureBytes secret)
{
    return upgradeCall([&] { return d->importSecret(kind, id, std::move(secret)); });
}

Result<QJsonObject> Upgrade::activate(const QJsonObject &prepared)
{
    return upgradeCall([&] { return d->activate(prepared); });
}

Result<QJsonObject> Upgrade::rollback(const QJsonObject &prepared)
{
    return upgradeCall([&] { return d->rollback(prepared); });
}

void Upgrade::Impl::checkpoint(const QString &phase)
{
    manifest.insert(QStringLiteral("phase"), phase);
    // The whole manifest is written, so every member changed in memory since the last write is
    // recorded along with the phase.
    writeManifest(nativeDir + QStringLiteral("/upgrade.json"), manifest);
}

QString Upgrade::Impl::upgradePath(const QString &kind, const QString &fileName) const
{
    // Example: kind "backup" with "cloud.sqlite" gives nativeDir/upgrade/backup/cloud.sqlite.
    const QString candidate = nativeDir + QStringLiteral("/upgrade/") + kind + u'/' + fileName;
    // Only while activating, and only for a working copy that is neither a file nor a symlink, the
    // installed nativeDir/fileName is used instead. This lets a resumed install still find every
    // database.
    if (kind == QLatin1String("working")
        && manifest.value(QStringLiteral("phase")).toString() == QLatin1String("activating")
        && !QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
        return nativeDir + u'/' + fileName;
    return candidate;
}

void Upgrade::Impl::verifySession(const QJsonObject &prepared) const
{
    // An empty manifest means nothing was prepared, so every prepared object fails; the id and
    // both directories must match exactly.
    if (manifest.isEmpty() || prepared.value(QStringLiteral("id")) != manifest.value(QStringLiteral("id"))
        || prepared.value(QStringLiteral("nativeDir")) != QJsonValue(nativeDir)
        || prepared.value(QStringLiteral("legacyDir")) != QJsonValue(legacyDir))
        throw Error{QStringLiteral("migration-session"),
                    QStringLiteral("Migration manifest does not match this session")};
}

} // namespace kvel
