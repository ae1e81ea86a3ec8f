/*
 * Reads the bundled profile catalog from a Qt resource and checks any catalog against a fixed
 * format before use. validateProfileCatalog works top down: catalog keys, schema version 1, a
 * whole revision, compact JSON size, collector version, then each profile through isValidProfile.
 * Each profile's connection and counter OIDs are judged by validatePrinterConfig inside a
 * throwaway printer config, the same route isValidOid takes. Every failure gives the same
 * invalid-profile error except the version check, which names the incompatible collector version.
 */
#include "monitoring/PrinterProfiles.h"

#include "core/JsonKeys.h"
#include "core/Records.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

// Q_INIT_RESOURCE declares a global function, so it must be called outside the namespace.
static void registerProfileResource()
{
    Q_INIT_RESOURCE(printer_support);
}

namespace kvel {

namespace {

// 2^53 - 1, the largest whole number a double holds exactly, so revisions and version parts
// survive the JSON round trip.
constexpr double kMaxSafeInteger = 9007199254740991.0;
// Limits: 256 KiB of compact JSON per catalog, 256 profiles, and 32 entries in each match list.
constexpr qsizetype kMaxCatalogBytes = 262144;
constexpr qsizetype kMaxProfiles = 256;
constexpr qsizetype kMaxListEntries = 32;

Error invalidProfile()
{
    return Error{"invalid-profile", "Invalid printer support profile"};
}

QJsonObject readBuiltInCatalog()
{
    // The resource must be registered before its ":/" path can be opened.
    registerProfileResource();
    QFile file(":/printer-support/bundled_profiles.json");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.object();  // empty for a parse failure or a non-object
}

bool isWholeNumberUpTo(const QJsonValue &value, double min, double max)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Rejects NaN, infinities, values outside [min, max] and fractions: with min 1, both 0 and 2.5
    // fail while 7 passes.
    return std::isfinite(number) && number >= min && number <= max && number == std::floor(number);
}

bool isReaderId(const QString &readerId)
{
    return readerId == u"generic" || readerId == u"ricoh-web" || readerId == u"pantum-web"
        || readerId == u"pantum-snmp";
}

// One profile after the catalog's own checks; seenIds collects the ids met so far.
bool isValidProfile(const QJsonValue &value, QSet<QString> &seenIds)
{
    if (!value.isObject())
        return false;
    const QJsonObject profile = value.toObject();
    if (!hasOnlyKeys(profile, {u"id", u"brand", u"modelLabel", u"match", u"connection",
                               u"readerId", u"counterOids"}))
        return false;

    const QJsonValue id = profile.value("id");
    // An id failing validateId or already met in an earlier profile rejects the profile, so ids
    // are unique across the catalog.
    if (!isCleanText(id, 100) || isError(validateId(id)) || seenIds.contains(id.toString()))
        return false;
    seenIds.insert(id.toString());
    if (!isCleanText(profile.value("brand"), 120) || !isCleanText(profile.value("modelLabel"), 120))
        return false;
    if (!profile.value("match").isObject() || !profile.value("connection").isObject())
        return false;
    const QJsonObject match = profile.value("match").toObject();
    const QJsonObject connection = profile.value("connection").toObject();
    if (!hasOnlyKeys(match, {u"models", u"families", u"objectIdPrefixes"})
        || !hasOnlyKeys(connection, {u"port", u"version"}))
        return false;

    qsizetype matchEntries = 0;
    for (const char *list : {"models", "families", "objectIdPrefixes"}) {
        const QJsonValue entries = match.value(list);
        if (!entries.isArray() || entries.toArray().size() > kMaxListEntries)
            return false;
        // Only object-ID prefixes must parse as OIDs; model and family names need only be clean
        // text of up to 512 characters.
        const bool prefixes = qstrcmp(list, "objectIdPrefixes") == 0;
        for (const QJsonValue entry : entries.toArray()) {
            if (!isCleanText(entry, 512) || (prefixes && !isValidOid(entry.toString())))
                return false;
        }
        matchEntries += entries.toArray().size();
    }

    const QString readerId = profile.value("readerId").toString();
    // Only the generic reader may have all match lists empty; that combination is what
    // isFallbackProfile treats as the catch-all profile.
    if (!isReaderId(readerId) || (readerId != u"generic" && matchEntries == 0))
        return false;

    // Fixed name and host let validatePrinterConfig judge just the profile's id, port, version and
    // counter OIDs.
    QJsonObject testConfig{{"id", id}, {"name", "profile"}, {"host", "printer"},
                           {"port", connection.value("port")},
                           {"version", connection.value("version")}};
    if (profile.contains("counterOids")) {
        const QJsonValue counterOids = profile.value("counterOids");
        if (!counterOids.isObject()
            || !hasOnlyKeys(counterOids.toObject(), {u"color", u"mono", u"total", u"unit"}))
            return false;
        testConfig.insert("counterOids", counterOids);
    }
    return !isError(validatePrinterConfig(testConfig));
}

} // namespace

