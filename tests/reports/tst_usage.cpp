// Usage by period: the delta rules, windows in real time zones, pages, rebuilds and
// cancellation, over a real printers.sqlite.
#include "reports/LocalCalendar.h"
#include "reports/Usage.h"
#include "tests/reports/ReportStore.h"

#include <QJsonArray>
#include <QtTest>

#include <atomic>

using namespace kvel;

namespace {

// Note texts that usage rows may carry. describe() joins a row's notes with " / " in the order the
// row holds them.
const QString firstNote = "Partial: first reading establishes baseline";
const QString changedNote = "Counter source/unit changed; new baseline";
const QString resetNote = "Counter reset; interval excluded";
const QString boundaryNote = "Boundary interval excluded; partial period";
const QString gapNote = "Readings over 1 hour apart; timing approximate";

// Describes a count reading for deltaRules. A change of unit or profile between readings is
// expected to start a new baseline, and a new unit also gets its own row.
QJsonObject at(const QString &time, const QJsonObject &counts, const QString &unit = "impressions",
               const QString &profile = "profile-a")
{
    return {{"at", time}, {"counts", counts}, {"unit", unit}, {"profile", profile}};
}

// Describes a single-marker reading. deltaRules stores it through test::markerReading instead of
// countReading.
QJsonObject marker(const QString &time, qint64 pages, const QString &index = "1.1")
{
    return {{"at", time}, {"marker", index}, {"pages", pages}};
}

QJsonObject total(qint64 pages)
{
    return {{"total", pages}};
}

QJsonObject filters(const QString &from, const QString &to, const QString &group, const QString &zone)
{
    return {{"from", from}, {"to", to}, {"group", group}, {"timezone", zone}};
}

// Shows a null count as "-" so a missing measure can be told apart from zero.
QString text(const QJsonValue &count)
{
    return count.isNull() ? QString("-") : QString::number(count.toInteger());
}

// "period|unit|color|mono|total|notes" per row, "-" for a null count.
QStringList describe(const QJsonArray &rows)
{
    // Each row becomes "period|unit|color|mono|total|notes", so a whole page can be compared as
    // one string list.
    QStringList lines;
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        QStringList notes;
        for (const QJsonValue &note : row.value("notes").toArray())
            notes << note.toString();
        lines << QStringList{row.value("period").toString(), row.value("unit").toString(), text(row.value("color")),
                             text(row.value("mono")), text(row.value("total")), notes.join(" / ")}
                     .join('|');
    }
    return lines;
}

// Logs the error code and message, then returns an empty object on failure, so the comparison that
// follows fails visibly instead of reading a failed page.
QJsonObject pageOf(Usage &usage, const QJsonObject &params, const QString &cursor = {}, int limit = 50)
{
    Result<QJsonObject> page = usage.page(params, cursor, limit);
    if (isError(page))
        qWarning() << "page failed:" << errorOf(page).code << errorOf(page).message;
    return isError(page) ? QJsonObject() : std::get<QJsonObject>(page);
}

Error errorOfPage(Usage &usage, const QJsonObject &params, const QString &cursor = {}, int limit = 50)
{
    // Returns a default Error when the page succeeds, so a comparison with an expected error fails
    // in that case.
    Result<QJsonObject> page = usage.page(params, cursor, limit);
    return isError(page) ? errorOf(page) : Error{};
}

} // namespace

