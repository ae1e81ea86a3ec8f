/*
 * Implements the incremental SHA-256 with an OpenSSL EVP context held by the private Context,
 * which frees it when the digest is destroyed.
 */
#include "migration/StreamDigest.h"

#include "base/Error.h"

#include <QByteArray>

#include <openssl/evp.h>

namespace kvel {

struct StreamDigest::Context {
    // EVP_MD_CTX_new can return null; the constructor checks for that before initialising.
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

namespace {

[[noreturn]] void digestFailed()
{
    throw Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")};
}

} // namespace

StreamDigest::StreamDigest()
    : d(std::make_unique<Context>())
{
    if (!d->context || EVP_DigestInit_ex(d->context, EVP_sha256(), nullptr) != 1)
        digestFailed();
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::addData(QByteArrayView bytes)
{
    // Empty views skip the OpenSSL update call entirely.
    if (!bytes.isEmpty() && EVP_DigestUpdate(d->context, bytes.data(), size_t(bytes.size())) != 1)
        digestFailed();
}

QString StreamDigest::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length comes from OpenSSL and sizes the hex conversion; for SHA-256 it is 32 bytes.
    if (EVP_DigestFinal_ex(d->context, digest, &length) != 1)
        digestFailed();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

} // namespace kvel
