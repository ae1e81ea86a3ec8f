/*
 * Checks legacy secrets against the migration's copies, stores them in the credential store under
 * a name tied to this migration, and records that name in the working copy. importSecret runs only
 * in the "importing" phase: it validates the secret, stores the normalised JSON, reads it back and
 * validates it again, and only then writes the reference into the working printers or cloud
 * database. verifyCredentials walks every printer of a copy and the preserved cloud registration.
 * For each one it requires a persistently stored credential that still validates and a recorded
 * reference that matches. credentialReference is deterministic, so importing the same credential
 * again reuses the same name.
 */
#include "cloud/RegistrationSecret.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/Records.h"
#include "core/StoreSql.h"
#include "core/StoredJson.h"
#include "migration/ChangeDetection.h"
#include "migration/MigrationSql.h"
#include "migration/UpgradeImpl.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace kvel {

namespace {

// Largest serialized secret in bytes; validateCredential rejects larger and empty secrets before
// parsing.
constexpr std::size_t SecretLimit = 65536;
// Longest cloud token accepted, counted in QString characters.
constexpr int TokenLimit = 4096;

// Cloud secret members that must be non-empty in the preserved registration and equal to it in the
// secret.
const char *const cloudIdentity[] = {"collectorId", "customerId", "serverId", "keyId"};

Error credentialsError(const char *message)
{
    return Error{QStringLiteral("credentials-unavailable"), QString::fromLatin1(message)};
}

// The temporary plain-text copy is wiped before the parse result is checked, so it is gone even
// when the secret is malformed or not a JSON object.
QJsonObject parseSecret(const SecureBytes &secret)
{
    QByteArray text = secret.toByteArray();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    wipeBytes(text);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Invalid stored record")};
    return document.object();
}

// The intermediate plain buffer is wiped once its bytes are in SecureBytes.
SecureBytes secureJson(const QJsonObject &object)
{
    QByteArray text = compactJson(object);
    SecureBytes bytes(text);
    wipeBytes(text);
    return bytes;
}

// Accepts the secret only if every identity member matches the preserved state, the key passes
// isRegistrationKeyText, and the token is a string of 1 to 4096 characters. It then returns the
// secret unchanged.
QJsonObject checkCloudSecret(const QJsonObject &secret, const QJsonObject &preserved)
{
    for (const char *member : cloudIdentity) {
        const QJsonValue value = preserved.value(QLatin1String(member));
        if (value.toString().isEmpty() || value != secret.value(QLatin1String(member)))
            throw Error{QStringLiteral("credential-identity"),
                        QStringLiteral("Cloud credential identity does not match the preserved registration")};
    }
    const QJsonValue token = secret.value(QStringLiteral("token"));
    if (!isRegistrationKeyText(secret.value(QStringLiteral("key"))) || !token.isString()
        || token.toString().isEmpty() || token.toString().size() > TokenLimit)
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid cloud migration credentials")};
    return secret;
}

} // namespace

