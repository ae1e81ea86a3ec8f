/*
 * Exercises the printer support profile catalog. The tests cover the built-in catalog's contents,
 * matching a printer identity (model text plus object ID) to one profile, catalog validation
 * against a collector version, resolving an automatic printer's reader profile, and host
 * normalisation. Small helpers build catalogs and identities as plain JSON objects, so each test
 * can feed matchProfile, validateProfileCatalog and resolveReaderProfile directly. outcome folds
 * any Result into one string, so a matched id and an error message compare in the same QCOMPARE.
 * Each data-driven slot pairs with its _data function, and the recorded-printer rows read
 * identities from SNMP recordings on disk.
 */
#include "core/PrinterHost.h"
#include "monitoring/PrinterProfiles.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <thread>
#include <vector>

using namespace kvel;

namespace {

// Message expected from every structural rejection, including an empty QJsonObject passed where a
// catalog belongs; tests compare against it rather than only against the error code.
const QString InvalidProfile = QStringLiteral("Invalid printer support profile");

// Builds one profile with every key validation accepts: a fixed brand, a label equal to the id,
// the three match lists (possibly empty) and connection port 161 with version 2c. With all lists
// empty and readerId generic it becomes a fallback profile, which tieRule and scoreRanking rely
// on.
QJsonObject profile(const QString &id, const QStringList &models = {},
                    const QStringList &families = {}, const QStringList &prefixes = {},
                    const QString &readerId = QStringLiteral("generic"))
{
    return {{"id", id},
            {"brand", "Test"},
            {"modelLabel", id},
            {"match", QJsonObject{{"models", QJsonArray::fromStringList(models)},
                                  {"families", QJsonArray::fromStringList(families)},
                                  {"objectIdPrefixes", QJsonArray::fromStringList(prefixes)}}},
            {"connection", QJsonObject{{"port", 161}, {"version", "2c"}}},
            {"readerId", readerId}};
}

QJsonObject catalogOf(const QJsonArray &profiles)
{
    return {{"schemaVersion", 1}, {"revision", 1}, {"minCollectorVersion", "0.1.0"},
            {"profiles", profiles}};
}

// An omitted object ID is stored as an empty string rather than left out, so every identity
// carries both keys.
QJsonObject identity(const QString &model, const QString &objectId = {})
{
    return {{"model", model}, {"objectId", objectId}};
}

// The id of the matched profile, or the error message.
QString outcome(const Result<QJsonObject> &result)
{
    return isError(result) ? errorOf(result).message : std::get<0>(result).value("id").toString();
}

// Returns a copy minus every profile whose id equals id; with no such profile the catalog comes
// back unchanged. matchExamples uses it to see which profile wins once the first winner is gone.
QJsonObject withoutProfile(QJsonObject catalog, const QString &id)
{
    QJsonArray kept;
    for (const QJsonValue p : catalog.value("profiles").toArray()) {
        if (p.toObject().value("id").toString() != id)
            kept.append(p);
    }
    catalog.insert("profiles", kept);
    return catalog;
}

// Reads one match list (models, families or objectIdPrefixes) as strings; a missing list gives an
// empty QStringList.
QStringList listOf(const QJsonObject &profile, const char *list)
{
    QStringList values;
    for (const QJsonValue v : profile.value("match").toObject().value(list).toArray())
        values << v.toString();
    return values;
}

// Byte length of the compact serialisation, the measure catalogSizeLimit holds to an exact count.
int compactSize(const QJsonObject &object)
{
    return int(QJsonDocument(object).toJson(QJsonDocument::Compact).size());
}

// A valid catalog of exactly the given compact size, filled with long model names.
QJsonObject catalogOfSize(int bytes)
{
    // Each added profile carries 32 names of 500 characters, which stays within the 32-entry and
    // 512-character limits checked in catalogValidation_data while growing the catalog quickly.
    const int entryLength = 500;
    const int perProfile = 32;
    QJsonArray profiles;
    int count = 0;
    // Adds whole profiles until the target is reached or passed, so the overshoot is at most one
    // profile's worth. Letters cycle a to z, offset by the profile count; for count 0 and i 27 the
    // name is 'b' repeated 500 times.
    while (compactSize(catalogOf(profiles)) < bytes) {
        QStringList models;
        for (int i = 0; i < perProfile; ++i)
            models << QString(entryLength, QChar(u'a' + (count + i) % 26));
        profiles.append(profile(QStringLiteral("p%1").arg(count++), models));
    }
    // Shorten names from the end until the size is exact; each character is one byte.
    int excess = compactSize(catalogOf(profiles)) - bytes;
    // Walks profiles from the last backwards; each model keeps at least one character, because a
    // blank entry is refused, so a 500-character name gives up at most 499 bytes. Example: an
    // excess of 1200 chops 499, 499 and 202 from the last profile's first three models, after
    // which cut is 0 for the rest.
    for (qsizetype p = profiles.size() - 1; p >= 0 && excess > 0; --p) {
        QJsonObject filler = profiles.at(p).toObject();
        QStringList models = listOf(filler, "models");
        for (QString &model : models) {
            const int cut = std::min<int>(excess, int(model.size()) - 1);
            model.chop(cut);
            excess -= cut;
        }
        // QJsonObject and QJsonArray hand out copies, so the shortened list is written back
        // through match, then the profile, then the array slot.
        QJsonObject match = filler.value("match").toObject();
        match.insert("models", QJsonArray::fromStringList(models));
        filler.insert("match", match);
        profiles.replace(p, filler);
    }
    return catalogOf(profiles);
}

// sysDescr and sysObjectID of a recording, as the SNMP client reads them.
QJsonObject recordedIdentity(const QString &path)
{
    // A recording that fails to load yields an empty object; recordedPrinters then fails on its
    // empty-model check instead of matching.
    const std::optional<test::SnmpRec> recording = test::SnmpRec::load(path);
    if (!recording)
        return {};
    // sysDescr is held base64-encoded under octets and decoded as UTF-8, while sysObjectID is read
    // as plain text.
    const QByteArray description = QByteArray::fromBase64(
        recording->value("1.3.6.1.2.1.1.1.0").toObject().value("octets").toString().toLatin1());
    return identity(QString::fromUtf8(description), recording->value("1.3.6.1.2.1.1.2.0").toString());
}

} // namespace

