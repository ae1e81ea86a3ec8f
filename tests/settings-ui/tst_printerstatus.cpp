/*
 * Table tests for statusText, statusColour, supplyColour and formatTime, which turn printer rows,
 * supply entries and time strings into display texts and colours. initTestCase pins the colour
 * scheme, time zone and locale for the whole run, so expected texts and colour names compare
 * exactly. darkColours switches the scheme through ColourSchemeSource::refresh and restores light
 * before returning. The helpers printer and status build a row holding a snapshot and a status
 * reading.
 */
#include "settings-ui/ColourScheme.h"
#include "settings-ui/PrinterStatus.h"

#include <QJsonObject>
#include <QLocale>
#include <QtTest>

#include <cstdlib>
#include <ctime>

using namespace kvel;

namespace {

// Only an undefined value leaves a key out; the default QJsonValue() is null, so a call without
// canPoll stores canPoll as null.
QJsonObject printer(const QJsonValue &reachable, const QJsonObject &status, const QJsonValue &canPoll = QJsonValue())
{
    QJsonObject snapshot{{"attemptedAt", "2026-03-04T13:05:00.000Z"}, {"status", status}};
    if (!reachable.isUndefined())
        snapshot.insert("reachable", reachable);
    QJsonObject row{{"id", "p1"}, {"snapshot", snapshot}};
    if (!canPoll.isUndefined())
        row.insert("canPoll", canPoll);
    return row;
}

// A status reading with its value, availability and observation time.
QJsonObject status(const QJsonValue &value, const QString &availability)
{
    return {{"value", value}, {"availability", availability}, {"observedAt", "2026-03-04T13:05:00.000Z"}};
}

} // namespace

