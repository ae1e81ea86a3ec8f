#include "platform/SecretProtection.h"

#include "platform/AesGcm.h"
#include "platform/PrivateAccess.h"

#include <QDir>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

namespace {

constexpr char keyFileName[] = "master.key";
constexpr int keySize = aesgcm::KeySize;
constexpr char blobVersion = 1;
// Bound to every blob as associated data, so a blob sealed for another purpose under
// the same key does not open here.
constexpr QByteArrayView context("Kvel Inkrow native");

struct MasterKey {
    unsigned char bytes[keySize];
    ~MasterKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

enum class KeyState { Loaded, Missing, Unfit };

KeyState readKey(int dirFd, MasterKey &key)
{
    FileDescriptor file(::openat(dirFd, keyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isValid())
        return errno == ENOENT ? KeyState::Missing : KeyState::Unfit;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !isPrivateRegularFile(status) || status.st_size != keySize)
        return KeyState::Unfit;
    std::size_t total = 0;
    while (total < sizeof key.bytes) {
        const ssize_t count = ::read(file.get(), key.bytes + total, sizeof key.bytes - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return KeyState::Unfit;
        total += std::size_t(count);
    }
    return KeyState::Loaded;
}

// Publishes a complete key under its final name in one step, so that no process ever
// reads a half-written key, and a crash leaves either no key or a whole one. When two
// processes race, the first rename wins and both go on with the winner's key.
bool createKey(int dirFd)
{
    MasterKey key;
    if (RAND_priv_bytes(key.bytes, keySize) != 1)
        return false;
    FileDescriptor file;
    QByteArray temporary;
    if (!createUniqueFile(dirFd, QByteArrayLiteral(".master.key"), file, temporary))
        return false;
    bool published = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), key.bytes, keySize)
        && ::fsync(file.get()) == 0 && file.close();
    if (published && ::renameat2(dirFd, temporary.constData(), dirFd, keyFileName, RENAME_NOREPLACE) != 0) {
        if (errno == EINVAL) {
            // A file system without no-replace renames: a hard link refuses to replace too.
            published = ::linkat(dirFd, temporary.constData(), dirFd, keyFileName, 0) == 0 || errno == EEXIST;
        } else {
            published = errno == EEXIST;
        }
        ::unlinkat(dirFd, temporary.constData(), 0);
    }
    if (!published)
        ::unlinkat(dirFd, temporary.constData(), 0);
    ::fsync(dirFd);
    return published;
}

bool loadKey(const QString &folder, bool create, MasterKey &key)
{
    FileDescriptor dir;
    if (!openPrivateFolder(folder, create, dir))
        return false;
    const KeyState state = readKey(dir.get(), key);
    if (state == KeyState::Missing && create)
        return createKey(dir.get()) && readKey(dir.get(), key) == KeyState::Loaded;
    return state == KeyState::Loaded;
}

} // namespace

QString defaultMasterKeyFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QLatin1String("/.config");
    return base + QLatin1String("/kvel-inkrow-native");
}

std::optional<QByteArray> protectSecret(const QString &keyFolder, QByteArrayView plaintext, bool createKey)
{
    MasterKey key;
    if (!loadKey(keyFolder, createKey, key))
        return std::nullopt;
    const std::optional<QByteArray> nonce = aesgcm::randomNonce();
    if (!nonce)
        return std::nullopt;
    const std::optional<aesgcm::Sealed> sealed = aesgcm::seal(key.bytes, *nonce, context, plaintext);
    if (!sealed)
        return std::nullopt;
    return QByteArray(1, blobVersion) + *nonce + sealed->ciphertext + sealed->tag;
}

std::optional<QByteArray> unprotectSecret(const QString &keyFolder, QByteArrayView blob)
{
    constexpr qsizetype overhead = 1 + aesgcm::NonceSize + aesgcm::TagSize;
    if (blob.size() < overhead || blob[0] != blobVersion)
        return std::nullopt;
    MasterKey key;
    if (!loadKey(keyFolder, false, key))
        return std::nullopt;
    const qsizetype length = blob.size() - overhead;
    return aesgcm::open(key.bytes, blob.sliced(1, aesgcm::NonceSize), context,
                        blob.sliced(1 + aesgcm::NonceSize, length), blob.last(aesgcm::TagSize));
}

} // namespace kvel
