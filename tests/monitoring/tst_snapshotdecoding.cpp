/*
 * Tests decoding of raw SNMP poll JSON into a printer snapshot with decodeReadings, along with
 * validateSnapshot, jsonQuoted, counterProfileId and the test::SnmpRec recording parser. A raw
 * poll is an object with config, attemptedAt, reachable, limit and a streams map from stream name
 * to an entry built by rawpoll::streamEntry. Most tests start from emptyPoll, swap single streams
 * with withStream, decode, and compare the snapshot's readings, their availability text
 * ("available", "unsupported", "failed"), countSources and diagnostics. Data-driven tests pair a
 * *_data method, which adds rows, with a test method that reads each row through QFETCH. Recording
 * tests decode whole SNMP walks loaded from files and check the rules every decoded snapshot must
 * keep.
 */
#include "core/Records.h"
#include "monitoring/RawPoll.h"
#include "monitoring/SnapshotDecoding.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

using namespace kvel;

namespace {

// Fixed attempt time for every raw poll; available readings must carry it as observedAt, so tests
// compare against this constant.
const QString At = QStringLiteral("2026-01-05T09:00:00.000Z");
// Equals markerRow("1.1", ...) column 4, so the same OID serves as a marker life count and as a
// mapped total OID.
const QString LifeCount = QStringLiteral("1.3.6.1.2.1.43.10.2.1.4.1.1");
// Diagnostic texts are compared verbatim and in order inside the diagnostics array, so any wording
// change in the decoder must be mirrored here.
const QString Unreachable = QStringLiteral(
    "Unreachable through SNMP. Check address, network access, SNMP enablement and credentials.");
const QString LimitMessage = QStringLiteral("SNMP response limit exceeded; some readings are incomplete.");
const QString SomeFailed = QStringLiteral("Some SNMP reads failed; earlier readings may be stale.");

// Entry for a stream that completed; values maps OID text to its value. An entry with no values
// decodes to "unsupported", while Incomplete decodes to "failed" and Unsupported to "unsupported".
QJsonObject complete(const QJsonObject &values = {})
{
    return rawpoll::streamEntry(values, true, false);
}

// The two other flag combinations passed to streamEntry, shared by many rows; both carry no
// values.
const QJsonObject Incomplete = rawpoll::streamEntry({}, false, false);
const QJsonObject Unsupported = rawpoll::streamEntry({}, false, true);

// The "id" here reappears as the snapshot's printerId; version and port are the minimum a config
// carries in these tests.
QJsonObject baseConfig()
{
    return {{"id", "p1"}, {"host", "127.0.0.1"}, {"port", 161}, {"version", "2c"}};
}

// A reachable printer whose six standard streams completed without values.
QJsonObject emptyPoll(const QJsonObject &config = baseConfig())
{
    // Every standard stream is present and complete, so any reading that differs in a test comes
    // only from the streams that test replaces.
    QJsonObject streams;
    for (const auto &stream : rawpoll::StandardStreams)
        streams.insert(stream.name, complete());
    return {{"config", config}, {"attemptedAt", At}, {"reachable", true}, {"limit", false}, {"streams", streams}};
}

// Takes raw by value and returns the changed copy, so calls can be chained; an existing entry of
// the same name is replaced, not merged.
QJsonObject withStream(QJsonObject raw, const QString &name, const QJsonObject &entry)
{
    QJsonObject streams = raw["streams"].toObject();
    streams.insert(name, entry);
    raw.insert("streams", streams);
    return raw;
}

// Stops the whole test program with qFatal instead of failing one row, since every caller relies
// on decoding succeeding.
QJsonObject decode(const QJsonObject &raw)
{
    Result<QJsonObject> result = decodeReadings(raw);
    if (isError(result))
        qFatal("decodeReadings failed");
    return unwrap(std::move(result));
}

QString availability(const QJsonValue &reading)
{
    return reading.toObject()["availability"].toString();
}

// "available:<count>:<unit>", "failed" or "unsupported"
QString countText(const QJsonValue &reading)
{
    // Gives compact text for a count reading, for example a value 7792 with unit "sheets" becomes
    // "available:7792:sheets"; anything not available yields its availability alone.
    const QJsonObject o = reading.toObject();
    if (o["availability"] != QLatin1String("available"))
        return o["availability"].toString();
    const QJsonObject value = o["value"].toObject();
    return QStringLiteral("available:%1:%2").arg(value["value"].toDouble()).arg(value["unit"].toString());
}

// Builds one marker table row: columns 3, 4, 6 and 7 under index take unit, lifeCount, process and
// spot. For index "1.1" column 4 the key is LifeCount.
QJsonObject markerRow(const QString &index, int unit, int lifeCount, int process, int spot)
{
    const QString p = QStringLiteral("1.3.6.1.2.1.43.10.2.1.%1.") ;
    return {{p.arg(3) + index, unit}, {p.arg(4) + index, lifeCount}, {p.arg(6) + index, process},
            {p.arg(7) + index, spot}};
}

// Keys in b overwrite equal keys in a, so later rows win.
QJsonObject merged(QJsonObject a, const QJsonObject &b)
{
    for (auto it = b.begin(); it != b.end(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

// A complete entry holding the single value at the OID that rawpoll::pantumOid builds for suffix.
QJsonObject pantumScalar(const QString &suffix, double value)
{
    return complete({{rawpoll::pantumOid(suffix), value}});
}

} // namespace

class TestSnapshotDecoding : public QObject {
    Q_OBJECT

private slots:
    // With every stream complete but empty, each reading is "unsupported" except alerts, which is
    // an available empty list, and no counts, sources or diagnostics appear.
    void groupsWithoutValues()
    {
        const QJsonObject snapshot = decode(emptyPoll());
        QVERIFY(!isError(validateSnapshot(snapshot)));
        // QJsonObject::keys returns keys sorted, so this alphabetical list pins the exact set of
        // top-level snapshot fields.
        QCOMPARE(snapshot.keys(), (QStringList{"attemptedAt", "countSources", "counterProfile", "counters",
                                               "diagnostics", "errors", "model", "printCounts", "printerId",
                                               "reachable", "serial", "status", "supplies"}));
        for (const QString &key : QStringList{"model", "supplies", "counters", "status"})
            QCOMPARE(snapshot[key].toObject(), emptyReading("unsupported"));
        QCOMPARE(snapshot["errors"]["bits"].toObject(), emptyReading("unsupported"));
        QCOMPARE(snapshot["errors"]["alerts"].toObject(),
                 (QJsonObject{{"value", QJsonArray{}}, {"observedAt", At}, {"availability", "available"}}));
        for (const QString &label : QStringList{"color", "mono", "total"})
            QCOMPARE(snapshot["printCounts"][label].toObject(), emptyReading("unsupported"));
        QCOMPARE(snapshot["countSources"].toObject(), QJsonObject{});
        QCOMPARE(snapshot["diagnostics"].toArray(), QJsonArray{});
        QCOMPARE(snapshot["printerId"], QJsonValue("p1"));
        QCOMPARE(snapshot["reachable"], QJsonValue(true));
    }

    // The serial number is text of its own; a printer without one, or whose answer was
    // lost, is not a poll gone wrong.
    void serialNumber_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("availability");
        // Wraps text as an octets value under the serial OID, the form SNMP strings take in a raw
        // poll.
        const auto serial = [](const QByteArray &text) {
            return complete({{rawpoll::SerialOid, rawpoll::octetsValue(text)}});
        };
        QTest::addRow("text") << serial("KV5200-0042") << QJsonValue("KV5200-0042") << "available";
        // The explicit length keeps the two NUL bytes that a plain literal would cut off; spaces
        // and NULs around the text are trimmed to "A1B2".
        QTest::addRow("padded") << serial(QByteArray("  A1B2\0\0", 8)) << QJsonValue("A1B2") << "available";
        // A serial made only of spaces counts as no serial, not as a failure.
        QTest::addRow("blank") << serial("   ") << QJsonValue() << "unsupported";
        QTest::addRow("no such object") << Unsupported << QJsonValue() << "unsupported";
        QTest::addRow("no value") << complete() << QJsonValue() << "unsupported";
        // Only a stream that did not complete makes the serial "failed"; none of these rows adds a
        // diagnostic.
        QTest::addRow("no answer") << Incomplete << QJsonValue() << "failed";
    }

    void serialNumber()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QJsonValue, value);
        QFETCH(QString, availability);
        const QJsonObject snapshot = decode(withStream(emptyPoll(), rawpoll::SerialStream, entry));
        QVERIFY(!isError(validateSnapshot(snapshot)));
        // Rows give QJsonValue() (null), so the snapshot must hold an explicit null value rather
        // than leave the key out, which would read as undefined.
        QCOMPARE(snapshot["serial"]["value"], value.isUndefined() ? QJsonValue(QJsonValue::Null) : value);
        QCOMPARE(snapshot["serial"]["availability"].toString(), availability);
        QCOMPARE(snapshot["diagnostics"].toArray(), QJsonArray{});
    }

