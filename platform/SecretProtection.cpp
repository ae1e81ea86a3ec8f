#include "platform/SecretProtection.h"

#include "platform/PrivateAccess.h"

#include <QDir>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

namespace {

constexpr char keyFileName[] = "master.key";
constexpr int keySize = 32;
constexpr int nonceSize = 12;
constexpr int tagSize = 16;
constexpr char blobVersion = 1;
// Bound to every blob as associated data, so a blob sealed for another purpose under
// the same key does not open here.
constexpr QByteArrayView context("Kvel Inkrow native");

struct MasterKey {
    unsigned char bytes[keySize];
    ~MasterKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newCipherContext()
{
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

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
    if (plaintext.size() > INT_MAX - 1 - nonceSize - tagSize)
        return std::nullopt;
    MasterKey key;
    if (!loadKey(keyFolder, createKey, key))
        return std::nullopt;
    const int length = int(plaintext.size());
    QByteArray blob(1 + nonceSize + length + tagSize, Qt::Uninitialized);
    unsigned char *out = reinterpret_cast<unsigned char *>(blob.data());
    out[0] = blobVersion;
    unsigned char *nonce = out + 1;
    unsigned char *cipherText = nonce + nonceSize;
    const CipherContext cipher = newCipherContext();
    int written = 0;
    int finalWritten = 0;
    const bool sealed = cipher && RAND_bytes(nonce, nonceSize) == 1
        && EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1
        && EVP_EncryptUpdate(cipher.get(), nullptr, &written,
                             reinterpret_cast<const unsigned char *>(context.data()), int(context.size())) == 1
        && (length == 0
            || EVP_EncryptUpdate(cipher.get(), cipherText, &written,
                                 reinterpret_cast<const unsigned char *>(plaintext.data()), length) == 1)
        && EVP_EncryptFinal_ex(cipher.get(), cipherText + length, &finalWritten) == 1
        && EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, tagSize, cipherText + length) == 1;
    if (!sealed)
        return std::nullopt;
    return blob;
}

std::optional<QByteArray> unprotectSecret(const QString &keyFolder, QByteArrayView blob)
{
    if (blob.size() < 1 + nonceSize + tagSize || blob.size() > INT_MAX || blob[0] != blobVersion)
        return std::nullopt;
    MasterKey key;
    if (!loadKey(keyFolder, false, key))
        return std::nullopt;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(blob.data());
    const unsigned char *nonce = in + 1;
    const unsigned char *cipherText = nonce + nonceSize;
    const int length = int(blob.size()) - 1 - nonceSize - tagSize;
    // Kept at its exact size, so the plaintext never moves and the wipe reaches it.
    QByteArray plaintext(length, Qt::Uninitialized);
    unsigned char *out = reinterpret_cast<unsigned char *>(plaintext.data());
    unsigned char tag[tagSize];
    std::copy(cipherText + length, cipherText + length + tagSize, tag);
    const CipherContext cipher = newCipherContext();
    int written = 0;
    int finalWritten = 0;
    const bool opened = cipher
        && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1
        && EVP_DecryptUpdate(cipher.get(), nullptr, &written,
                             reinterpret_cast<const unsigned char *>(context.data()), int(context.size())) == 1
        && (length == 0 || EVP_DecryptUpdate(cipher.get(), out, &written, cipherText, length) == 1)
        && EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag) == 1
        && EVP_DecryptFinal_ex(cipher.get(), out + length, &finalWritten) == 1;
    if (!opened) {
        OPENSSL_cleanse(plaintext.data(), std::size_t(plaintext.size()));
        return std::nullopt;
    }
    return plaintext;
}

} // namespace kvel
