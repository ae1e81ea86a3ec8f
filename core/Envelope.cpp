/*
 * Seals a JSON payload with AES-GCM and opens it again, binding the batch identity in as
 * associated data. sealEnvelope builds the associated data from the identity, serialises and
 * encrypts the payload under a fresh random nonce, and returns an object that carries the identity
 * members in clear beside the base64 nonce, tag and ciphertext. openEnvelope rebuilds the same
 * associated data from those clear members, strictly decodes the three binary fields and decrypts,
 * so a changed identity member or byte fails authentication. Plaintext buffers are wiped on every
 * way out.
 */
#include "core/Envelope.h"

#include "core/SecureBytes.h"
#include "core/StoredJson.h"
#include "platform/AesGcm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <optional>

namespace kvel {

namespace {

// Caps the serialised payload, the text of each base64 field and the finished envelope at 8 MiB.
constexpr qsizetype SizeLimit = 8 * 1024 * 1024;
constexpr int IdentityTextLimit = 200;

const QStringList &identityTexts()
{
    // This order fixes the order of the fields in the associated data, so sealing and opening must
    // read the same list.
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
    // The version has been checked to equal 1 above, so the constant stands for it in the array.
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
    // Re-encoding must give back the input exactly, which rejects text with missing padding or
    // stray low bits that the regular expression and the decoder would let through.
    if (!decoded || decoded.decoded.toBase64() != encoded)
        return std::nullopt;
    if (expectedLength >= 0 && decoded.decoded.size() != expectedLength)
        return std::nullopt;
    return decoded.decoded;
}

// Wipes a transient plaintext buffer on every way out of its scope.
struct WipeOnExit {
    // Holds a reference, so the buffer must be declared before the guard and outlive it.
    QByteArray &bytes;
    ~WipeOnExit() { wipeBytes(bytes); }
};

} // namespace

Result<QJsonObject> sealEnvelope(const SecureBytes &key, const QJsonObject &identity,
                                 const QJsonObject &payload)
{
    const QByteArray aad = envelopeAssociatedData(identity);
    if (key.size() != aesgcm::KeySize || aad.isEmpty())
        return invalidEnvelope();
    QByteArray plaintext = compactJson(payload);
    // The guard is set up before the size check, so an oversized plaintext is wiped too.
    WipeOnExit wipe{plaintext};
    if (plaintext.size() > SizeLimit)
        return invalidEnvelope();

    const std::optional<QByteArray> nonce = aesgcm::randomNonce();
    if (!nonce)
        return invalidEnvelope();
    const std::optional<aesgcm::Sealed> sealed = aesgcm::seal(key.data(), *nonce, aad, plaintext);
    if (!sealed)
        return invalidEnvelope();

    QJsonObject envelope{{QStringLiteral("version"), 1}};
    for (const QString &member : identityTexts())
        envelope.insert(member, identity.value(member));
    envelope.insert(QStringLiteral("nonce"), QString::fromLatin1(nonce->toBase64()));
    envelope.insert(QStringLiteral("tag"), QString::fromLatin1(sealed->tag.toBase64()));
    envelope.insert(QStringLiteral("ciphertext"), QString::fromLatin1(sealed->ciphertext.toBase64()));
    // Base64 grows each binary field by about a third, so a payload under the limit can still give
    // an envelope over it.
    if (compactJson(envelope).size() > SizeLimit)
        return invalidEnvelope();
    return envelope;
}

Result<QJsonObject> openEnvelope(const SecureBytes &key, const QJsonObject &envelope)
{
    // The associated data comes from the envelope's own clear members; a changed member makes
    // aesgcm::open fail rather than decrypt.
    const QByteArray aad = envelopeAssociatedData(envelope);
    const auto nonce = decodeEnvelopeField(envelope.value(QStringLiteral("nonce")), aesgcm::NonceSize);
    const auto tag = decodeEnvelopeField(envelope.value(QStringLiteral("tag")), aesgcm::TagSize);
    const auto ciphertext = decodeEnvelopeField(envelope.value(QStringLiteral("ciphertext")));
    if (key.size() != aesgcm::KeySize || aad.isEmpty() || !nonce || !tag || !ciphertext)
        return invalidEnvelope();

    std::optional<QByteArray> plaintext = aesgcm::open(key.data(), *nonce, aad, *ciphertext, *tag);
    if (!plaintext)
        return invalidEnvelope();
    WipeOnExit wipe{*plaintext};

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*plaintext, &parseError);
    // A plaintext that decrypts but is not a JSON object is still rejected, with the same error as
    // every other failure.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return invalidEnvelope();
    return document.object();
}

} // namespace kvel