    void unreachablePrinter_data()
    {
        QTest::addColumn<bool>("limit");
        QTest::addColumn<QJsonArray>("diagnostics");
        QTest::addRow("no limit") << false << QJsonArray{Unreachable};
        // When the response limit was hit, its message comes before the unreachable message.
        QTest::addRow("limit") << true << QJsonArray{LimitMessage, Unreachable};
    }

    void unreachablePrinter()
    {
        QFETCH(bool, limit);
        QFETCH(QJsonArray, diagnostics);
        // Every stream is incomplete; together with the missing "reachable" key this decodes as an
        // unreachable printer.
        QJsonObject streams;
        for (const auto &stream : rawpoll::StandardStreams)
            streams.insert(stream.name, Incomplete);
        // The "alerts" stream is absent: it reads as incomplete all the same.
        streams.remove(rawpoll::AlertsStream);
        // No "reachable" key is given, and the snapshot must still report false.
        const QJsonObject raw{{"config", baseConfig()}, {"attemptedAt", At}, {"limit", limit}, {"streams", streams}};
        const QJsonObject snapshot = decode(raw);
        QVERIFY(!isError(validateSnapshot(snapshot)));
        QCOMPARE(snapshot["reachable"], QJsonValue(false));
        // All readings become "failed" here, including alerts, unlike the empty-but-complete case
        // where alerts is an empty available list.
        for (const QString &key : QStringList{"model", "supplies", "counters", "status"})
            QCOMPARE(snapshot[key].toObject(), emptyReading("failed"));
        QCOMPARE(snapshot["errors"]["bits"].toObject(), emptyReading("failed"));
        QCOMPARE(snapshot["errors"]["alerts"].toObject(), emptyReading("failed"));
        for (const QString &label : QStringList{"color", "mono", "total"})
            QCOMPARE(snapshot["printCounts"][label].toObject(), emptyReading("failed"));
        QCOMPARE(snapshot["countSources"].toObject(), QJsonObject{});
        QCOMPARE(snapshot["diagnostics"].toArray(), diagnostics);
    }

