#pragma once

#include "core/SecureBytes.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kvel {

// Number of bytes of the key that seals forwarded readings.
constexpr int registrationKeyBytes = 32;

// Where the registration secret (the server's registration result: bearer token,
// sealing key and identity) lives in the credential store: "cloud_" and the hex
// SHA-256 of queueId:keyId, so a new queue or key never overwrites an older secret.
QString registrationSecretReference(const QString &queueId, const QString &keyId);

// True when text is the canonical padded Base64 of exactly 32 bytes.
bool isRegistrationKeyText(const QJsonValue &text);

// The UTF-8 bytes of a secret text (a bearer token), with no other copy left behind.
SecureBytes secretBytes(const QString &text);

// The secret's 32-byte sealing key, decoded from its Base64 "key".
SecureBytes registrationKey(const QJsonObject &secret);

// A stored time of the cloud state (ISO 8601 with milliseconds); invalid when the value
// is missing, not a text or not a time.
QDateTime storedTime(const QJsonValue &value);

} // namespace kvel
