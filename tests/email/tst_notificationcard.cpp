/*
 * Tests the notification card builder: buildCard turns a Delivery (printer id, creation time, JSON
 * snapshot and condition events) into a JSON object with title, severity and lines; readingText
 * formats one reading; appendCardLine cleans and cuts one line. The helpers build deliveries with
 * numbered events and readings stamped with one fixed observation time, and linesOf turns the
 * card's lines array back into strings for comparison. Data-driven rows cover header fallbacks,
 * number formatting, counter and supply sections, the event cap, severity rules and
 * control-character removal. The section rows run twice, once under a decimal-comma locale, so the
 * text must not depend on the locale.
 */
#include "email/Delivery.h"
#include "email/NotificationCard.h"
#include "email/model/Settings.h"
#include "tests/support/DecimalCommaLocale.h"
#include "tests/support/SampleSnapshots.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::email;

namespace {

// Carries 250 ms so the tests can show that the Observed line drops fractions of a second.
const QDateTime created = QDateTime(QDate(2026, 1, 5), QTime(9, 30, 15, 250), Qt::UTC);

// Builds the reading shape the card reads: value, observedAt and availability. Tests pass "stale"
// or "failed" to reach the branches other than the default "available".
QJsonObject reading(const QJsonValue &value, const QString &availability = QStringLiteral("available"))
{
    return QJsonObject{{"value", value}, {"observedAt", "2026-01-05T09:30:00.000Z"}, {"availability", availability}};
}

// Every event gets key k0, k1, …, message "Event 0", "Event 1", … and the same kind. A count of
// zero leaves conditions empty, so severity() can add its own kinds.
Delivery deliveryWith(int conditionCount, int kind = LowToner)
{
    Delivery delivery;
    delivery.printerId = "p1";
    delivery.createdAt = created;
    for (int i = 0; i < conditionCount; ++i)
        delivery.conditions.append(Event{QString("k%1").arg(i), kind, QString("Event %1").arg(i), "supplies", "1",
                                         created});
    return delivery;
}

// A card without "lines" gives an empty list, because value() returns an undefined value whose
// toArray() is empty.
QStringList linesOf(const QJsonObject &card)
{
    QStringList lines;
    for (const QJsonValue &line : card.value("lines").toArray())
        lines.append(line.toString());
    return lines;
}

} // namespace

class TestNotificationCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The expiry is exactly one day (86400 s) after now, and the message id wraps the delivery id.
    // keys() comes back sorted, so the card has exactly these three keys. The Observed line shows
    // now without its 123 ms.
    void sampleCard()
    {
        const QDateTime now(QDate(2026, 3, 2), QTime(14, 5, 9, 123), Qt::UTC);
        const Delivery sample = sampleDelivery(now, "ops@example.com");
        QCOMPARE(sample.recipient, QStringLiteral("ops@example.com"));
        QCOMPARE(sample.messageId, "<" + sample.id + "@collector.kvel-inkrow.invalid>");
        QCOMPARE(sample.expiresAt, now.addSecs(86400));
        const QJsonObject card = buildCard(sample);
        QCOMPARE(card.keys(), (QStringList{"lines", "severity", "title"}));
        QCOMPARE(card.value("title").toString(), QString::fromUtf8("Inkrow \u00b7 Sample notification"));
        QCOMPARE(card.value("severity").toString(), QStringLiteral("Warning"));
        QCOMPARE(linesOf(card), (QStringList{"Printer: Sample office printer",
                                             "Model: Sample laser printer",
                                             "Address: 192.0.2.10",
                                             "Serial: SAMPLE-001",
                                             "Observed: 2026-03-02T14:05:09Z UTC",
                                             "Sample event: Black toner is low (15% remaining)",
                                             "Counter Total: 12345 impressions",
                                             "Black toner: 15%"}));
    }

    // The first five lines are the header. A non-string name (5) falls back to the printer id "p1"
    // and the generic title. An empty model reads Unavailable, as does the missing address. The
    // stale null serial reads "Stale: last reading", and the unparsable attemptedAt falls back to
    // createdAt.
    void headerFallbacks()
    {
        Delivery delivery = deliveryWith(1);
        delivery.snapshot = QJsonObject{{"name", 5},
                                        {"attemptedAt", "yesterday"},
                                        {"model", reading(QString(), "available")},
                                        {"serial", reading(QJsonValue::Null, "stale")}};
        QStringList lines = linesOf(buildCard(delivery));
        QCOMPARE(lines.mid(0, 5), (QStringList{"Printer: p1", "Model: Unavailable", "Address: Unavailable",
                                               "Serial: Stale: last reading", "Observed: 2026-01-05T09:30:15Z UTC"}));
        QCOMPARE(buildCard(delivery).value("title").toString(),
                 QString::fromUtf8("Inkrow \u00b7 Printer notification"));

        // When displayTime is present it is shown as given, ahead of a valid attemptedAt.
        delivery.snapshot = QJsonObject{{"displayTime", "2026-01-05 17:30:00 +08"},
                                        {"attemptedAt", "2026-01-05T09:30:00.000Z"}};
        QCOMPARE(linesOf(buildCard(delivery)).at(4), QStringLiteral("Observed: 2026-01-05 17:30:00 +08"));
        // An attemptedAt with an offset is converted to UTC: 17:30:00.500+08:00 becomes 09:30:00Z,
        // with the half second dropped.
        delivery.snapshot = QJsonObject{{"attemptedAt", "2026-01-05T17:30:00.500+08:00"}};
        QCOMPARE(linesOf(buildCard(delivery)).at(4), QStringLiteral("Observed: 2026-01-05T09:30:00Z UTC"));
        // With no snapshot time and an invalid createdAt, there is nothing left to show.
        delivery.snapshot = {};
        delivery.createdAt = QDateTime();
        QCOMPARE(linesOf(buildCard(delivery)).at(4), QStringLiteral("Observed: Unavailable"));
    }

    // Numbers keep at most 16 significant digits with trailing zeros dropped. 1/3 shows sixteen
    // threes. 0.1+0.2 is stored as 0.30000000000000004, rounds to 0.3000000000000000 and then
    // shows "0.3". Whole numbers have no point. Failed readings, empty text and non-objects all
    // read Unavailable.
    void readingTexts_data()
    {
        QTest::addColumn<QJsonValue>("reading");
        QTest::addColumn<QString>("text");
        QTest::addRow("text") << QJsonValue(reading("MX-3570N")) << "MX-3570N";
        QTest::addRow("number, 16 digits") << QJsonValue(reading(1.0 / 3)) << "0.3333333333333333";
        QTest::addRow("number, trailing zeros dropped") << QJsonValue(reading(0.1 + 0.2)) << "0.3";
        QTest::addRow("whole number") << QJsonValue(reading(12345)) << "12345";
        QTest::addRow("stale with value") << QJsonValue(reading("A1", "stale")) << "Stale: A1";
        QTest::addRow("failed") << QJsonValue(reading("A1", "failed")) << "Unavailable";
        QTest::addRow("empty text") << QJsonValue(reading("")) << "Unavailable";
        QTest::addRow("not an object") << QJsonValue("A1") << "Unavailable";
    }

    void readingTexts()
    {
        QFETCH(QJsonValue, reading);
        QTEST(readingText(reading), "text");
    }

    // The expected lines start at index 6, after five header lines and the single event line that
    // sections() creates. Supplies show at most seven lines followed by an omission line. A
    // missing description becomes "Toner", and a null or negative percent reads Unavailable.
    void sections_data()
    {
        QTest::addColumn<QJsonObject>("counters");
        QTest::addColumn<QJsonObject>("supplies");
        QTest::addColumn<QStringList>("lines");

        // Builds nine supplies, Toner 0 to Toner 8 at 10% to 18%, and only the first seven
        // expected lines.
        QJsonArray nineSupplies;
        QStringList sevenLines;
        for (int i = 0; i < 9; ++i) {
            nineSupplies.append(QJsonObject{{"description", QString("Toner %1").arg(i)}, {"percent", 10 + i}});
            if (i < 7)
                sevenLines << QString("Toner %1: %2%").arg(i).arg(10 + i);
        }
        // A stale empty supply array gives a "Stale readings" line before its Unavailable line,
        // while failed counters give only the Unavailable line.
        QTest::addRow("failed counters, stale empty supplies")
            << reading(QJsonArray{}, "failed") << reading(QJsonArray{}, "stale")
            << QStringList{"Counters: Unavailable", "Supplies: Stale readings", "Supplies: Unavailable"};
        QTest::addRow("missing readings") << QJsonObject{} << QJsonObject{}
                                          << QStringList{"Counters: Unavailable", "Supplies: Unavailable"};
        QTest::addRow("nine supplies")
            << reading(QJsonArray{QJsonObject{{"index", 1}, {"value", 987654}}}) << reading(nineSupplies)
            << QStringList{"Counter 1: 987654 "} + sevenLines + QStringList{"Supplies: additional readings omitted"};
        QTest::addRow("supply fallbacks")
            << reading(QJsonArray{}, "available")
            << reading(QJsonArray{QJsonObject{{"percent", QJsonValue::Null}},
                                  QJsonObject{{"description", "Cyan"}, {"percent", -3}},
                                  QJsonObject{{"description", "Waste"}, {"percent", 33.333333}}})
            << QStringList{"Counters: Unavailable", "Toner: Unavailable", "Cyan: Unavailable", "Waste: 33.3333%"};
        // The low black toner is listed although the printer numbers it after seven other supplies.
        QTest::addRow("black toners numbered last")
            << reading(QJsonArray{}, "available") << reading(test::blackLastSupplies())
            << QStringList{"Counters: Unavailable", "Yellow Toner: 80%",    "Magenta Toner: 70%",
                           "Cyan Toner: 60%",       "Black Toner 1: 5%",    "Black Toner 2: 50%",
                           "Waste Toner Box: 40%",  "Drum Unit: 90%",       "Supplies: additional readings omitted"};
    }

    void sections()
    {
        QFETCH(QJsonObject, counters);
        QFETCH(QJsonObject, supplies);
        Delivery delivery = deliveryWith(1);
        delivery.snapshot = QJsonObject{{"counters", counters}, {"supplies", supplies}};
        QTEST(linesOf(buildCard(delivery)).mid(6), "lines");
    }

    // The message reads the same from a collector started under a decimal-comma locale.
    void sectionsUnderDecimalComma_data() { sections_data(); }

    // Sets the decimal-comma locale through the support macro, then repeats the same rows, so
    // values like 33.3333% must keep a point.
    void sectionsUnderDecimalComma()
    {
        KVEL_USE_DECIMAL_COMMA(comma);
        sections();
    }

    // At most 32 event lines are shown. 40 events leave 8 for the summary line (plural) and 33
    // leave 1 (singular).
    void eventLineCap_data()
    {
        QTest::addColumn<int>("conditions");
        QTest::addColumn<QString>("beyond");
        QTest::addRow("40") << 40 << "8 additional events";
        QTest::addRow("33") << 33 << "1 additional event";
    }

    void eventLineCap()
    {
        QFETCH(int, conditions);
        Delivery delivery = deliveryWith(conditions);
        // Severity must count events past the 32 shown: this PaperJam raises the card to Attention
        // required.
        delivery.conditions.last().event = PaperJam; // beyond the shown lines, still counted
        const QJsonObject card = buildCard(delivery);
        const QStringList lines = linesOf(card);
        // Five header lines, 32 events, one summary line, then the counters and supplies
        // Unavailable lines that an empty snapshot gives.
        QCOMPARE(lines.size(), 5 + 32 + 1 + 2);
        QCOMPARE(lines.at(5), QStringLiteral("Event 0"));
        QCOMPARE(lines.at(36), QStringLiteral("Event 31"));
        QTEST(lines.at(37), "beyond");
        QCOMPARE(card.value("severity").toString(), QStringLiteral("Attention required"));
    }

    // No events and plain faults give Warning. Any Unreachable or PaperEmpty gives Attention
    // required. Recovered needs every condition to be Recovery, so one new LowToner turns it back
    // to Warning.
    void severity_data()
    {
        QTest::addColumn<QList<int>>("kinds");
        QTest::addColumn<QString>("severity");
        QTest::addRow("none") << QList<int>{} << "Warning";
        QTest::addRow("toner") << QList<int>{LowToner, CoverOpen, OtherFault} << "Warning";
        QTest::addRow("offline") << QList<int>{LowToner, Unreachable} << "Attention required";
        QTest::addRow("paper empty") << QList<int>{PaperEmpty} << "Attention required";
        QTest::addRow("all recovered") << QList<int>{Recovery, Recovery} << "Recovered";
        QTest::addRow("recovered and new") << QList<int>{Recovery, LowToner} << "Warning";
    }

    void severity()
    {
        QFETCH(QList<int>, kinds);
        // Starts from zero conditions so the severity comes only from the listed kinds.
        Delivery delivery = deliveryWith(0);
        for (const int kind : kinds)
            delivery.conditions.append(Event{"k", kind, "m", "s", "", created});
        QTEST(buildCard(delivery).value("severity").toString(), "severity");
    }

    // Controls become spaces, so \r\n gives two spaces. C1 controls, line and paragraph separators
    // and the tested direction overrides are replaced, while U+00A0 and U+200F are kept. Lines
    // over 512 code units are cut to 511 plus an ellipsis. A surrogate pair that would straddle
    // the cut is dropped whole: at 510 it goes, while at 509 it fits before the ellipsis.
    void lineSanitising_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        const QString emoji = QString::fromUtf8("\U0001F5A8"); // two code units
        // The literal is split after \x01 so that the following 'd' is not read as another hex
        // digit.
        QTest::addRow("controls") << "a\tb\r\nc\x01" "d\x7f" << "a b  c d ";
        QTest::addRow("C1 controls") << QString("a") + QChar(0x80) + "b" + QChar(0x85) + "c" + QChar(0x9F) + "d"
                                              + QChar(0xA0)
                                     << QString("a b c d") + QChar(0xA0);
        QTest::addRow("line and paragraph separators") << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) + "c"
                                                       << "a b c";
        QTest::addRow("direction controls") << QString("a") + QChar(0x202E) + "b" + QChar(0x2067) + "c" + QChar(0x200F)
                                            << QString("a b c") + QChar(0x200F);
        QTest::addRow("exactly 512") << QString(512, 'x') << QString(512, 'x');
        QTest::addRow("600 cut") << QString(600, 'x') << QString(511, 'x') + QChar(0x2026);
        QTest::addRow("emoji across the cut") << QString(510, 'x') + emoji + "tail"
                                              << QString(510, 'x') + QChar(0x2026);
        QTest::addRow("emoji before the cut") << QString(509, 'x') + emoji + "tail"
                                              << QString(509, 'x') + emoji + QChar(0x2026);
    }

    void lineSanitising()
    {
        QFETCH(QString, text);
        QJsonArray lines;
        appendCardLine(lines, text);
        // Each call appends exactly one entry, whatever the input holds.
        QCOMPARE(lines.size(), 1);
        QTEST(lines.first().toString(), "line");
        QVERIFY(!lines.first().toString().toUtf8().contains("\xef\xbf\xbd"));
    }
};

QTEST_GUILESS_MAIN(TestNotificationCard)
#include "tst_notificationcard.moc"
