#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"

#include <QByteArray>
#include <QString>

namespace kvel {

// 32 random bytes: a fresh installation key.
Result<SecureBytes> makeRandomKey();

// 32 random bytes in padded Base64 (44 characters).
Result<QString> makeNonce();

// The 32 bytes of a canonical 44-character nonce or proof text, else empty.
QByteArray decodeNonce(const QString &text);

// HMAC-SHA256 under the 32-byte key over label, role ("client" or "server"), "/",
// server nonce bytes and client nonce bytes, in padded Base64.
Result<QString> computeProof(const SecureBytes &key, const QString &role, const QString &serverNonce,
                             const QString &clientNonce);

// Constant-time check of a received proof.
bool verifyProof(const SecureBytes &key, const QString &role, const QString &serverNonce,
                 const QString &clientNonce, const QString &proof);

} // namespace kvel
