/*
 * Table-driven checks of the Printer MIB decoders. They cover how a raw JSON value becomes display
 * text or a safe count, and how a map keyed by full OID splits into rows and columns under a table
 * prefix. They also cover how supplies, marker counters, device status, error bits, alert rows and
 * Pantum stream counters become the JSON rows and readings a snapshot carries. Octet strings and
 * stream entries are built with the rawpoll helpers rather than by hand. Arrays are mostly
 * compared as compact JSON text, so a single comparison covers every row and its order.
 */
#include "monitoring/PrinterMib.h"
#include "monitoring/RawPoll.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace kvel;

namespace {

// Table prefixes handed to the decoders; cell() adds a column and a row index to one of them.
const QString Supplies = QStringLiteral("1.3.6.1.2.1.43.11.1.1");
const QString Markers = QStringLiteral("1.3.6.1.2.1.43.10.2.1");
const QString Alerts = QStringLiteral("1.3.6.1.2.1.43.18.1.1");

// Octet-string values come from rawpoll's encoder, so the decoders see them in the form they are
// given by polling code.
QJsonValue octets(const QByteArray &bytes)
{
    return rawpoll::octetsValue(bytes);
}

// cell(Supplies, 9, "1.2") gives Supplies + ".9.1.2": the column first, then the row index, which
// may itself have several parts.
QString cell(const QString &prefix, int column, const QString &row)
{
    return QStringLiteral("%1.%2.%3").arg(prefix).arg(column).arg(row);
}

// The value is wrapped in an array because QJsonDocument holds only an array or an object. Scalars
// and null can then be compared as text too.
QString compact(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// Builds a stream entry that holds one value under the Pantum OID for suffix. The rows below pair
// (true, false) with a read value, ({}, false, true) with an unsupported counter and ({}, false,
// false) with a failed one.
QJsonObject pantumEntry(const QString &suffix, const QJsonValue &value)
{
    return rawpoll::streamEntry({{rawpoll::pantumOid(suffix), value}}, true, false);
}

} // namespace

class TestPrinterMib : public QObject {
    Q_OBJECT

private slots:
    void valueTextForms_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::addRow("string") << QJsonValue("HP LaserJet") << "HP LaserJet";
        QTest::addRow("octets as utf-8") << octets("Gr\xc3\xbcn") << QString::fromUtf8("Gr\xc3\xbcn");
        // The 19 bytes are given explicitly so the embedded NUL is kept. NUL, 0x01, tab, newline,
        // ESC, DEL and CR each become one space, which leaves three spaces on either side of
        // "Toner".
        QTest::addRow("octets: every control and DEL is a space")
            << octets(QByteArray("Black\x00\x01\tToner\n\x1b\x7fX\rY", 19)) << "Black   Toner   X Y";
        // A character that is not base64, here the '*', is skipped instead of failing the whole
        // value.
        QTest::addRow("lenient base64") << QJsonValue(QJsonObject{{"octets", "SGV*sbG8="}}) << "Hello";
        QTest::addRow("whole number") << QJsonValue(271871) << "271871";
        QTest::addRow("negative") << QJsonValue(-3) << "-3";
        QTest::addRow("fraction") << QJsonValue(12.5) << "12.5";
        // Numbers take their shortest form with at most 16 significant digits. So 1/3 keeps
        // sixteen 3s and 2^53 − 1 still prints in full, while 1e20 would need 21 digits and
        // switches to exponent form.
        QTest::addRow("sixteen digits") << QJsonValue(1.0 / 3) << "0.3333333333333333";
        QTest::addRow("large exponent") << QJsonValue(1e20) << "1e+20";
        QTest::addRow("largest safe count") << QJsonValue(9007199254740991.0) << "9007199254740991";
        // A value with no textual form gives empty text rather than "true" or "null".
        QTest::addRow("bool") << QJsonValue(true) << "";
        QTest::addRow("null") << QJsonValue() << "";
        QTest::addRow("object without octets") << QJsonValue(QJsonObject{{"x", "y"}}) << "";
    }

