#include "monitoring/PrinterProfiles.h"

#include "core/StoredJson.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <vector>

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

} // namespace

bool isFallbackProfile(const QJsonObject &profile)
{
    const QJsonObject match = profile.value("match").toObject();
    return profile.value("readerId").toString() == u"generic" && match.value("models").toArray().isEmpty()
        && match.value("families").toArray().isEmpty() && match.value("objectIdPrefixes").toArray().isEmpty();
}

namespace {

// A profile's match lists as matching compares them: model and family names
// normalised once per catalog, not on every poll.
struct PreparedProfile {
    QJsonObject profile;
    bool fallback = false;
    QStringList models;
    QStringList families;
    QStringList prefixes;
};

PreparedProfile prepareProfile(const QJsonObject &profile)
{
    const QJsonObject match = profile.value("match").toObject();
    PreparedProfile prepared{profile, false, {}, {}, {}};
    for (const QJsonValue entry : match.value("models").toArray())
        prepared.models << normalizedModel(entry.toString());
    for (const QJsonValue entry : match.value("families").toArray())
        prepared.families << normalizedModel(entry.toString());
    for (const QJsonValue entry : match.value("objectIdPrefixes").toArray())
        prepared.prefixes << entry.toString();
    prepared.fallback = isFallbackProfile(profile);
    return prepared;
}

qint64 scoreOf(const PreparedProfile &profile, const QString &model, const QString &objectId)
{
    qint64 score = profile.fallback ? 0 : -1;
    for (const QString &name : profile.models) {
        if (name == model)
            score = std::max(score, name.size() + kModelBase);
    }
    for (const QString &family : profile.families) {
        if (model == family || (model.startsWith(family) && model.size() > family.size()
                                && model.at(family.size()) == u' '))
            score = std::max(score, family.size() + kFamilyBase);
    }
    for (const QString &prefix : profile.prefixes) {
        if (objectId == prefix || (objectId.startsWith(prefix) && objectId.size() > prefix.size()
                                   && objectId.at(prefix.size()) == u'.'))
            score = std::max(score, prefix.count(u'.') + 1 + kPrefixBase);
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

struct PreparedCatalog {
    QJsonObject catalog;
    std::vector<PreparedProfile> profiles;
};

// Validation costs milliseconds and every poll hands in copies of the same catalog, so
// each thread keeps the last catalog that passed, ready for matching. QJsonObject
// equality returns at once for copies that share their data and compares the content
// otherwise: only a catalog equal to the one that passed skips the check.
Result<const PreparedCatalog *> preparedCatalog(const QJsonObject &catalog)
{
    thread_local std::optional<PreparedCatalog> last;
    if (last && last->catalog == catalog)
        return &*last;
    const Result<QJsonObject> valid = validateProfileCatalog(catalog, kCollectorVersion.toString());
    if (isError(valid))
        return errorOf(valid);
    PreparedCatalog prepared{catalog, {}};
    for (const QJsonValue entry : catalog.value("profiles").toArray())
        prepared.profiles.push_back(prepareProfile(entry.toObject()));
    last = std::move(prepared);
    return &*last;
}

} // namespace

Result<QJsonObject> matchProfile(const QJsonObject &catalog, const QJsonObject &identity)
{
    const Result<const PreparedCatalog *> prepared = preparedCatalog(catalog);
    if (isError(prepared))
        return errorOf(prepared);

    const QString model = normalizedModel(modelOfDescription(identity.value("model").toString()));
    const QString objectId = identity.value("objectId").toString();

    qint64 bestScore = -1;
    const QJsonObject *best = nullptr;
    bool tie = false;
    for (const PreparedProfile &profile : std::get<0>(prepared)->profiles) {
        const qint64 score = scoreOf(profile, model, objectId);
        if (score > bestScore) {
            bestScore = score;
            best = &profile.profile;
            tie = false;
        } else if (score >= 0 && score == bestScore) {
            tie = true;
        }
    }
    if (tie)
        return Error{"invalid-profile", "Ambiguous printer profile"};
    if (bestScore < 0)
        return Error{"invalid-profile", "No compatible printer profile"};
    return *best;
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
