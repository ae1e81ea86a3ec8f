// Row rules, cell texts and the CSV line format of the reports.
#include "reports/CsvReport.h"
#include "reports/ReportRows.h"
#include "tests/support/DecimalCommaLocale.h"
#include "tests/support/SampleSnapshots.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace kvel;

namespace {

// Every reading and snapshot built below uses this one timestamp, so the expected rows can compare
// time cells against it directly.
const QString at = QStringLiteral("2026-01-05T09:00:00.000Z");

// Builds a reading in the stored shape. observedAt is filled only when availability is "available"
// and is null otherwise, so a reading built as "failed" or "unsupported" carries no observation
// time.
QJsonObject reading(const QJsonValue &value, const QString &availability = "available")
{
    return {{"value", value}, {"observedAt", availability == "available" ? QJsonValue(at) : QJsonValue()},
            {"availability", availability}};
}

// One supply entry with a description, a type and, unless the percent is undefined, a percent.
QJsonObject supply(const QString &description, const QJsonValue &type, const QJsonValue &percent)
{
    QJsonObject entry{{"description", description}, {"type", type}};
    // An undefined percent leaves the key out, while a null percent stores a null. supplyCells
    // uses both cases and expects "Unavailable" for each of them.
    if (!percent.isUndefined())
        entry.insert("percent", percent);
    return entry;
}

// A reachable idle printer with nothing wrong, in the shape the decoder stores.
QJsonObject healthy()
{
    // Holds one supply (type 3 at 55) and one counter at marker index 1.1 with 1200 impressions,
    // with empty bit and alert readings. The row tests expect these as "Black Toner: 55%" and
    // "1200 pages (marker 1.1)".
    return {{"printerId", "p1"},
            {"attemptedAt", at},
            {"reachable", true},
            {"model", reading("LaserJet 400")},
            {"status", reading("Idle")},
            {"supplies", reading(QJsonArray{supply("Black Toner", 3, 55)})},
            {"counters", reading(QJsonArray{QJsonObject{{"index", "1.1"}, {"value", 1200}, {"unit", "impressions"}}})},
            {"errors", QJsonObject{{"bits", reading(QJsonArray())}, {"alerts", reading(QJsonArray())}}}};
}

// The snapshot is taken by value and returned, so calls can nest (with(with(...))) without
// changing the caller's copy. insert replaces a key that is already there, such as "reachable" or
// "supplies".
QJsonObject with(QJsonObject snapshot, const QString &key, const QJsonValue &value)
{
    snapshot.insert(key, value);
    return snapshot;
}

// Replaces only the alerts reading under errors and leaves bits as healthy() built it. The
// availability argument lets a test mark the alert reading as failed with an empty list.
QJsonObject withAlerts(const QJsonObject &snapshot, const QJsonArray &alerts, const QString &availability = "available")
{
    return test::withErrors(snapshot, "alerts", reading(alerts, availability));
}

// Builds an issue in the shape passed to the row and status functions beside the snapshot. It has
// only a message and a severity.
QJsonObject problem(const QString &message, const QString &severity)
{
    return {{"message", message}, {"severity", severity}};
}

// Every row built here has the same name and host, so each expected row starts with those two
// cells. low is the supply threshold percent given to reportRow, 20 unless set.
QJsonArray row(const QString &kind, const QJsonObject &latest, const QJsonArray &issues = {}, int low = 20)
{
    return reportRow(kind, QJsonObject{{"name", "Front desk"}, {"host", "10.0.0.5"}}, latest, issues, low);
}

} // namespace

