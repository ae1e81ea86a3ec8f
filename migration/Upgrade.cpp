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

void Upgrade::Impl::checkpoint(const QString &phase)
{
    manifest.insert(QStringLiteral("phase"), phase);
    writeManifest(nativeDir + QStringLiteral("/upgrade.json"), manifest);
}

QString Upgrade::Impl::upgradePath(const QString &kind, const QString &fileName) const
{
    const QString candidate = nativeDir + QStringLiteral("/upgrade/") + kind + u'/' + fileName;
    if (kind == QLatin1String("working")
        && manifest.value(QStringLiteral("phase")).toString() == QLatin1String("activating")
        && !QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
        return nativeDir + u'/' + fileName;
    return candidate;
}

void Upgrade::Impl::verifySession(const QJsonObject &prepared) const
{
    if (manifest.isEmpty() || prepared.value(QStringLiteral("id")) != manifest.value(QStringLiteral("id"))
        || prepared.value(QStringLiteral("nativeDir")) != QJsonValue(nativeDir)
        || prepared.value(QStringLiteral("legacyDir")) != QJsonValue(legacyDir))
        throw Error{QStringLiteral("migration-session"),
                    QStringLiteral("Migration manifest does not match this session")};
}

} // namespace kvel