// Qt Test case: each private slot is one test, and a slot ending in _data supplies the rows its
// namesake runs once per row.
class ProfilesTest : public QObject {
    Q_OBJECT

private slots:
    void builtInCatalogFacts();
    void builtInCatalogIsSharedAcrossThreads();
    void everyCatalogEntryMatchesItsProfile();
    void matchExamples_data();
    void matchExamples();
    void scoreRanking_data();
    void scoreRanking();
    void tieRule();
    void catalogIsCheckedWheneverItChanges();
    void catalogValidation_data();
    void catalogValidation();
    void catalogSizeLimit();
    void readerProfileLeavesManualPrintersAlone();
    void readerProfileOfAutomaticPrinter();
    void hostNormalisation_data();
    void hostNormalisation();
    void recordedPrinters_data();
    void recordedPrinters();
};

// Pins down the shipped catalog: it validates for collector 0.1.0, has revision 3 and 178 profiles
// with the generic fallback first, and every profile uses port 161 with version 2c.
void ProfilesTest::builtInCatalogFacts()
{
    const QJsonObject catalog = builtInProfiles();
    const Result<QJsonObject> valid = validateProfileCatalog(catalog, "0.1.0");
    QVERIFY2(!isError(valid), qPrintable(outcome(valid)));
    QCOMPARE(catalog.value("schemaVersion").toDouble(), 1.0);
    QCOMPARE(catalog.value("revision").toDouble(), 3.0);
    QCOMPARE(catalog.value("minCollectorVersion").toString(), "0.1.0");

    const QJsonArray profiles = catalog.value("profiles").toArray();
    QCOMPARE(profiles.size(), 178);
    QCOMPARE(profiles.first().toObject().value("id").toString(), "generic");

    const QJsonObject connection{{"port", 161}, {"version", "2c"}};
    // Any profile with counterOids must carry exactly this block, whose total and mono read the
    // same object ID.
    const QJsonObject pantumCounters{{"unit", "impressions"},
                                     {"total", "1.3.6.1.4.1.40093.10.3.1.4"},
                                     {"mono", "1.3.6.1.4.1.40093.10.3.1.4"}};
    // Ids follow the label, apart from the Canon imageRUNNER ADVANCE short form and the
    // profiles that match by object ID only.
    static const QRegularExpression explicitId(
        QStringLiteral("^(canon-ir-adv-(dx-)?c[0-9]+|[a-z]+-standard-snmp|generic)$"));
    QSet<QString> ids;
    QMap<QString, int> brands;
    QMap<QString, int> readers;
    QStringList withCounters;
    for (const QJsonValue value : profiles) {
        const QJsonObject p = value.toObject();
        const QString id = p.value("id").toString();
        ids.insert(id);
        ++brands[p.value("brand").toString()];
        ++readers[p.value("readerId").toString()];
        if (p.contains("counterOids")) {
            withCounters << id;
            QCOMPARE(p.value("counterOids").toObject(), pantumCounters);
        }
        QCOMPARE(p.value("connection").toObject(), connection);
        // Every built-in profile lists the same strings as exact models and as families.
        QCOMPARE(listOf(p, "families"), listOf(p, "models"));
        // Other ids must equal the label lowercased with each run of non-alphanumeric characters
        // turned into one hyphen; a label "AB 12/C" would give "ab-12-c".
        if (!explicitId.match(id).hasMatch()) {
            const QString fromLabel = p.value("modelLabel").toString().toLower().replace(
                QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
            QCOMPARE(id, fromLabel);
        }
    }
    // 178 distinct ids against 178 profiles means no id repeats.
    QCOMPARE(ids.size(), 178);
    // The brand counts sum to 178, as do the reader counts below, so every profile is accounted
    // for.
    const QMap<QString, int> expectedBrands{{"Xerox", 55}, {"Canon", 51}, {"HP", 39},
                                            {"Ricoh", 26}, {"Pantum", 6}, {"Generic", 1}};
    QCOMPARE(brands, expectedBrands);
    const QMap<QString, int> expectedReaders{{"generic", 171}, {"ricoh-web", 3},
                                             {"pantum-snmp", 3}, {"pantum-web", 1}};
    QCOMPARE(readers, expectedReaders);
    // Exactly two profiles carry counterOids, listed in catalog order.
    QCOMPARE(withCounters, QStringList({"pantum-bp5100", "pantum-bp5200"}));
}

void ProfilesTest::builtInCatalogIsSharedAcrossThreads()
{
    // The SNMP worker and the main thread both read the catalog, the first call racing.
    std::vector<QString> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own slot, and all are joined before reading, so results
        // needs no lock; every thread must see the same match.
        threads.emplace_back([&results, i] {
            results[i] = outcome(matchProfile(builtInProfiles(), identity("Xerox AltaLink C8045")));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (const QString &result : results)
        QCOMPARE(result, "xerox-altalink-c8045");
}

// For every built-in profile, each exact model string and each object-ID prefix extended by one
// arc must select that profile, so no entry is shadowed by an equal or better rival.
void ProfilesTest::everyCatalogEntryMatchesItsProfile()
{
    const QJsonObject catalog = builtInProfiles();
    for (const QJsonValue value : catalog.value("profiles").toArray()) {
        const QJsonObject p = value.toObject();
        const QString id = p.value("id").toString();
        for (const QString &model : listOf(p, "models"))
            QCOMPARE(outcome(matchProfile(catalog, identity(model))), id);
        for (const QString &prefix : listOf(p, "objectIdPrefixes"))
            QCOMPARE(outcome(matchProfile(catalog, identity({}, prefix + ".1"))), id);
    }
}

// Each row is matched against the built-in catalog twice, the second time without the winner;
// removing generic leaves nothing, hence the no-match runner-up.
void ProfilesTest::matchExamples_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("objectId");
    QTest::addColumn<QString>("winner");
    // The winner once the first winner is taken out of the catalog.
    QTest::addColumn<QString>("runnerUp");

    // Text of KEY:value; fields is read for its MFG and MDL values, keys in any case and values
    // trimmed, and the MDL value selects the model profile.
    QTest::addRow("device ID") << "MFG:Pantum;MDL:BM5100ADW;CMD:PCL;" << ""
                               << "pantum-bm5100" << "generic";
    QTest::addRow("device ID, lower-case keys, model names its maker")
        << "mfg:HP;mdl:HP LaserJet Pro M404dn;" << "" << "hp-laserjet-pro-m404" << "generic";
    QTest::addRow("device ID fields after another field")
        << "CMD:PCL;MFG: Pantum ;MDL: BM5100ADW ;" << "" << "pantum-bm5100" << "generic";
    // Without the closing semicolon the text is not split into fields, so the whole string is
    // compared as a model name and only the fallback matches.
    QTest::addRow("device ID without the closing semicolon is not split")
        << "MFG:Pantum;MDL:BM5100ADW" << "" << "generic"
        << "No compatible printer profile";
    // The model text begins with a family followed by a space, and that outranks the vendor
    // object-ID prefix; with the family profile removed the prefix profile wins.
    QTest::addRow("family followed by a space beats the vendor prefix")
        << "RICOH IM C3000 1.02 / RICOH Network Printer C model" << "1.3.6.1.4.1.367.1.1"
        << "ricoh-im-c3000" << "ricoh-standard-snmp";
    QTest::addRow("model name is compared without case or extra spaces")
        << "  ricoh   im c3000 " << "" << "ricoh-im-c3000" << "generic";
    // Once this profile is removed only the fallback matches, so no other family or prefix in the
    // catalog covers this identity.
    QTest::addRow("family followed by a semicolon, object ID decides")
        << "Xerox VersaLink C405; Net 5.1" << "1.3.6.1.4.1.253.8.62.1.34.4.2"
        << "xerox-versalink-c405" << "generic";
    // A prefix must end at an arc boundary: after it comes a dot here, while ...9.10 shares the
    // leading characters but continues the last arc, so only the fallback is expected.
    QTest::addRow("prefix followed by a dot")
        << "Some printer" << "1.3.6.1.4.1.11.2.3.9.1.2.14" << "hp-standard-snmp" << "generic";
    QTest::addRow("prefix followed by more digits of an arc")
        << "Some printer" << "1.3.6.1.4.1.11.2.3.9.10" << "generic"
        << "No compatible printer profile";
    // A leading dot is not stripped, so the object ID starts with no stored prefix.
    QTest::addRow("object ID is taken unchanged")
        << "" << ".1.3.6.1.4.1.11.2.3.9.1" << "generic" << "No compatible printer profile";
    QTest::addRow("nothing matches") << "" << "" << "generic" << "No compatible printer profile";
}

void ProfilesTest::matchExamples()
{
    QFETCH(QString, model);
    QFETCH(QString, objectId);
    QFETCH(QString, winner);
    QFETCH(QString, runnerUp);
    const QJsonObject catalog = builtInProfiles();
    // The winner is checked first, then the same identity against the catalog without that winner.
    QCOMPARE(outcome(matchProfile(catalog, identity(model, objectId))), winner);
    QCOMPARE(outcome(matchProfile(withoutProfile(catalog, winner), identity(model, objectId))),
             runnerUp);
}

// Scores compare a family's length in characters with a prefix's count of arcs: "Acme Laser 5" has
// 12 characters and prefix10 has 10 arcs, so 12 beats 10, "Acme Laser" at 10 ties and "Acme" at 4
// loses.
void ProfilesTest::scoreRanking_data()
{
    // Two rivals for the printer "Acme  Laser 5" with object ID 1.3.6.1.4.1.9.1.2.3.7.
    QTest::addColumn<QJsonObject>("first");
    QTest::addColumn<QJsonObject>("second");
    QTest::addColumn<QString>("result");

    const QJsonObject prefix10 = profile("prefix10", {}, {}, {"1.3.6.1.4.1.9.1.2.3"});
    QTest::addRow("family of 12 characters beats a prefix of 10 arcs")
        << profile("family12", {}, {"Acme Laser 5"}) << prefix10 << "family12";
    QTest::addRow("family of 10 characters ties with a prefix of 10 arcs")
        << profile("family10", {}, {"Acme Laser"}) << prefix10 << "Ambiguous printer profile";
    QTest::addRow("family of 4 characters loses to a prefix of 10 arcs")
        << profile("family4", {}, {"Acme"}) << prefix10 << "prefix10";
    QTest::addRow("the longer of two families wins")
        << profile("short", {}, {"Acme"}) << profile("long", {}, {"Acme Laser"}) << "long";
    QTest::addRow("the longer of two prefixes wins")
        << profile("short", {}, {}, {"1.3.6.1.4.1.9"}) << prefix10 << "prefix10";
    // Model comparison ignores case, so "ACME LASER 5" is an exact model and beats a family of the
    // same text.
    QTest::addRow("an exact model beats a long family")
        << profile("family", {}, {QStringLiteral("Acme Laser 5")}) << profile("model", {"ACME LASER 5"})
        << "model";
    // "Acme Las" is a leading part of the text but ends inside a word, so it is no family match
    // and the fallback wins.
    QTest::addRow("family must end at a space, not inside a word")
        << profile("generic") << profile("family", {}, {"Acme Las"}) << "generic";
    // A vendor-reader profile whose entries do not match scores nothing and does not displace the
    // generic fallback.
    QTest::addRow("a vendor reader without a match never wins over the fallback")
        << profile("generic") << profile("vendor", {"Other"}, {}, {}, "ricoh-web") << "generic";
}

void ProfilesTest::scoreRanking()
{
    QFETCH(QJsonObject, first);
    QFETCH(QJsonObject, second);
    QFETCH(QString, result);
    // The double space checks that spacing is collapsed before family lengths are compared.
    const QJsonObject printer = identity("Acme  Laser 5", "1.3.6.1.4.1.9.1.2.3.7");
    QCOMPARE(outcome(matchProfile(catalogOf({first, second}), printer)), result);
    // Rows with a winner are also run with the two profiles swapped, so list order must not change
    // the result.
    if (result != u"Ambiguous printer profile")
        QCOMPARE(outcome(matchProfile(catalogOf({second, first}), printer)), result);
}

// A tie matters only at the top score: two equal family matches ("Acme" and "acme", case ignored)
// are ambiguous unless a higher-scoring exact model is present, wherever it sits in the list.
void ProfilesTest::tieRule()
{
    const QJsonObject printer = identity("Acme Laser 5");
    const QJsonObject high = profile("high", {"Acme Laser 5"});
    const QJsonObject tiedA = profile("tied-a", {}, {"Acme"});
    const QJsonObject tiedB = profile("tied-b", {}, {"acme"});
    const QJsonObject low = profile("generic");

    QCOMPARE(outcome(matchProfile(catalogOf({low, tiedA, tiedB}), printer)),
             "Ambiguous printer profile");
    QCOMPARE(outcome(matchProfile(catalogOf({tiedA, tiedB, high}), printer)), "high");
    QCOMPARE(outcome(matchProfile(catalogOf({high, tiedA, tiedB}), printer)), "high");
    // Two fallbacks make every unmatched printer ambiguous.
    QCOMPARE(outcome(matchProfile(catalogOf({low, profile("other")}), identity("Unknown"))),
             "Ambiguous printer profile");
    // With no fallback and no match the result is the no-match error, not ambiguity.
    QCOMPARE(outcome(matchProfile(catalogOf({tiedA}), identity("Unknown"))),
             "No compatible printer profile");
    // An empty object fails validation before any matching.
    QCOMPARE(outcome(matchProfile(QJsonObject(), printer)), InvalidProfile);
}

void ProfilesTest::catalogIsCheckedWheneverItChanges()
{
    // A fresh thread has passed no catalog yet; then a catalog that passed once must not
    // lend its standing to a changed copy of itself or to an empty one.
    const QJsonObject valid = catalogOf({profile("generic"), profile("p1", {"A"})});
    // Same content but needing collector 0.2.0, so it must be refused even right after valid
    // passed.
    QJsonObject newer = valid;
    newer.insert("minCollectorVersion", "0.2.0");
    // Adds a vendor-reader profile with no match entries, which validation rejects.
    QJsonObject withVendor = valid;
    QJsonArray profiles = valid.value("profiles").toArray();
    profiles.append(profile("vendor", {}, {}, {}, "ricoh-web"));
    withVendor.insert("profiles", profiles);
    // A JSON round trip yields an equal but freshly built object, which must still match p1.
    const QJsonObject rebuilt = QJsonDocument::fromJson(QJsonDocument(valid).toJson()).object();
    // automaticSetup true makes resolveReaderProfile consult the catalog; on success outcome
    // reports the configuration's own id p.
    const QJsonObject automatic{{"id", "p"}, {"name", "P"}, {"host", "printer"}, {"port", 161},
                                {"version", "2c"}, {"automaticSetup", true}, {"detectedModel", "A"}};

    QStringList results;
    // All calls run in order on one new thread; each expected entry pairs with the call at the
    // same position.
    std::thread([&] {
        results << outcome(matchProfile(QJsonObject(), identity("A")))
                << outcome(matchProfile(valid, identity("A")))
                << outcome(matchProfile(QJsonObject(), identity("A")))
                << outcome(matchProfile(newer, identity("A")))
                << outcome(resolveReaderProfile(withVendor, automatic))
                << outcome(matchProfile(rebuilt, identity("A")))
                << outcome(resolveReaderProfile(valid, automatic));
    }).join();
    QCOMPARE(results, QStringList({InvalidProfile, "p1", InvalidProfile, "Incompatible collector version",
                                   InvalidProfile, "p1", "p"}));
}

// Each row holds a catalog, the collector version to check it against, and the expected message;
// every rejection carries code invalid-profile.
void ProfilesTest::catalogValidation_data()
{
    QTest::addColumn<QJsonObject>("catalog");
    QTest::addColumn<QString>("collectorVersion");
    QTest::addColumn<QString>("error");  // empty when the catalog is accepted

    const QJsonObject valid = catalogOf({profile("generic"), profile("p1", {"A"})});
    // with swaps one top-level key, withProfile appends one profile to the valid two, changed sets
    // a key on a profile copy, and withMatch replaces one match list of a profile that otherwise
    // matches A.
    auto with = [&valid](const char *key, const QJsonValue &value) {
        QJsonObject changed = valid;
        changed.insert(key, value);
        return changed;
    };
    auto withProfile = [&valid](const QJsonObject &extra) {
        QJsonArray profiles = valid.value("profiles").toArray();
        profiles.append(extra);
        QJsonObject changed = valid;
        changed.insert("profiles", profiles);
        return changed;
    };
    auto changed = [](QJsonObject p, const char *key, const QJsonValue &value) {
        p.insert(key, value);
        return p;
    };
    auto withMatch = [](const char *list, const QJsonValue &value) {
        QJsonObject p = profile("m", {"A"});
        QJsonObject match = p.value("match").toObject();
        match.insert(list, value);
        p.insert("match", match);
        return p;
    };
    const QString incompatible = QStringLiteral("Incompatible collector version");

    QTest::addRow("valid") << valid << "0.1.0" << "";
    QTest::addRow("same minimum version") << with("minCollectorVersion", "0.1.0") << "0.1.0" << "";
    QTest::addRow("older minimum version") << with("minCollectorVersion", "0.0.9") << "0.1.0" << "";
    QTest::addRow("newer minimum version") << with("minCollectorVersion", "0.1.1") << "0.1.0" << incompatible;
    // Compared part by part as numbers, 0.10.0 is newer than 0.9.0, although as text "0.10.0"
    // sorts before "0.9.0".
    QTest::addRow("versions compare as numbers") << with("minCollectorVersion", "0.10.0") << "0.9.0" << incompatible;
    // Versions need exactly three parts; two or four make the catalog malformed rather than merely
    // too new.
    QTest::addRow("two-part version") << with("minCollectorVersion", "0.10") << "0.1.0" << InvalidProfile;
    QTest::addRow("four-part version") << with("minCollectorVersion", "1.2.3.4") << "0.1.0" << InvalidProfile;
    // 9007199254740992 is 2^53, one past the largest integer a double holds exactly;
    // 9007199254740991 is accepted as a revision below.
    QTest::addRow("version part above 2^53-1")
        << with("minCollectorVersion", "0.0.9007199254740992") << "0.1.0" << InvalidProfile;
    QTest::addRow("version with a line feed") << with("minCollectorVersion", "0.1.0\n") << "0.1.0" << InvalidProfile;
    // The collector's own version is parsed too, and a two-part value fails as an invalid profile.
    QTest::addRow("collector version unreadable") << valid << "0.1" << InvalidProfile;
    QTest::addRow("fractional revision") << with("revision", 2.5) << "0.1.0" << InvalidProfile;
    QTest::addRow("revision 0") << with("revision", 0) << "0.1.0" << InvalidProfile;
    QTest::addRow("revision as text") << with("revision", "3") << "0.1.0" << InvalidProfile;
    QTest::addRow("largest revision") << with("revision", 9007199254740991.0) << "0.1.0" << "";
    QTest::addRow("schema version 2") << with("schemaVersion", 2) << "0.1.0" << InvalidProfile;
    QTest::addRow("fifth top-level key") << with("signature", "x") << "0.1.0" << InvalidProfile;
    QTest::addRow("no profiles") << with("profiles", QJsonArray()) << "0.1.0" << InvalidProfile;
    QTest::addRow("profiles not a list") << with("profiles", QJsonObject()) << "0.1.0" << InvalidProfile;

    // A non-generic reader needs at least one match entry, and an object-ID prefix alone suffices;
    // a further generic profile with none is allowed.
    QTest::addRow("vendor reader without match entries")
        << withProfile(profile("vendor", {}, {}, {}, "ricoh-web")) << "0.1.0" << InvalidProfile;
    QTest::addRow("second generic profile without match entries")
        << withProfile(profile("vendor")) << "0.1.0" << "";
    QTest::addRow("vendor reader matched by object ID")
        << withProfile(profile("vendor", {}, {}, {"1.3.6.1.4.1.9"}, "pantum-web")) << "0.1.0" << "";
    QTest::addRow("unknown reader") << withProfile(profile("v", {"B"}, {}, {}, "canon-web")) << "0.1.0" << InvalidProfile;
    // Ids compare case-sensitively: P1 sits beside p1, while a second p1 is refused.
    QTest::addRow("ids differing in case") << withProfile(profile("P1", {"B"})) << "0.1.0" << "";
    QTest::addRow("duplicate id") << withProfile(profile("p1", {"B"})) << "0.1.0" << InvalidProfile;
    QTest::addRow("id with a dot") << withProfile(profile("p.2", {"B"})) << "0.1.0" << InvalidProfile;
    QTest::addRow("id of 101 characters") << withProfile(profile(QString(101, u'x'))) << "0.1.0" << InvalidProfile;
    QTest::addRow("unknown profile key")
        << withProfile(changed(profile("q"), "notes", "x")) << "0.1.0" << InvalidProfile;
    QTest::addRow("brand of spaces")
        << withProfile(changed(profile("q"), "brand", "  ")) << "0.1.0" << InvalidProfile;
    QTest::addRow("label of 121 characters")
        << withProfile(changed(profile("q"), "modelLabel", QString(121, u'x'))) << "0.1.0" << InvalidProfile;
    QTest::addRow("label with a tab")
        << withProfile(changed(profile("q"), "modelLabel", "A\tB")) << "0.1.0" << InvalidProfile;
    QTest::addRow("port 0")
        << withProfile(changed(profile("q"), "connection", QJsonObject{{"port", 0}, {"version", "2c"}}))
        << "0.1.0" << InvalidProfile;
    QTest::addRow("unknown connection key")
        << withProfile(changed(profile("q"), "connection",
                               QJsonObject{{"port", 161}, {"version", "3"}, {"timeout", 5}}))
        << "0.1.0" << InvalidProfile;
    // counterOids is optional; when present it needs unit and only known counter keys, and null
    // counts as present but malformed.
    QTest::addRow("counter OIDs") << withProfile(changed(profile("q"), "counterOids",
                                                         QJsonObject{{"unit", "sheets"}, {"total", "1.3.6.1.4.1.9.1"}}))
                                  << "0.1.0" << "";
    QTest::addRow("counter OIDs with an unknown key")
        << withProfile(changed(profile("q"), "counterOids",
                               QJsonObject{{"unit", "sheets"}, {"duplex", "1.3.6.1.4.1.9.1"}}))
        << "0.1.0" << InvalidProfile;
    QTest::addRow("counter OIDs without a unit")
        << withProfile(changed(profile("q"), "counterOids", QJsonObject{{"total", "1.3.6.1.4.1.9.1"}}))
        << "0.1.0" << InvalidProfile;
    QTest::addRow("counter OIDs null") << withProfile(changed(profile("q"), "counterOids", QJsonValue()))
                                       << "0.1.0" << InvalidProfile;

    // 32 entries of 512 characters pass while a 33rd entry or a 513-character entry fails, so
    // these rows sit on both sides of each limit.
    QStringList entries32;
    for (int i = 0; i < 32; ++i)
        entries32 << QString(512, QChar(u'a' + i % 26));
    QTest::addRow("32 entries of 512 characters") << withProfile(withMatch("families", QJsonArray::fromStringList(entries32)))
                                                  << "0.1.0" << "";
    QTest::addRow("33 entries")
        << withProfile(withMatch("families", QJsonArray::fromStringList(entries32 + QStringList{"x"})))
        << "0.1.0" << InvalidProfile;
    QTest::addRow("entry of 513 characters")
        << withProfile(withMatch("models", QJsonArray{QString(513, u'x')})) << "0.1.0" << InvalidProfile;
    // Inserting an undefined value removes the key, so the families list is absent.
    QTest::addRow("missing list") << withProfile(withMatch("families", QJsonValue::Undefined)) << "0.1.0" << InvalidProfile;
    QTest::addRow("unknown match key")
        << withProfile(withMatch("serials", QJsonArray())) << "0.1.0" << InvalidProfile;
    // An entry of spaces counts as empty.
    QTest::addRow("empty entry") << withProfile(withMatch("models", QJsonArray{" "})) << "0.1.0" << InvalidProfile;
    QTest::addRow("entry that is no text") << withProfile(withMatch("models", QJsonArray{5})) << "0.1.0" << InvalidProfile;
    // Prefixes need at least three arcs, a second arc no higher than 39 under first arc 1, and
    // every arc within 32 bits; under first arc 2 a second arc of 999 passes.
    QTest::addRow("object ID prefix of two arcs")
        << withProfile(withMatch("objectIdPrefixes", QJsonArray{"1.3"})) << "0.1.0" << InvalidProfile;
    QTest::addRow("object ID prefix with a second arc above 39")
        << withProfile(withMatch("objectIdPrefixes", QJsonArray{"1.40.1"})) << "0.1.0" << InvalidProfile;
    QTest::addRow("object ID prefix with an arc above 2^32-1")
        << withProfile(withMatch("objectIdPrefixes", QJsonArray{"1.3.4294967296"})) << "0.1.0" << InvalidProfile;
    QTest::addRow("object ID prefix under 2.999")
        << withProfile(withMatch("objectIdPrefixes", QJsonArray{"2.999.1"})) << "0.1.0" << "";

    // 257 fallback profiles exceed the count limit; 256 pass, which also shows several generic
    // fallbacks are valid together.
    QJsonArray many;
    for (int i = 0; i < 257; ++i)
        many.append(profile(QStringLiteral("p%1").arg(i)));
    QTest::addRow("257 profiles") << with("profiles", many) << "0.1.0" << InvalidProfile;
    many.removeLast();
    QTest::addRow("256 profiles") << with("profiles", many) << "0.1.0" << "";
}

void ProfilesTest::catalogValidation()
{
    QFETCH(QJsonObject, catalog);
    QFETCH(QString, collectorVersion);
    QFETCH(QString, error);
    const Result<QJsonObject> result = validateProfileCatalog(catalog, collectorVersion);
    if (error.isEmpty()) {
        QVERIFY2(!isError(result), qPrintable(outcome(result)));
        // An accepted catalog comes back equal to the input.
        QCOMPARE(std::get<0>(result), catalog);
    } else {
        QVERIFY(isError(result));
        // A rejection must carry both the invalid-profile code and the expected message.
        QCOMPARE(errorOf(result), (Error{"invalid-profile", error}));
    }
}

// 262144 bytes (256 KiB) of compact JSON pass and one more byte fails; catalogOfSize builds both
// to exact size, so only the size differs.
void ProfilesTest::catalogSizeLimit()
{
    const QJsonObject largest = catalogOfSize(262144);
    QCOMPARE(compactSize(largest), 262144);
    QVERIFY(!isError(validateProfileCatalog(largest, "0.1.0")));

    const QJsonObject tooLarge = catalogOfSize(262145);
    QCOMPARE(compactSize(tooLarge), 262145);
    const Result<QJsonObject> refused = validateProfileCatalog(tooLarge, "0.1.0");
    QVERIFY(isError(refused));
    QCOMPARE(errorOf(refused).message, InvalidProfile);
}

// Unless automaticSetup is the boolean true (here absent, false, or the string "true"), the
// configuration comes back exactly as given, counters and detected model untouched.
void ProfilesTest::readerProfileLeavesManualPrintersAlone()
{
    const QJsonObject manual{{"id", "p1"}, {"name", "Office"}, {"host", "10.0.0.5"}, {"port", 161},
                             {"version", "2c"},
                             {"counterOids", QJsonObject{{"unit", "sheets"}, {"total", "1.3.6.1.4.1.9.1"}}},
                             {"detectedModel", "Pantum BP5100DN"}};
    for (const QJsonValue &automatic : {QJsonValue(QJsonValue::Undefined), QJsonValue(false), QJsonValue("true")}) {
        QJsonObject config = manual;
        config.insert("automaticSetup", automatic);
        const Result<QJsonObject> target = resolveReaderProfile(builtInProfiles(), config);
        QVERIFY(!isError(target));
        QCOMPARE(std::get<0>(target), config);
        // Manual printers do not depend on the catalog at all.
        QCOMPARE(std::get<0>(resolveReaderProfile(QJsonObject(), config)), config);
    }
}

// An automatic printer is re-matched from its detected model and object ID: the stale profileId
// and revision give way to the match and the catalog revision, the whole matched profile is stored
// as readerProfile, its counterOids replace the stored ones, and other fields such as name
// survive.
void ProfilesTest::readerProfileOfAutomaticPrinter()
{
    const QJsonObject catalog = builtInProfiles();
    const QJsonObject stored{{"id", "p1"}, {"name", "Office"}, {"host", "10.0.0.5"}, {"port", 161},
                             {"version", "2c"}, {"automaticSetup", true}, {"profileId", "old-profile"},
                             {"profileRevision", 1}, {"detectedModel", "Pantum BP5100DN"},
                             {"detectedObjectId", ""},
                             {"counterOids", QJsonObject{{"unit", "sheets"}, {"total", "1.3.6.1.4.1.9.1"}}}};
    auto sha256 = [](const QByteArray &text) {
        return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
    };

    const Result<QJsonObject> pantum = resolveReaderProfile(catalog, stored);
    QVERIFY(!isError(pantum));
    const QJsonObject target = std::get<0>(pantum);
    const QJsonObject matched = std::get<0>(matchProfile(catalog, identity("Pantum BP5100DN")));
    QCOMPARE(target.value("profileId").toString(), "pantum-bp5100");
    QCOMPARE(target.value("profileRevision").toDouble(), 3.0);
    QCOMPARE(target.value("readerProfile").toObject(), matched);
    QCOMPARE(target.value("counterOids").toObject(), matched.value("counterOids").toObject());
    // readingProfile is the SHA-256 hex of compact JSON holding counterOids and readerId, keys in
    // sorted order.
    QCOMPARE(target.value("readingProfile").toString(),
             sha256(R"({"counterOids":{"mono":"1.3.6.1.4.1.40093.10.3.1.4",)"
                    R"("total":"1.3.6.1.4.1.40093.10.3.1.4","unit":"impressions"},"readerId":"generic"})"));
    QCOMPARE(target.value("name").toString(), "Office");

    // A profile without counter OIDs discards the stored ones.
    QJsonObject xerox = stored;
    xerox.insert("detectedModel", "Xerox AltaLink C8045; SS 100.002");
    xerox.insert("detectedObjectId", "1.3.6.1.4.1.253.8.62.1.35.2.3.1.1");
    const QJsonObject xeroxTarget = std::get<0>(resolveReaderProfile(catalog, xerox));
    QCOMPARE(xeroxTarget.value("profileId").toString(), "xerox-altalink-c8045");
    // A profile without counterOids drops the stored block, and the hashed text records
    // counterOids as null.
    QVERIFY(!xeroxTarget.contains("counterOids"));
    QCOMPARE(xeroxTarget.value("readingProfile").toString(),
             sha256(R"({"counterOids":null,"readerId":"generic"})"));

    // The catalog's failures reach the caller unchanged.
    const Result<QJsonObject> broken = resolveReaderProfile(QJsonObject(), stored);
    QVERIFY(isError(broken));
    QCOMPARE(errorOf(broken), (Error{"invalid-profile", InvalidProfile}));
    QJsonObject unknown = stored;
    unknown.insert("detectedModel", "Unknown printer");
    // Without the generic fallback an unknown model has no match, and that error is returned.
    const Result<QJsonObject> unmatched =
        resolveReaderProfile(withoutProfile(catalog, "generic"), unknown);
    QVERIFY(isError(unmatched));
    QCOMPARE(errorOf(unmatched).message, "No compatible printer profile");
}

void ProfilesTest::hostNormalisation_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("result");  // the canonical host or the error message

    // Trimmed and lowercased text that is neither a valid IPv4 address nor a host name gets this
    // message; any percent sign gets the separate invalid-address message, and IPv6 comes back in
    // compressed lowercase form.
    const QString unusable = QStringLiteral("Enter a printer IP address or hostname");
    QTest::addRow("host name") << " Printer-01.Office.LAN " << "printer-01.office.lan";
    QTest::addRow("IPv4 address") << " 192.168.1.20\t" << "192.168.1.20";
    QTest::addRow("upper-case IPv6 address") << "FE80::1" << "fe80::1";
    QTest::addRow("long IPv6 address") << "2001:DB8:0:0:0:0:0:1" << "2001:db8::1";
    QTest::addRow("IPv6 zone suffix") << "fe80::1%eth0" << "Invalid printer address";
    QTest::addRow("bare percent sign") << "printer%" << "Invalid printer address";
    QTest::addRow("digits and dots that are no address") << "192.168.1.300" << unusable;
    QTest::addRow("short IPv4 form") << "192.168.1" << unusable;
    QTest::addRow("IPv4 with leading zeros") << "010.000.000.001" << unusable;
    QTest::addRow("empty") << "   " << unusable;
    QTest::addRow("underscore") << "bad_host" << unusable;
    QTest::addRow("URL") << "http://printer" << unusable;
}

void ProfilesTest::hostNormalisation()
{
    QFETCH(QString, host);
    QFETCH(QString, result);
    // Errors must carry code invalid-profile and the expected message; successes must equal the
    // canonical host.
    const Result<QString> normalized = normalizePrinterHost(host);
    if (isError(normalized)) {
        QCOMPARE(errorOf(normalized).code, "invalid-profile");
        QCOMPARE(errorOf(normalized).message, result);
    } else {
        QCOMPARE(std::get<0>(normalized), result);
    }
}

void ProfilesTest::recordedPrinters_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("profileId");
    KVEL_SKIP_IF_WALKS_MISSING();

    // Only recordings whose sysDescr or sysObjectID a profile names get a vendor profile.
    const QList<std::pair<QString, const char *>> rows{
        {test::recordingPath("mono-laser"), "generic"},
        {test::recordingPath("colour-mfp"), "generic"},
        {test::recordingPath("colour-limited"), "xerox-altalink-c8035"},
        {test::recordingPath("print-server-v1"), "generic"},
        {test::recordingPath("alerting-laser"), "generic"},
        // The real walks, when present.
        {test::realWalk("jetdirect_m880"), "hp-standard-snmp"},
        {test::realWalk("jetdirect_m130nw"), "hp-standard-snmp"},
        {test::realWalk("ricoh_mpc3002"), "ricoh-standard-snmp"},
        {test::realWalk("xerox"), "xerox-altalink-c8045"},
        {test::realWalk("canonprinter_tm"), "generic"},
        {test::realWalk("sharp"), "generic"},
        {test::realWalk("konica"), "generic"},
        {test::realWalk("okilan_9450g"), "generic"},
        {test::realWalk("samsungprinter_m4080fx"), "generic"},
        {test::realWalk("brother_hl5370dw"), "generic"},
        {test::realWalk("epson"), "generic"},
        {test::realWalk("utax"), "generic"},
    };
    // Rows with an empty path are left out, so walks that are not present add no rows; each row is
    // named after the file's base name.
    for (const auto &[path, profileId] : rows) {
        if (!path.isEmpty())
            QTest::newRow(qPrintable(QFileInfo(path).completeBaseName())) << path << QString(profileId);
    }
}

void ProfilesTest::recordedPrinters()
{
    QFETCH(QString, path);
    QFETCH(QString, profileId);
    // Each recording must yield both a model and an object ID before the built-in match is
    // compared with the expected profile.
    const QJsonObject printer = recordedIdentity(path);
    QVERIFY2(!printer.value("model").toString().isEmpty(), qPrintable(path));
    QVERIFY(!printer.value("objectId").toString().isEmpty());
    QCOMPARE(outcome(matchProfile(builtInProfiles(), printer)), profileId);
}

QTEST_GUILESS_MAIN(ProfilesTest)
#include "tst_profiles.moc"