    void limitOnReachablePrinter()
    {
        // A reachable printer with two failed streams and the limit flag gets the limit message
        // plus the partial-failure message, but not the unreachable one.
        QJsonObject raw = withStream(emptyPoll(), "supplies", Incomplete);
        raw = withStream(raw, "alerts", Incomplete);
        raw.insert("limit", true);
        const QJsonObject snapshot = decode(raw);
        QCOMPARE(snapshot["diagnostics"].toArray(), (QJsonArray{LimitMessage, SomeFailed}));
    }

    void errorStateOfWrongType_data()
    {
        QTest::addColumn<QJsonValue>("value");
        // Each row puts a value that is not octets text in the second error-state entry, while the
        // first entry stays well-formed.
        QTest::addRow("number") << QJsonValue(0);
        QTest::addRow("plain string") << QJsonValue("00");
        QTest::addRow("object without octets text") << QJsonValue(QJsonObject{{"octets", 5}});
    }

    void errorStateOfWrongType()
    {
        QFETCH(QJsonValue, value);
        const QJsonObject snapshot = decode(withStream(
            emptyPoll(), "bits",
            complete({{"1.3.6.1.2.1.25.3.5.1.2.1", rawpoll::octetsValue("\x40")}, {"1.3.6.1.2.1.25.3.5.1.2.2", value}})));
        // One malformed entry makes the whole bits reading "failed"; the valid first entry is not
        // reported alone.
        QCOMPARE(snapshot["errors"]["bits"].toObject(), emptyReading("failed"));
        // The stream itself completed: nothing to tell the user.
        QCOMPARE(snapshot["diagnostics"].toArray(), QJsonArray{});
    }

