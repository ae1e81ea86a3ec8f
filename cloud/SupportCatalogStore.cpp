/*
 * Keeps, for each cloud server origin, a pinned signing identity and the last catalog envelope it
 * verified, in two JSON files whose names hash the origin. trustSigningIdentity pins an identity
 * and replaces a different one only when freshAuthentication is set. storeVerifiedCatalog needs a
 * pin, checks a downloaded envelope against it, refuses a non-increasing revision with other
 * content, and writes the envelope with the pin as its manifest. storedCatalog checks the stored
 * file against the current pin on every read, so hasVerifiedCatalog and loadVerifiedCatalog never
 * go by the file alone. Reads give empty results on any problem, and loadVerifiedCatalog falls
 * back to builtInProfiles.
 */
#include "cloud/SupportCatalogStore.h"

#include "cloud/Ed25519.h"
#include "core/JsonKeys.h"
#include "core/StoredJson.h"
#include "monitoring/PrinterProfiles.h"
#include "platform/PrivateFile.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <cmath>

namespace kvel {

namespace {

constexpr qsizetype trustLimit = 12288;
// Higher than envelopeLimit, which leaves room for the manifest stored next to the envelope in the
// catalog file.
constexpr qsizetype catalogFileLimit = 280000;
constexpr qsizetype envelopeLimit = 262144;
constexpr qsizetype publicKeyLimit = 8192;
// Revisions must be whole numbers from 1 up to this bound, as isValidSigningIdentity checks.
constexpr double maxRevision = 9007199254740991.0;
// Ed25519 signatures are 64 bytes, so any other decoded length is refused before verification.
constexpr qsizetype signatureSize = 64;

const QString keyIdKey = QStringLiteral("keyId");
const QString publicKeyKey = QStringLiteral("publicKey");
const QString serverIdKey = QStringLiteral("serverId");
const QString revisionKey = QStringLiteral("revision");
const QString manifestKey = QStringLiteral("manifest");
const QString envelopeKey = QStringLiteral("envelope");

Error invalidProfile(const char *message)
{
    // Every envelope failure has the code "invalid-profile", and only the message tells which
    // check failed.
    return Error{QStringLiteral("invalid-profile"), QString::fromLatin1(message)};
}

// Only the canonical padded form: decoding and encoding again gives the same text.
std::optional<QByteArray> canonicalBase64(const QString &text)
{
    const QByteArray encoded = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again rejects unpadded or otherwise non-canonical text: "QQ" decodes to "A", but
    // that encodes as "QQ==", so "QQ" is refused.
    if (!decoded || decoded.decoded.toBase64() != encoded)
        return std::nullopt;
    return decoded.decoded;
}

bool isBoundedText(const QJsonValue &value, qsizetype maximum)
{
    // Needs a non-empty string of at most maximum characters, so a number, null or empty string
    // fails.
    return value.isString() && !value.toString().isEmpty() && value.toString().size() <= maximum;
}

QByteArray publicKeyOf(const QJsonObject &identity)
{
    // A missing or non-string publicKey gives empty bytes.
    return identity.value(publicKeyKey).toString().toUtf8();
}

// Only the checked keys are pinned: whatever else a manifest carries, the trust file
// stays small enough to be read back.
QJsonObject pinnedForm(const QJsonObject &identity)
{
    QJsonObject pinned;
    // A key missing from identity stays missing, because QJsonObject removes a key when it is
    // given an undefined value.
    for (const QString &key : {QStringLiteral("schemaVersion"), serverIdKey, keyIdKey, publicKeyKey, revisionKey})
        pinned.insert(key, identity.value(key));
    return pinned;
}

Error invalidIdentity()
{
    return Error{QStringLiteral("invalid-response"), QStringLiteral("Invalid support signing identity")};
}

bool isSameSigner(const QJsonObject &identity, const QJsonObject &other)
{
    // Compares server, key id and key but not revision, so a new revision under the same key keeps
    // the pin without a new sign-in.
    return identity.value(serverIdKey) == other.value(serverIdKey) && identity.value(keyIdKey) == other.value(keyIdKey)
        && identity.value(publicKeyKey) == other.value(publicKeyKey);
}

// The stored catalog file when it was signed under the pinned identity and verifies:
// the verified catalog, else nothing. Once a sign-in pins another key, a catalog of
// the previous one is no longer the server's word.
std::optional<QJsonObject> storedCatalog(const QString &folder, const QString &origin)
{
    const QJsonObject trusted = readTrustedIdentity(folder, origin);
    // Without a valid pin nothing stored counts, even a file that verifies with its own key.
    if (trusted.isEmpty())
        return std::nullopt;
    const QJsonObject file = readStoredJson(supportStorePath(folder, origin, QStringLiteral("catalog")),
                                            catalogFileLimit);
    const QJsonObject manifest = file.value(manifestKey).toObject();
    // The stored manifest must be a valid identity and match the pin in server, key id and key,
    // though its revision may differ from the pin's.
    if (!isValidSigningIdentity(manifest) || !isSameSigner(manifest, trusted))
        return std::nullopt;
    const auto catalog = verifyCatalogEnvelope(file.value(envelopeKey).toObject(), publicKeyOf(manifest),
                                               manifest.value(keyIdKey).toString());
    if (isError(catalog))
        return std::nullopt;
    return std::get<QJsonObject>(catalog);
}

} // namespace

QString supportStorePath(const QString &folder, const QString &origin, const QString &kind)
{
    // Any characters in origin become a fixed-length name: kind "trust" gives folder/<64 hex
    // digits>-trust.json.
    const QByteArray digest = QCryptographicHash::hash(origin.toUtf8(), QCryptographicHash::Sha256).toHex();
    return folder + QLatin1Char('/') + QString::fromLatin1(digest) + QLatin1Char('-') + kind
        + QStringLiteral(".json");
}

Result<QJsonObject> verifyCatalogEnvelope(const QJsonObject &envelope, const QByteArray &publicKeyPem,
                                          const QString &keyId)
{
    const QJsonValue payloadText = envelope.value(QStringLiteral("payload"));
    const QJsonValue signatureText = envelope.value(QStringLiteral("signature"));
    // Needs exactly the three keys, the expected key id, string fields and a compact size within
    // envelopeLimit, all checked before anything is decoded.
    if (!hasOnlyKeys(envelope, {keyIdKey, u"payload", u"signature"}) || envelope.value(keyIdKey) != keyId
        || !payloadText.isString() || !signatureText.isString()
        || compactJson(envelope).size() > envelopeLimit)
        return invalidProfile("Invalid printer support profile");

    const auto payload = canonicalBase64(payloadText.toString());
    const auto signature = canonicalBase64(signatureText.toString());
    // The signature covers the decoded payload bytes, so the JSON is parsed only after they
    // verify.
    if (!payload || !signature || signature->size() != signatureSize)
        return invalidProfile("Invalid catalog encoding");
    if (!verifyEd25519(publicKeyPem, *payload, *signature))
        return invalidProfile("Invalid catalog signature");

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return invalidProfile("Invalid printer support profile");
    // The verified object still goes through validateProfileCatalog with this collector's version,
    // and that result is returned.
    return validateProfileCatalog(document.object(), kCollectorVersion.toString());
}

bool isValidSigningIdentity(const QJsonObject &identity)
{
    // revision must be a JSON number that is whole and from 1 to maxRevision: 3.0 passes, while
    // 2.5, 0 and the string "3" fail.
    const QJsonValue revision = identity.value(revisionKey);
    if (!revision.isDouble())
        return false;
    const QJsonValue schemaVersion = identity.value(QStringLiteral("schemaVersion"));
    const double number = revision.toDouble();
    // schemaVersion must be exactly 1, serverId at most 200 characters, keyId at most 100, and the
    // key text at most publicKeyLimit UTF-8 bytes. The PEM check comes last.
    return schemaVersion.isDouble() && schemaVersion.toDouble() == 1.0
        && isBoundedText(identity.value(serverIdKey), 200) && isBoundedText(identity.value(keyIdKey), 100)
        && identity.value(publicKeyKey).isString() && publicKeyOf(identity).size() <= publicKeyLimit
        && std::floor(number) == number && number >= 1.0 && number <= maxRevision
        && isEd25519PublicKeyPem(publicKeyOf(identity));
}

QJsonObject readStoredJson(const QString &path, qsizetype limit)
{
    const std::optional<QByteArray> bytes = readBoundedFile(path, limit);
    // Whenever readBoundedFile gives nothing, or the JSON is malformed or not an object, the
    // result is an empty object, which callers treat as absent.
    if (!bytes)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    return document.isObject() ? document.object() : QJsonObject();
}

Result<QJsonObject> writeStoredJson(const QString &folder, const QString &path, const QJsonObject &object)
{
    // The file is always directly inside the folder; writePrivateFile refuses a
    // symbolic link as either, creates the folder and closes it to others.
    if (!path.startsWith(folder + QLatin1Char('/')) || !writePrivateFile(path, compactJson(object)))
        return Error{QStringLiteral("storage"), QStringLiteral("Could not store printer support settings")};
    // Returns the object that was written, so callers can pass it on as their own result.
    return object;
}

QJsonObject readTrustedIdentity(const QString &folder, const QString &origin)
{
    const QJsonObject identity = readStoredJson(supportStorePath(folder, origin, QStringLiteral("trust")), trustLimit);
    // A trust file that fails validation counts as no pin, so the next trustSigningIdentity
    // replaces it without a fresh sign-in.
    return isValidSigningIdentity(identity) ? identity : QJsonObject();
}

Error newSigningKeyError()
{
    return Error{QStringLiteral("authentication-required"),
                 QStringLiteral("Sign in again to accept updated printer support")};
}

Result<QJsonObject> trustSigningIdentity(const QString &folder, const QString &origin,
                                         const QJsonObject &identity, bool freshAuthentication)
{
    const QJsonObject pinned = pinnedForm(identity);
    // Validity is checked on the whole identity, but only the pinned form is measured and written.
    if (!isValidSigningIdentity(identity) || compactJson(pinned).size() > trustLimit)
        return invalidIdentity();
    const QJsonObject trusted = readTrustedIdentity(folder, origin);
    // With no valid pin, or the same signer, the identity is written at once. A different signer
    // needs freshAuthentication, and without it the old pin stays as it was.
    if (!trusted.isEmpty() && !isSameSigner(trusted, identity) && !freshAuthentication)
        return newSigningKeyError();
    return writeStoredJson(folder, supportStorePath(folder, origin, QStringLiteral("trust")), pinned);
}

bool hasVerifiedCatalog(const QString &folder, const QString &origin)
{
    return storedCatalog(folder, origin).has_value();
}

QJsonObject loadVerifiedCatalog(const QString &folder, const QString &origin)
{
    // A missing or failing stored catalog gives the built-in profiles, so the result is never
    // empty here.
    return storedCatalog(folder, origin).value_or(builtInProfiles());
}

Result<QJsonObject> storeVerifiedCatalog(const QString &folder, const QString &origin, const QJsonObject &envelope)
{
    const QJsonObject trusted = readTrustedIdentity(folder, origin);
    // Without a pin there is no key to verify with, so nothing is stored.
    if (trusted.isEmpty())
        return Error{QStringLiteral("authentication-required"),
                     QStringLiteral("Authenticate before updating printer support")};
    const auto verified = verifyCatalogEnvelope(envelope, publicKeyOf(trusted), trusted.value(keyIdKey).toString());
    if (isError(verified))
        return verified;
    const QJsonObject catalog = std::get<QJsonObject>(verified);

    const QString path = supportStorePath(folder, origin, QStringLiteral("catalog"));
    // Compared only with a stored catalog that still verifies under the pin. If stored revision is
    // 5, an identical revision-5 envelope returns the stored catalog. Revision 4, or a different
    // revision-5 envelope, is refused as a rollback. A missing revision reads as 0.
    if (const auto current = storedCatalog(folder, origin);
        current && current->value(revisionKey).toInteger() >= catalog.value(revisionKey).toInteger()) {
        if (readStoredJson(path, catalogFileLimit).value(envelopeKey).toObject() == envelope)
            return *current;
        return Error{QStringLiteral("catalog-rollback"), QStringLiteral("Support catalog revision did not increase")};
    }
    // A new catalog is kept only when its revision equals the pinned identity's revision, so the
    // stored manifest always matches the catalog beside it.
    if (catalog.value(revisionKey) != trusted.value(revisionKey))
        return Error{QStringLiteral("invalid-response"),
                     QStringLiteral("Support catalog revision changed during download")};
    // The pinned identity is stored as the manifest, and storedCatalog later compares that
    // manifest with the pin.
    const auto written = writeStoredJson(folder, path, QJsonObject{{manifestKey, trusted}, {envelopeKey, envelope}});
    if (isError(written))
        return errorOf(written);
    return catalog;
}

} // namespace kvel
