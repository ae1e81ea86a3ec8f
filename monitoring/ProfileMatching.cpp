#include "monitoring/PrinterProfiles.h"

#include "core/StoredJson.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace kvel {

namespace {

// Exact model names outrank family and object-ID matches; within a kind the longer
// name or prefix wins; any match outranks the fallback profile at 0.
constexpr qint64 kModelBase = 100000;
constexpr qint64 kFamilyBase = 1000;
constexpr qint64 kPrefixBase = 1000;

QString normalizedModel(const QString &text)
{
    return text.simplified().toCaseFolded();
}

// Some printers put an IEEE 1284 device ID into sysDescr; its maker and model fields
// then name the printer.
QString modelOfDescription(const QString &description)
{
    static const QRegularExpression maker(QStringLiteral("(?:^|;)MFG:([^;]+);"),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression model(QStringLiteral("(?:^|;)MDL:([^;]+);"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch makerMatch = maker.match(description);
    const QRegularExpressionMatch modelMatch = model.match(description);
    if (!makerMatch.hasMatch() || !modelMatch.hasMatch())
        return description;
    const QString mfg = makerMatch.captured(1).trimmed();
    const QString mdl = modelMatch.captured(1).trimmed();
    if (mdl.startsWith(mfg + u' ', Qt::CaseInsensitive))
        return mdl;
    return mfg + u' ' + mdl;
}

qint64 scoreOf(const QJsonObject &profile, const QString &model, const QString &objectId)
{
    const QJsonObject match = profile.value("match").toObject();
    const QJsonArray models = match.value("models").toArray();
    const QJsonArray families = match.value("families").toArray();
    const QJsonArray prefixes = match.value("objectIdPrefixes").toArray();

    const bool fallback = profile.value("readerId").toString() == u"generic" && models.isEmpty()
        && families.isEmpty() && prefixes.isEmpty();
    qint64 score = fallback ? 0 : -1;

    for (const QJsonValue entry : models) {
        const QString name = normalizedModel(entry.toString());
        if (name == model)
            score = std::max(score, name.size() + kModelBase);
    }
    for (const QJsonValue entry : families) {
        const QString family = normalizedModel(entry.toString());
        if (model == family || (model.startsWith(family) && model.size() > family.size()
                                && model.at(family.size()) == u' '))
            score = std::max(score, family.size() + kFamilyBase);
    }
    for (const QJsonValue entry : prefixes) {
        const QString prefix = entry.toString();
        if (objectId == prefix || (objectId.startsWith(prefix) && objectId.size() > prefix.size()
                                   && objectId.at(prefix.size()) == u'.'))
            score = std::max(score, prefix.split(u'.').size() + kPrefixBase);
    }
    return score;
}

QString readingProfileOf(const QJsonObject &profile)
{
    // QJsonObject keeps keys sorted, which is the order the digest is defined over.
    const QJsonObject reading{
        {"counterOids", profile.contains("counterOids") ? profile.value("counterOids")
                                                        : QJsonValue(QJsonValue::Null)},
        {"readerId", profile.value("readerId")}};
    return QString::fromLatin1(
        QCryptographicHash::hash(compactJson(reading), QCryptographicHash::Sha256).toHex());
}

// Validation costs milliseconds and every poll hands in copies of the same catalog, so
// each thread remembers the last catalog that passed. QJsonObject equality returns at
// once for copies that share their data and compares the content otherwise: only a
// catalog equal to the one that passed skips the check.
std::optional<Error> catalogError(const QJsonObject &catalog)
{
    thread_local std::optional<QJsonObject> lastValid;
    if (lastValid && *lastValid == catalog)
        return std::nullopt;
    const Result<QJsonObject> valid = validateProfileCatalog(catalog, kCollectorVersion.toString());
    if (isError(valid))
        return errorOf(valid);
    lastValid = catalog;
    return std::nullopt;
}

} // namespace

Result<QJsonObject> matchProfile(const QJsonObject &catalog, const QJsonObject &identity)
{
    if (const std::optional<Error> error = catalogError(catalog))
        return *error;

    const QString model = normalizedModel(modelOfDescription(identity.value("model").toString()));
    const QString objectId = identity.value("objectId").toString();

    qint64 bestScore = -1;
    QJsonObject best;
    bool tie = false;
    for (const QJsonValue entry : catalog.value("profiles").toArray()) {
        const QJsonObject profile = entry.toObject();
        const qint64 score = scoreOf(profile, model, objectId);
        if (score > bestScore) {
            bestScore = score;
            best = profile;
            tie = false;
        } else if (score >= 0 && score == bestScore) {
            tie = true;
        }
    }
    if (tie)
        return Error{"invalid-profile", "Ambiguous printer profile"};
    if (bestScore < 0)
        return Error{"invalid-profile", "No compatible printer profile"};
    return best;
}

Result<QJsonObject> resolveReaderProfile(const QJsonObject &catalog, const QJsonObject &config)
{
    if (config.value("automaticSetup") != QJsonValue(true))
        return config;

    const QJsonObject identity{{"model", config.value("detectedModel")},
                               {"objectId", config.value("detectedObjectId")}};
    Result<QJsonObject> matched = matchProfile(catalog, identity);
    if (isError(matched))
        return errorOf(matched);
    const QJsonObject profile = std::get<QJsonObject>(std::move(matched));

    QJsonObject target = config;
    target.insert("profileId", profile.value("id"));
    target.insert("profileRevision", catalog.value("revision"));
    target.insert("readerProfile", profile);
    target.remove("counterOids");
    if (profile.contains("counterOids"))
        target.insert("counterOids", profile.value("counterOids"));
    target.insert("readingProfile", readingProfileOf(profile));
    return target;
}

} // namespace kvel