    void printCounts_data()
    {
        QTest::addColumn<QJsonObject>("raw");
        QTest::addColumn<QStringList>("counts");      // color, mono, total
        QTest::addColumn<QJsonObject>("sources");
        // Source ids name the marker index used; they are expected for mono and total, never
        // colour, in every single-marker row.
        const QJsonObject marker = QJsonObject{{"mono", "marker:1.1"}, {"total", "marker:1.1"}};

        // Two markers leave the choice open, so no count is given and no source is recorded.
        QTest::addRow("two markers")
            << withStream(emptyPoll(), "counters", complete(merged(markerRow("1.1", 7, 10, 1, 0), markerRow("1.2", 7, 20, 1, 0))))
            << QStringList{"unsupported", "unsupported", "unsupported"} << QJsonObject{};
        // Per the row names, unit 7 reads as impressions and process 4 as colour: only total gets
        // the count and mono stays unsupported, yet sources still name mono and total.
        QTest::addRow("one colour marker in impressions")
            << withStream(emptyPoll(), "counters", complete(markerRow("1.1", 7, 121104, 4, 0)))
            << QStringList{"unsupported", "unsupported", "available:121104:impressions"} << marker;
        // Unit 8 reads as sheets, and a mono marker gives the same count for mono and total.
        QTest::addRow("one mono marker in sheets")
            << withStream(emptyPoll(), "counters", complete(markerRow("1.1", 8, 7792, 1, 0)))
            << QStringList{"unsupported", "available:7792:sheets", "available:7792:sheets"} << marker;
        // A unit that is not a page count yields no counts, but the sources are still filled.
        QTest::addRow("one marker in meters keeps its source only")
            << withStream(emptyPoll(), "counters", complete(markerRow("1.1", 17, 300, 1, 0)))
            << QStringList{"unsupported", "unsupported", "unsupported"} << marker;
        // A failed model stream turns every marker-based count into "failed" even though the
        // counters stream completed.
        QTest::addRow("one mono marker, model failed")
            << withStream(withStream(emptyPoll(), "counters", complete(markerRow("1.1", 8, 7792, 1, 0))), "model", Incomplete)
            << QStringList{"failed", "failed", "failed"} << marker;
        QTest::addRow("counters failed")
            << withStream(emptyPoll(), "counters", Incomplete) << QStringList{"failed", "failed", "failed"}
            << QJsonObject{};

        // counterOids maps each count to its own OID and names the unit for all of them; mapped
        // streams are named "mapped:" plus the count label.
        QJsonObject mapped = baseConfig();
        mapped.insert("counterOids", QJsonObject{{"unit", "sheets"}, {"total", LifeCount}, {"mono", "1.3.6.1.4.1.9.1"},
                                                 {"color", "1.3.6.1.4.1.9.2"}});
        // The marker row is also present, to show mapped OIDs take precedence over it.
        QJsonObject raw = withStream(emptyPoll(mapped), "counters", complete(markerRow("1.1", 7, 50, 1, 0)));
        raw = withStream(raw, "mapped:total", complete({{LifeCount, 5000}}));
        // A fractional count such as 12.5 makes mono "failed", and a complete but empty colour
        // stream makes colour "unsupported".
        raw = withStream(raw, "mapped:mono", complete({{"1.3.6.1.4.1.9.1", 12.5}}));
        raw = withStream(raw, "mapped:color", complete());
        QTest::addRow("mapped OIDs replace the marker")
            << raw << QStringList{"unsupported", "failed", "available:5000:sheets"}
            << QJsonObject{{"color", "oid:1.3.6.1.4.1.9.2"}, {"mono", "oid:1.3.6.1.4.1.9.1"}, {"total", "oid:" + LifeCount}};
        // A negative total fails, an unsupported mono stream stays unsupported, and a colour
        // answer under an OID other than the configured one fails.
        raw = withStream(raw, "mapped:total", complete({{LifeCount, -1}}));
        raw = withStream(raw, "mapped:mono", Unsupported);
        raw = withStream(raw, "mapped:color", complete({{"1.3.6.1.4.1.9.3", 7}}));
        QTest::addRow("mapped OID answered badly")
            << raw << QStringList{"failed", "unsupported", "failed"}
            << QJsonObject{{"color", "oid:1.3.6.1.4.1.9.2"}, {"mono", "oid:1.3.6.1.4.1.9.1"}, {"total", "oid:" + LifeCount}};

        QJsonObject pantum = baseConfig();
        // A reader profile selects the Pantum-specific count streams, while a mapped total is
        // still configured.
        pantum.insert("readerProfile", QJsonObject{{"id", "pantum-m7100"}, {"readerId", "pantum-snmp"}});
        pantum.insert("counterOids", QJsonObject{{"total", LifeCount}});
        // The model stream fails, yet the Pantum counts below still come out available, unlike the
        // marker case.
        raw = withStream(emptyPoll(pantum), "model", Incomplete);
        // Each pair gives a suffix and its value; the first std::pair fixes the initializer list
        // element type for the rest.
        for (const auto &[suffix, value] : {std::pair{"1.2", 1000}, {"3.1", 200}, {"1.3", 300}, {"3.2", 50}, {"1.4", 700}, {"3.3", 150}})
            raw = withStream(raw, rawpoll::pantumStream(suffix), pantumScalar(suffix, value));
        // The mapped total is added last and wins for total; with no "unit" in counterOids its
        // unit is empty, hence "available:99:".
        raw = withStream(raw, "mapped:total", complete({{LifeCount, 99}}));
        QTest::addRow("pantum counters after a failed model, mapped total last")
            << raw << QStringList{"available:350:impressions", "available:850:impressions", "available:99:"}
            << QJsonObject{{"color", "pantum:print+copy:color"}, {"mono", "pantum:print+copy:mono"}, {"total", "oid:" + LifeCount}};
    }

