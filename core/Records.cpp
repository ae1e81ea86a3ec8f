/*
 * Validates and normalizes JSON records at the store boundary: printer configs, SNMP credentials,
 * settings, poll snapshots and IDs. Each validator returns an "invalid-input" Error at the first
 * check that fails. The config, credentials and settings validators rebuild the object from the
 * accepted keys only, with selected texts trimmed, while validateSnapshot returns its input
 * unchanged once it passes. Shared helpers check trimmed or raw text length, whole numbers within
 * a range, ISO timestamps, fixed word lists, hosts and counter OIDs. Each regular expression is a
 * function-local static that must match the whole value.
 */
#include "core/Records.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace kvel {

namespace {

// 2^53-1 is the largest integer that a double holds exactly, so whole-number ranges stop here.
constexpr double MaxSafeInteger = 9007199254740991.0;

// Patterns match the whole value; anchoredPattern (unlike "^...$") refuses a
// trailing line feed.
QRegularExpression wholePattern(const char *pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
}

const QRegularExpression &idPattern()
{
    // IDs are one or more ASCII letters, digits, underscores or hyphens, with no dots or spaces.
    static const QRegularExpression pattern = wholePattern("[a-zA-Z0-9_-]+");
    return pattern;
}

const QRegularExpression &oidPattern()
{
    // The first arc must be 0, 1 or 2, followed by at least one dotted arc. Arc count and arc size
    // are checked in isCounterOid.
    static const QRegularExpression pattern = wholePattern("[012](?:\\.[0-9]+)+");
    return pattern;
}

bool matches(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

Error invalid(const char *what)
{
    return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid ") + QLatin1String(what)};
}

Error invalidSettingsOrCredentials()
{
    return invalid("settings or credentials");
}

// The length is measured after trimming, so whitespace-only text fails. The caller trims again
// when it stores the value.
bool isBoundedText(const QJsonValue &value, qsizetype max)
{
    if (!value.isString())
        return false;
    const QString trimmed = value.toString().trimmed();
    return !trimmed.isEmpty() && trimmed.size() <= max;
}

// The length is measured on the raw text, spaces included, between min and 255 characters.
bool isTextOfLength(const QJsonValue &value, qsizetype min)
{
    if (!value.isString())
        return false;
    const qsizetype size = value.toString().size();
    return size >= min && size <= 255;
}

bool isWholeNumber(const QJsonValue &value, double min, double max)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Any JSON number is a double, so the truncation test is what refuses fractions: 80.0 passes
    // as a port, but 80.5 does not.
    return std::isfinite(number) && std::trunc(number) == number && number >= min && number <= max;
}

bool isIsoTimestamp(const QJsonValue &value)
{
    // ISODateWithMs also accepts timestamps without milliseconds.
    return value.isString() && QDateTime::fromString(value.toString(), Qt::ISODateWithMs).isValid();
}

bool isOneOf(const QJsonValue &value, std::initializer_list<const char *> words)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    for (const char *word : words) {
        if (text == QLatin1String(word))
            return true;
    }
    return false;
}

bool isValidHost(const QString &host)
{
    QHostAddress address;
    if (address.setAddress(host)) {
        // QHostAddress also takes short and octal IPv4 forms ("10.1" is 10.0.0.1,
        // "010.0.0.1" is 8.0.0.1); polling another address than the one typed is
        // worse than refusing it, so only the canonical dotted quad is an IPv4 address.
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString() == host;
        // IPv6 addresses are accepted in any form the parser reads.
        return true;
    }
    static const QRegularExpression digitsAndDots = wholePattern("[0-9.]+");
    if (matches(digitsAndDots, host))
        return false;
    // Each label is 1 to 63 characters and neither starts nor ends with a hyphen.
    static const QRegularExpression label =
        wholePattern("[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?");
    // Keeping empty parts makes "printer.local." and "a..b" fail, because their empty labels do
    // not match.
    const QStringList labels = host.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (const QString &part : labels) {
        if (!matches(label, part))
            return false;
    }
    return true;
}

