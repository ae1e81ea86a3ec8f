#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// AES-256-GCM with a 12-byte nonce and a 16-byte tag: the one sealing of the
// system, for stored secrets and for cloud envelopes alike.
namespace kvel::aesgcm {

inline constexpr int KeySize = 32;
inline constexpr int NonceSize = 12;
inline constexpr int TagSize = 16;

struct Sealed {
    QByteArray ciphertext;  // as long as the plaintext
    QByteArray tag;
};

// key is KeySize bytes, nonce NonceSize bytes; the associated data is
// authenticated, not encrypted. Nothing on any failure.
std::optional<Sealed> seal(const unsigned char *key, QByteArrayView nonce, QByteArrayView associatedData,
                           QByteArrayView plaintext);

// The plaintext, at its exact size so the caller's wipe reaches every byte;
// nothing (and no plaintext left behind) when the tag does not verify.
std::optional<QByteArray> open(const unsigned char *key, QByteArrayView nonce, QByteArrayView associatedData,
                               QByteArrayView ciphertext, QByteArrayView tag);

// A fresh random nonce, or nothing when the random source fails.
std::optional<QByteArray> randomNonce();

} // namespace kvel::aesgcm