    void printCounts()
    {
        QFETCH(QJsonObject, raw);
        QFETCH(QStringList, counts);
        QFETCH(QJsonObject, sources);
        const QJsonObject snapshot = decode(raw);
        QVERIFY(!isError(validateSnapshot(snapshot)));
        const QJsonObject printCounts = snapshot["printCounts"].toObject();
        // Counts are compared in the order colour, mono, total, matching each row's list.
        QCOMPARE((QStringList{countText(printCounts["color"]), countText(printCounts["mono"]), countText(printCounts["total"])}),
                 counts);
        QCOMPARE(snapshot["countSources"].toObject(), sources);
        // Available readings carry the attempt time; the others must hold a null observedAt.
        for (const QJsonValue &reading : printCounts)
            QCOMPARE(reading["observedAt"], availability(reading) == "available" ? QJsonValue(At) : QJsonValue());
    }

    void mappedCountWithoutUnitHasNullUnit()
    {
        QJsonObject config = baseConfig();
        config.insert("counterOids", QJsonObject{{"total", LifeCount}});
        const QJsonObject snapshot = decode(withStream(emptyPoll(config), "mapped:total", complete({{LifeCount, 12}})));
        // Without a configured unit the unit field is present and null, not left out.
        QCOMPARE(snapshot["printCounts"]["total"]["value"].toObject(), (QJsonObject{{"value", 12}, {"unit", QJsonValue()}}));
    }