bool isCounterOid(const QString &oid)
{
    if (!matches(oidPattern(), oid))
        return false;
    const QStringList arcs = oid.split(QLatin1Char('.'));
    // An OID has 3 to 128 arcs, so "1.3" is refused here even though it passes the pattern.
    if (arcs.size() < 3 || arcs.size() > 128)
        return false;
    QList<quint64> numbers;
    for (const QString &arc : arcs) {
        bool ok = false;
        const quint64 number = arc.toULongLong(&ok);
        // Each arc must fit in 32 bits, for example at most 4294967295.
        if (!ok || number > 4294967295ULL)
            return false;
        numbers.append(number);
    }
    // Under first arc 0 or 1, the second arc is at most 39, so "1.40.1" is refused while "2.999.1"
    // is accepted.
    return numbers[0] == 2 || numbers[1] <= 39;
}

} // namespace

Result<QJsonObject> validatePrinterConfig(const QJsonObject &config)
{
    const QJsonValue id = config.value(QLatin1String("id"));
    // The ID is trimmed before the pattern check and stored trimmed.
    if (!isBoundedText(id, 100) || !matches(idPattern(), id.toString().trimmed()))
        return invalid("printer ID");

    const QJsonValue name = config.value(QLatin1String("name"));
    const QJsonValue host = config.value(QLatin1String("host"));
    if (!isBoundedText(name, 120) || !isBoundedText(host, 255))
        return invalid("printer name or host");
    const QString trimmedHost = host.toString().trimmed();
    // The host is checked and stored in its trimmed form.
    if (!isValidHost(trimmedHost))
        return invalid("host");

    const QJsonValue port = config.value(QLatin1String("port"));
    if (!isWholeNumber(port, 1, 65535))
        return invalid("port");

    const QJsonValue version = config.value(QLatin1String("version"));
    if (!isOneOf(version, {"1", "2c", "3"}))
        return invalid("SNMP version");

    QJsonObject result{
        {QStringLiteral("id"), id.toString().trimmed()},
        {QStringLiteral("name"), name.toString().trimmed()},
        {QStringLiteral("host"), trimmedHost},
        {QStringLiteral("port"), port},
        {QStringLiteral("version"), version},
    };

    if (config.contains(QLatin1String("counterOids"))) {
        const QJsonValue counterOids = config.value(QLatin1String("counterOids"));
        if (!counterOids.isObject())
            return invalid("counter OIDs");
        const QJsonObject oids = counterOids.toObject();
        const QJsonValue unit = oids.value(QLatin1String("unit"));
        if (!isOneOf(unit, {"impressions", "sheets"}))
            return invalid("counter unit");
        QJsonObject accepted{{QStringLiteral("unit"), unit}};
        for (const char *key : {"color", "mono", "total"}) {
            const QJsonValue oid = oids.value(QLatin1String(key));
            // A missing OID or an exactly empty OID is skipped. Whitespace-only text is not
            // skipped and fails the next check.
            if (oid.isUndefined() || oid == QJsonValue(QString()))
                continue;
            if (!isBoundedText(oid, 255) || !isCounterOid(oid.toString().trimmed()))
                return invalid("counter OID");
            accepted.insert(QLatin1String(key), oid.toString().trimmed());
        }
        // The accepted object may hold only the unit when all three OIDs were skipped.
        result.insert(QLatin1String("counterOids"), accepted);
    }

    // Without an automaticSetup key, the profile fields are not looked at at all.
    if (!config.contains(QLatin1String("automaticSetup")))
        return result;
    const QJsonValue automaticSetup = config.value(QLatin1String("automaticSetup"));
    if (!automaticSetup.isBool())
        return invalid("automatic setup");
    result.insert(QLatin1String("automaticSetup"), automaticSetup);
    // A false automaticSetup is stored, and any profile fields are dropped.
    if (!automaticSetup.toBool())
        return result;

    const QJsonValue profileId = config.value(QLatin1String("profileId"));
    const QJsonValue profileRevision = config.value(QLatin1String("profileRevision"));
    const QJsonValue detectedModel = config.value(QLatin1String("detectedModel"));
    // profileId must match the pattern untrimmed, so surrounding spaces fail. detectedModel is
    // limited to 512 characters after trimming but is stored as given.
    if (!isBoundedText(profileId, 100) || !matches(idPattern(), profileId.toString())
        || !isWholeNumber(profileRevision, 1, MaxSafeInteger) || !isBoundedText(detectedModel, 512))
        return invalid("detected profile");
    result.insert(QLatin1String("profileId"), profileId);
    result.insert(QLatin1String("profileRevision"), profileRevision);
    result.insert(QLatin1String("detectedModel"), detectedModel);

    if (config.contains(QLatin1String("detectedObjectId"))) {
        const QJsonValue objectId = config.value(QLatin1String("detectedObjectId"));
        const QString text = objectId.toString();
        // An empty detectedObjectId is accepted and stored as empty text.
        if (!objectId.isString() || text.size() > 512
            || (!text.isEmpty() && !matches(oidPattern(), text)))
            return invalid("printer identity");
        result.insert(QLatin1String("detectedObjectId"), text);
    }
    return result;
}

