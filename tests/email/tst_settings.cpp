/*
 * Checks that parseSettings accepts or refuses whole email settings documents and, when it accepts
 * one, that settingsToJson writes back the normalised form. In parse_data each row pairs a JSON
 * text with the expected written text, or with an empty string that marks a refusal. Every refusal
 * must equal the one generic refusal error. The other slots cover the event name table, a
 * read-then-write round trip, normaliseAddress on its own, and the length check in
 * readSettingString. The object helper turns test JSON into a QJsonObject, so comparisons ignore
 * key order and spacing.
 */
#include "email/model/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace kvel;
using namespace kvel::email;

namespace {

// Parses test JSON text. Malformed text or a non-object top level stops the whole run with qFatal,
// because it is an error in the test table and not a result under test.
QJsonObject object(const QString &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        qFatal("bad test JSON: %s", qPrintable(json));
    return document.object();
}

QString repeated(const QString &text, int count)
{
    return text.repeated(count);
}

// count distinct addresses r0@example.com ... as a JSON array text.
QString recipients(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("\"r%1@example.com\"").arg(i);
    return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Every refused document or address must produce exactly this code and message, so the rows also
// show that no more specific error reaches the caller.
const Error refusal{QStringLiteral("invalid-email-settings"),
                    QStringLiteral("Check email addresses, events and SMTP settings")};

// Fragments for an enabled document. The rows below show that enabling needs a host, a sender
// address, at least one recipient and at least one event, and these fragments supply each of them.
const QString enabledPreferences = QStringLiteral(
    R"("preferences": {"enabled": true, "recipients": ["ops@example.com"], "events": ["low-toner"]})");
const QString enabledSmtp = QStringLiteral(R"("host": "smtp.example.com", "senderEmail": "collector@example.com")");

} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Event kinds are indexes 0 to 6 into this order. Anything outside that range, such as -1 or
    // 7, maps to an empty name instead of failing.
    void eventNames()
    {
        const QStringList names{"unreachable", "low-toner",   "paper-jam", "paper-empty",
                                "cover-open",  "other-fault", "recovery"};
        for (int kind = 0; kind < names.size(); ++kind)
            QCOMPARE(eventName(kind), names.at(kind));
        QCOMPARE(eventName(-1), QString());
        QCOMPARE(eventName(7), QString());
    }

    // Each row is a whole document; the expected text is what settingsToJson writes
    // back (generation 0), or empty when the document is refused.
    void parse_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("expected");

        // Builds a whole document from an smtp fragment, with disabled, empty preferences unless a
        // preferences fragment is passed.
        const auto doc = [](const QString &smtp, const QString &preferences =
                                                     R"("preferences": {"enabled": false, "recipients": [], "events": []})") {
            return QStringLiteral("{\"smtp\": {%1}, %2}").arg(smtp, preferences);
        };
        // Builds the expected output: every smtp key at its default (port 587, starttls) plus
        // generation 0, with the row's fragment appended after senderEmail. The fragment may
        // repeat a key such as port, and the comparison relies on the later value taking effect
        // when object() parses the text.
        const auto written = [](const QString &smtp, const QString &preferences =
                                                         R"({"enabled":false,"recipients":[],"events":[]})") {
            return QStringLiteral(R"({"smtp":{"host":"","port":587,"security":"starttls","username":"",)"
                                  R"("senderName":"","senderEmail":""%1},"preferences":%2,"generation":0})")
                .arg(smtp, preferences);
        };
        // An empty expected text is how parse() tells a refusal row from an accepted one, so
        // accepted rows go through written(), which never yields an empty string.
        const auto ok = [](const char *name, const QString &document, const QString &expected) {
            QTest::addRow("%s", name) << document << expected;
        };
        const auto refused = [](const char *name, const QString &document) {
            QTest::addRow("%s", name) << document << QString();
        };