    void idleAlertFilter_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("bits");
        QTest::addColumn<int>("alerts");
        // The model text is a device ID string of semicolon-separated fields; only this model,
        // idle and without error bits, has one alert filtered out.
        const QString bm5220 = QStringLiteral("MFG:Pantum;CMD:PJL,PCL;MDL:BM5220ADW series;CLS:PRINTER;");
        QTest::addRow("idle BM5220ADW") << bm5220 << 3 << QByteArray(1, '\0') << 1;
        // Matching the model ignores letter case.
        QTest::addRow("letter case is ignored") << bm5220.toLower() << 3 << QByteArray(1, '\0') << 1;
        QTest::addRow("printing") << bm5220 << 4 << QByteArray(1, '\0') << 2;
        QTest::addRow("with error bits") << bm5220 << 3 << QByteArray(1, '\x20') << 2;
        QTest::addRow("other model") << QStringLiteral("MFG:Pantum;MDL:BM5100ADW;") << 3 << QByteArray(1, '\0') << 2;
        // A string that begins with another field holding MFG text does not count as a match, so
        // no alert is filtered.
        QTest::addRow("model inside another field") << QStringLiteral("DES:MFG:Pantum;MDL:BM5220ADW;") << 3
                                                    << QByteArray(1, '\0') << 2;
    }

    void idleAlertFilter()
    {
        QFETCH(QString, model);
        QFETCH(int, status);
        QFETCH(QByteArray, bits);
        QFETCH(int, alerts);
        // Alert table OID pattern: the first argument is the column and the second the row, so
        // each alert gets columns 2, 7 and 8.
        const QString a = QStringLiteral("1.3.6.1.2.1.43.18.1.1.%1.1.%2");
        QJsonObject raw = withStream(emptyPoll(), "model", complete({{"1.3.6.1.2.1.1.1.0", rawpoll::octetsValue(model.toUtf8())}}));
        raw = withStream(raw, "status", complete({{"1.3.6.1.2.1.25.3.5.1.1.1", status}}));
        raw = withStream(raw, "bits", complete({{"1.3.6.1.2.1.25.3.5.1.2.1", rawpoll::octetsValue(bits)}}));
        // Two alert rows, one with code 0 and text "0" and one with code 8 and text "Jam"; the
        // expected count is 1 when filtered, 2 otherwise.
        raw = withStream(raw, "alerts", complete({{a.arg(2).arg(1), 4}, {a.arg(7).arg(1), 0}, {a.arg(8).arg(1), rawpoll::octetsValue("0")},
                                                 {a.arg(2).arg(2), 3}, {a.arg(7).arg(2), 8}, {a.arg(8).arg(2), rawpoll::octetsValue("Jam")}}));
        const QJsonObject snapshot = decode(raw);
        QCOMPARE(snapshot["errors"]["alerts"]["value"].toArray().size(), qsizetype(alerts));
    }

    void jsonQuotedText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        QTest::addRow("plain") << "printer.lan" << "\"printer.lan\"";
        QTest::addRow("quote and backslash") << "a\"b\\c" << "\"a\\\"b\\\\c\"";
        QTest::addRow("controls") << "a\nb\x01" << "\"a\\nb\\u0001\"";
        QTest::addRow("non-ascii and slash") << QString::fromUtf8("dr\xc3\xbc/1") << QString::fromUtf8("\"dr\xc3\xbc/1\"");
    }

    void jsonQuotedText()
    {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QCOMPARE(jsonQuoted(text), quoted);
    }

    void counterProfile()
    {
        // The id is a compact JSON array of the lower-cased host, the port and the counterOids
        // object.
        const QJsonObject config{{"host", "Printer.LAN"}, {"port", 1161},
                                 {"counterOids", QJsonObject{{"total", LifeCount}, {"unit", "sheets"}}}};
        // The expected text lists unit before total, an order QJsonObject itself would not give,
        // since it sorts keys.
        QCOMPARE(counterProfileId(config),
                 QStringLiteral("[\"printer.lan\",1161,{\"unit\":\"sheets\",\"total\":\"%1\"}]").arg(LifeCount));
        // A missing port becomes 0 and missing counterOids an empty object.
        QCOMPARE(counterProfileId({{"host", "10.0.0.5"}}), QStringLiteral("[\"10.0.0.5\",0,{}]"));

        // Host letter case and key insertion order do not change the id.
        QJsonObject same = config;
        same.insert("host", "printer.lan");
        same.insert("counterOids", QJsonObject{{"unit", "sheets"}, {"total", LifeCount}});
        QCOMPARE(counterProfileId(same), counterProfileId(config));

        // With a readingProfile the id becomes "auto:" plus 64 lower-case hex digits, and changes
        // whenever the readingProfile or the port changes.
        QJsonObject automatic = config;
        automatic.insert("readingProfile", "ab12");
        const QString id = counterProfileId(automatic);
        QVERIFY(QRegularExpression("^auto:[0-9a-f]{64}$").match(id).hasMatch());
        automatic.insert("readingProfile", "ab13");
        QVERIFY(counterProfileId(automatic) != id);
        automatic.insert("port", 161);
        automatic.insert("readingProfile", "ab12");
        QVERIFY(counterProfileId(automatic) != id);
    }

    // Every recording decodes to a valid snapshot, and its rows follow the rules.
    void recordings_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("bits");    // issue keys, or an availability
        QTest::addColumn<QStringList>("counts"); // mono, total
        QTest::addColumn<int>("alerts");
        KVEL_SKIP_IF_WALKS_MISSING();
        const QStringList none{"unsupported", "unsupported"};
        // Rows whose path is empty are not added; the row name is the file's base name.
        const auto row = [](const QString &path, const QString &bits, const QStringList &counts, int alerts = 0) {
            if (!path.isEmpty())
                QTest::newRow(qPrintable(QFileInfo(path).completeBaseName())) << path << bits << counts << alerts;
        };
        row(test::recordingPath("mono-laser"), "", {"available:48213:impressions", "available:48213:impressions"});
        row(test::recordingPath("colour-mfp"), "", {"unsupported", "available:86420:impressions"});
        row(test::recordingPath("colour-limited"), "unsupported", none);
        row(test::recordingPath("print-server-v1"), "", none);
        // bits is the issue keys joined by commas, empty for none, or "unsupported"; this
        // recording also yields two alerts.
        row(test::recordingPath("alerting-laser"), "bits:1:0", {"available:31277:impressions", "available:31277:impressions"}, 2);
        // The real walks, when present.
        row(test::realWalk("brother_hl5370dw"), "", {"available:7792:impressions", "available:7792:impressions"});
        row(test::realWalk("canonprinter_tm"), "", {"unsupported", "available:21588:sheets"});
        row(test::realWalk("epson"), "", none);
        row(test::realWalk("jetdirect_m130nw"), "", {"available:15232:impressions", "available:15232:impressions"});
        row(test::realWalk("jetdirect_m880"), "", none);
        row(test::realWalk("konica"), "unsupported", none);
        row(test::realWalk("okilan_9450g"), "", none);
        row(test::realWalk("ricoh_mpc3002"), "", {"unsupported", "available:271871:sheets"});
        row(test::realWalk("samsungprinter_m4080fx"), "bits:1:0", {"available:22934:impressions", "available:22934:impressions"});
        row(test::realWalk("sharp"), "bits:1:2", {"unsupported", "available:121104:impressions"});
        row(test::realWalk("utax"), "", {"available:427:impressions", "available:427:impressions"});
        row(test::realWalk("xerox"), "unsupported", none);
    }

    void recordings()
    {
        QFETCH(QString, path);
        QFETCH(QString, bits);
        QFETCH(QStringList, counts);
        QFETCH(int, alerts);
        QString error;
        // A load failure reports its error text as the failure message.
        const auto rec = test::SnmpRec::load(path, &error);
        QVERIFY2(rec, qPrintable(error));
        const QJsonObject snapshot = decode(rec->rawPoll(baseConfig(), At));
        const Result<QJsonObject> valid = validateSnapshot(snapshot);
        // The validation error text becomes the failure message, so a failing recording says which
        // rule it broke.
        QVERIFY2(!isError(valid), qPrintable(isError(valid) ? errorOf(valid).message : QString()));

        // Every recording must give a non-empty model, available supplies and no diagnostics.
        QCOMPARE(availability(snapshot["model"]), "available");
        QVERIFY(!snapshot["model"]["value"].toString().isEmpty());
        QCOMPARE(availability(snapshot["supplies"]), "available");
        QCOMPARE(snapshot["diagnostics"].toArray(), QJsonArray{});
        QCOMPARE(snapshot["errors"]["alerts"]["value"].toArray().size(), qsizetype(alerts));
        if (bits == "unsupported") {
            QCOMPARE(availability(snapshot["errors"]["bits"]), bits);
        } else {
            QStringList keys;
            for (const QJsonValue &issue : snapshot["errors"]["bits"]["value"].toArray())
                keys << issue["key"].toString();
            QCOMPARE(keys.join(','), bits);
        }
        QCOMPARE((QStringList{countText(snapshot["printCounts"]["mono"]), countText(snapshot["printCounts"]["total"])}), counts);
        // No recording yields a colour count.
        QCOMPARE(countText(snapshot["printCounts"]["color"]), "unsupported");

        for (const QJsonValue &value : snapshot["supplies"]["value"].toArray()) {
            const QJsonObject supply = value.toObject();
            QVERIFY(!supply["description"].toString().isEmpty());
            // Supplies with a null percent are skipped, such as those with unknown capacities or
            // "some remaining" levels.
            if (supply["percent"].isNull())
                continue;
            // A percent only ever comes from a real level within a real capacity.
            const double level = supply["level"].toDouble();
            const double capacity = supply["capacity"].toDouble();
            QVERIFY2(level >= 0 && capacity > 0 && level <= capacity, qPrintable(path + ' ' + supply["index"].toString()));
            // The percent is rounded half up: 7800 of 12000 gives 65 exactly, and 17208 of 25000
            // gives 68.832, which rounds to 69.
            QCOMPARE(supply["percent"].toDouble(), std::floor(level / capacity * 100 + 0.5));
        }
    }

    // Single supply rows as decoded: level, capacity and percent, and the description.
    void recordedSupplyRows_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("index");
        QTest::addColumn<QByteArray>("brief"); // level, capacity, percent
        QTest::addColumn<QString>("description");
        KVEL_SKIP_IF_WALKS_MISSING();
        // Each row is named by the recording's base name and the supply index.
        const auto row = [](const QString &path, const char *index, const QByteArray &brief, const QString &description = {}) {
            if (!path.isEmpty())
                QTest::addRow("%s %s", qPrintable(QFileInfo(path).completeBaseName()), index)
                    << path << QString(index) << brief << description;
        };
        row(test::recordingPath("mono-laser"), "1.1", "[7800,12000,65]", "Black Toner Cartridge");
        // Unknown (-2) capacities and "some remaining" (-3) levels give no percent.
        row(test::recordingPath("mono-laser"), "1.2", "[-3,-2,null]");
        row(test::recordingPath("mono-laser"), "1.3", "[21000,30000,70]");
        row(test::recordingPath("colour-mfp"), "1.9", "[-3,-2,null]");
        row(test::recordingPath("colour-mfp"), "1.10", "[-2,-2,null]");
        row(test::recordingPath("colour-mfp"), "1.11", "[98000,150000,65]");
        // Descriptions sent as hex read their line feeds as spaces.
        row(test::recordingPath("colour-mfp"), "1.1", "[72,100,72]", "Black Toner MX-61GTBA");
        row(test::recordingPath("colour-mfp"), "1.3", "[14,100,14]", "Magenta Toner MX-61GTMA high yield");
        row(test::recordingPath("alerting-laser"), "1.1", "[13000,20000,65]");
        // The real walks, when present.
        row(test::realWalk("samsungprinter_m4080fx"), "1.1", "[17600,20000,88]");
        row(test::realWalk("brother_hl5370dw"), "1.1", "[0,-2,null]");
        row(test::realWalk("brother_hl5370dw"), "1.2", "[-3,-2,null]");
        row(test::realWalk("brother_hl5370dw"), "1.3", "[17208,25000,69]");
        // The description text is kept exactly as recorded, trailing space included.
        row(test::realWalk("jetdirect_m880"), "1.1", "[92,100,92]", "Black Cartridge  38 32 37 41 20 48 50 20 43 46 33 30 30 41 00 ");
        for (const char *stapler : {"1.13", "1.14", "1.15"})
            row(test::realWalk("jetdirect_m880"), stapler, "[-3,-2,null]");
    }

    void recordedSupplyRows()
    {
        QFETCH(QString, path);
        QFETCH(QString, index);
        QFETCH(QByteArray, brief);
        QFETCH(QString, description);
        const auto rec = test::SnmpRec::load(path);
        QVERIFY(rec);
        const QJsonObject snapshot = decode(rec->rawPoll(baseConfig(), At));
        // The matching supply row is found by its index; if several match, the last one is kept.
        QJsonObject supply;
        for (const QJsonValue &value : snapshot["supplies"]["value"].toArray())
            if (value["index"].toString() == index)
                supply = value.toObject();
        // Compact JSON has no spaces and writes whole doubles without a fraction, so 65.0 appears
        // as 65 in the brief.
        QCOMPARE(QJsonDocument(QJsonArray{supply["level"], supply["capacity"], supply["percent"]}).toJson(QJsonDocument::Compact),
                 brief);
        if (!description.isEmpty())
            QCOMPARE(supply["description"].toString(), description);
    }

    void snmpRecRefusesMalformedLines()
    {
        QString error;
        // Lines have the form "oid|type|value"; a line using spaces is refused, and the error
        // names its 1-based line.
        QVERIFY(!test::SnmpRec::parse("1.3.6.1.2.1.1.1.0|4|ok\n1.3.6.1.2.1.1.2.0 6 1.3.6\n", &error));
        QCOMPARE(error, "malformed line 2");
        // Type "4x" takes the value as hex octets, so "41000a42" becomes the four bytes A, NUL,
        // line feed, B; type 67 gives the number 42.
        const auto rec = test::SnmpRec::parse("1.3.6.1.2.1.1.3.0|67|42\n1.3.6.1.2.1.1.1.0|4x|41000a42\n");
        QVERIFY(rec);
        QCOMPARE(rec->value("1.3.6.1.2.1.1.1.0"), rawpoll::octetsValue(QByteArray("A\0\nB", 4)));
        QCOMPARE(rec->value("1.3.6.1.2.1.1.3.0"), QJsonValue(42));
    }
};

// QTEST_GUILESS_MAIN builds a main with a QCoreApplication; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSnapshotDecoding)
#include "tst_snapshotdecoding.moc"