class TestReportRows : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Expected cell texts: null and missing both give an empty string, and strings pass through
    // unchanged because quoting is left to encodeCsvLine. Integral doubles print in full up to 16
    // digits, and 0.0001 stays plain while 0.00001 switches to exponent form.
    void cellTexts_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::addRow("null") << QJsonValue(QJsonValue::Null) << "";
        QTest::addRow("missing") << QJsonValue(QJsonValue::Undefined) << "";
        QTest::addRow("string") << QJsonValue("a, \"b\"") << "a, \"b\"";
        QTest::addRow("true") << QJsonValue(true) << "true";
        QTest::addRow("false") << QJsonValue(false) << "false";
        QTest::addRow("integer") << QJsonValue(1234567) << "1234567";
        // 9007199254740991 is 2^53-1, the largest integer a double holds exactly, and it must
        // print with no exponent or trailing ".0".
        QTest::addRow("16 digits") << QJsonValue(9007199254740991.0) << "9007199254740991";
        // With 17 digits the expected text keeps 16 significant digits in exponent form, so the
        // last digit 7 of the input is rounded into ...457.
        QTest::addRow("17 digits") << QJsonValue(12345678901234567.0) << "1.234567890123457e+16";
        QTest::addRow("fraction") << QJsonValue(12.5) << "12.5";
        QTest::addRow("small") << QJsonValue(0.0001) << "0.0001";
        QTest::addRow("smaller") << QJsonValue(0.00001) << "1e-05";
        QTest::addRow("negative") << QJsonValue(-3) << "-3";
        // Arrays and objects are not flattened into text. The expected cell for both is "0".
        QTest::addRow("array") << QJsonValue(QJsonArray{1, 2}) << "0";
        QTest::addRow("object") << QJsonValue(QJsonObject{{"a", 1}}) << "0";
    }

    void cellTexts()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, text);
        QCOMPARE(cellText(value), text);
    }

    // A collector started under a decimal-comma locale writes the same files.
    void cellTextsUnderDecimalComma_data() { cellTexts_data(); }

    // Runs the same rows under the decimal-comma setup from the support macro. The expected texts
    // do not change, so 12.5 must still print with a point and no digit grouping may appear.
    void cellTextsUnderDecimalComma()
    {
        KVEL_USE_DECIMAL_COMMA(comma);
        cellTexts();
    }

    // Expected CSV rules: every field is quoted, inner quotes are doubled, commas and line breaks
    // stay inside the quotes, and each line ends with CR LF. A field whose text begins with =, +,
    // @, -, tab, LF or CR gets an apostrophe inside its opening quote.
    void csvLines_data()
    {
        QTest::addColumn<QJsonArray>("cells");
        QTest::addColumn<QByteArray>("line");
        // A null cell is written as an empty quoted field, the same as an empty string, and the
        // number 5 is quoted like any text.
        QTest::addRow("plain and empty") << QJsonArray{"a", "", QJsonValue(), 5} << QByteArray("\"a\",\"\",\"\",\"5\"\r\n");
        QTest::addRow("quotes doubled") << QJsonArray{"say \"hi\""} << QByteArray("\"say \"\"hi\"\"\"\r\n");
        QTest::addRow("comma kept") << QJsonArray{"a,b"} << QByteArray("\"a,b\"\r\n");
        QTest::addRow("line break inside") << QJsonArray{"a\r\nb"} << QByteArray("\"a\r\nb\"\r\n");
        QTest::addRow("equals") << QJsonArray{"=SUM(A1)"} << QByteArray("\"'=SUM(A1)\"\r\n");
        QTest::addRow("plus") << QJsonArray{"+1"} << QByteArray("\"'+1\"\r\n");
        QTest::addRow("at") << QJsonArray{"@cmd"} << QByteArray("\"'@cmd\"\r\n");
        // Leading spaces are skipped when looking for a formula sign, and the apostrophe goes
        // before the spaces, not after them.
        QTest::addRow("minus after spaces") << QJsonArray{"  -2"} << QByteArray("\"'  -2\"\r\n");
        // A negative number is guarded too, because its cell text "-4" begins with a minus.
        QTest::addRow("negative number") << QJsonArray{-4} << QByteArray("\"'-4\"\r\n");
        QTest::addRow("leading tab") << QJsonArray{"\tx"} << QByteArray("\"'\tx\"\r\n");
        QTest::addRow("leading line feed") << QJsonArray{"\nx"} << QByteArray("\"'\nx\"\r\n");
        QTest::addRow("leading carriage return") << QJsonArray{"\rx"} << QByteArray("\"'\rx\"\r\n");
        // Only the first character counts, so a sign later in the field is left alone.
        QTest::addRow("formula sign later") << QJsonArray{"a=b"} << QByteArray("\"a=b\"\r\n");
        // The guard and quote doubling both apply. The apostrophe comes first, then the doubled
        // quotes around x.
        QTest::addRow("guard then quotes") << QJsonArray{"=\"x\""} << QByteArray("\"'=\"\"x\"\"\"\r\n");
        // The expected bytes are the UTF-8 encoding of the text with no byte-order mark before the
        // first field.
        QTest::addRow("utf-8, no mark") << QJsonArray{QString::fromUtf8("Drucker · Büro")}
                                        << QByteArray("\"Drucker \xc2\xb7 B\xc3\xbcro\"\r\n");
        QTest::addRow("booleans") << QJsonArray{true, false} << QByteArray("\"true\",\"false\"\r\n");
    }

    void csvLines()
    {
        QFETCH(QJsonArray, cells);
        QFETCH(QByteArray, line);
        QCOMPARE(encodeCsvLine(cells), line);
    }

    // Checks cells 2, 3 and 4 of a "report" row, which the code below reads as colour,
    // black-and-white and total.
    void counterMeasuresFromSnapshot_data()
    {
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QStringList>("cells"); // colour, black-and-white, total

        // A single marker with one process colorant and no spot colorants is expected to count as
        // black-and-white, so both the mono and total cells show its 800.
        const QJsonObject oneColorant{{"index", "1.1"}, {"value", 800}, {"unit", "impressions"},
                                      {"processColorants", 1}, {"spotColorants", 0}};
        // Shape of a printCounts entry: a reading whose value is itself an object with a count and
        // a unit.
        const QJsonObject count{{"value", QJsonObject{{"value", 70}, {"unit", "impressions"}}},
                                {"availability", "available"}, {"observedAt", at}};
        QTest::addRow("never polled") << QJsonObject() << QStringList{"Unavailable", "Unavailable", "Unavailable"};
        QTest::addRow("one marker, one colorant")
            << with(healthy(), "counters", reading(QJsonArray{oneColorant}))
            << QStringList{"Unavailable", "800 pages", "800 pages"};
        // The counter in healthy() has no colorant fields, so the total of 1200 is known but the
        // colour split is not.
        QTest::addRow("one marker, colours unknown")
            << healthy() << QStringList{"Unavailable", "Unavailable", "1200 pages"};
        // Two markers leave no single counter to use, so even the total is "Unavailable".
        QTest::addRow("two markers")
            << with(healthy(), "counters", reading(QJsonArray{oneColorant, oneColorant}))
            << QStringList{"Unavailable", "Unavailable", "Unavailable"};
        // A counter in hours is not pages, so no cell takes its value.
        QTest::addRow("other unit")
            << with(healthy(), "counters",
                    reading(QJsonArray{QJsonObject{{"index", "1"}, {"value", 5}, {"unit", "hours"}}}))
            << QStringList{"Unavailable", "Unavailable", "Unavailable"};
        // A failed counter reading still shows its last value, with the "(stale)" suffix on each
        // cell that used it.
        QTest::addRow("stale counters keep their value")
            << with(healthy(), "counters",
                    QJsonObject{{"value", QJsonArray{oneColorant}}, {"availability", "failed"}, {"observedAt", at}})
            << QStringList{"Unavailable", "800 pages (stale)", "800 pages (stale)"};
        // When printCounts is present it is used instead of counters. It has no mono entry here,
        // so black-and-white is "Unavailable" while colour and total show 70.
        QTest::addRow("print counts win")
            << with(healthy(), "printCounts", QJsonObject{{"color", count}, {"total", count}})
            << QStringList{"70 pages", "Unavailable", "70 pages"};
    }

    void counterMeasuresFromSnapshot()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(QStringList, cells);
        const QJsonArray reportCells = row("report", snapshot);
        QCOMPARE((QStringList{reportCells.at(2).toString(), reportCells.at(3).toString(), reportCells.at(4).toString()}),
                 cells);
    }

    void counterMeasuresOfFailedModel()
    {
        // A failed model reading marks the colour and mono measures as failed, while the total
        // from the single counter stays available.
        const QJsonObject measures = counterMeasures(with(healthy(), "model", reading(QJsonValue(), "failed")));
        QCOMPARE(measures.value("color").toObject().value("availability").toString(), QString("failed"));
        QCOMPARE(measures.value("mono").toObject().value("availability").toString(), QString("failed"));
        QCOMPARE(measures.value("total").toObject().value("availability").toString(), QString("available"));
    }

    // Expected precedence: no snapshot, then unreachable or missing reachability, then missing
    // credentials. After that come open critical issues, critical alerts in the snapshot, printer
    // states, and finally supply warnings. Readings that failed, or a status that is unsupported,
    // give "Unknown".
    void readinessAndStatus_data()
    {
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QJsonArray>("issues");
        QTest::addColumn<QString>("readiness");
        QTest::addColumn<QString>("status");

        const QJsonArray noIssues;
        // The level 20 equals the threshold of 20 that readinessAndStatus passes to statusText.
        // The "at threshold" row shows the comparison includes the threshold itself: 20 warns and
        // 21 does not.
        const QJsonObject lowToner = with(healthy(), "supplies", reading(QJsonArray{supply("Black", 3, 20)}));
        QTest::addRow("never polled") << QJsonObject() << noIssues << "Unavailable" << "Awaiting first check";
        QTest::addRow("ready") << healthy() << noIssues << "Ready" << "Ready";
        // Being unreachable outweighs both the low toner and the critical issue, so neither one is
        // reported.
        QTest::addRow("unreachable with low toner and critical event")
            << with(lowToner, "reachable", false) << QJsonArray{problem("Jam", "critical")} << "Unreachable"
            << "Offline";
        // A null reachable value is treated like false.
        QTest::addRow("reachable missing") << with(healthy(), "reachable", QJsonValue()) << noIssues
                                           << "Unreachable" << "Offline";
        // The credentials flag takes priority over the printer being unreachable, and readiness
        // becomes "Unavailable" rather than "Unreachable".
        QTest::addRow("poll without credentials")
            << with(with(lowToner, "reachable", false), "credentialsUnavailable", true) << noIssues << "Unavailable"
            << "Credentials needed";
        // An open critical issue passed beside the snapshot gives "Error", with readiness
        // "Unavailable" instead of "Not ready".
        QTest::addRow("open critical event") << healthy() << QJsonArray{problem("Paper jam", "critical")}
                                             << "Unavailable" << "Error";
        // A critical entry inside the snapshot's alerts gives readiness "Not ready" and status
        // "Error".
        QTest::addRow("critical snapshot entry")
            << withAlerts(healthy(), {test::issue("alert:1:8", "Door open", "critical")}) << noIssues << "Not ready"
            << "Error";
        QTest::addRow("warning entry") << withAlerts(healthy(), {test::issue("alert:1:1", "Toner low")}) << noIssues
                                       << "Ready" << "Warning";
        QTest::addRow("toner at threshold") << lowToner << noIssues << "Ready" << "Warning";
        QTest::addRow("toner above threshold")
            << with(healthy(), "supplies", reading(QJsonArray{supply("Black", 3, 21)})) << noIssues << "Ready"
            << "Ready";
        // A failed supply reading at 5 percent raises no warning, because only a current supply
        // reading is compared with the threshold.
        QTest::addRow("stale supplies are not judged")
            << with(lowToner, "supplies", QJsonObject{{"value", QJsonArray{supply("Black", 3, 5)}},
                                                      {"availability", "failed"}, {"observedAt", QJsonValue()}})
            << noIssues << "Ready" << "Ready";
        // An energy-saver alert gives the "Sleeping" status rather than "Warning", and readiness
        // stays "Ready".
        QTest::addRow("energy saver")
            << withAlerts(healthy(), {test::issue("alert:1:2", "Energy Saver Mode")}) << noIssues << "Ready"
            << "Sleeping";
        QTest::addRow("ordinary state is no warning")
            << withAlerts(healthy(), {test::issue("alert:1:3", "Ready")}) << noIssues << "Ready" << "Ready";
        QTest::addRow("printing") << with(healthy(), "status", reading("Printing")) << noIssues << "Printing"
                                  << "Printing";
        QTest::addRow("warm-up") << with(healthy(), "status", reading("Warm-up")) << noIssues << "Warming up"
                                 << "Warming up";
        // A failed bit reading on an idle printer makes both readiness and status unknown, even
        // though the status reading itself is "Idle".
        QTest::addRow("idle without bit reading")
            << test::withErrors(healthy(), "bits", reading(QJsonValue(), "failed")) << noIssues << "Unavailable"
            << "Unknown";
        QTest::addRow("idle with a failed alert reading")
            << withAlerts(healthy(), {}, "failed") << noIssues << "Unavailable" << "Unknown";
        QTest::addRow("status unknown") << with(healthy(), "status", reading(QJsonValue(), "unsupported"))
                                        << noIssues << "Unavailable" << "Unknown";
    }

    void readinessAndStatus()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(QJsonArray, issues);
        QFETCH(QString, readiness);
        QFETCH(QString, status);
        QCOMPARE(readinessText(snapshot, issues), readiness);
        // The threshold of 20 given here is the one the toner rows are built around.
        QCOMPARE(statusText(snapshot, issues, 20), status);
    }

    // Which supplies each kind lists, with their levels and markers.
    void supplyCells()
    {
        // The six supplies cover a fractional level, null and undefined percents, and the types 4,
        // -1, 9, 21 and a null type. These cases show which entries each kind keeps.
        const QJsonArray supplies{supply("Black Toner", 3, 12.5), supply("Waste Toner Box", 4, 50),
                                  supply("Waste ink container", -1, 10), supply("Cyan ink", QJsonValue(), 40),
                                  supply("Drum", 9, QJsonValue()), supply("Yellow", 21, QJsonValue::Undefined)};
        const QJsonObject snapshot = with(healthy(), "supplies", reading(supplies));
        // The fleet row lists every supply in stored order, joined by "; ". A supply with no
        // percent shows "Unavailable".
        QCOMPARE(row("fleet", snapshot).at(5).toString(),
                 QString("Black Toner: 12.5%; Waste Toner Box: 50%; Waste ink container: 10%; Cyan ink: 40%; "
                         "Drum: Unavailable; Yellow: Unavailable"));
        // The report row keeps only Black Toner, Cyan ink and Yellow, and drops the entries with
        // types 4, -1 and 9.
        QCOMPARE(row("report", snapshot).at(5).toString(),
                 QString("Black Toner: 12.5%; Cyan ink: 40%; Yellow: Unavailable"));
        const QJsonObject stale{{"value", supplies}, {"availability", "failed"}, {"observedAt", QJsonValue()}};
        // In the report row, a failed supply reading adds "(stale)" to each entry it lists,
        // including an entry that is already "Unavailable".
        QCOMPARE(row("report", with(healthy(), "supplies", stale)).at(5).toString(),
                 QString("Black Toner: 12.5% (stale); Cyan ink: 40% (stale); Yellow: Unavailable (stale)"));
        // The fleet row ignores staleness, so its supply cell is the same as in the fresh case.
        QCOMPARE(row("fleet", with(healthy(), "supplies", stale)).at(5).toString(),
                 row("fleet", snapshot).at(5).toString());
    }

    void rowsOfEachKind()
    {
        // The "Idle" warning is left out of both issue cells below, while "Paper jam" and "Toner
        // low" are kept in order and joined by "; ".
        const QJsonArray issues{problem("Paper jam", "critical"), problem("Idle", "warning"),
                                problem("Toner low", "warning")};
        QCOMPARE(row("fleet", healthy(), issues),
                 (QJsonArray{"Front desk", "10.0.0.5", "LaserJet 400", true, "Idle", "Black Toner: 55%",
                             "1200 pages (marker 1.1)", at, at, "Paper jam; Toner low"}));
        // The report row has 14 cells. The critical issue makes readiness "Unavailable" and status
        // "Error", and two of the trailing time cells are null for healthy().
        QCOMPARE(row("report", healthy(), issues),
                 (QJsonArray{"Front desk", "10.0.0.5", "Unavailable", "Unavailable", "1200 pages", "Black Toner: 55%",
                             "Unavailable", "Error", "Paper jam; Toner low", at, QJsonValue(), QJsonValue(), at, at}));
        // A printer never polled.
        QCOMPARE(row("fleet", {}),
                 (QJsonArray{"Front desk", "10.0.0.5", QJsonValue(), "Not checked", QJsonValue(), "", "", QJsonValue(),
                             QJsonValue(), ""}));
        QCOMPARE(row("report", {}),
                 (QJsonArray{"Front desk", "10.0.0.5", "Unavailable", "Unavailable", "Unavailable", "Unavailable",
                             "Unavailable", "Awaiting first check", "", QJsonValue(), QJsonValue(), QJsonValue(),
                             QJsonValue(), QJsonValue()}));

        const QJsonObject event{{"printerId", "p1"}, {"source", "alerts"}, {"message", "Jam"}, {"severity", "critical"},
                                {"firstSeen", at}, {"lastSeen", at}, {"resolvedAt", QJsonValue()}};
        // History rows copy the event's fields in a fixed order. They take no snapshot, issues or
        // threshold.
        QCOMPARE(reportRow("history", event, {}, {}, 20),
                 (QJsonArray{"p1", "alerts", "Jam", "critical", at, at, QJsonValue()}));
        const QJsonObject usage{{"printerId", "p1"}, {"name", "Front desk"}, {"period", "2026-01"},
                                {"unit", "impressions"}, {"color", QJsonValue()}, {"mono", 12}, {"total", 40},
                                {"notes", QJsonArray{"a", "b"}}};
        // Usage rows leave out printerId, keep a null count as null, and join the notes with "; ".
        QCOMPARE(reportRow("usage", usage, {}, {}, 20),
                 (QJsonArray{"Front desk", "2026-01", "impressions", QJsonValue(), 12, 40, "a; b"}));
        // Even an empty row must be as long as its header, so the CSV columns stay aligned.
        QCOMPARE(reportRow("fleet", {}, {}, {}, 20).size(), reportHeader("fleet").size());
        QCOMPARE(reportRow("report", {}, {}, {}, 20).size(), reportHeader("report").size());

        // Kinds must match exactly and are case-sensitive, so "Fleet" is rejected. Each unknown
        // kind throws the same invalid-input Error.
        for (const QString kind : {"Fleet", "usage-csv", "backup"}) {
            try {
                reportRow(kind, {}, {}, {}, 20);
                QFAIL("an unknown kind was accepted");
            } catch (const Error &error) {
                QCOMPARE(error, (Error{"invalid-input", "Invalid report kind"}));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestReportRows)
#include "tst_reportrows.moc"
