#pragma once

#include "core/SecureBytes.h"

#include <QByteArray>

#include <optional>

namespace kvel {

// Pure Ed25519 (no pre-hash) over libcrypto's one-shot interface.

// True when pem holds a SubjectPublicKeyInfo of an Ed25519 key.
bool isEd25519PublicKeyPem(const QByteArray &pem);
// True only for a signature that verifies under the PEM key; any fault is false.
bool verifyEd25519(const QByteArray &publicKeyPem, const QByteArray &message, const QByteArray &signature);

// A new raw 32-byte private key; nothing when the generator fails.
std::optional<SecureBytes> generateEd25519PrivateKey();
// The raw 32-byte public key of a raw private key.
std::optional<QByteArray> ed25519PublicKey(const SecureBytes &privateKey);
// The 64-byte signature of message.
std::optional<QByteArray> signEd25519(const SecureBytes &privateKey, const QByteArray &message);

} // namespace kvel
