#include "core/CredentialStore.h"

#include "platform/PrivateFile.h"
#include "platform/SecretProtection.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <map>
#include <unistd.h>

namespace kvel {

namespace {

constexpr qsizetype maxReferenceLength = 200;
constexpr std::size_t maxSecretBytes = 524288;
constexpr qsizetype maxProtectedFileBytes = 1048576;
constexpr qsizetype maxMarkerBytes = 32;

const QString persistentMode = QStringLiteral("persistent");
const QString sessionMode = QStringLiteral("session");
const QString unavailableMode = QStringLiteral("unavailable");
const QByteArray deletedMarker = QByteArrayLiteral("deleted");

Error credentialsUnavailable()
{
    return {QStringLiteral("credentials-unavailable"),
            QStringLiteral("Credentials unavailable. Enter them again.")};
}

Error secureStoreUnavailable()
{
    return {QStringLiteral("secure-store-unavailable"), QStringLiteral("OS credential storage unavailable")};
}

bool isValidReference(const QString &reference)
{
    return !reference.isEmpty() && reference.size() <= maxReferenceLength;
}

// Reference names never reach the disk: files are named by their SHA-256.
QString referencePath(const QString &folder, const QString &reference, QLatin1String suffix)
{
    const QByteArray digest = QCryptographicHash::hash(reference.toUtf8(), QCryptographicHash::Sha256);
    return QDir(folder).filePath(QString::fromLatin1(digest.toHex()) + suffix);
}

QString markerPath(const QString &folder, const QString &reference)
{
    return referencePath(folder, reference, QLatin1String(".mode"));
}

QString protectedFilePath(const QString &folder, const QString &reference)
{
    return referencePath(folder, reference, QLatin1String(".dpapi"));
}

bool isSymLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

bool writeMarker(const QString &folder, const QString &reference, const QString &word)
{
    return isValidReference(reference) && !isSymLink(folder)
        && writePrivateFile(markerPath(folder, reference), word.toLatin1());
}

// The marker is the commit point: only its exact word counts, a line end included.
bool markerIsPersistent(const QString &folder, const QString &reference)
{
    if (!isValidReference(reference))
        return false;
    const std::optional<QByteArray> marker = readBoundedFile(markerPath(folder, reference), maxMarkerBytes);
    return marker && *marker == persistentMode.toLatin1();
}

class ProtectedFileBackend final : public SecretBackend {
public:
    ProtectedFileBackend(QString folder, QString masterKeyFolder)
        : m_folder(std::move(folder)), m_masterKeyFolder(std::move(masterKeyFolder))
    {
    }

    Result<bool> write(const QString &reference, const SecureBytes &secret) override
    {
        const QString path = protectedFilePath(m_folder, reference);
        if (secret.size() > maxSecretBytes || isSymLink(m_folder) || isSymLink(path))
            return secureStoreUnavailable();
        const QByteArrayView plaintext(secret.constChar(), qsizetype(secret.size()));
        // A missing master key is made only where no stored secret needs the old
        // one: a new key over them would leave them unreadable for good, even once
        // the lost key file is put back.
        std::optional<QByteArray> blob = protectSecret(m_masterKeyFolder, plaintext, false);
        if (!blob && !holdsSealedSecrets())
            blob = protectSecret(m_masterKeyFolder, plaintext, true);
        if (!blob || !writePrivateFile(path, *blob))
            return secureStoreUnavailable();
        return true;
    }

    Result<SecureBytes> read(const QString &reference) override
    {
        const std::optional<QByteArray> blob =
            readBoundedFile(protectedFilePath(m_folder, reference), maxProtectedFileBytes);
        if (!blob)
            return secureStoreUnavailable();
        std::optional<QByteArray> plaintext = unprotectSecret(m_masterKeyFolder, *blob);
        if (!plaintext)
            return secureStoreUnavailable();
        Result<SecureBytes> result = secureStoreUnavailable();
        if (!plaintext->isEmpty() && std::size_t(plaintext->size()) <= maxSecretBytes)
            result = SecureBytes(*plaintext);
        wipeBytes(*plaintext);
        return result;
    }

    Result<bool> remove(const QString &reference) override
    {
        const QString path = protectedFilePath(m_folder, reference);
        if (isSymLink(path))
            return secureStoreUnavailable();
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            return secureStoreUnavailable();
        return true;
    }

private:
    // A secret whose marker says its protected copy is complete.
    bool holdsSealedSecrets() const
    {
        const QDir folder(m_folder);
        for (const QString &name : folder.entryList({QStringLiteral("*.mode")}, QDir::Files)) {
            if (readBoundedFile(folder.filePath(name), maxMarkerBytes) == persistentMode.toLatin1()
                && QFileInfo::exists(folder.filePath(QFileInfo(name).completeBaseName() + ".dpapi")))
                return true;
        }
        return false;
    }