class TestUsage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Worked cases: one reading only sets a baseline, and 100 then 150 on the same day gives a
    // total of 50. A drop from 100 to 80 is excluded as a reset, and 80 to 90 then adds 10. A
    // 61-minute step is counted but noted, while exactly 60 minutes gets no note.
    void deltaRules_data()
    {
        QTest::addColumn<QJsonArray>("readings");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QStringList>("rows");

        const QJsonObject utcDay = filters("2024-03-01", "2024-03-31", "day", "UTC");
        const QString all = "2024-03-10|impressions|";
        QTest::addRow("one reading, three measures")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", {{"color", 10}, {"mono", 20}, {"total", 30}})} << utcDay
            << QStringList{all + "-|-|-|" + firstNote};
        QTest::addRow("same day")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)), at("2024-03-10T08:30:00.000Z", total(150))}
            << utcDay << QStringList{all + "-|-|50|" + firstNote};
        QTest::addRow("counter reset")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)), at("2024-03-10T08:30:00.000Z", total(80)),
                          at("2024-03-10T09:00:00.000Z", total(90))}
            << utcDay << QStringList{all + "-|-|10|" + firstNote + " / " + resetNote};
        QTest::addRow("61 minutes apart")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)), at("2024-03-10T09:01:00.000Z", total(130))}
            << utcDay << QStringList{all + "-|-|30|" + firstNote + " / " + gapNote};
        QTest::addRow("exactly one hour apart")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)), at("2024-03-10T09:00:00.000Z", total(130))}
            << utcDay << QStringList{all + "-|-|30|" + firstNote};
        // A duplicate reading makes a zero-length step that adds neither counts nor notes.
        QTest::addRow("same reading stored twice")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)), at("2024-03-10T08:00:00.000Z", total(100)),
                          at("2024-03-10T08:30:00.000Z", total(150))}
            << utcDay << QStringList{all + "-|-|50|" + firstNote};
        QTest::addRow("counter profile changed")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)),
                          at("2024-03-10T08:30:00.000Z", total(150), "impressions", "profile-b")}
            << utcDay << QStringList{all + "-|-|-|" + firstNote + " / " + changedNote};
        QTest::addRow("unit changed")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)),
                          at("2024-03-10T08:30:00.000Z", total(150), "sheets")}
            << utcDay << QStringList{all + "-|-|-|" + firstNote, "2024-03-10|sheets|-|-|-|" + changedNote};
        // A reading with a null total is skipped, and the delta runs from 100 straight to 150.
        QTest::addRow("failed reading in between")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)),
                          at("2024-03-10T08:15:00.000Z", QJsonObject{{"total", QJsonValue()}}),
                          at("2024-03-10T08:30:00.000Z", total(150))}
            << utcDay << QStringList{all + "-|-|50|" + firstNote};
        // A single marker counts as both black-and-white and total (130-100=30), and colour stays
        // null.
        QTest::addRow("one marker counts black-and-white and total")
            << QJsonArray{marker("2024-03-10T08:00:00.000Z", 100), marker("2024-03-10T08:30:00.000Z", 130)} << utcDay
            << QStringList{all + "-|30|30|" + firstNote};
        QTest::addRow("another marker")
            << QJsonArray{marker("2024-03-10T08:00:00.000Z", 100), marker("2024-03-10T08:30:00.000Z", 130, "1.2")}
            << utcDay << QStringList{all + "-|-|-|" + firstNote + " / " + changedNote};
        // The step from the first day to the third crosses a period boundary, so it is excluded.
        // The third day's row holds only the next step of 10 and the boundary note, and the later
        // period is listed first.
        QTest::addRow("gap of days")
            << QJsonArray{at("2024-03-10T08:00:00.000Z", total(100)), at("2024-03-12T08:00:00.000Z", total(200)),
                          at("2024-03-12T08:30:00.000Z", total(210))}
            << utcDay
            << QStringList{"2024-03-12|impressions|-|-|10|" + boundaryNote, all + "-|-|-|" + firstNote};
        // The readings just before the window and at the next midnight both fall outside it. That
        // leaves one reading inside, which only sets a baseline.
        QTest::addRow("window of one day")
            << QJsonArray{at("2024-03-09T23:59:59.999Z", total(1)), at("2024-03-10T10:00:00.000Z", total(100)),
                          at("2024-03-11T00:00:00.000Z", total(500))}
            << filters("2024-03-10", "2024-03-10", "day", "UTC") << QStringList{all + "-|-|-|" + firstNote};

        // 23:50 and 00:10 local time in Berlin (UTC+1 in winter).
        const QJsonArray aroundMidnight{at("2024-01-10T22:50:00.000Z", total(100)),
                                        at("2024-01-10T23:10:00.000Z", total(120))};
        // Grouped by day, the step crosses local midnight in Berlin and is excluded. Grouped by
        // month, the same 20 pages count.
        QTest::addRow("midnight splits days")
            << aroundMidnight << filters("2024-01-01", "2024-01-31", "day", "Europe/Berlin")
            << QStringList{"2024-01-11|impressions|-|-|-|" + boundaryNote, "2024-01-10|impressions|-|-|-|" + firstNote};
        QTest::addRow("midnight inside a month")
            << aroundMidnight << filters("2024-01-01", "2024-01-31", "month", "Europe/Berlin")
            << QStringList{"2024-01|impressions|-|-|20|" + firstNote};
        // The month changes at local midnight, while in UTC both readings are still in the old
        // month.
        QTest::addRow("month changes at local midnight")
            << QJsonArray{at("2024-01-31T22:50:00.000Z", total(100)), at("2024-01-31T23:10:00.000Z", total(120))}
            << filters("2024-01-01", "2024-02-29", "month", "Europe/Berlin")
            << QStringList{"2024-02|impressions|-|-|-|" + boundaryNote, "2024-01|impressions|-|-|-|" + firstNote};

        // Santiago skips 2024-09-08 00:00 (-04 becomes -03 at 04:00Z): the day begins
        // at 04:00Z and ends at 03:00Z the next day.
        QTest::addRow("day without a midnight")
            << QJsonArray{at("2024-09-08T03:59:59.999Z", total(100)), at("2024-09-08T04:00:00.000Z", total(110)),
                          at("2024-09-08T04:30:00.000Z", total(130)), at("2024-09-09T02:59:00.000Z", total(150)),
                          at("2024-09-09T03:00:00.000Z", total(500))}
            << filters("2024-09-08", "2024-09-08", "day", "America/Santiago")
            << QStringList{"2024-09-08|impressions|-|-|40|" + firstNote + " / " + gapNote};
        // Havana skips 2024-03-10 00:00 (CST becomes CDT at 05:00Z).
        QTest::addRow("periods across a midnight gap")
            << QJsonArray{at("2024-03-10T04:30:00.000Z", total(100)), at("2024-03-10T05:10:00.000Z", total(120))}
            << filters("2024-03-09", "2024-03-10", "day", "America/Havana")
            << QStringList{"2024-03-10|impressions|-|-|-|" + boundaryNote, "2024-03-09|impressions|-|-|-|" + firstNote};
    }

    void deltaRules()
    {
        QFETCH(QJsonArray, readings);
        QFETCH(QJsonObject, params);
        QFETCH(QStringList, rows);

        // Each test builds its own store holding one printer and the listed readings.
        test::ReportStore store;
        store.addPrinter("p1", "Front desk");
        for (const QJsonValue &value : readings) {
            const QJsonObject reading = value.toObject();
            const QString time = reading.value("at").toString();
            store.addSnapshot("p1", time,
                              reading.contains("marker")
                                  ? test::markerReading(time, reading.value("pages").toInteger(),
                                                        reading.value("marker").toString())
                                  : test::countReading(time, reading.value("counts").toObject(),
                                                       reading.value("unit").toString(),
                                                       reading.value("profile").toString()));
        }
        // The empty second argument gives no cancel check, where cancelMidBuild passes a function
        // that returns true to cancel.
        Usage usage(store.path(), {}, store.folder());
        const QJsonObject page = pageOf(usage, params);
        QCOMPARE(describe(page.value("rows").toArray()), rows);
        // The first row also carries the printer's id and name, which describe() leaves out.
        const QJsonObject first = page.value("rows").toArray().first().toObject();
        QCOMPARE(first.value("printerId").toString(), QString("p1"));
        QCOMPARE(first.value("name").toString(), QString("Front desk"));
    }

    void startOfDayInGaps()
    {
        LocalCalendar santiago(QTimeZone("America/Santiago"));
        // In Santiago's day with no midnight, the day starts when clocks jump forward, at 04:00Z,
        // which is 01:00 local at -03.
        QCOMPARE(santiago.startOfDay(QDate(2024, 9, 8)), QDateTime(QDate(2024, 9, 8), QTime(4, 0), Qt::UTC).toMSecsSinceEpoch());
        // Clocks go back at midnight on 2024-04-07 (23:00 -04 follows 23:59 -03): the
        // day begins when the first 00:00 would have been, at the first occurrence.
        QCOMPARE(santiago.startOfDay(QDate(2024, 4, 6)), QDateTime(QDate(2024, 4, 6), QTime(3, 0), Qt::UTC).toMSecsSinceEpoch());
        LocalCalendar berlin(QTimeZone("Europe/Berlin"));
        // In Berlin the day clocks change starts at 23:00Z the evening before (UTC+1), and the
        // next day starts at 22:00Z (UTC+2).
        QCOMPARE(berlin.startOfDay(QDate(2024, 3, 31)), QDateTime(QDate(2024, 3, 30), QTime(23, 0), Qt::UTC).toMSecsSinceEpoch());
        QCOMPARE(berlin.startOfDay(QDate(2024, 4, 1)), QDateTime(QDate(2024, 3, 31), QTime(22, 0), Qt::UTC).toMSecsSinceEpoch());
        // localDate switches exactly at the start of the next day: 21:59Z still maps to the old
        // day and 22:00Z to the new one.
        QCOMPARE(berlin.localDate(QDateTime(QDate(2024, 3, 31), QTime(21, 59), Qt::UTC).toMSecsSinceEpoch()), QDate(2024, 3, 31));
        QCOMPARE(berlin.localDate(QDateTime(QDate(2024, 3, 31), QTime(22, 0), Qt::UTC).toMSecsSinceEpoch()), QDate(2024, 4, 1));
    }

    // Allowed ranges run up to 366 days counting both ends, and 367 is rejected. Dates must be
    // real and in exact YYYY-MM-DD form. The group must be "day" or "month" in lower case, and the
    // zone a known id. Every rejection uses the same message.
    void parameters_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<bool>("valid");
        QTest::addRow("one day") << filters("2024-01-01", "2024-01-01", "day", "UTC") << true;
        QTest::addRow("366 days") << filters("2024-01-01", "2025-01-01", "month", "Europe/Berlin") << true;
        QTest::addRow("367 days") << filters("2024-01-01", "2025-01-02", "day", "UTC") << false;
        QTest::addRow("to before from") << filters("2024-01-02", "2024-01-01", "day", "UTC") << false;
        QTest::addRow("short date") << filters("2024-1-01", "2024-01-02", "day", "UTC") << false;
        QTest::addRow("no such day") << filters("2023-02-29", "2023-03-01", "day", "UTC") << false;
        QTest::addRow("date and time") << filters("2024-01-01T00:00", "2024-01-02", "day", "UTC") << false;
        QTest::addRow("group in capitals") << filters("2024-01-01", "2024-01-02", "Day", "UTC") << false;
        QTest::addRow("group week") << filters("2024-01-01", "2024-01-02", "week", "UTC") << false;
        QTest::addRow("unknown zone") << filters("2024-01-01", "2024-01-02", "day", "Mars/Olympus") << false;
        QTest::addRow("empty zone") << filters("2024-01-01", "2024-01-02", "day", "") << false;
        QTest::addRow("101 characters") << filters("2024-01-01", "2024-01-02", "day", QString(101, 'A')) << false;
        QTest::addRow("path out of the zone database")
            << filters("2024-01-01", "2024-01-02", "day", "../../../../etc/localtime") << false;
        QTest::addRow("missing") << QJsonObject() << false;
    }

    void parameters()
    {
        QFETCH(QJsonObject, params);
        QFETCH(bool, valid);
        // A valid set of parameters comes back unchanged from normalizeUsageParams. An invalid set
        // throws instead of returning, so the catch branch handles each invalid row.
        try {
            QCOMPARE(normalizeUsageParams(params), params);
            QVERIFY(valid);
        } catch (const Error &error) {
            QVERIFY(!valid);
            QCOMPARE(error, (Error{"invalid-input", "Choose valid dates within one year, grouping and timezone"}));
        }
    }

    void systemZoneWhenMissing()
    {
        // A missing timezone key is filled in with the system zone id, while an empty string is
        // rejected in parameters().
        QJsonObject params = filters("2024-01-01", "2024-01-02", "day", "");
        params.remove("timezone");
        QCOMPARE(normalizeUsageParams(params).value("timezone").toString(),
                 QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    }

    // 60 printers, one row each: ordered by name, 50 to a page.
    void pages()
    {
        test::ReportStore store;
        // Printers are added in reverse order with zero-padded names, so the expected order can
        // only come from sorting by name, and string order matches numeric order.
        for (int i = 59; i >= 0; --i) {
            const QString id = QString("p%1").arg(i);
            store.addPrinter(id, QString("Printer %1").arg(i, 2, 10, QChar('0')));
            store.addSnapshot(id, "2024-03-10T08:00:00.000Z", test::countReading("2024-03-10T08:00:00.000Z", total(1)));
        }
        const QJsonObject params = filters("2024-03-10", "2024-03-10", "day", "UTC");
        Usage usage(store.path(), {}, store.folder());

        QJsonObject first = pageOf(usage, params);
        QCOMPARE(first.value("rows").toArray().size(), 50);
        QCOMPARE(first.value("rows").toArray().first().toObject().value("name").toString(), QString("Printer 00"));
        QCOMPARE(first.value("hasMore").toBool(), true);
        // The cursor is an offset written in decimal, and nextCursor points at the first row of
        // the next page.
        QCOMPARE(first.value("nextCursor").toString(), QString("50"));

        QJsonObject last = pageOf(usage, params, "50");
        QCOMPARE(last.value("rows").toArray().size(), 10);
        QCOMPARE(last.value("rows").toArray().last().toObject().value("name").toString(), QString("Printer 59"));
        QCOMPARE(last.value("hasMore").toBool(), false);
        QCOMPARE(last.value("nextCursor").toString(), QString());

        // Exactly a page's worth left.
        QJsonObject exact = pageOf(usage, params, "10");
        QCOMPARE(exact.value("rows").toArray().size(), 50);
        QCOMPARE(exact.value("hasMore").toBool(), false);
        QCOMPARE(exact.value("nextCursor").toString(), QString());
        // An offset past the last row is allowed up to 1000000 and returns an empty page.
        QCOMPARE(pageOf(usage, params, "1000000").value("rows").toArray().size(), 0);

        QStringList scanned;
        // scan passes every row to the callback with no paging, in the same name order.
        usage.scan(params, [&](const QJsonObject &row) { scanned << row.value("name").toString(); });
        QCOMPARE(scanned.size(), 60);
        QVERIFY(std::is_sorted(scanned.begin(), scanned.end()));

        const Error invalid{"invalid-input", "Invalid report page"};
        // Cursors must be plain decimal digits no greater than 1000000, with no sign, exponent or
        // spaces.
        for (const QString cursor : {"1000001", "-1", "abc", "1e3", " 5", "5 "})
            QCOMPARE(errorOfPage(usage, params, cursor), invalid);
        // The page size must be between 1 and 50.
        QCOMPARE(errorOfPage(usage, params, "", 0), invalid);
        QCOMPARE(errorOfPage(usage, params, "", 51), invalid);
        // The page checks come before the parameter checks.
        QCOMPARE(errorOfPage(usage, {}, "-1"), invalid);
    }

    // The same parameters read the built scratch database again; others rebuild it.
    void rebuildOnlyForNewParameters()
    {
        // One printer with one reading. The first page for March builds its result, and later
        // pages are compared against it.
        test::ReportStore store;
        store.addPrinter("p1", "Front desk");
        store.addSnapshot("p1", "2024-03-10T08:00:00.000Z", test::countReading("2024-03-10T08:00:00.000Z", total(100)));
        Usage usage(store.path(), {}, store.folder());
        const QJsonObject march = filters("2024-03-01", "2024-03-31", "day", "UTC");
        QCOMPARE(describe(pageOf(usage, march).value("rows").toArray()).size(), 1);

        // A reading added after the build does not show up for the same parameters. A different
        // end date rebuilds, giving a baseline row and a boundary row.
        store.addSnapshot("p1", "2024-03-11T08:00:00.000Z", test::countReading("2024-03-11T08:00:00.000Z", total(150)));
        QCOMPARE(describe(pageOf(usage, march).value("rows").toArray()).size(), 1);
        QCOMPARE(describe(pageOf(usage, filters("2024-03-01", "2024-03-30", "day", "UTC")).value("rows").toArray()).size(), 2);
    }

    // A cancel check that turns true part way through the build ends it with "Report
    // cancelled" (or the interrupted statement's storage error); nothing is kept, and
    // the next page builds again.
    void cancelMidBuild()
    {
        test::ReportStore store;
        // Three printers with 200 readings each, five minutes apart, with totals from 100 to 299,
        // so the build calls the cancel check many times.
        for (int p = 0; p < 3; ++p) {
            store.addPrinter(QString("p%1").arg(p), QString("Printer %1").arg(p));
            for (int i = 0; i < 200; ++i) {
                const QString time = QDateTime(QDate(2024, 3, 10), QTime(0, 0), Qt::UTC).addSecs(i * 300).toString(Qt::ISODateWithMs);
                store.addSnapshot(QString("p%1").arg(p), time, test::countReading(time, total(100 + i)));
            }
        }
        std::atomic<int> checks{0};
        std::atomic<int> cancelAfter{250};
        // The check returns true once more than cancelAfter calls have been made, so the 251st
        // call cancels.
        Usage usage(store.path(), [&] { return ++checks > cancelAfter; }, store.folder());
        const QJsonObject params = filters("2024-03-01", "2024-03-31", "day", "UTC");
        const Error cancelled = errorOfPage(usage, params);
        // Either error is accepted, depending on whether the cancel is seen by the check itself or
        // interrupts a running storage statement.
        QVERIFY2(cancelled == (Error{"cancelled", "Report cancelled"})
                     || cancelled == (Error{"database", "Local storage operation failed"}),
                 qPrintable(cancelled.code));

        // With the limit raised, the build runs to the end. It gives one row per printer, and the
        // total is 299-100=199 over steps of five minutes, none longer than an hour.
        cancelAfter = 1 << 30;
        const QJsonArray rows = pageOf(usage, params).value("rows").toArray();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.first().toObject().value("total").toInteger(), 199);

        // With the count reset and a limit of zero, the first check cancels, and only the
        // "cancelled" error is accepted.
        checks = 0;
        cancelAfter = 0;
        QCOMPARE(errorOfPage(usage, params), (Error{"cancelled", "Report cancelled"}));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestUsage)
#include "tst_usage.moc"