// Example: kind "printer" and id "7" hash "printer:7", giving "migration_", the manifest id, "_"
// and 64 hex characters; another migration's id yields another name.
QString Upgrade::Impl::credentialReference(const QString &kind, const QString &id) const
{
    const QByteArray digest = QCryptographicHash::hash((kind + u':' + id).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("migration_") + manifest.value(QStringLiteral("id")).toString() + u'_'
           + QString::fromLatin1(digest.toHex());
}

// Size is checked first, then the secret is parsed. A printer secret is checked against the
// version in that printer's stored config, and a cloud secret only for id "1" against the copy's
// cloud state; any other kind or cloud id throws.
QJsonObject Upgrade::Impl::validateCredential(const QString &kind, const QString &id, const SecureBytes &secret,
                                              const QString &copyKind) const
{
    if (secret.isEmpty() || secret.size() > SecretLimit)
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid migration credential size")};
    const QJsonObject object = parseSecret(secret);
    if (kind == QLatin1String("printer")) {
        const Connection printers = openDatabase(upgradePath(copyKind, QStringLiteral("printers.sqlite")), true);
        Statement config = prepareBound(printers, "SELECT config FROM printers WHERE id=?", {id});
        // An id with no row in the copy is refused even when the secret itself parses.
        if (!stepRow(config))
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Unknown migrated printer")};
        const QJsonObject stored = parseStoredObject(columnBytes(config, 0));
        return unwrap(validateCredentials(object, stored.value(QStringLiteral("version")).toString()));
    }
    if (kind == QLatin1String("cloud") && id == QLatin1String("1"))
        return checkCloudSecret(object, readCloudState(upgradePath(copyKind, QStringLiteral("cloud.sqlite"))));
    throw Error{QStringLiteral("invalid-input"), QStringLiteral("Unknown migration credential kind")};
}

QJsonObject Upgrade::Impl::importSecret(const QString &kind, const QString &id, SecureBytes secret)
{
    if (manifest.value(QStringLiteral("phase")).toString() != QLatin1String("importing"))
        throw Error{QStringLiteral("migration-session"), QStringLiteral("Secret import is not armed")};
    // Validated against the working copy, where the reference will be written; the caller's secret
    // is cleared straight after.
    const QJsonObject normalised = validateCredential(kind, id, secret, QStringLiteral("working"));
    secret.clear();
    const QString reference = credentialReference(kind, id);

    // Any storage mode other than "persistent" is refused with credentials-unavailable.
    if (unwrap(credentials.store(reference, secureJson(normalised))) != QLatin1String("persistent"))
        throw credentialsError("Unlock OS credential storage before completing migration");
    // Round trip: the stored bytes are read back and revalidated, and the result must equal what
    // was stored, so altered or lost data fails here rather than after activation.
    const SecureBytes stored = unwrap(credentials.read(reference));
    if (validateCredential(kind, id, stored, QStringLiteral("working")) != normalised)
        throw credentialsError("Imported credential did not survive secure storage");

    // A kind other than printer reaches this line only as cloud "1", since validateCredential
    // throws for everything else.
    const QString working = upgradePath(QStringLiteral("working"), kind == QLatin1String("printer")
                                                                       ? QStringLiteral("printers.sqlite")
                                                                       : QStringLiteral("cloud.sqlite"));
    if (kind == QLatin1String("printer")) {
        // Upsert keyed on printerId: importing the same printer twice leaves one row, pointing at
        // the reference derived for it.
        run(openDatabase(working, false),
            "INSERT INTO native_credentials VALUES(?,?) ON CONFLICT(printerId) DO UPDATE SET reference=excluded.reference",
            {id, reference});
    } else {
        // These three members are exactly the ones verifyCopies leaves out when it compares the
        // working cloud state with its backup.
        QJsonObject state = readCloudState(working);
        state.insert(QStringLiteral("credentialRef"), reference);
        state.insert(QStringLiteral("credentialMode"), QStringLiteral("persistent"));
        state.insert(QStringLiteral("generation"), 1);
        CloudStore store(working);
        unwrap(store.saveState(state));
    }
    return QJsonObject{{QStringLiteral("imported"), true}};
}

// copyKind selects which copies are read; each stored secret is read back and revalidated, not
// only looked up.
void Upgrade::Impl::verifyCredentials(const QString &copyKind) const
{
    const Connection printers = openDatabase(upgradePath(copyKind, QStringLiteral("printers.sqlite")), true);
    Statement ids = kvel::prepare(printers, "SELECT id FROM printers");
    while (stepRow(ids)) {
        const QString id = columnText(ids, 0);
        const QString reference = credentialReference(QStringLiteral("printer"), id);
        if (credentials.mode(reference) != QLatin1String("persistent"))
            throw credentialsError("Recover or reenter every printer credential before completing migration");
        validateCredential(QStringLiteral("printer"), id, unwrap(credentials.read(reference)), copyKind);
        Statement recorded = prepareBound(printers, "SELECT reference FROM native_credentials WHERE printerId=?", {id});
        if (!stepRow(recorded) || columnText(recorded, 0) != reference)
            throw credentialsError("Printer credential import is incomplete");
    }

    const QJsonObject state = readCloudState(upgradePath(copyKind, QStringLiteral("cloud.sqlite")));
    // No collector id means no cloud registration was preserved, so no cloud credential is
    // required.
    if (state.value(QStringLiteral("collectorId")).toString().isEmpty())
        return;
    const QString reference = credentialReference(QStringLiteral("cloud"), QStringLiteral("1"));
    // The cloud state must name this migration's reference, and the store must hold that reference
    // persistently.
    if (credentials.mode(reference) != QLatin1String("persistent")
        || state.value(QStringLiteral("credentialRef")) != QJsonValue(reference))
        throw credentialsError("Recover cloud credentials before completing migration");
    validateCredential(QStringLiteral("cloud"), QStringLiteral("1"), unwrap(credentials.read(reference)), copyKind);
}

} // namespace kvel