    void valueTextForms()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, text);
        QCOMPARE(valueText(value), text);
    }

    void valueTextIsCutAt4096Characters()
    {
        // Output is capped at 4096 UTF-16 code units.
        QCOMPARE(valueText(QString(5000, QLatin1Char('a'))).size(), 4096);
        // A control counts as the space it becomes.
        QCOMPARE(valueText(QString(10, QChar(1)) + QString(4096, QLatin1Char('b'))),
                 QString(10, QLatin1Char(' ')) + QString(4086, QLatin1Char('b')));
        // A surrogate pair across the cut is not split.
        const QString text = QString(4095, QLatin1Char('c')) + QString::fromUtf8("\xf0\x9f\x96\xa8");
        // 4095 units plus the two units of the pair would come to 4097. The whole pair is dropped,
        // so the result is one unit short of the cap.
        QCOMPARE(valueText(text), QString(4095, QLatin1Char('c')));
    }

    void safeCounts_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("safe");
        QTest::addRow("zero") << QJsonValue(0) << true;
        QTest::addRow("whole written as double") << QJsonValue(1200.0) << true;
        // A count is accepted only as a non-negative whole number up to 2^53 − 1, the largest
        // integer a double holds exactly. 2^53 is refused already, as are fractions, negatives,
        // text and null.
        QTest::addRow("2^53 - 1") << QJsonValue(9007199254740991.0) << true;
        QTest::addRow("2^53") << QJsonValue(9007199254740992.0) << false;
        QTest::addRow("negative") << QJsonValue(-1) << false;
        QTest::addRow("fraction") << QJsonValue(12.5) << false;
        QTest::addRow("text") << QJsonValue("5") << false;
        QTest::addRow("null") << QJsonValue() << false;
    }

    void safeCounts()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, safe);
        QCOMPARE(isSafeCount(value), safe);
    }

    void tableRowsSplitsIndexAndColumn()
    {
        const QJsonObject values{
            {cell(Supplies, 9, "1.2"), 5},
            {cell(Supplies, 9, "1.10"), 6},
            {cell(Supplies, 6, "1.10"), "Drum"},
            {Supplies + ".x.3", 7},            // column that is no number reads as 0
            {Supplies + ".9", 8},              // no row index: skipped
            {"1.3.6.1.2.1.43.11.1.10.9.1", 9}, // a longer prefix is not the table
            {Supplies + ".9.1..2", 10},        // empty parts stay in the index
        };
        const TableRows rows = tableRows(values, Supplies);
        QStringList indexes;
        for (const auto &row : rows)
            indexes << row.first;
        // Rows follow the index order checked in rowsInIndexOrder. The three rows starting with 1
        // come before "3", and "1..2", whose empty second part is no number, comes after 1.2 and
        // 1.10.
        QCOMPARE(indexes, (QStringList{"1.2", "1.10", "1..2", "3"}));
        // Each row maps a column number to its value. rows[1] is "1.10", which gathered both its
        // column 9 and column 6 cells, and rows[3] holds the unparsable column under 0.
        QCOMPARE(rows[1].second.value(9), QJsonValue(6));
        QCOMPARE(rows[1].second.value(6), QJsonValue("Drum"));
        QCOMPARE(rows[3].second.value(0), QJsonValue(7));
    }

    // Every table lists its rows in the printer's order, whatever order the values came in.
    void rowsInIndexOrder_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("listed");
        QTest::addRow("numbers, not text") << QStringList{"1.10", "1.2", "1.1"} << QStringList{"1.1", "1.2", "1.10"};
        QTest::addRow("fifteen supplies")
            << QStringList{"1.1", "1.10", "1.11", "1.12", "1.13", "1.14", "1.15", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9"}
            << QStringList{"1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "1.10", "1.11", "1.12", "1.13", "1.14", "1.15"};
        // An index comes before the longer indexes that extend it.
        QTest::addRow("a row before its longer ones") << QStringList{"1.2.1", "1.10", "1.2"} << QStringList{"1.2", "1.2.1", "1.10"};
        QTest::addRow("first part weighs most") << QStringList{"10.1", "2.1", "1.15"} << QStringList{"1.15", "2.1", "10.1"};
        QTest::addRow("beyond 64 bits") << QStringList{"1.18446744073709551616", "1.18446744073709551615", "1.9"}
                                        << QStringList{"1.9", "1.18446744073709551615", "1.18446744073709551616"};
        // 1.02 and 1.2 stay two rows. With equal numeric parts, the one with the leading zero
        // lists first.
        QTest::addRow("leading zeros keep both rows") << QStringList{"1.2", "1.02", "1.10"} << QStringList{"1.02", "1.2", "1.10"};
        // Parts that are not numbers sort after numeric ones, and the empty part in "1..2" sorts
        // before "x".
        QTest::addRow("other parts after numbers") << QStringList{"1.x", "1..2", "1.10"} << QStringList{"1.10", "1..2", "1.x"};
    }

    void rowsInIndexOrder()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, listed);
        QJsonObject supplies;
        QJsonObject markers;
        QJsonObject alerts;
        QJsonObject states;
        // The same indexes feed all four decoders, so one expected order checks every table. Each
        // alert row has code 8. Each device state is the single byte 0x40, which decodeErrorBits
        // reports as bit 1 because bits are counted from the most significant bit.
        for (const QString &index : given) {
            supplies.insert(cell(Supplies, 9, index), 1);
            markers.insert(cell(Markers, 4, index), 1);
            alerts.insert(cell(Alerts, 7, index), 8);
            states.insert("1.3.6.1.2.1.25.3.5.1.2." + index, octets("\x40"));
        }
        const auto listedBy = [](const QJsonArray &rows, const QString &member) {
            QStringList texts;
            for (const QJsonValue &row : rows)
                texts << row[member].toString();
            return texts;
        };
        const auto keysOf = [&](const QStringList &indexes, const QString &pattern) {
            QStringList keys;
            for (const QString &index : indexes)
                keys << pattern.arg(index);
            return keys;
        };
        QCOMPARE(listedBy(decodeSupplies(supplies), "index"), listed);
        QCOMPARE(listedBy(decodeMarkerCounters(markers), "index"), listed);
        QCOMPARE(listedBy(decodeAlertTable(alerts, false), "key"), keysOf(listed, "alert:%1:8"));
        QCOMPARE(listedBy(decodeErrorBits(states), "key"), keysOf(listed, "bits:%1:1"));
    }

    void supplyPercent_data()
    {
        QTest::addColumn<QJsonValue>("level");
        QTest::addColumn<QJsonValue>("capacity");
        QTest::addColumn<QJsonValue>("percent");
        QTest::addRow("40 of 160") << QJsonValue(40) << QJsonValue(160) << QJsonValue(25);
        QTest::addRow("1 of 3") << QJsonValue(1) << QJsonValue(3) << QJsonValue(33);
        // Percent is level × 100 / capacity, rounded half up. 1 of 200 is 0.5 % and becomes 1, 1
        // of 3 is 33.3 % and becomes 33, and 17600 of 20000 is exactly 88.
        QTest::addRow("half a percent goes up") << QJsonValue(1) << QJsonValue(200) << QJsonValue(1);
        QTest::addRow("capacity 20000 scales") << QJsonValue(17600) << QJsonValue(20000) << QJsonValue(88);
        QTest::addRow("full") << QJsonValue(100) << QJsonValue(100) << QJsonValue(100);
        QTest::addRow("empty") << QJsonValue(0) << QJsonValue(100) << QJsonValue(0);
        // Negative special levels such as -3 and -2 keep their raw value in level but give no
        // percent. So do a zero capacity and a level above capacity. A level sent as text gives no
        // percent and is itself stored as null.
        QTest::addRow("some remains") << QJsonValue(-3) << QJsonValue(100) << QJsonValue();
        QTest::addRow("unknown capacity") << QJsonValue(-3) << QJsonValue(-2) << QJsonValue();
        QTest::addRow("unknown level") << QJsonValue(-2) << QJsonValue(-2) << QJsonValue();
        QTest::addRow("zero capacity") << QJsonValue(5) << QJsonValue(0) << QJsonValue();
        QTest::addRow("above capacity") << QJsonValue(120) << QJsonValue(100) << QJsonValue();
        QTest::addRow("level as text") << QJsonValue("50") << QJsonValue(100) << QJsonValue();
    }

    void supplyPercent()
    {
        QFETCH(QJsonValue, level);
        QFETCH(QJsonValue, capacity);
        QFETCH(QJsonValue, percent);
        const QJsonArray supplies = decodeSupplies(
            {{cell(Supplies, 9, "1.1"), level}, {cell(Supplies, 8, "1.1"), capacity}});
        QCOMPARE(supplies.size(), 1);
        const QJsonObject supply = supplies.first().toObject();
        QCOMPARE(compact(supply["percent"]), compact(percent));
        // Special values are kept as reported; anything else than a number is null.
        QCOMPARE(supply["level"], level.isDouble() ? level : QJsonValue());
        QCOMPARE(supply["capacity"], capacity);
    }

    void suppliesDescribeThemselves()
    {
        // Row 1.2 has an empty description and a type sent as octets, so it falls back to "Supply
        // 1.2" with a null type. Row 1.10 lists after 1.2 in numeric order.
        const QJsonObject values{
            {cell(Supplies, 6, "1.1"), octets("Black Toner")},
            {cell(Supplies, 5, "1.1"), 3},
            {cell(Supplies, 9, "1.2"), 10},
            {cell(Supplies, 6, "1.2"), octets("")},
            {cell(Supplies, 5, "1.2"), octets("3")},
            {cell(Supplies, 9, "1.10"), 20},
        };
        const QJsonArray supplies = decodeSupplies(values);
        // Every row carries all six members, null where the printer gave nothing usable.
        QCOMPARE(compact(supplies),
                 compact(QJsonArray{
                     QJsonObject{{"index", "1.1"}, {"description", "Black Toner"}, {"type", 3},
                                 {"level", QJsonValue()}, {"capacity", QJsonValue()}, {"percent", QJsonValue()}},
                     QJsonObject{{"index", "1.2"}, {"description", "Supply 1.2"}, {"type", QJsonValue()},
                                 {"level", 10}, {"capacity", QJsonValue()}, {"percent", QJsonValue()}},
                     QJsonObject{{"index", "1.10"}, {"description", "Supply 1.10"}, {"type", QJsonValue()},
                                 {"level", 20}, {"capacity", QJsonValue()}, {"percent", QJsonValue()}},
                 }));
    }

    void markerCounters()
    {
        // A row is kept only if its column 4 count is safe. That drops 1.2 (fraction), 1.3
        // (negative), 1.4 (2^53) and 1.5 (no column 4). Column 3 sets the unit: 7 gives
        // impressions, 8 or 8.0 gives sheets, and 10 gives unknown. Columns 6 and 7 appear only
        // when numeric, so 1.6's text "1" is left out.
        const QJsonObject values{
            {cell(Markers, 4, "1.1"), 271871}, {cell(Markers, 3, "1.1"), 7},
            {cell(Markers, 6, "1.1"), 4},      {cell(Markers, 7, "1.1"), 0},
            {cell(Markers, 4, "1.2"), 12.5},   {cell(Markers, 4, "1.3"), -1},
            {cell(Markers, 4, "1.4"), 9007199254740992.0},
            {cell(Markers, 3, "1.5"), 8}, // no life count
            {cell(Markers, 4, "1.6"), 0},      {cell(Markers, 3, "1.6"), 10},
            {cell(Markers, 6, "1.6"), "1"},
            {cell(Markers, 4, "1.7"), 5},      {cell(Markers, 3, "1.7"), 8.0},
        };
        QCOMPARE(compact(decodeMarkerCounters(values)),
                 compact(QJsonArray{
                     QJsonObject{{"index", "1.1"}, {"value", 271871}, {"unit", "impressions"},
                                 {"processColorants", 4}, {"spotColorants", 0}},
                     QJsonObject{{"index", "1.6"}, {"value", 0}, {"unit", "unknown"}},
                     QJsonObject{{"index", "1.7"}, {"value", 5}, {"unit", "sheets"}},
                 }));
    }

    void printerStatus_data()
    {
        QTest::addColumn<QJsonObject>("values");
        QTest::addColumn<QString>("text");
        const QString prefix = QStringLiteral("1.3.6.1.2.1.25.3.5.1.1.");
        // Device statuses are read in device-number order and joined with ", ". A code outside the
        // known set, text or a fraction reads "Unknown".
        QTest::addRow("one device") << QJsonObject{{prefix + "1", 3}} << "Idle";
        QTest::addRow("two devices") << QJsonObject{{prefix + "1", 3}, {prefix + "2", 4}} << "Idle, Printing";
        QTest::addRow("unknown code") << QJsonObject{{prefix + "1", 7}} << "Unknown";
        QTest::addRow("text") << QJsonObject{{prefix + "1", "3"}} << "Unknown";
        QTest::addRow("fraction") << QJsonObject{{prefix + "1", 3.5}} << "Unknown";
        QTest::addRow("warm-up and other") << QJsonObject{{prefix + "1", 5}, {prefix + "2", 1}} << "Warm-up, Other";
        QTest::addRow("devices in number order") << QJsonObject{{prefix + "10", 4}, {prefix + "2", 3}} << "Idle, Printing";
    }

    void printerStatus()
    {
        QFETCH(QJsonObject, values);
        QFETCH(QString, text);
        QCOMPARE(decodePrinterStatus(values), text);
    }

    void errorBits_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QStringList>("issues"); // key|message|severity
        // Bits are numbered from the most significant bit of the first byte. 0x50 sets bits 1 and
        // 3, the pair 00 02 sets bit 14, and 80 01 sets bits 0 and 15, where bit 15 yields no
        // issue.
        QTest::addRow("no paper and no toner") << QByteArray("\x50")
            << QStringList{"bits:1:1|No paper|critical", "bits:1:3|No toner|critical"};
        QTest::addRow("overdue maintenance") << QByteArray("\x00\x02", 2)
            << QStringList{"bits:1:14|Overdue maintenance|warning"};
        QTest::addRow("low paper, bit 15 ignored") << QByteArray("\x80\x01")
            << QStringList{"bits:1:0|Low paper|warning"};
        QTest::addRow("service requested") << QByteArray("\x01") << QStringList{"bits:1:7|Service requested|critical"};
        QTest::addRow("output nearly full") << QByteArray("\x00\x10", 2)
            << QStringList{"bits:1:11|Output nearly full|warning"};
        // An all-zero or empty state yields no issues.
        QTest::addRow("clear") << QByteArray("\x00\x00", 2) << QStringList{};
        QTest::addRow("empty") << QByteArray() << QStringList{};
    }

    void errorBits()
    {
        QFETCH(QByteArray, state);
        QFETCH(QStringList, issues);
        QStringList decoded;
        // The state sits under device row 1, which is the number right after "bits:" in every key.
        for (const QJsonValue &issue : decodeErrorBits({{"1.3.6.1.2.1.25.3.5.1.2.1", octets(state)}})) {
            const QJsonObject o = issue.toObject();
            decoded << o["key"].toString() + '|' + o["message"].toString() + '|' + o["severity"].toString();
        }
        QCOMPARE(decoded, issues);
    }

    void alertTable()
    {
        // Row 1.12 has only a severity, so its key ends in "unknown" and its message falls back to
        // the row index. Row 1.7's empty description falls back to its code. Rows list as 1.5,
        // 1.7, 1.12, with severity 3 giving critical and 4 or 5 giving warning.
        const QJsonObject values{
            {cell(Alerts, 2, "1.5"), 3}, {cell(Alerts, 7, "1.5"), 8}, {cell(Alerts, 8, "1.5"), octets("Paper jam")},
            {cell(Alerts, 2, "1.12"), 4},                            // no code, no description
            {cell(Alerts, 2, "1.7"), 5}, {cell(Alerts, 7, "1.7"), 1101}, {cell(Alerts, 8, "1.7"), octets("")},
        };
        QCOMPARE(compact(decodeAlertTable(values, false)),
                 compact(QJsonArray{
                     QJsonObject{{"key", "alert:1.5:8"}, {"message", "Paper jam"}, {"severity", "critical"}},
                     QJsonObject{{"key", "alert:1.7:1101"}, {"message", "Printer alert 1101"}, {"severity", "warning"}},
                     QJsonObject{{"key", "alert:1.12:unknown"}, {"message", "Printer alert 1.12"}, {"severity", "warning"}},
                 }));
    }

    void idleAlertFilter_data()
    {
        QTest::addColumn<QJsonValue>("severity");
        QTest::addColumn<QJsonValue>("code");
        QTest::addColumn<QJsonValue>("description");
        QTest::addColumn<bool>("dropped");
        // With the filter on, a row is dropped when it has severity 4 or 5, code 0, and a
        // description that is empty or "0" once spaces are trimmed. A critical row, another code,
        // other text or no description at all keeps it.
        QTest::addRow("warning, \" 0 \"") << QJsonValue(4) << QJsonValue(0) << octets(" 0 ") << true;
        QTest::addRow("binary change, empty") << QJsonValue(5) << QJsonValue(0) << octets("") << true;
        QTest::addRow("plain string") << QJsonValue(4) << QJsonValue(0) << QJsonValue("0") << true;
        QTest::addRow("critical stays") << QJsonValue(3) << QJsonValue(0) << octets(" 0 ") << false;
        QTest::addRow("other code stays") << QJsonValue(4) << QJsonValue(8) << octets("") << false;
        QTest::addRow("text stays") << QJsonValue(4) << QJsonValue(0) << octets("Toner low") << false;
        QTest::addRow("missing description stays") << QJsonValue(4) << QJsonValue(0) << QJsonValue() << false;
    }

    void idleAlertFilter()
    {
        QFETCH(QJsonValue, severity);
        QFETCH(QJsonValue, code);
        QFETCH(QJsonValue, description);
        QFETCH(bool, dropped);
        // The description cell is added only when given, so the last row tests an absent column
        // rather than a null value.
        QJsonObject values{{cell(Alerts, 2, "1.1"), severity}, {cell(Alerts, 7, "1.1"), code}};
        if (!description.isNull())
            values.insert(cell(Alerts, 8, "1.1"), description);
        // The same row always survives with the filter off.
        QCOMPARE(decodeAlertTable(values, true).isEmpty(), dropped);
        QCOMPARE(decodeAlertTable(values, false).size(), 1);
    }

    void pantumCounts_data()
    {
        QTest::addColumn<QJsonObject>("streams");
        QTest::addColumn<QJsonObject>("counts"); // label -> count, or null for failed
        QTest::addColumn<QString>("totalSource");
        // Each label sums a print and a copy counter: color 1.3 + 3.2 = 300 + 50 = 350, mono 1.4 +
        // 3.3 = 700 + 150 = 850, and total 1.2 + 3.1 = 1000 + 200 = 1200.
        QTest::addRow("all six")
            << QJsonObject{{"pantum:1.2", pantumEntry("1.2", 1000)}, {"pantum:3.1", pantumEntry("3.1", 200)},
                           {"pantum:1.3", pantumEntry("1.3", 300)},  {"pantum:3.2", pantumEntry("3.2", 50)},
                           {"pantum:1.4", pantumEntry("1.4", 700)},  {"pantum:3.3", pantumEntry("3.3", 150)}}
            << QJsonObject{{"color", 350}, {"mono", 850}, {"total", 1200}} << "pantum:print+copy:total";
        // An unsupported print total is rebuilt from the print parts, 1.3 + 1.4 = 1000. Adding
        // copy 3.1 = 200 gives the same 1200, and the source names the fallback.
        QTest::addRow("print total summed from its parts")
            << QJsonObject{{"pantum:1.2", rawpoll::streamEntry({}, false, true)}, {"pantum:3.1", pantumEntry("3.1", 200)},
                           {"pantum:1.3", pantumEntry("1.3", 300)},  {"pantum:3.2", pantumEntry("3.2", 50)},
                           {"pantum:1.4", pantumEntry("1.4", 700)},  {"pantum:3.3", pantumEntry("3.3", 150)}}
            << QJsonObject{{"color", 350}, {"mono", 850}, {"total", 1200}}
            << "pantum:print+copy:total:print-components";
        // Rebuilding the copy total needs 3.2 and 3.3, which are absent, so the total fails. Color
        // and mono also fail without their copy halves, yet the source still names both fallbacks.
        QTest::addRow("both totals unsupported, copy parts missing")
            << QJsonObject{{"pantum:1.2", rawpoll::streamEntry({}, false, true)},
                           {"pantum:3.1", rawpoll::streamEntry({}, false, true)},
                           {"pantum:1.3", pantumEntry("1.3", 300)}, {"pantum:1.4", pantumEntry("1.4", 700)}}
            << QJsonObject{{"color", QJsonValue()}, {"mono", QJsonValue()}, {"total", QJsonValue()}}
            << "pantum:print+copy:total:print-components:copy-components";
        // Only an unsupported total falls back; a failed one leaves total null while color and
        // mono are unaffected.
        QTest::addRow("failed total is not replaced by parts")
            << QJsonObject{{"pantum:1.2", rawpoll::streamEntry({}, false, false)}, {"pantum:3.1", pantumEntry("3.1", 200)},
                           {"pantum:1.3", pantumEntry("1.3", 300)},  {"pantum:3.2", pantumEntry("3.2", 50)},
                           {"pantum:1.4", pantumEntry("1.4", 700)},  {"pantum:3.3", pantumEntry("3.3", 150)}}
            << QJsonObject{{"color", 350}, {"mono", 850}, {"total", QJsonValue()}} << "pantum:print+copy:total";
        // A counter of 2^32 makes total fail, while 2^32 − 1 is still accepted for color. The
        // fraction 12.5 makes mono fail.
        QTest::addRow("counter above 32 bits")
            << QJsonObject{{"pantum:1.2", pantumEntry("1.2", 4294967296.0)}, {"pantum:3.1", pantumEntry("3.1", 0)},
                           {"pantum:1.3", pantumEntry("1.3", 4294967295.0)}, {"pantum:3.2", pantumEntry("3.2", 0)},
                           {"pantum:1.4", pantumEntry("1.4", 12.5)},        {"pantum:3.3", pantumEntry("3.3", 1)}}
            << QJsonObject{{"color", 4294967295.0}, {"mono", QJsonValue()}, {"total", QJsonValue()}}
            << "pantum:print+copy:total";
    }

    void pantumCounts()
    {
        QFETCH(QJsonObject, streams);
        QFETCH(QJsonObject, counts);
        QFETCH(QString, totalSource);
        QJsonObject printCounts;
        QJsonObject sources;
        // Results are written into the two out-objects. A successful reading carries the poll time
        // passed here as observedAt.
        pantumPrintCounts(streams, "2026-01-05T09:00:00.000Z", printCounts, sources);
        QCOMPARE(sources, (QJsonObject{{"color", "pantum:print+copy:color"}, {"mono", "pantum:print+copy:mono"},
                                       {"total", totalSource}}));
        for (const QString &label : QStringList{"color", "mono", "total"}) {
            const QJsonObject reading = printCounts[label].toObject();
            // A failed label still has a reading, with a null value and observedAt, and its source
            // stays listed in sources.
            if (counts[label].isNull()) {
                QCOMPARE(reading, (QJsonObject{{"value", QJsonValue()}, {"observedAt", QJsonValue()},
                                               {"availability", "failed"}}));
            } else {
                QCOMPARE(reading, (QJsonObject{{"value", QJsonObject{{"value", counts[label]}, {"unit", "impressions"}}},
                                               {"observedAt", "2026-01-05T09:00:00.000Z"},
                                               {"availability", "available"}}));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestPrinterMib)
#include "tst_printermib.moc"