class TestPrinterStatus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("KVEL_COLOR_SCHEME", "light");
        // TZ is set and tzset applies it, so local time is UTC and the "own zone" rows expect UTC.
        qputenv("TZ", "UTC");
        ::tzset();
        // The English (United States) locale makes the month names and AM/PM markers match the
        // expected strings.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void statusTable_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        const QJsonObject idle = status("idle", "available");
        // canPoll false is reported as paused even without any reading.
        QTest::addRow("paused, no reading") << QJsonObject{{"canPoll", false}, {"snapshot", QJsonObject()}}
                                            << "Paused by server" << "#596574";
        // Paused wins over an unreachable printer.
        QTest::addRow("paused beats offline") << printer(false, idle, false) << "Paused by server" << "#596574";
        QTest::addRow("never polled") << QJsonObject{{"canPoll", true}, {"snapshot", QJsonObject()}} << "Awaiting reading"
                                      << "#596574";
        QTest::addRow("no snapshot key") << QJsonObject{{"id", "p"}} << "Awaiting reading" << "#596574";
        // A list row of a never polled printer carries a summary without a time.
        QTest::addRow("list summary without a time")
            << QJsonObject{{"snapshot", QJsonObject{{"model", QJsonObject{{"value", QJsonValue()}}},
                                                    {"status", QJsonObject{{"value", QJsonValue()}}},
                                                    {"supplies", QJsonObject{{"value", QJsonValue()}}}}}}
            << "Awaiting reading" << "#596574";
        // A null attemptedAt counts as no time, so the row still awaits its first reading.
        QTest::addRow("refreshed row without a time")
            << QJsonObject{{"snapshot", QJsonObject{{"attemptedAt", QJsonValue()}, {"reachable", QJsonValue()}}}}
            << "Awaiting reading" << "#596574";
        QTest::addRow("offline") << printer(false, idle) << "Offline · last known" << "#a53c32";
        // Without credentials the printer was never asked: it is not called offline.
        QJsonObject unasked = printer(false, idle);
        // credentialsUnavailable marks a poll that never reached the printer, so reachable false
        // is not reported as offline.
        unasked["snapshot"] = QJsonObject{{"attemptedAt", "2026-03-04T13:05:00.000Z"}, {"reachable", false},
                                          {"credentialsUnavailable", true}};
        QTest::addRow("poll without credentials") << unasked << "Credentials needed" << "#91590c";
        QTest::addRow("none stored, never polled")
            << QJsonObject{{"credentialMode", "unavailable"}, {"snapshot", QJsonObject()}} << "Credentials needed"
            << "#91590c";
        QTest::addRow("paused beats credentials")
            << QJsonObject{{"credentialMode", "unavailable"}, {"canPoll", false}, {"snapshot", QJsonObject()}}
            << "Paused by server" << "#596574";
        // reachable is stored as null here and still reads as offline.
        QTest::addRow("reachable missing") << printer(QJsonValue(), idle) << "Offline · last known" << "#a53c32";
        // Only canPoll false pauses; null falls through to the status word.
        QTest::addRow("canPoll null is not paused") << printer(true, idle, QJsonValue(QJsonValue::Null)) << "Idle" << "#17664b";
        QTest::addRow("printing") << printer(true, status("printing", "available")) << "Printing" << "#17664b";
        // "Not ready" is shown as written and takes the same colour as idle and printing.
        QTest::addRow("ready inside a word") << printer(true, status("Not ready", "available")) << "Not ready" << "#17664b";
        QTest::addRow("warming up") << printer(true, status("Warming up", "available")) << "Warming up" << "#91590c";
        QTest::addRow("sleeping") << printer(true, status("sleep mode", "available")) << "Sleep mode" << "#91590c";
        QTest::addRow("stale") << printer(true, status("idle", "failed")) << "Idle · stale" << "#596574";
        QTest::addRow("unsupported") << printer(true, status("idle", "unsupported")) << "Status unavailable" << "#596574";
        QTest::addRow("no status") << printer(true, QJsonObject()) << "Unknown" << "#596574";
        // An empty word gives empty text and a non-string word gives "Unknown", both in the
        // warming-up colour.
        QTest::addRow("empty word") << printer(true, status("", "available")) << "" << "#91590c";
        QTest::addRow("number word") << printer(true, status(3, "available")) << "Unknown" << "#91590c";
    }

    void statusTable()
    {
        QFETCH(QJsonObject, row);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        QCOMPARE(statusText(row), text);
        QCOMPARE(statusColour(row).name(), colour);
    }

    void supplyColours_data()
    {
        QTest::addColumn<QJsonValue>("description");
        QTest::addColumn<QString>("colour");
        QTest::addRow("cyan") << QJsonValue("Cyan Toner") << "#00899f";
        // The first colour word in the description decides, so "Black and Cyan Unit" takes the
        // cyan colour.
        QTest::addRow("cyan first") << QJsonValue("Black and Cyan Unit") << "#00899f";
        QTest::addRow("magenta") << QJsonValue("MAGENTA drum") << "#ad427d";
        QTest::addRow("yellow") << QJsonValue("yellow") << "#b48b13";
        QTest::addRow("black") << QJsonValue("Black Toner") << "#3e4b5c";
        // Anything without cyan, magenta or yellow, including a non-string description, takes the
        // black colour.
        QTest::addRow("waste") << QJsonValue("Waste Toner Box") << "#3e4b5c";
        QTest::addRow("not a string") << QJsonValue(7) << "#3e4b5c";
    }

    void supplyColours()
    {
        QFETCH(QJsonValue, description);
        QFETCH(QString, colour);
        QCOMPARE(supplyColour({{"description", description}}).name(), colour);
    }

    void darkColours()
    {
        qputenv("KVEL_COLOR_SCHEME", "dark");
        // refresh makes the scheme source read the variable again; without it the dark value would
        // not be seen.
        ColourSchemeSource::instance().refresh();
        QCOMPARE(statusColour(printer(false, QJsonObject())).name(), QStringLiteral("#ffaaa1"));
        QCOMPARE(supplyColour({{"description", "Cyan"}}).name(), QStringLiteral("#48c2d7"));
        // Light is restored so the tests that follow still see light colours.
        qputenv("KVEL_COLOR_SCHEME", "light");
        ColourSchemeSource::instance().refresh();
    }

    void times_data()
    {
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("text");
        // The zone abbreviation follows daylight saving: CET in winter, CEST in summer.
        QTest::addRow("berlin") << "2026-03-04T13:05:00.000Z" << "Europe/Berlin" << "4 Mar, 2:05 PM CET";
        QTest::addRow("berlin summer") << "2026-07-04T13:05:00Z" << "Europe/Berlin" << "4 Jul, 3:05 PM CEST";
        QTest::addRow("own zone") << "2026-03-04T13:05:00.000Z" << "" << "4 Mar, 1:05 PM UTC";
        // An unknown zone name falls back to local time, here UTC.
        QTest::addRow("unknown zone is own") << "2026-03-04T13:05:00.000Z" << "Mars/Olympus" << "4 Mar, 1:05 PM UTC";
        // An empty or unparsable time reads as "Not yet recorded", whatever the zone.
        QTest::addRow("empty") << "" << "" << "Not yet recorded";
        QTest::addRow("not a time") << "yesterday" << "Europe/Berlin" << "Not yet recorded";
    }

    void times()
    {
        QFETCH(QString, time);
        QFETCH(QString, zone);
        QFETCH(QString, text);
        QCOMPARE(formatTime(time, zone), text);
    }
};

// QTEST_MAIN supplies main, which builds the application object and runs every private slot as a
// test.
QTEST_MAIN(TestPrinterStatus)
#include "tst_printerstatus.moc"