QJsonObject builtInProfiles()
{
    // Read once per process; the static's initialisation is thread-safe and the
    // returned copies share the immutable parsed document.
    static const QJsonObject catalog = readBuiltInCatalog();
    return catalog;
}

bool isCleanText(const QJsonValue &value, qsizetype maxLength)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.size() > maxLength || text.trimmed().isEmpty())
        return false;
    // Any character below U+0020, tab and newline included, rejects the text.
    return std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20; });
}

bool isValidOid(const QString &oid)
{
    // Wraps oid as the total counter of an otherwise fixed config, so an OID is valid exactly when
    // validatePrinterConfig accepts it there.
    const QJsonObject config{{"id", "oid"}, {"name", "oid"}, {"host", "printer"}, {"port", 161},
                             {"version", "2c"},
                             {"counterOids", QJsonObject{{"unit", "impressions"}, {"total", oid}}}};
    return !isError(validatePrinterConfig(config));
}

QList<quint64> parseCollectorVersion(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+")));
    // The anchored pattern admits only three dot-separated digit runs, so "1.2" or "1.2.3-rc" give
    // an empty list; text over 40 characters is refused before matching.
    if (text.size() > 40 || !pattern.match(text).hasMatch())
        return {};
    QList<quint64> parts;
    for (const QString &part : text.split(u'.')) {
        bool ok = false;
        const quint64 number = part.toULongLong(&ok, 10);
        // With digits only, ok fails only on 64-bit overflow; parts above 2^53 - 1 are refused as
        // well.
        if (!ok || number > quint64(kMaxSafeInteger))
            return {};
        parts.append(number);
    }
    return parts;
}

Result<QJsonObject> validateProfileCatalog(const QJsonObject &catalog, const QString &collectorVersion)
{
    if (!hasOnlyKeys(catalog, {u"schemaVersion", u"revision", u"minCollectorVersion", u"profiles"}))
        return invalidProfile();
    const QJsonValue schemaVersion = catalog.value("schemaVersion");
    if (!schemaVersion.isDouble() || schemaVersion.toDouble() != 1.0)
        return invalidProfile();
    if (!isWholeNumberUpTo(catalog.value("revision"), 1, kMaxSafeInteger))
        return invalidProfile();
    if (!catalog.value("profiles").isArray())
        return invalidProfile();
    // The size is measured only after the profiles type check, so an oversized catalog is refused
    // before any profile is examined.
    if (QJsonDocument(catalog).toJson(QJsonDocument::Compact).size() > kMaxCatalogBytes)
        return invalidProfile();

    const QList<quint64> minimum = parseCollectorVersion(catalog.value("minCollectorVersion").toString());
    const QList<quint64> own = parseCollectorVersion(collectorVersion);
    // A missing or malformed version on either side is a format error, not an incompatibility.
    if (minimum.isEmpty() || own.isEmpty())
        return invalidProfile();
    // QList compares lexicographically, e.g. minimum 0.2.0 against own 0.1.10: 0 equals 0, 2
    // exceeds 1, so the catalog is refused.
    if (minimum > own)  // part by part from the left, as numbers
        return Error{"invalid-profile", "Incompatible collector version"};

    const QJsonArray profiles = catalog.value("profiles").toArray();
    // A catalog needs at least one profile.
    if (profiles.isEmpty() || profiles.size() > kMaxProfiles)
        return invalidProfile();
    QSet<QString> seenIds;
    // Stops at the first bad profile; seenIds carries ids across iterations.
    for (const QJsonValue profile : profiles) {
        if (!isValidProfile(profile, seenIds))
            return invalidProfile();
    }
    return catalog;
}

} // namespace kvel
