#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kvel {

// Per-user protection of stored secrets: AES-256-GCM under a 32-byte master key kept
// in its own owner-only folder outside the data directory, so a copied data directory
// cannot be opened elsewhere. The key file "master.key" must be a regular file of
// exactly 32 bytes, owned by the current user, with no group or other permission
// bits and a single link; it is checked on every use and never replaced.

// "kvel-inkrow-native" under XDG_CONFIG_HOME, or under ~/.config when that is unset
// or not absolute.
QString defaultMasterKeyFolder();

// Seals plaintext under the master key in keyFolder; with createKey the folder
// (0700) and the key (0600) are made when they do not exist yet. Nothing on any
// failure.
std::optional<QByteArray> protectSecret(const QString &keyFolder, QByteArrayView plaintext,
                                        bool createKey = true);

// Opens a blob sealed by protectSecret; never creates a key. The caller owns the
// plaintext and wipes it. Nothing when the key is missing or unfit, or the blob was
// altered or sealed under another key.
std::optional<QByteArray> unprotectSecret(const QString &keyFolder, QByteArrayView blob);

} // namespace kvel
