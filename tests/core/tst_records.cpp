/*
 * Data-driven tests for the record validators: printer configurations, SNMP credentials, settings,
 * poll snapshots, single readings and ids. Each case builds JSON, runs one validator and either
 * compares the returned object with an expected normalised form or compares the refusal. Refusals
 * always carry the code "invalid-input"; printer configurations and snapshots give a
 * field-specific message, while credentials, settings and ids share one generic message. The
 * anonymous-namespace helpers parse JSON text, overlay a patch on a base object and build a valid
 * snapshot whose fields the cases replace one at a time.
 */
#include "core/Records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace kvel;

namespace {

// Text that does not parse, or parses to an array, gives a document whose object() is empty.
QJsonObject object(const QString &json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

// Patch keys overwrite base keys; a JSON null in the patch is stored as a null value rather than
// removing the key, which is how "host missing" puts a null host in place.
QJsonObject merged(QJsonObject base, const QJsonObject &patch)
{
    for (auto it = patch.begin(); it != patch.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// Builds strings just at or just over a length limit, e.g. 100 and 101 characters for the id.
QString repeated(char c, int count)
{
    return QString(count, QLatin1Char(c));
}

// An empty expected text means the input is refused with the one validation error.
void compareValidated(const Result<QJsonObject> &checked, const QString &expected)
{
    if (expected.isEmpty()) {
        QVERIFY(isError(checked));
        // Every refusal of credentials, settings or ids carries this same message, so these cases
        // cannot tell which rule refused the input.
        QCOMPARE(errorOf(checked), (Error{"invalid-input", "Invalid settings or credentials"}));
    } else {
        QVERIFY(!isError(checked));
        QCOMPARE(std::get<0>(checked), object(expected));
    }
}

// A configuration that passes validation; each printerConfig case overlays its patch on it, so a
// case exercises only the field it changes.
const QJsonObject printerBase = object(QStringLiteral(
    R"({"id": "p1", "name": "Front desk", "host": "192.168.1.20", "port": 161, "version": "2c"})"));

// A fragment of a valid automatic setup without braces, spliced into object literals through %1 so
// a case can add one more field to it.
const char *automatic =
    R"("automaticSetup": true, "profileId": "ricoh-mp", "profileRevision": 3, "detectedModel": "MP C3004")";

// The value is raw JSON text placed with arg, so "[]", "null" or a quoted word become an array, a
// null or a string value in the reading.
QJsonObject availableReading(const char *value)
{
    return object(QStringLiteral(R"({"value": %1, "observedAt": "2024-05-01T10:00:00.000Z",
                                     "availability": "available"})").arg(QLatin1String(value)));
}

// A snapshot that validateSnapshot accepts unchanged; the snapshot cases each replace a single key
// of it.
QJsonObject snapshotBase()
{
    return QJsonObject{
        {"printerId", "p1"},
        {"attemptedAt", "2024-05-01T10:00:00.000Z"},
        {"reachable", true},
        {"model", availableReading(R"("MP C3004")")},
        {"supplies", availableReading("[]")},
        {"counters", availableReading(R"([{"index": "1", "value": 12345, "unit": "impressions"}])")},
        {"status", availableReading("null")},
        {"errors", QJsonObject{{"bits", availableReading("[]")}, {"alerts", availableReading("[]")}}},
        {"diagnostics", QJsonArray{"snmp ok"}},
    };
}

} // namespace

class TestRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void printerConfig_data()
    {
        QTest::addColumn<QJsonObject>("patch");
        // An empty error means the patched configuration must be accepted.
        QTest::addColumn<QString>("error");
        // Expected result over the base; empty means the base with the patch applied.
        QTest::addColumn<QString>("result");

        // The result defaults to empty, so most accepted rows compare against the base with the
        // raw patch applied.
        const auto row = [](const char *name, const QString &patch, const char *error,
                            const QString &result = QString()) {
            QTest::newRow(name) << object(patch) << QString::fromUtf8(error) << result;
        };
        row("plain", "{}", "");
        // Surrounding spaces are trimmed from the id and the trimmed form is returned; a dot, an
        // inner space or a number id is refused.
        row("id trimmed", R"({"id": "  p-1_A  "})", "", R"({"id": "p-1_A"})");
        // 100 characters is accepted and 101 refused.
        row("id 100", QStringLiteral(R"({"id": "%1"})").arg(repeated('a', 100)), "");
        row("id 101", QStringLiteral(R"({"id": "%1"})").arg(repeated('a', 101)), "Invalid printer ID");
        row("id with dot", R"({"id": "a.b"})", "Invalid printer ID");
        row("id with inner space", R"({"id": "a b"})", "Invalid printer ID");
        row("id number", R"({"id": 5})", "Invalid printer ID");
        // A blank name, a 121-character name and a null host all share the one message "Invalid
        // printer name or host".
        row("name blank", R"({"name": "   "})", "Invalid printer name or host");
        row("name 121", QStringLiteral(R"({"name": "%1"})").arg(repeated('n', 121)),
            "Invalid printer name or host");
        row("host missing", R"({"host": null})", "Invalid printer name or host");
        row("host trimmed", R"({"host": " printer-01.lan "})", "", R"({"host": "printer-01.lan"})");
        // An IPv6 literal is accepted as a host.
        row("host ipv6", R"({"host": "fe80::1"})", "");
        // A 63-character label is accepted and a 64-character one refused.
        row("host 63-char label", QStringLiteral(R"({"host": "%1.lan"})").arg(repeated('a', 63)), "");
        row("host 64-char label", QStringLiteral(R"({"host": "%1.lan"})").arg(repeated('a', 64)),
            "Invalid host");
        // Dotted digits that do not make a valid four-part address, and forms with leading zeros
        // or a hex part, are refused rather than treated as names.
        row("host digits no address", R"({"host": "192.168.1.300"})", "Invalid host");
        row("host short ipv4", R"({"host": "192.168.1"})", "Invalid host");
        row("host octal ipv4", R"({"host": "192.168.001.010"})", "Invalid host");
        row("host hex ipv4", R"({"host": "0x7f.0.0.1"})", "Invalid host");
        // Empty labels, a final dot, a hyphen at either end of a label and an underscore are each
        // refused.
        row("host two dots", R"({"host": "printer..lan"})", "Invalid host");
        row("host final dot", R"({"host": "printer.lan."})", "Invalid host");
        row("host leading hyphen", R"({"host": "-printer.lan"})", "Invalid host");
        row("host trailing hyphen", R"({"host": "printer-.lan"})", "Invalid host");
        row("host underscore", R"({"host": "print_er.lan"})", "Invalid host");
        // JSON numbers are doubles: 161.0 passes as a whole port while 161.5, 0, 65536 and the
        // text "161" are refused.
        row("port 161.0", R"({"port": 161.0})", "");
        row("port 65535", R"({"port": 65535})", "");
        row("port text", R"({"port": "161"})", "Invalid port");
        row("port 0", R"({"port": 0})", "Invalid port");
        row("port 65536", R"({"port": 65536})", "Invalid port");
        row("port fraction", R"({"port": 161.5})", "Invalid port");
        // The version must be one of the exact lowercase strings; "2C" and the number 1 are
        // refused.
        row("version 3", R"({"version": "3"})", "");
        row("version capital", R"({"version": "2C"})", "Invalid SNMP version");
        row("version number", R"({"version": 1})", "Invalid SNMP version");
        // counterOids must be an object holding a "unit" of exactly "sheets" or "impressions"; a
        // unit alone is enough.
        row("oids not object", R"({"counterOids": []})", "Invalid counter OIDs");
        row("oids unit only", R"({"counterOids": {"unit": "sheets"}})", "");
        row("oids no unit", R"({"counterOids": {"total": "1.3.6.1"}})", "Invalid counter unit");
        row("oids other unit", R"({"counterOids": {"unit": "Sheets"}})", "Invalid counter unit");
        // Empty entries are dropped, the others trimmed, and the unknown key "other" is dropped
        // without its value being checked.
        row("oids empty dropped, others trimmed and kept",
            R"({"counterOids": {"unit": "impressions", "mono": "", "color": " 1.3.6.1.4 ",
                                "total": "2.999.1", "other": "x"}})",
            "", R"({"counterOids": {"unit": "impressions", "color": "1.3.6.1.4", "total": "2.999.1"}})");
        // Two arcs is too few, and a second arc of 40 is refused when the first arc is 1.
        row("oid two arcs", R"({"counterOids": {"unit": "sheets", "total": "1.3"}})", "Invalid counter OID");
        row("oid second arc 40", R"({"counterOids": {"unit": "sheets", "total": "1.40.1"}})",
            "Invalid counter OID");
        // An arc of 4294967295 (2^32 - 1) is accepted and 4294967296 refused.
        row("oid largest arc", R"({"counterOids": {"unit": "sheets", "total": "1.3.4294967295"}})", "");
        row("oid arc too large", R"({"counterOids": {"unit": "sheets", "total": "1.3.4294967296"}})",
            "Invalid counter OID");
        // A blank OID counts as invalid rather than empty and is not dropped.
        row("oid blank", R"({"counterOids": {"unit": "sheets", "color": " "}})", "Invalid counter OID");
        // "1" followed by 128 copies of ".1" makes 129 arcs, which is refused.
        row("oid 129 arcs",
            QStringLiteral(R"({"counterOids": {"unit": "sheets", "total": "1%1"}})")
                .arg(QStringLiteral(".1").repeated(128)),
            "Invalid counter OID");
        // automaticSetup must be a boolean; false strips the profile fields, so the expected
        // result keeps only the flag.
        row("automatic not bool", R"({"automaticSetup": "yes"})", "Invalid automatic setup");
        row("automatic false drops profile", R"({"automaticSetup": false, "profileId": "x"})", "",
            R"({"automaticSetup": false})");
        row("automatic true", QStringLiteral("{%1}").arg(QLatin1String(automatic)), "");
        // With automatic setup on, a missing profileRevision or a line feed in profileId refuses
        // the whole configuration.
        row("automatic true without revision",
            R"({"automaticSetup": true, "profileId": "ricoh-mp", "detectedModel": "MP"})",
            "Invalid detected profile");
        row("profile id with line feed",
            QStringLiteral(R"({%1, "profileId": "ricoh\n"})").arg(QLatin1String(automatic)),
            "Invalid detected profile");
        // detectedObjectId is optional: a dotted OID or an empty string passes, while free text or
        // a trailing line feed gives "Invalid printer identity".
        row("object id", QStringLiteral(R"({%1, "detectedObjectId": "1.3.6.1.4.1.367"})")
                             .arg(QLatin1String(automatic)), "");
        row("object id empty",
            QStringLiteral(R"({%1, "detectedObjectId": ""})").arg(QLatin1String(automatic)), "");
        row("object id with line feed",
            QStringLiteral(R"({%1, "detectedObjectId": "1.3.6.1\n"})").arg(QLatin1String(automatic)),
            "Invalid printer identity");
        row("object id text",
            QStringLiteral(R"({%1, "detectedObjectId": "abc"})").arg(QLatin1String(automatic)),
            "Invalid printer identity");
    }

    // A refused case compares the exact error; an accepted one compares against the base overlaid
    // with either the patch or the row's own result, and QVERIFY2 prints the message of an
    // unexpected refusal.
    void printerConfig()
    {
        QFETCH(QJsonObject, patch);
        QFETCH(QString, error);
        QFETCH(QString, result);
        const Result<QJsonObject> checked = validatePrinterConfig(merged(printerBase, patch));
        if (!error.isEmpty()) {
            QVERIFY(isError(checked));
            QCOMPARE(errorOf(checked), (Error{QStringLiteral("invalid-input"), error}));
            return;
        }
        QVERIFY2(!isError(checked), qPrintable(isError(checked) ? errorOf(checked).message : ""));
        const QJsonObject expected =
            result.isEmpty() ? merged(printerBase, patch) : merged(printerBase, object(result));
        QCOMPARE(std::get<0>(checked), expected);
    }

    // An unknown top-level key is dropped, so the result is exactly the base.
    void printerConfigDropsUnknownKeys()
    {
        const Result<QJsonObject> checked =
            validatePrinterConfig(merged(printerBase, QJsonObject{{"extra", 1}}));
        QCOMPARE(std::get<0>(checked), printerBase);
    }

    void credentials_data()
    {
        QTest::addColumn<QString>("input");
        // The version is passed separately from the credentials and must match their own "version"
        // field, as the "version differs" row shows.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("result"); // empty: refused

        const auto row = [](const char *name, const char *input, const char *version,
                            const char *result) {
            QTest::newRow(name) << QString::fromUtf8(input) << QString::fromUtf8(version)
                                << QString::fromUtf8(result);
        };
        // For v2c the community is kept untrimmed and the username is dropped.
        row("v2c", R"({"version": "2c", "community": " public ", "username": "x"})", "2c",
            R"({"version": "2c", "community": " public "})");
        row("v1", R"({"version": "1", "community": "c"})", "1", R"({"version": "1", "community": "c"})");
        // An empty community, a version mismatch and an unknown version string are refused.
        row("empty community", R"({"version": "2c", "community": ""})", "2c", "");
        row("version differs", R"({"version": "1", "community": "public"})", "2c", "");
        row("unknown version", R"({"version": "2C", "community": "public"})", "2C", "");
        // authNoPriv drops the privacy fields and trims the username.
        row("v3 authNoPriv drops privacy",
            R"({"version": "3", "username": " ops ", "securityLevel": "authNoPriv",
                "authProtocol": "sha", "authKey": "12345678", "privProtocol": "aes", "privKey": "x"})",
            "3",
            R"({"version": "3", "username": "ops", "securityLevel": "authNoPriv",
                "authProtocol": "sha", "authKey": "12345678"})");
        row("v3 authPriv",
            R"({"version": "3", "username": "ops", "securityLevel": "authPriv", "authProtocol": "sha256",
                "authKey": "12345678", "privProtocol": "aes", "privKey": "abcdefgh"})",
            "3",
            R"({"version": "3", "username": "ops", "securityLevel": "authPriv", "authProtocol": "sha256",
                "authKey": "12345678", "privProtocol": "aes", "privKey": "abcdefgh"})");
        // A 33-character username is refused, as is a blank one.
        row("v3 user 33",
            R"({"version": "3", "username": "abcdefghijabcdefghijabcdefghijabc",
                "securityLevel": "authNoPriv", "authProtocol": "sha", "authKey": "12345678"})",
            "3", "");
        row("v3 blank user",
            R"({"version": "3", "username": "  ", "securityLevel": "authNoPriv", "authProtocol": "sha",
                "authKey": "12345678"})",
            "3", "");
        // An auth key of 7 characters is refused where 8 is accepted.
        row("v3 auth key 7",
            R"({"version": "3", "username": "ops", "securityLevel": "authNoPriv", "authProtocol": "sha",
                "authKey": "1234567"})",
            "3", "");
        // noAuthNoPriv is refused even though auth fields are present.
        row("v3 noAuthNoPriv",
            R"({"version": "3", "username": "ops", "securityLevel": "noAuthNoPriv", "authProtocol": "sha",
                "authKey": "12345678"})",
            "3", "");
        // The privacy protocol is matched case-sensitively, so "AES" is refused.
        row("v3 privacy in capitals",
            R"({"version": "3", "username": "ops", "securityLevel": "authPriv", "authProtocol": "sha",
                "authKey": "12345678", "privProtocol": "AES", "privKey": "abcdefgh"})",
            "3", "");
    }

    void credentials()
    {
        QFETCH(QString, input);
        QFETCH(QString, version);
        QFETCH(QString, result);
        const Result<QJsonObject> checked = validateCredentials(object(input), version);
        compareValidated(checked, result);
    }

    void settings_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("result"); // empty: refused

        // intervalSeconds must lie between 15 and 3600 and lowTonerPercent must be a whole number,
        // with 0 and 100 both accepted; both keys are required.
        QTest::newRow("minimal") << R"({"intervalSeconds": 15, "lowTonerPercent": 0})"
                                 << R"({"intervalSeconds": 15, "lowTonerPercent": 0})";
        // Known keys are kept as given and the unknown "theme" is dropped.
        QTest::newRow("all keys, unknown dropped")
            << R"({"intervalSeconds": 3600, "lowTonerPercent": 100, "webPort": 8080, "notifications": true,
                   "background": false, "startAtLogin": true, "webEnabled": true, "developerMode": false,
                   "theme": "dark"})"
            << R"({"intervalSeconds": 3600, "lowTonerPercent": 100, "webPort": 8080, "notifications": true,
                   "background": false, "startAtLogin": true, "webEnabled": true, "developerMode": false})";
        // A null webEnabled becomes false, while a null background is refused, so this null rule
        // holds for webEnabled alone.
        QTest::newRow("webEnabled null is false")
            << R"({"intervalSeconds": 60, "lowTonerPercent": 10, "webEnabled": null})"
            << R"({"intervalSeconds": 60, "lowTonerPercent": 10, "webEnabled": false})";
        QTest::newRow("interval 14") << R"({"intervalSeconds": 14, "lowTonerPercent": 10})" << "";
        QTest::newRow("interval 3601") << R"({"intervalSeconds": 3601, "lowTonerPercent": 10})" << "";
        QTest::newRow("toner fraction") << R"({"intervalSeconds": 60, "lowTonerPercent": 20.5})" << "";
        QTest::newRow("toner missing") << R"({"intervalSeconds": 60})" << "";
        // A web port of 1023 is refused where 8080 passes, and the boolean keys refuse a number.
        QTest::newRow("web port 1023")
            << R"({"intervalSeconds": 60, "lowTonerPercent": 10, "webPort": 1023})" << "";
        QTest::newRow("notifications number")
            << R"({"intervalSeconds": 60, "lowTonerPercent": 10, "notifications": 1})" << "";
        QTest::newRow("background null")
            << R"({"intervalSeconds": 60, "lowTonerPercent": 10, "background": null})" << "";
    }

    void settings()
    {
        QFETCH(QString, input);
        QFETCH(QString, result);
        const Result<QJsonObject> checked = validateSettings(object(input));
        compareValidated(checked, result);
    }

    // Unlike the other validators, validateSnapshot must return an accepted snapshot unchanged,
    // unknown keys included.
    void snapshot_data()
    {
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QString>("error");

        // Replaces one top-level key; a default QJsonValue is a null, so "status missing" stores a
        // null status rather than removing the key.
        const auto with = [](const char *key, const QJsonValue &value) {
            QJsonObject snapshot = snapshotBase();
            snapshot.insert(QLatin1String(key), value);
            return snapshot;
        };
        // toObject returns a copy, so the nested errors object is changed and then written back
        // into the snapshot.
        const auto withErrors = [](const char *key, const QJsonValue &value) {
            QJsonObject snapshot = snapshotBase();
            QJsonObject errors = snapshot.value("errors").toObject();
            errors.insert(QLatin1String(key), value);
            snapshot.insert("errors", errors);
            return snapshot;
        };
        QTest::newRow("valid") << snapshotBase() << "";
        QTest::newRow("extra key kept") << with("counterProfile", "snmp") << "";
        // A failed reading with a null value and a null observedAt is accepted.
        QTest::newRow("failed readings")
            << with("model", object(R"({"value": null, "observedAt": null, "availability": "failed"})"))
            << "";
        QTest::newRow("printer id blank") << with("printerId", " ") << "Invalid snapshot identity";
        QTest::newRow("attempted free text") << with("attemptedAt", "yesterday") << "Invalid snapshot identity";
        QTest::newRow("reachable text") << with("reachable", "yes") << "Invalid snapshot identity";
        // A reading must carry a "value" key even when it failed.
        QTest::newRow("supplies without value")
            << with("supplies", object(R"({"observedAt": null, "availability": "failed"})"))
            << "Invalid reading supplies";
        QTest::newRow("status missing") << with("status", QJsonValue()) << "Invalid reading status";
        // A non-object errors and a non-array diagnostics give the same message.
        QTest::newRow("errors array") << with("errors", QJsonArray()) << "Invalid snapshot diagnostics";
        QTest::newRow("diagnostics object") << with("diagnostics", QJsonObject()) << "Invalid snapshot diagnostics";
        QTest::newRow("alerts invalid") << withErrors("alerts", 1) << "Invalid error reading";
        QTest::newRow("diagnostic number") << with("diagnostics", QJsonArray{"ok", 2}) << "Invalid diagnostic";
        // The value of an available reading must fit its field: model text, supplies and counters
        // arrays, and a status that may be null but not an array.
        QTest::newRow("model number") << with("model", availableReading("5")) << "Invalid model";
        QTest::newRow("status array") << with("status", availableReading("[]")) << "Invalid status";
        QTest::newRow("supplies object") << with("supplies", availableReading("{}")) << "Invalid supplies";
        QTest::newRow("counters text") << with("counters", availableReading(R"("12")")) << "Invalid counters";
        // A counter value must be a whole number of at least zero; 9007199254740991 (2^53 - 1) is
        // accepted.
        QTest::newRow("counter negative")
            << with("counters", availableReading(R"([{"index": "1", "value": -1, "unit": "sheets"}])"))
            << "Invalid counter";
        QTest::newRow("counter fraction")
            << with("counters", availableReading(R"([{"index": "1", "value": 1.5, "unit": "sheets"}])"))
            << "Invalid counter";
        QTest::newRow("counter largest")
            << with("counters", availableReading(R"([{"index": "1", "value": 9007199254740991, "unit": "sheets"}])"))
            << "";
        // A blank index or an entry that is not an object refuses the counter list.
        QTest::newRow("counter blank index")
            << with("counters", availableReading(R"([{"index": " ", "value": 1, "unit": "sheets"}])"))
            << "Invalid counter";
        QTest::newRow("counter not object") << with("counters", availableReading("[1]")) << "Invalid counter";
    }

    void snapshot()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(QString, error);
        const Result<QJsonObject> checked = validateSnapshot(snapshot);
        if (error.isEmpty()) {
            QVERIFY2(!isError(checked), qPrintable(isError(checked) ? errorOf(checked).message : ""));
            QCOMPARE(std::get<0>(checked), snapshot);
        } else {
            QVERIFY(isError(checked));
            QCOMPARE(errorOf(checked), (Error{QStringLiteral("invalid-input"), error}));
        }
    }

    void reading_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");

        // observedAt may be absent, and the time is accepted with or without milliseconds but not
        // as free text.
        QTest::newRow("null value") << R"({"value": null, "availability": "unsupported"})" << true;
        QTest::newRow("time with ms")
            << R"({"value": 1, "observedAt": "2024-05-01T10:00:00.000Z", "availability": "available"})" << true;
        QTest::newRow("time without ms")
            << R"({"value": 1, "observedAt": "2024-05-01T10:00:00Z", "availability": "available"})" << true;
        QTest::newRow("time free text")
            << R"({"value": 1, "observedAt": "today", "availability": "available"})" << false;
        // The value key is required, availability is matched case-sensitively, and a non-object is
        // refused.
        QTest::newRow("no value") << R"({"observedAt": null, "availability": "failed"})" << false;
        QTest::newRow("other availability") << R"({"value": 1, "availability": "Available"})" << false;
        QTest::newRow("not an object") << R"([{"value": 1, "availability": "available"}])" << false;
    }

    void reading()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        // A top-level array is passed as an array value, so the "not an object" row reaches
        // validateReading as a non-object.
        const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        QCOMPARE(validateReading(value), valid);
    }

    // Unlike the printer configuration, validateId does not trim: leading spaces or a trailing
    // line feed refuse the id, which must be 1 to 100 characters of text.
    void id_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<bool>("valid");

        QTest::newRow("plain") << QJsonValue("Printer_01-a") << true;
        QTest::newRow("100") << QJsonValue(repeated('a', 100)) << true;
        QTest::newRow("101") << QJsonValue(repeated('a', 101)) << false;
        QTest::newRow("untrimmed") << QJsonValue(" abc") << false;
        QTest::newRow("trailing line feed") << QJsonValue("abc\n") << false;
        QTest::newRow("empty") << QJsonValue("") << false;
        QTest::newRow("number") << QJsonValue(5) << false;
    }

    void id()
    {
        QFETCH(QJsonValue, id);
        QFETCH(bool, valid);
        const Result<QString> checked = validateId(id);
        QCOMPARE(!isError(checked), valid);
        // An accepted id is returned unchanged.
        if (valid)
            QCOMPARE(std::get<0>(checked), id.toString());
        else
            QCOMPARE(errorOf(checked), (Error{"invalid-input", "Invalid settings or credentials"}));
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