Result<QJsonObject> validateCredentials(const QJsonObject &credentials, const QString &version)
{
    // The credentials must name the same version as the printer, compared as an exact JSON string.
    if (credentials.value(QLatin1String("version")) != QJsonValue(version))
        return invalidSettingsOrCredentials();
    if (version == QLatin1String("1") || version == QLatin1String("2c")) {
        const QJsonValue community = credentials.value(QLatin1String("community"));
        // The community string is stored as given, between 1 and 255 raw characters.
        if (!isTextOfLength(community, 1))
            return invalidSettingsOrCredentials();
        return QJsonObject{{QStringLiteral("version"), version},
                           {QStringLiteral("community"), community}};
    }
    if (version != QLatin1String("3"))
        return invalidSettingsOrCredentials();

    const QJsonValue securityLevel = credentials.value(QLatin1String("securityLevel"));
    const QJsonValue authProtocol = credentials.value(QLatin1String("authProtocol"));
    const QJsonValue username = credentials.value(QLatin1String("username"));
    const QJsonValue authKey = credentials.value(QLatin1String("authKey"));
    // The username must be non-blank once trimmed and at most 32 raw characters; it is stored
    // trimmed. The authKey must be 8 to 255 raw characters.
    if (!isOneOf(securityLevel, {"authNoPriv", "authPriv"})
        || !isOneOf(authProtocol, {"sha", "sha256"}) || !username.isString()
        || username.toString().trimmed().isEmpty() || username.toString().size() > 32
        || !isTextOfLength(authKey, 8))
        return invalidSettingsOrCredentials();
    QJsonObject result{
        {QStringLiteral("version"), version},
        {QStringLiteral("username"), username.toString().trimmed()},
        {QStringLiteral("securityLevel"), securityLevel},
        {QStringLiteral("authProtocol"), authProtocol},
        {QStringLiteral("authKey"), authKey},
    };
    if (securityLevel.toString() == QLatin1String("authPriv")) {
        const QJsonValue privKey = credentials.value(QLatin1String("privKey"));
        // authPriv requires privProtocol "aes" and a privKey of 8 to 255 raw characters.
        // authNoPriv ignores both fields.
        if (credentials.value(QLatin1String("privProtocol")) != QJsonValue(QStringLiteral("aes"))
            || !isTextOfLength(privKey, 8))
            return invalidSettingsOrCredentials();
        result.insert(QLatin1String("privProtocol"), QStringLiteral("aes"));
        result.insert(QLatin1String("privKey"), privKey);
    }
    return result;
}

Result<QJsonObject> validateSettings(const QJsonObject &settings)
{
    const QJsonValue interval = settings.value(QLatin1String("intervalSeconds"));
    const QJsonValue lowToner = settings.value(QLatin1String("lowTonerPercent"));
    // The polling interval is 15 to 3600 seconds, and the low-toner threshold is 0 to 100 percent.
    if (!isWholeNumber(interval, 15, 3600) || !isWholeNumber(lowToner, 0, 100))
        return invalidSettingsOrCredentials();
    QJsonObject result{{QStringLiteral("intervalSeconds"), interval},
                       {QStringLiteral("lowTonerPercent"), lowToner}};

    if (settings.contains(QLatin1String("webPort"))) {
        const QJsonValue webPort = settings.value(QLatin1String("webPort"));
        // webPort is optional, but when present it must be between 1024 and 65535.
        if (!isWholeNumber(webPort, 1024, 65535))
            return invalidSettingsOrCredentials();
        result.insert(QLatin1String("webPort"), webPort);
    }

    for (const char *key :
         {"notifications", "background", "startAtLogin", "webEnabled", "developerMode"}) {
        const QLatin1String name(key);
        if (!settings.contains(name))
            continue;
        const QJsonValue value = settings.value(name);
        // A null webEnabled is stored as false. Every other listed flag must be a boolean, and
        // keys outside the list are dropped.
        if (name == QLatin1String("webEnabled") && value.isNull()) {
            result.insert(name, false);
            continue;
        }
        if (!value.isBool())
            return invalidSettingsOrCredentials();
        result.insert(name, value);
    }
    return result;
}

