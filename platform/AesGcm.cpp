/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM. seal and open each check the sizes, build a fresh
 * context, feed the associated data and then the text, and finish by getting or checking the tag.
 * The calls are chained with &&, so the first failing step skips the rest and the function returns
 * nothing. randomNonce draws the nonce from OpenSSL's random generator.
 */
#include "platform/AesGcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace kvel::aesgcm {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytesOf(QByteArrayView bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.data());
}

unsigned char *bytesOf(QByteArray &bytes)
{
    return reinterpret_cast<unsigned char *>(bytes.data());
}

// OpenSSL takes int lengths. Text is held to INT_MAX - TagSize so that text plus tag still fits an
// int.
bool fits(QByteArrayView nonce, QByteArrayView associatedData, QByteArrayView text)
{
    return nonce.size() == NonceSize && associatedData.size() <= INT_MAX && text.size() <= INT_MAX - TagSize;
}

} // namespace

std::optional<Sealed> seal(const unsigned char *key, QByteArrayView nonce, QByteArrayView associatedData,
                           QByteArrayView plaintext)
{
    if (!fits(nonce, associatedData, plaintext))
        return std::nullopt;
    // The context is freed on every return path by its deleter.
    const CipherContext cipher(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // In GCM the update writes exactly as many bytes as it is given and final writes none, so the
    // uninitialized buffers end fully written.
    Sealed sealed{QByteArray(plaintext.size(), Qt::Uninitialized), QByteArray(TagSize, Qt::Uninitialized)};
    int written = 0;
    int finalWritten = 0;
    // An empty plaintext skips the second update; final and the tag still authenticate the
    // associated data.
    const bool done = cipher
        && EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key, bytesOf(nonce)) == 1
        && EVP_EncryptUpdate(cipher.get(), nullptr, &written, bytesOf(associatedData), int(associatedData.size()))
            == 1
        && (plaintext.isEmpty()
            || EVP_EncryptUpdate(cipher.get(), bytesOf(sealed.ciphertext), &written, bytesOf(plaintext),
                                 int(plaintext.size()))
                == 1)
        && EVP_EncryptFinal_ex(cipher.get(), bytesOf(sealed.ciphertext) + plaintext.size(), &finalWritten) == 1
        && EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, TagSize, sealed.tag.data()) == 1;
    if (!done)
        return std::nullopt;
    return sealed;
}

std::optional<QByteArray> open(const unsigned char *key, QByteArrayView nonce, QByteArrayView associatedData,
                               QByteArrayView ciphertext, QByteArrayView tag)
{
    if (!fits(nonce, associatedData, ciphertext) || tag.size() != TagSize)
        return std::nullopt;
    const CipherContext cipher(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray plaintext(ciphertext.size(), Qt::Uninitialized);
    QByteArray expectedTag = tag.toByteArray();  // the setter takes a writable buffer
    int written = 0;
    int finalWritten = 0;
    // The expected tag must be set before DecryptFinal_ex, which fails when the computed tag
    // differs.
    const bool opened = cipher
        && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key, bytesOf(nonce)) == 1
        && EVP_DecryptUpdate(cipher.get(), nullptr, &written, bytesOf(associatedData), int(associatedData.size()))
            == 1
        && (ciphertext.isEmpty()
            || EVP_DecryptUpdate(cipher.get(), bytesOf(plaintext), &written, bytesOf(ciphertext),
                                 int(ciphertext.size()))
                == 1)
        && EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, TagSize, expectedTag.data()) == 1
        && EVP_DecryptFinal_ex(cipher.get(), bytesOf(plaintext) + ciphertext.size(), &finalWritten) == 1;
    if (!opened) {
        // The bytes decrypted before the tag check failed are wiped, so no unverified plaintext is
        // left in memory.
        OPENSSL_cleanse(plaintext.data(), std::size_t(plaintext.size()));
        return std::nullopt;
    }
    return plaintext;
}

std::optional<QByteArray> randomNonce()
{
    QByteArray nonce(NonceSize, Qt::Uninitialized);
    // RAND_bytes returns 1 only on success.
    if (RAND_bytes(bytesOf(nonce), NonceSize) != 1)
        return std::nullopt;
    return nonce;
}

} // namespace kvel::aesgcm