        ok("defaults", doc(""), written(""));
        // With tls and no port, the default becomes 465 instead of 587.
        ok("tls default port", doc(R"("security": "tls")"),
           written(R"(,"port":465,"security":"tls")"));
        // An empty security string counts as absent and yields the starttls default.
        ok("empty security", doc(R"("security": "")"), written(""));
        // Security names are matched exactly: upper case, other names and non-string values are
        // all refused.
        refused("security TLS", doc(R"("security": "TLS")"));
        refused("security ssl", doc(R"("security": "ssl")"));
        refused("security number", doc(R"("security": 1)"));
        ok("port 2525", doc(R"("port": 2525)"), written(R"(,"port":2525)"));
        ok("port 1", doc(R"("port": 1)"), written(R"(,"port":1)"));
        ok("port 65535 with tls", doc(R"("port": 65535, "security": "tls")"),
           written(R"(,"port":65535,"security":"tls")"));
        // Ports must be integral JSON numbers from 1 to 65535. A null port is refused, not treated
        // as a missing key.
        refused("port 0", doc(R"("port": 0)"));
        refused("port 65536", doc(R"("port": 65536)"));
        refused("port fraction", doc(R"("port": 587.5)"));
        refused("port string", doc(R"("port": "587")"));
        refused("port null", doc(R"("port": null)"));

        // The host is trimmed and lowercased before it is stored.
        ok("host lowered and trimmed", doc(R"("host": "SMTP.Example.COM ")"),
           written(R"(,"host":"smtp.example.com")"));
        refused("host double dot", doc(R"("host": "smtp..example.com")"));
        refused("host leading hyphen", doc(R"("host": "-smtp.example.com")"));
        // 253 letters plus a trailing space make 254 characters. The limit is checked before
        // trimming (see settingStringCountsBeforeTrimming), so this row fails even though the
        // trimmed host equals the 253-letter host accepted on the next row.
        refused("host 254 untrimmed", doc(QStringLiteral(R"("host": "%1 ")").arg(repeated("a", 253))));
        ok("host 253", doc(QStringLiteral(R"("host": "%1")").arg(repeated("a", 253))),
           written(QStringLiteral(R"(,"host":"%1")").arg(repeated("a", 253))));
        // Control characters, tab and delete alike, are refused anywhere in the host.
        refused("host tab", doc(R"("host": "smtp\t.example.com")"));
        refused("host delete character", doc(R"("host": "smtp\u007f")"));
        refused("host number", doc(R"("host": 5)"));
        refused("host null", doc(R"("host": null)"));
        // The username and sender name are trimmed but keep their case.
        ok("user and sender name trimmed", doc(R"("username": " mailer ", "senderName": " Inkrow Ops ")"),
           written(R"(,"username":"mailer","senderName":"Inkrow Ops")"));
        // The username limit is 256 characters: 257 is refused and 256 passes.
        refused("user 257", doc(QStringLiteral(R"("username": "%1")").arg(repeated("u", 257))));
        ok("user 256", doc(QStringLiteral(R"("username": "%1")").arg(repeated("u", 256))),
           written(QStringLiteral(R"(,"username":"%1")").arg(repeated("u", 256))));
        refused("sender name line feed", doc(R"("senderName": "a\nb")"));
        // Only the domain is lowercased; the local part keeps its case.
        ok("sender normalised", doc(R"("senderEmail": "Ops.Team@Example.COM")"),
           written(R"(,"senderEmail":"Ops.Team@example.com")"));
        refused("sender without at", doc(R"("senderEmail": "ops.example.com")"));
        refused("sender double dot", doc(R"("senderEmail": "ops..team@example.com")"));
        refused("sender domain hyphen end", doc(R"("senderEmail": "ops@example-")"));
        refused("sender two at signs", doc(R"("senderEmail": "a@b@example.com")"));

        const QString local64 = repeated("l", 64);
        ok("local part 64", doc(QStringLiteral(R"("senderEmail": "%1@x.io")").arg(local64)),
           written(QStringLiteral(R"(,"senderEmail":"%1@x.io")").arg(local64)));
        // One letter plus 64 gives 65 characters before the @, one over the local-part limit.
        refused("local part 65", doc(QStringLiteral(R"("senderEmail": "l%1@x.io")").arg(local64)));
        // 254 characters in all is the longest address.
        const QString domain249 = repeated("d", 249);
        // abcd@ is 5 characters and the domain is 249, so the total is 254. The next row's abcde@
        // makes 255 and is refused.
        ok("address 254", doc(QStringLiteral(R"("senderEmail": "abcd@%1")").arg(domain249)),
           written(QStringLiteral(R"(,"senderEmail":"abcd@%1")").arg(domain249)));
        refused("address 255", doc(QStringLiteral(R"("senderEmail": "abcde@%1")").arg(domain249)));