bool validateReading(const QJsonValue &reading)
{
    if (!reading.isObject())
        return false;
    const QJsonObject object = reading.toObject();
    const QJsonValue observedAt = object.value(QLatin1String("observedAt"));
    // A reading must carry a value key, even if its value is null. observedAt is optional but must
    // parse when it is a non-null value.
    return isOneOf(object.value(QLatin1String("availability")), {"available", "failed", "unsupported"})
        && object.contains(QLatin1String("value"))
        && (observedAt.isUndefined() || observedAt.isNull() || isIsoTimestamp(observedAt));
}

Result<QJsonObject> validateSnapshot(const QJsonObject &snapshot)
{
    // printerId only needs to be non-blank text of at most 100 characters after trimming; the ID
    // pattern is not applied here.
    if (!isBoundedText(snapshot.value(QLatin1String("printerId")), 100)
        || !isIsoTimestamp(snapshot.value(QLatin1String("attemptedAt")))
        || !snapshot.value(QLatin1String("reachable")).isBool())
        return invalid("snapshot identity");

    for (const char *key : {"model", "supplies", "counters", "status"}) {
        if (!validateReading(snapshot.value(QLatin1String(key))))
            return Error{QStringLiteral("invalid-input"),
                         QStringLiteral("Invalid reading ") + QLatin1String(key)};
    }
    // Snapshots recorded before the serial number was read have none.
    const QJsonValue serial = snapshot.value(QLatin1String("serial"));
    if (!serial.isUndefined() && !validateReading(serial))
        return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid reading serial")};

    const QJsonValue errors = snapshot.value(QLatin1String("errors"));
    const QJsonValue diagnostics = snapshot.value(QLatin1String("diagnostics"));
    if (!errors.isObject() || !diagnostics.isArray())
        return invalid("snapshot diagnostics");
    if (!validateReading(errors.toObject().value(QLatin1String("bits")))
        || !validateReading(errors.toObject().value(QLatin1String("alerts"))))
        return invalid("error reading");
    for (const QJsonValue &line : diagnostics.toArray()) {
        if (!line.isString())
            return invalid("diagnostic");
    }

    const auto valueOf = [&snapshot](const char *key) {
        return snapshot.value(QLatin1String(key)).toObject().value(QLatin1String("value"));
    };
    // A missing value is allowed only for these three readings. serial's whole reading may be
    // absent.
    for (const char *key : {"model", "serial", "status"}) {
        const QJsonValue value = valueOf(key);
        if (!value.isUndefined() && !value.isNull() && !value.isString())
            return invalid(key);
    }
    // Supplies and counters must be an array or null. Their value key is known to exist, because
    // validateReading required it.
    for (const char *key : {"supplies", "counters"}) {
        const QJsonValue value = valueOf(key);
        if (!value.isNull() && !value.isArray())
            return invalid(key);
    }

    // Each counter needs a non-blank index of at most 255 characters after trimming, a whole value
    // from 0 to 2^53-1, and any string unit.
    for (const QJsonValue &counter : valueOf("counters").toArray()) {
        const QJsonObject entry = counter.toObject();
        if (!counter.isObject() || !isBoundedText(entry.value(QLatin1String("index")), 255)
            || !isWholeNumber(entry.value(QLatin1String("value")), 0, MaxSafeInteger)
            || !entry.value(QLatin1String("unit")).isString())
            return invalid("counter");
    }
    // The snapshot is returned as given, with nothing trimmed or dropped.
    return snapshot;
}

Result<QString> validateId(const QJsonValue &id)
{
    // The ID is checked untrimmed, at most 100 characters, against the ID pattern, and is returned
    // unchanged.
    if (!id.isString() || id.toString().size() > 100 || !matches(idPattern(), id.toString()))
        return invalidSettingsOrCredentials();
    return id.toString();
}

} // namespace kvel
