/*
 * Wraps libcrypto's one-shot EVP interface for Ed25519. Public keys arrive as PEM and are parsed
 * again on every call. Private keys travel as raw 32-byte SecureBytes and are rebuilt into an
 * EVP_PKEY for each signing or public-key request. Each OpenSSL object is owned by a unique_ptr
 * with its matching free function, so every early return releases it. A failure at any step comes
 * back as false or an empty optional, never as an exception.
 */
#include "cloud/Ed25519.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace kvel {

namespace {

constexpr size_t keySize = 32;
constexpr size_t signatureSize = 64;

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DigestFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Returns null both for PEM that does not parse and for a valid key of another algorithm, so
// callers only ever receive an Ed25519 key.
Key readPublicKeyPem(const QByteArray &pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    if (!bio)
        return nullptr;
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

Key privateKey(const SecureBytes &raw)
{
    // A raw key of any length other than 32 is refused here, before OpenSSL sees it.
    if (raw.size() != keySize)
        return nullptr;
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

} // namespace

bool isEd25519PublicKeyPem(const QByteArray &pem)
{
    return readPublicKeyPem(pem) != nullptr;
}

bool verifyEd25519(const QByteArray &publicKeyPem, const QByteArray &message, const QByteArray &signature)
{
    const Key key = readPublicKeyPem(publicKeyPem);
    const Digest context(EVP_MD_CTX_new());
    // Because the && short-circuits, a missing key or context returns false without reaching the
    // verify calls. The digest argument stays null because Ed25519 signs the whole message itself.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), bytesOf(signature), size_t(signature.size()), bytesOf(message),
                            size_t(message.size()))
        == 1;
}

std::optional<SecureBytes> generateEd25519PrivateKey()
{
    EVP_PKEY *generated = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &generated) != 1)
        return std::nullopt;
    const Key key(generated);
    SecureBytes raw;
    raw.resize(keySize);
    size_t length = keySize;
    // The reported length is checked as well as the return code, so a key written at any other
    // size yields nothing.
    if (EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &length) != 1 || length != keySize)
        return std::nullopt;
    return raw;
}

std::optional<QByteArray> ed25519PublicKey(const SecureBytes &raw)
{
    const Key key = privateKey(raw);
    QByteArray publicKey(keySize, '\0');
    size_t length = keySize;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(publicKey.data()), &length) != 1
        || length != keySize)
        return std::nullopt;
    return publicKey;
}

std::optional<QByteArray> signEd25519(const SecureBytes &raw, const QByteArray &message)
{
    const Key key = privateKey(raw);
    const Digest context(EVP_MD_CTX_new());
    QByteArray signature(signatureSize, '\0');
    // length is passed in as the buffer size and comes back as the bytes written; only exactly 64
    // is accepted.
    size_t length = signatureSize;
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                          bytesOf(message), size_t(message.size()))
            != 1
        || length != signatureSize)
        return std::nullopt;
    return signature;
}

} // namespace kvel