        const auto prefs = [](const QString &recipients, const QString &events, const char *enabled = "false") {
            return QStringLiteral(R"("preferences": {"enabled": %1, "recipients": %2, "events": %3})")
                .arg(QLatin1String(enabled), recipients, events);
        };
        const auto writtenPrefs = [](const QString &recipients, const QString &events, const char *enabled = "false") {
            return QStringLiteral(R"({"enabled":%1,"recipients":%2,"events":%3})")
                .arg(QLatin1String(enabled), recipients, events);
        };
        ok("recipient domain lowered, duplicate in other case counted once",
           doc("", prefs(R"([" Ann@Example.COM ", "Ann@example.com", "bob@example.com"])", "[]")),
           written("", writtenPrefs(R"(["Ann@example.com","bob@example.com"])", "[]")));
        // 20 is the most recipients accepted, and the next row refuses 21. recipients() writes no
        // spaces, so removing spaces leaves the array text unchanged.
        ok("20 recipients", doc("", prefs(recipients(20), "[]")),
           written("", writtenPrefs(QString(recipients(20)).remove(QLatin1Char(' ')), "[]")));
        refused("21 recipients", doc("", prefs(recipients(21), "[]")));
        refused("recipient tab", doc("", prefs(R"(["ops@example.com\t"])", "[]")));
        refused("recipient line feed", doc("", prefs(R"(["ops@example.com\n"])", "[]")));
        refused("recipient number", doc("", prefs("[1]", "[]")));
        refused("recipient invalid", doc("", prefs(R"(["not an address"])", "[]")));
        // Repeated events are dropped, and events are written in eventName index order. So
        // low-toner (1) comes before recovery (6) whatever the input order.
        ok("events repeated, written in kind order",
           doc("", prefs("[]", R"(["recovery", "low-toner", "low-toner"])")),
           written("", writtenPrefs("[]", R"(["low-toner","recovery"])")));
        refused("event number", doc("", prefs("[]", "[1]")));
        // Event names are matched exactly, with no case folding.
        refused("event other case", doc("", prefs("[]", R"(["Low-Toner"])")));
        refused("event unknown", doc("", prefs("[]", R"(["toner"])")));
        // Recipients and events must both be JSON arrays. A missing events key is refused, not
        // taken as empty.
        refused("recipients not array", doc("", prefs(R"("ops@example.com")", "[]")));
        refused("events missing",
                doc("", R"("preferences": {"enabled": false, "recipients": []})"));

