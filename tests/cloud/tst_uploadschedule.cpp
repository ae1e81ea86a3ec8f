/*
 * Checks the upload schedule rules. validateSchedule normalises or refuses a schedule object, and
 * nextSyncTime picks the next upload instant inside the daily window from a random fraction.
 * wallTimeInZone turns a local date and wall time into epoch milliseconds, and inUploadWindow says
 * whether an instant falls inside the window. Each data function builds rows from the window and
 * withWeekdays helpers and UTC instants, and the matching slot fetches the columns and compares
 * the result, or the whole error, with the row's expectation. Local times are judged in the
 * schedule's own zone, so the expected UTC values carry that zone's offset.
 */
#include "cloud/UploadSchedule.h"
#include "tests/support/ExpectValue.h"

#include <QJsonArray>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace kvel;
using namespace kvel::test;

namespace {

// Kuala Lumpur keeps UTC+8 all year, so local times below are UTC + 8 h.
QJsonObject window(const QString &start = "09:00", const QString &end = "17:00",
                   const QString &zone = "Asia/Kuala_Lumpur")
{
    return QJsonObject{{"start", start}, {"end", end}, {"timezone", zone}};
}

// Takes the schedule by value, so the caller's object is untouched. Any existing weekdays member
// is replaced, and the array is stored as given, so rows can send empty, repeated, fractional or
// text entries.
QJsonObject withWeekdays(QJsonObject schedule, const QJsonArray &weekdays)
{
    schedule.insert("weekdays", weekdays);
    return schedule;
}

// Parses ISO 8601 text with milliseconds, and the trailing Z yields a UTC date-time. Unparseable
// text gives an invalid QDateTime, which the nextSyncTime rows use to mean no previous sync.
QDateTime utc(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

// The largest double below 1, which is 1 minus 2^-53. With the 8-hour window of 28,800,000 ms it
// gives 28,799,999.99… ms. The expected 08:59:59.999Z shows the offset is cut down to whole
// milliseconds and never reaches the excluded end.
const double justBelowOne = 1.0 - std::ldexp(1.0, -53);

} // namespace

class TestUploadSchedule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void validSchedulesAreNormalised_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject berlin = window("09:00", "17:00", "Europe/Berlin");
        QTest::addRow("plain") << berlin << berlin;
        // Weekdays are kept as given, not sorted: {5, 1} stays {5, 1}.
        QTest::addRow("weekdays kept in order") << withWeekdays(berlin, {5, 1}) << withWeekdays(berlin, {5, 1});
        QJsonObject extra = berlin;
        extra.insert("colour", "blue");
        // Members outside the schedule's own set are removed rather than refused.
        QTest::addRow("extra member dropped") << extra << berlin;
        QJsonObject revised = berlin;
        revised.insert("revision", 7);
        // A revision number passes through unchanged beside the window.
        QTest::addRow("revision carried") << revised << revised;
        // 23:59 is accepted as an end, while 24:00 as a start is refused below.
        QTest::addRow("whole day") << window("00:00", "23:59") << window("00:00", "23:59");
    }
    void validSchedulesAreNormalised()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QJsonObject, expected);
        // The normalised object must equal the expected one exactly, so both dropped and kept
        // members are checked.
        QCOMPARE(expectValue(validateSchedule(input)), expected);
    }

    void badSchedulesAreRefused_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QString>("message");
        const QString times = "Choose a start time before the end time";
        const QString zone = "Choose a valid timezone";
        const QString weekdays = "Choose upload weekdays";
        const QString distinct = "Choose distinct upload weekdays";
        // Times must be two-digit hours and minutes within 00:00–23:59, with the end strictly
        // after the start. One hour digit, hour 24, minute 60, equal times, a reversed window and
        // a trailing line feed all give the same message.
        QTest::addRow("one hour digit") << window("9:00") << times;
        QTest::addRow("24:00") << window("24:00", "23:00") << times;
        QTest::addRow("17:60") << window("09:00", "17:60") << times;
        QTest::addRow("start equals end") << window("09:00", "09:00") << times;
        QTest::addRow("start after end") << window("18:00", "09:00") << times;
        QTest::addRow("line feed after time") << window("09:00\n") << times;
        QJsonObject noStart = window();
        noStart.remove("start");
        // A missing start gets the times message rather than one of its own.
        QTest::addRow("missing start") << noStart << times;
        QTest::addRow("empty zone") << window("09:00", "17:00", "") << zone;
        QTest::addRow("unknown zone") << window("09:00", "17:00", "Mars/Olympus") << zone;
        // Zone names are checked for length as well as for existence, and 101 characters is
        // refused.
        QTest::addRow("101 characters") << window("09:00", "17:00", QString(101, 'A')) << zone;
        // Names that read as file paths are refused, even where the path would lead to a real
        // zone; this covers parent steps and absolute paths.
        QTest::addRow("path out of the zone folder") << window("09:00", "17:00", "../zoneinfo/UTC") << zone;
        QTest::addRow("path through a parent") << window("09:00", "17:00", "Europe/../Europe/Berlin") << zone;
        QTest::addRow("absolute path") << window("09:00", "17:00", "/usr/share/zoneinfo/UTC") << zone;
        // An empty array or a non-array gives the weekdays message. Bad entries inside a non-empty
        // array give the distinct message instead.
        QTest::addRow("empty weekdays") << withWeekdays(window(), {}) << weekdays;
        QJsonObject textWeekdays = window();
        textWeekdays.insert("weekdays", "1,2");
        QTest::addRow("weekdays as text") << textWeekdays << weekdays;
        QTest::addRow("repeated day") << withWeekdays(window(), {1, 2, 1}) << distinct;
        // Days run from 1 to 7 and must be whole JSON numbers, so 0, 8, 1.5 and the text "1" all
        // fail.
        QTest::addRow("day 0") << withWeekdays(window(), {0}) << distinct;
        QTest::addRow("day 8") << withWeekdays(window(), {8}) << distinct;
        QTest::addRow("day 1.5") << withWeekdays(window(), {1.5}) << distinct;
        QTest::addRow("day as text") << withWeekdays(window(), {"1"}) << distinct;
    }
    void badSchedulesAreRefused()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QString, message);
        // The whole Error is compared, so code and message text must both match.
        QCOMPARE(errorOf(validateSchedule(input)), (Error{"invalid-schedule", message}));
    }

    void nextSyncTime_data()
    {
        QTest::addColumn<QJsonObject>("schedule");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("after");
        QTest::addColumn<double>("random");
        QTest::addColumn<QDateTime>("expected");
        // 2026-01-05 is a Monday; 00:00Z is 08:00 in Kuala Lumpur.
        const QDateTime monday8 = utc("2026-01-05T00:00:00.000Z");
        // The window is 09:00–17:00 local, which is 01:00Z–09:00Z, so random 0 lands on the start
        // itself.
        QTest::addRow("random 0 is the start") << window() << monday8 << QDateTime() << 0.0
                                               << utc("2026-01-05T01:00:00.000Z");
        // Half of the 8-hour window is 4 hours: 01:00Z + 4 h = 05:00Z.
        QTest::addRow("random half") << window() << monday8 << QDateTime() << 0.5
                                     << utc("2026-01-05T05:00:00.000Z");
        QTest::addRow("random just below 1 is just before the end")
            << window() << monday8 << QDateTime() << justBelowOne << utc("2026-01-05T08:59:59.999Z");
        // At 08:59Z, random 0.9 gives 01:00Z + 7.2 h = 08:12Z. That has already passed, so the
        // same offset is used on the next day.
        QTest::addRow("today's point has passed")
            << window() << utc("2026-01-05T08:59:00.000Z") << QDateTime() << 0.9
            << utc("2026-01-06T08:12:00.000Z");
        // 23:30Z on the 4th is 07:30 on the 5th in local time. A sync earlier on the same local
        // day skips that day, even though its window had not opened yet.
        QTest::addRow("synced earlier today")
            << window() << monday8 << utc("2026-01-04T23:30:00.000Z") << 0.0 << utc("2026-01-06T01:00:00.000Z");
        // 15:00Z on the 4th is 23:00 local on the 4th, a different local day, so today's window is
        // still available.
        QTest::addRow("synced yesterday") << window() << monday8 << utc("2026-01-04T15:00:00.000Z") << 0.0
                                          << utc("2026-01-05T01:00:00.000Z");
        // A last sync later than now, here 10:00 local on the 7th, moves the search past that
        // sync's local day. The result is the 8th rather than today.
        QTest::addRow("last sync ahead of a clock set back")
            << window() << monday8 << utc("2026-01-07T02:00:00.000Z") << 0.0 << utc("2026-01-08T01:00:00.000Z");
        // Weekday 1 is Monday, so Tuesday the 6th moves ahead to Monday the 12th.
        QTest::addRow("Mondays only, on a Tuesday")
            << withWeekdays(window(), {1}) << utc("2026-01-06T00:00:00.000Z") << QDateTime() << 0.0
            << utc("2026-01-12T01:00:00.000Z");
        // 10:00Z is 18:00 local, after Monday's window closed, so the following Monday is taken.
        QTest::addRow("Mondays only, Monday after the window")
            << withWeekdays(window(), {1}) << utc("2026-01-05T10:00:00.000Z") << QDateTime() << 0.0
            << utc("2026-01-12T01:00:00.000Z");
        // After a sync on Monday itself, the next allowed day is seven days on, so the search must
        // reach at least that far.
        QTest::addRow("Monday synced, next Monday is day 7")
            << withWeekdays(window(), {1}) << monday8 << utc("2026-01-05T00:00:00.000Z") << 0.0
            << utc("2026-01-12T01:00:00.000Z");
        // Berlin switches to summer time on 2026-03-29 at 02:00 (+01:00 to +02:00).
        QTest::addRow("summer time in Berlin")
            << window("02:30", "04:00", "Europe/Berlin") << utc("2026-03-30T00:00:00.000Z") << QDateTime() << 0.0
            << utc("2026-03-30T00:30:00.000Z");
        // 12:00Z on Friday the 27th is 13:00 local, already past 02:30, so Saturday the 28th is
        // used. Berlin is still at +01:00 then, so 02:30 local is 01:30Z.
        QTest::addRow("winter time in Berlin")
            << window("02:30", "04:00", "Europe/Berlin") << utc("2026-03-27T12:00:00.000Z") << QDateTime() << 0.0
            << utc("2026-03-28T01:30:00.000Z");
    }
    void nextSyncTime()
    {
        QFETCH(QJsonObject, schedule);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, after);
        QFETCH(double, random);
        QFETCH(QDateTime, expected);
        // An invalid after value stands for no previous sync and is passed as an empty optional.
        const std::optional<QDateTime> since = after.isValid() ? std::optional(after) : std::nullopt;
        const QDateTime next = expectValue(kvel::nextSyncTime(now, schedule, since, random));
        QCOMPARE(next, expected);
        // Equality of QDateTime compares instants only, so this check also requires the result to
        // be expressed in UTC.
        QCOMPARE(next.timeSpec(), Qt::UTC);
    }

    void nextSyncTimeFailures_data()
    {
        QTest::addColumn<QJsonObject>("schedule");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<double>("random");
        QTest::addColumn<Error>("error");
        const QDateTime now = utc("2026-01-05T00:00:00.000Z");
        const Error invalid{"invalid-schedule", "Invalid scheduling time or random source"};
        // The random source must lie in [0, 1). 1.0 itself, negatives, NaN and infinity are all
        // refused with one shared error.
        QTest::addRow("random 1") << window() << now << 1.0 << invalid;
        QTest::addRow("random below 0") << window() << now << -0.1 << invalid;
        QTest::addRow("random NaN") << window() << now << std::numeric_limits<double>::quiet_NaN() << invalid;
        QTest::addRow("random infinite") << window() << now << std::numeric_limits<double>::infinity() << invalid;
        QTest::addRow("invalid now") << window() << QDateTime() << 0.5 << invalid;
        // An invalid schedule surfaces the validator's own message, not the scheduling error.
        QTest::addRow("invalid schedule") << window("10:00", "09:00") << now << 0.5
                                          << Error{"invalid-schedule", "Choose a start time before the end time"};
        // The Saturday's 02:30 has passed, so the search reaches Sunday, which has no 02:30.
        QTest::addRow("start inside the spring gap")
            << window("02:30", "04:00", "Europe/Berlin") << utc("2026-03-28T12:00:00.000Z") << 0.0
            << Error{"clock-transition", "Schedule falls in a timezone clock transition; choose a different window"};
        // Saturday's 01:00 local, which is 00:00Z, has passed at 12:00Z, so Sunday is tried. There
        // the start exists but the 02:30 end does not, and that is refused too.
        QTest::addRow("end inside the spring gap")
            << window("01:00", "02:30", "Europe/Berlin") << utc("2026-03-28T12:00:00.000Z") << 0.0
            << Error{"clock-transition", "Schedule falls in a timezone clock transition; choose a different window"};
    }
    void nextSyncTimeFailures()
    {
        QFETCH(QJsonObject, schedule);
        QFETCH(QDateTime, now);
        QFETCH(double, random);
        QFETCH(Error, error);
        QCOMPARE(errorOf(kvel::nextSyncTime(now, schedule, std::nullopt, random)), error);
    }

    void wallTimeOfAZoneThatSkipsMidnight()
    {
        // Santiago moves from 00:00 to 01:00 on 2026-09-06.
        const QTimeZone santiago("America/Santiago");
        // 00:30 does not exist on that day in Santiago, and it is refused with clock-transition
        // rather than shifted.
        QCOMPARE(errorOf(wallTimeInZone(QDate(2026, 9, 6), "00:30", santiago)).code, QString("clock-transition"));
        // 01:30 exists after the change. The expected 04:30Z means the offset is then -03:00, and
        // the value is compared as epoch milliseconds.
        QCOMPARE(expectValue(wallTimeInZone(QDate(2026, 9, 6), "01:30", santiago)),
                 utc("2026-09-06T04:30:00.000Z").toMSecsSinceEpoch());
    }

    void uploadWindow_data()
    {
        QTest::addColumn<QJsonObject>("schedule");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<bool>("inside");
        // Weekdays 1 and 3 are allowed, and the 5th is a Monday.
        const QJsonObject mondays = withWeekdays(window(), {1, 3});
        // The start is inclusive: 01:00Z is 09:00 local.
        QTest::addRow("at the start minute") << mondays << utc("2026-01-05T01:00:00.000Z") << true;
        QTest::addRow("a second before the start") << mondays << utc("2026-01-05T00:59:59.000Z") << false;
        // The end is exclusive: the last millisecond before 17:00 local is inside, and 17:00
        // itself is outside.
        QTest::addRow("inside the last minute") << mondays << utc("2026-01-05T08:59:59.999Z") << true;
        QTest::addRow("at the end minute") << mondays << utc("2026-01-05T09:00:00.000Z") << false;
        QTest::addRow("weekday not listed") << mondays << utc("2026-01-06T03:00:00.000Z") << false;
        // The weekday is judged in the schedule's zone: 03:00Z on Tuesday is 19:00 on Monday at
        // UTC-8.
        QTest::addRow("Monday evening in Los Angeles is Tuesday in UTC")
            << withWeekdays(window("18:00", "23:00", "America/Los_Angeles"), {1})
            << utc("2026-01-06T03:00:00.000Z") << true;
        // Without weekdays every day counts. 03:00Z on Saturday the 10th is 11:00 local, inside
        // the window, while 12:00Z is 20:00 and outside.
        QTest::addRow("no weekdays: every day") << window() << utc("2026-01-10T03:00:00.000Z") << true;
        QTest::addRow("no weekdays: outside hours") << window() << utc("2026-01-10T12:00:00.000Z") << false;
    }
    void uploadWindow()
    {
        QFETCH(QJsonObject, schedule);
        QFETCH(QDateTime, now);
        QFETCH(bool, inside);
        QCOMPARE(inUploadWindow(now, schedule), inside);
    }
};

// Runs the tests with a QCoreApplication only. The moc include is needed because the Q_OBJECT
// class is declared in this source file.
QTEST_GUILESS_MAIN(TestUploadSchedule)
#include "tst_uploadschedule.moc"
