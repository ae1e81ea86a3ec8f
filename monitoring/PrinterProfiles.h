#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace kvel {

// Printer support profiles. Every function is pure over the catalog it is given, keeps
// no shared mutable state and may run on any thread. Errors have the code
// "invalid-profile".

// The version this collector checks a catalog's "minCollectorVersion" against.
inline constexpr QStringView kCollectorVersion = u"0.1.0";

// The built-in catalog from ":/printer-support/bundled_profiles.json", read once per
// process; an empty object when the resource is missing or unparsable. Not validated.
QJsonObject builtInProfiles();

// A copy of the catalog when its format and limits hold and it needs no newer
// collector than collectorVersion.
Result<QJsonObject> validateProfileCatalog(const QJsonObject &catalog, const QString &collectorVersion);

// The best profile of the catalog for a PrinterIdentity {"model", "objectId"}; the
// catalog is validated first against kCollectorVersion, unless this thread has already
// validated an equal catalog.
Result<QJsonObject> matchProfile(const QJsonObject &catalog, const QJsonObject &identity);

// The poll target of a stored PrinterConfig: unchanged unless "automaticSetup" is true,
// else with "profileId", "profileRevision", "readerProfile", "counterOids" and
// "readingProfile" taken from the matched profile. These additions are never stored.
Result<QJsonObject> resolveReaderProfile(const QJsonObject &catalog, const QJsonObject &config);

// A "generic" profile that names no model, family or object id: it takes any printer
// that nothing else matches.
bool isFallbackProfile(const QJsonObject &profile);

// Checks the catalog validator is built from.
bool isCleanText(const QJsonValue &value, qsizetype maxLength);
bool isValidOid(const QString &oid);
// Three numbers, or an empty list when the text is no "a.b.c" version.
QList<quint64> parseCollectorVersion(const QString &text);

} // namespace kvel
