#pragma once

#include "core/CredentialStore.h"
#include "core/StoredJson.h"
#include "migration/UpgradeImpl.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/LegacyInstallation.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

namespace kvel::test {

// A legacy and a native directory side by side in a private temporary folder, by
// their canonical paths; the native one is not created.
struct MigrationDirs {
    TempDataDir root;
    QString legacy = QFileInfo(root.path()).canonicalFilePath() + "/legacy";
    QString native = QFileInfo(root.path()).canonicalFilePath() + "/native";
};

inline QJsonObject sampleManifest(const QString &nativeDir, const QString &phase = "importing")
{
    return QJsonObject{{"version", 1},
                       {"id", "0b8e5d2c-3f4a-4c1e-9b7d-6a5f4e3d2c1b"},
                       {"legacyDir", "/srv/legacy"},
                       {"nativeDir", nativeDir},
                       {"phase", phase},
                       {"source", QJsonObject{}}};
}

inline bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size()
           && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

inline QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QJsonObject readJson(const QString &path)
{
    return QJsonDocument::fromJson(readText(path)).object();
}

// The permission bits of a path (not followed when it is a link), 0 when it is missing.
inline unsigned fileMode(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Files beyond bytes cannot be written while this lives: the one way to make a write
// fail that also holds for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        struct rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit m_saved {};
};

// The error an operation throws, or an empty one when it returns.
template <typename F>
Error thrownBy(F &&work)
{
    try {
        work();
    } catch (const Error &error) {
        return error;
    }
    return {};
}

// One run of the migration mode as the entry builds it: a credential store over the
// native directory's "credentials" folder (its master key in the test's own folder)
// and an engine over that store. A later run is a new object on the same folders.
class MigrationRun {
public:
    explicit MigrationRun(const MigrationDirs &dirs, std::shared_ptr<SecretBackend> backend = {})
        : m_dirs(dirs)
        , m_credentials(dirs.native + "/credentials",
                        backend ? backend : makeProtectedFileBackend(dirs.native + "/credentials", keyFolder(dirs)))
        , m_upgrade(m_credentials)
    {
    }

    static QString keyFolder(const MigrationDirs &dirs) { return QFileInfo(dirs.root.path()).canonicalFilePath() + "/keys"; }

    Upgrade &upgrade() { return m_upgrade; }
    CredentialStore &credentials() { return m_credentials; }

    Result<QJsonObject> prepare()
    {
        Result<QJsonObject> result = m_upgrade.prepare(m_dirs.legacy, m_dirs.native);
        if (!isError(result))
            prepared = std::get<0>(result);
        return result;
    }
    Result<QJsonObject> import(const QString &kind, const QString &id, const QJsonObject &secret)
    {
        return m_upgrade.importSecret(kind, id, SecureBytes(compactJson(secret)));
    }
    // Every secret of an installation written with layout; the first error, if any.
    Result<QJsonObject> importAll(const LegacyLayout &layout = {})
    {
        for (int i = 0; i < layout.printers; ++i) {
            Result<QJsonObject> imported = import("printer", legacyPrinterId(i), legacyPrinterCredentials(i));
            if (isError(imported))
                return imported;
        }
        if (layout.cloud && layout.registered)
            return import("cloud", "1", legacyCloudSecret());
        return QJsonObject{{"imported", true}};
    }
    Result<QJsonObject> activate() { return m_upgrade.activate(prepared); }
    Result<QJsonObject> rollback() { return m_upgrade.rollback(prepared); }

    QJsonObject prepared;

private:
    const MigrationDirs &m_dirs;
    CredentialStore m_credentials;
    Upgrade m_upgrade;
};

// The content of both legacy databases by table digests, to show that a run leaves
// them as they were.
using LegacyContent = QMap<QString, QMap<QString, QByteArray>>;
inline LegacyContent legacyContent(const QString &legacyDir)
{
    LegacyContent content;
    for (const QString &file : {QStringLiteral("printers.sqlite"), QStringLiteral("cloud.sqlite")})
        content.insert(file, tableDigests(legacyDir + "/" + file));
    return content;
}

// The credential store name under which a migration keeps an imported secret.
inline QString importedReference(const QJsonObject &manifest, const QString &kind, const QString &id)
{
    return "migration_" + manifest.value("id").toString() + "_"
           + QCryptographicHash::hash((kind + ":" + id).toUtf8(), QCryptographicHash::Sha256).toHex();
}

// The error of a result, or an empty one for a value.
inline Error errorIn(const Result<QJsonObject> &result)
{
    return isError(result) ? errorOf(result) : Error{};
}

inline QString phaseIn(const Result<QJsonObject> &result)
{
    return isError(result) ? QString() : std::get<0>(result).value("phase").toString();
}

} // namespace kvel::test
