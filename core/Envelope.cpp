#include "core/Envelope.h"

#include "core/SecureBytes.h"
#include "core/StoredJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

namespace kvel {

namespace {

constexpr qsizetype SizeLimit = 8 * 1024 * 1024;
constexpr int KeySize = 32;
constexpr int NonceSize = 12;
constexpr int TagSize = 16;
constexpr int IdentityTextLimit = 200;

const QStringList &identityTexts()
{
    static const QStringList keys{QStringLiteral("serverId"), QStringLiteral("customerId"),
                                  QStringLiteral("collectorId"), QStringLiteral("keyId"),
                                  QStringLiteral("batchId")};
    return keys;
}

Error invalidEnvelope()
{
    return Error{QStringLiteral("invalid-envelope"),
                 QStringLiteral("Invalid encrypted payload or identity")};
}

bool isVersionOne(const QJsonValue &value)
{
    return value.isDouble() && value.toDouble() == 1.0;
}

// The compact JSON text of [1, serverId, customerId, collectorId, keyId, batchId];
// empty when the identity is not complete.
QByteArray envelopeAssociatedData(const QJsonObject &identity)
{
    if (!isVersionOne(identity.value(QStringLiteral("version"))))
        return QByteArray();
    QJsonArray fields{1};
    for (const QString &key : identityTexts()) {
        const QJsonValue value = identity.value(key);
        if (!value.isString() || value.toString().isEmpty()
            || value.toString().size() > IdentityTextLimit)
            return QByteArray();
        fields.append(value);
    }
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

// Only the canonical padded base64 form is accepted, of the expected length if any.
std::optional<QByteArray> decodeEnvelopeField(const QJsonValue &value, int expectedLength = -1)
{
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$"));
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    if (text.size() > SizeLimit || !alphabet.match(text).hasMatch())
        return std::nullopt;
    const QByteArray encoded = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64() != encoded)
        return std::nullopt;
    if (expectedLength >= 0 && decoded.decoded.size() != expectedLength)
        return std::nullopt;
    return decoded.decoded;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes a transient plaintext buffer on every way out of its scope.
struct WipeOnExit {
    QByteArray &bytes;
    ~WipeOnExit() { wipeBytes(bytes); }
};

const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

unsigned char *bytesOf(QByteArray &bytes)
{
    return reinterpret_cast<unsigned char *>(bytes.data());
}

bool gcmInit(EVP_CIPHER_CTX *context, bool encrypt, const SecureBytes &key, const QByteArray &nonce,
             const QByteArray &aad)
{
    int length = 0;
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    return init(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) == 1
        && init(context, nullptr, nullptr, key.data(), bytesOf(nonce)) == 1
        && update(context, nullptr, &length, bytesOf(aad), int(aad.size())) == 1;
}

} // namespace

Result<QJsonObject> sealEnvelope(const SecureBytes &key, const QJsonObject &identity,
                                 const QJsonObject &payload)
{
    const QByteArray aad = envelopeAssociatedData(identity);
    if (key.size() != KeySize || aad.isEmpty())
        return invalidEnvelope();
    QByteArray plaintext = compactJson(payload);
    WipeOnExit wipe{plaintext};
    if (plaintext.size() > SizeLimit)
        return invalidEnvelope();

    QByteArray nonce(NonceSize, '\0');
    if (RAND_bytes(bytesOf(nonce), NonceSize) != 1)
        return invalidEnvelope();
    CipherContext context(EVP_CIPHER_CTX_new());
    QByteArray ciphertext(plaintext.size(), '\0');
    QByteArray tag(TagSize, '\0');
    int length = 0;
    int finalLength = 0;
    if (!context || !gcmInit(context.get(), true, key, nonce, aad)
        || EVP_EncryptUpdate(context.get(), bytesOf(ciphertext), &length, bytesOf(plaintext),
                             int(plaintext.size()))
            != 1
        || EVP_EncryptFinal_ex(context.get(), bytesOf(ciphertext) + length, &finalLength) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag.data()) != 1)
        return invalidEnvelope();

    QJsonObject envelope{{QStringLiteral("version"), 1}};
    for (const QString &member : identityTexts())
        envelope.insert(member, identity.value(member));
    envelope.insert(QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64()));
    envelope.insert(QStringLiteral("tag"), QString::fromLatin1(tag.toBase64()));
    envelope.insert(QStringLiteral("ciphertext"), QString::fromLatin1(ciphertext.toBase64()));
    if (compactJson(envelope).size() > SizeLimit)
        return invalidEnvelope();
    return envelope;
}

Result<QJsonObject> openEnvelope(const SecureBytes &key, const QJsonObject &envelope)
{
    const QByteArray aad = envelopeAssociatedData(envelope);
    const auto nonce = decodeEnvelopeField(envelope.value(QStringLiteral("nonce")), NonceSize);
    auto tag = decodeEnvelopeField(envelope.value(QStringLiteral("tag")), TagSize);
    const auto ciphertext = decodeEnvelopeField(envelope.value(QStringLiteral("ciphertext")));
    if (key.size() != KeySize || aad.isEmpty() || !nonce || !tag || !ciphertext)
        return invalidEnvelope();

    CipherContext context(EVP_CIPHER_CTX_new());
    QByteArray plaintext(ciphertext->size(), '\0');
    WipeOnExit wipe{plaintext};
    int length = 0;
    int finalLength = 0;
    if (!context || !gcmInit(context.get(), false, key, *nonce, aad)
        || EVP_DecryptUpdate(context.get(), bytesOf(plaintext), &length, bytesOf(*ciphertext),
                             int(ciphertext->size()))
            != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag->data()) != 1
        || EVP_DecryptFinal_ex(context.get(), bytesOf(plaintext) + length, &finalLength) != 1)
        return invalidEnvelope();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(plaintext, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return invalidEnvelope();
    return document.object();
}

} // namespace kvel