        ok("enabled complete", doc(enabledSmtp, enabledPreferences),
           written(R"(,"host":"smtp.example.com","senderEmail":"collector@example.com")",
                   writtenPrefs(R"(["ops@example.com"])", R"(["low-toner"])", "true")));
        // An empty username is accepted even when email is enabled.
        ok("enabled without user name", doc(enabledSmtp + R"(, "username": "")", enabledPreferences),
           written(R"(,"host":"smtp.example.com","senderEmail":"collector@example.com")",
                   writtenPrefs(R"(["ops@example.com"])", R"(["low-toner"])", "true")));
        // Enabling is refused unless recipients, events, host and sender address are all present.
        // The disabled documents on earlier rows need none of them.
        refused("enabled without recipients",
                doc(enabledSmtp, prefs("[]", R"(["low-toner"])", "true")));
        refused("enabled without events", doc(enabledSmtp, prefs(R"(["ops@example.com"])", "[]", "true")));
        refused("enabled without host", doc(R"("senderEmail": "collector@example.com")", enabledPreferences));
        refused("enabled without sender", doc(R"("host": "smtp.example.com")", enabledPreferences));
        // enabled must be present and must be a JSON boolean; the string "true" is refused.
        refused("enabled as string", doc("", prefs("[]", "[]", "\"true\"")));
        refused("enabled missing", doc("", R"("preferences": {"recipients": [], "events": []})"));
        // Both top-level objects are required, and smtp must be a JSON object.
        refused("no preferences", QStringLiteral(R"({"smtp": {}})"));
        refused("smtp not object", QStringLiteral(R"({"smtp": [], "preferences": {"enabled": false, "recipients": [], "events": []}})"));
    }

    void parse()
    {
        QFETCH(QString, document);
        QFETCH(QString, expected);
        const Result<Settings> parsed = parseSettings(object(document));
        // A refusal is compared with the whole Error value, code and message together. An accepted
        // document is compared as a QJsonObject, so spacing and key order in the expected text do
        // not matter.
        if (expected.isEmpty()) {
            QVERIFY(isError(parsed));
            QCOMPARE(errorOf(parsed), refusal);
            return;
        }
        QVERIFY2(!isError(parsed), qPrintable(document));
        QCOMPARE(settingsToJson(std::get<0>(parsed)), object(expected));
    }

    void roundTripKeepsEverything()
    {
        // Every field is off its default, the sender name is non-ASCII, and a generation is
        // present, so that any loss or change on the way through would show.
        const QJsonObject document = object(QStringLiteral(
            R"({"smtp": {"host": "mail.example.org", "port": 2465, "security": "tls", "username": "ops",)"
            R"( "senderName": "Inkrow · Büro", "senderEmail": "inkrow@example.org"},)"
            R"( "preferences": {"enabled": true, "recipients": ["a@example.org", "b@example.org"],)"
            R"( "events": ["unreachable", "paper-jam", "recovery"]}, "generation": 41})"));
        Settings settings = readSettings(document);
        QCOMPARE(settings.generation, 0); // the reader never takes the generation
        // Putting the generation back lets the written object match the input exactly.
        settings.generation = 41;
        QCOMPARE(settingsToJson(settings), document);
        // Reading the written object again must give the same smtp section, so the writer and the
        // reader agree.
        QCOMPARE(settingsToJson(readSettings(settingsToJson(settings))).value("smtp"), document.value("smtp"));
    }

    void addressRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Only the domain is lowercased; the local part keeps its case and its plus tag.
        QTest::addRow("domain lowered") << "First.Last+tag@Mail.Example.COM" << "First.Last+tag@mail.example.com";
        // Every listed special character is allowed in the local part.
        QTest::addRow("all local characters") << "a!#$%&'*+/=?^_`{|}~-z@x.io" << "a!#$%&'*+/=?^_`{|}~-z@x.io";
        // A trailing line feed, a space, non-ASCII text and a trailing dot on the domain are
        // refused, not cleaned up.
        QTest::addRow("trailing line feed") << "a@x.io\n" << QString();
        QTest::addRow("space") << "a b@x.io" << QString();
        QTest::addRow("non-ASCII") << QString::fromUtf8("jörg@x.io") << QString();
        QTest::addRow("domain with dot at end") << "a@x.io." << QString();
    }

    void addressRules()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // normaliseAddress either returns the normalised text or throws the refusal. If a refusal
        // row returns instead of throwing, it fails: an empty return fails the non-empty check,
        // and any other return fails the comparison.
        try {
            QCOMPARE(normaliseAddress(text), expected);
            QVERIFY(!expected.isEmpty());
        } catch (const Error &error) {
            QVERIFY(expected.isEmpty());
            QCOMPARE(error, refusal);
        }
    }

    void settingStringCountsBeforeTrimming()
    {
        // The value is 7 characters with its spaces and 3 without them.
        const QJsonObject smtp{{"name", QStringLiteral("  abc  ")}};
        // The limit applies to the untrimmed text. A limit of 7 passes and returns the trimmed
        // abc, while 6 throws even though abc is only 3 characters.
        QCOMPARE(readSettingString(smtp, "name", 7), QStringLiteral("abc"));
        QVERIFY_THROWS_EXCEPTION(Error, readSettingString(smtp, "name", 6));
        // An absent key gives an empty string without throwing, even with a limit of 0.
        QCOMPARE(readSettingString(smtp, "absent", 0), QString());
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
