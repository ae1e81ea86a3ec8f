#pragma once

#include "base/Result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace kvel {

// The signed printer support catalog of each cloud server, kept in the printer-support
// folder: the server's signing identity, pinned on first use and replaced only after a
// fresh sign-in, and the last verified catalog with the identity that verified it.
// Reads never fail (a missing, oversized, linked or invalid file counts as absent);
// files are written owner-only and atomically. Main thread only.
// A stored catalog counts only while the identity that signed it is the pinned one.

// folder/<sha256 of origin>-<kind>.json for the kinds "trust" and "catalog".
QString supportStorePath(const QString &folder, const QString &origin, const QString &kind);

// The catalog inside a signed envelope {"keyId", "payload", "signature"}, verified with
// the PEM public key and key id of its signing identity, and validated.
Result<QJsonObject> verifyCatalogEnvelope(const QJsonObject &envelope, const QByteArray &publicKeyPem,
                                          const QString &keyId);
bool isValidSigningIdentity(const QJsonObject &identity);

QJsonObject readStoredJson(const QString &path, qsizetype limit);
Result<QJsonObject> writeStoredJson(const QString &folder, const QString &path, const QJsonObject &object);

QJsonObject readTrustedIdentity(const QString &folder, const QString &origin);
// The refusal of a server's new signing identity without a fresh sign-in.
Error newSigningKeyError();
// Trusts identity on first use, when its key is the trusted one, or after a fresh
// sign-in; otherwise "authentication-required" and the trusted identity stays.
Result<QJsonObject> trustSigningIdentity(const QString &folder, const QString &origin,
                                         const QJsonObject &identity, bool freshAuthentication);
bool hasVerifiedCatalog(const QString &folder, const QString &origin);
// The verified stored catalog, or the built-in one.
QJsonObject loadVerifiedCatalog(const QString &folder, const QString &origin);
// Verifies a downloaded envelope with the trusted identity and keeps it; a lower or
// equal revision than the catalog stored under that identity, with other content, is
// refused as a rollback.
Result<QJsonObject> storeVerifiedCatalog(const QString &folder, const QString &origin,
                                         const QJsonObject &envelope);

} // namespace kvel