    QString m_folder;
    QString m_masterKeyFolder;
};

} // namespace

struct CredentialStore::Impl {
    QString folder;
    std::shared_ptr<SecretBackend> backend;
    // QString's ordering compares UTF-16 code units, case-sensitively.
    std::map<QString, SecureBytes> session;
};

CredentialStore::CredentialStore(const QString &folder)
    : CredentialStore(folder, makeProtectedFileBackend(folder))
{
}

CredentialStore::CredentialStore(const QString &folder, std::shared_ptr<SecretBackend> backend)
    : d(new Impl{folder, std::move(backend), {}})
{
}

CredentialStore::~CredentialStore() = default;

Result<QString> CredentialStore::store(const QString &reference, SecureBytes secret)
{
    // Every return leaves the caller's secret wiped: SecureBytes zeroes what it lets go.
    if (secret.isEmpty() || secret.size() > maxSecretBytes)
        return credentialsUnavailable();
    // "session" goes down before the protected file is touched, so an interruption
    // leaves an unreadable reference, never "persistent" over an incomplete file.
    if (!writeMarker(d->folder, reference, sessionMode))
        return credentialsUnavailable();
    if (!isError(d->backend->write(reference, secret))) {
        if (writeMarker(d->folder, reference, persistentMode)) {
            d->session.erase(reference);
            return persistentMode;
        }
    } else {
        d->backend->remove(reference);
    }
    d->session.insert_or_assign(reference, std::move(secret));
    return sessionMode;
}

Result<SecureBytes> CredentialStore::read(const QString &reference) const
{
    const auto held = d->session.find(reference);
    if (held != d->session.end())
        return held->second;
    if (!markerIsPersistent(d->folder, reference))
        return credentialsUnavailable();
    return d->backend->read(reference);
}

Result<bool> CredentialStore::remove(const QString &reference)
{
    if (!writeMarker(d->folder, reference, QString::fromLatin1(deletedMarker)))
        return credentialsUnavailable();
    d->session.erase(reference);
    return d->backend->remove(reference);
}

QString CredentialStore::mode(const QString &reference) const
{
    if (d->session.count(reference) != 0)
        return sessionMode;
    // Only a copy that still opens is kept: one sealed under a lost master key (or
    // damaged) must be entered again, and the user has to see that.
    return markerIsPersistent(d->folder, reference) && !isError(d->backend->read(reference)) ? persistentMode
                                                                                               : unavailableMode;
}

int CredentialStore::sweepLeftovers()
{
    if (isSymLink(d->folder))
        return 0;
    int swept = 0;
    const QDir folder(d->folder);
    // "." + the target's name + "." + random digits: an atomic write that never got
    // to its rename.
    static const QRegularExpression interrupted(
        QRegularExpression::anchoredPattern(QStringLiteral("\\.[0-9a-f]{64}\\.(dpapi|mode)\\.[0-9a-f]+")));
    for (const QFileInfo &entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QString name = entry.fileName();
        const QString path = entry.filePath();
        if (interrupted.match(name).hasMatch()) {
            swept += ::unlink(QFile::encodeName(path).constData()) == 0 ? 1 : 0;
            continue;
        }
        // Only a marker of the word's length can hold it: the markers of the fleet's
        // stored secrets are not opened at each start.
        if (!name.endsWith(QLatin1String(".mode")) || entry.size() != deletedMarker.size()
            || readBoundedFile(path, maxMarkerBytes) != std::optional<QByteArray>(deletedMarker))
            continue;
        const QByteArray secret = QFile::encodeName(folder.filePath(QFileInfo(name).completeBaseName() + ".dpapi"));
        if (::unlink(secret.constData()) != 0 && errno != ENOENT)
            continue;
        swept += ::unlink(QFile::encodeName(path).constData()) == 0 ? 1 : 0;
    }
    return swept;
}

std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString &folder)
{
    return makeProtectedFileBackend(folder, defaultMasterKeyFolder());
}

std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString &folder, const QString &masterKeyFolder)
{
    return std::make_shared<ProtectedFileBackend>(folder, masterKeyFolder);
}

} // namespace kvel
