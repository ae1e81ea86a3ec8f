/*
 * Builds the credential-store reference of a registration secret, checks and decodes its Base64
 * sealing key, and turns secret text into SecureBytes, wiping each temporary QByteArray copy.
 */
#include "cloud/RegistrationSecret.h"

#include <QCryptographicHash>

namespace kvel {

QString registrationSecretReference(const QString &queueId, const QString &keyId)
{
    const QByteArray digest =
        QCryptographicHash::hash((queueId + QLatin1Char(':') + keyId).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("cloud_") + QString::fromLatin1(digest.toHex());
}

bool isRegistrationKeyText(const QJsonValue &text)
{
    if (!text.isString())
        return false;
    QByteArray encoded = text.toString().toLatin1();
    QByteArray decoded = QByteArray::fromBase64(encoded);
    QByteArray reencoded = decoded.toBase64();
    // The exact re-encoding comparison refuses unpadded or whitespace-bearing text and text with
    // stray trailing bits, all of which fromBase64 alone would decode.
    const bool canonical = decoded.size() == registrationKeyBytes && reencoded == encoded;
    wipeBytes(encoded);
    wipeBytes(decoded);
    wipeBytes(reencoded);
    return canonical;
}

SecureBytes secretBytes(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    SecureBytes bytes(utf8);
    wipeBytes(utf8);
    return bytes;
}

SecureBytes registrationKey(const QJsonObject &secret)
{
    QByteArray encoded = secret.value(QStringLiteral("key")).toString().toLatin1();
    QByteArray decoded = QByteArray::fromBase64(encoded);
    SecureBytes key(decoded);
    wipeBytes(encoded);
    wipeBytes(decoded);
    return key;
}

QDateTime storedTime(const QJsonValue &value)
{
    return value.isString() ? QDateTime::fromString(value.toString(), Qt::ISODateWithMs) : QDateTime();
}

} // namespace kvel
