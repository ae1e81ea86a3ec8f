/*
 * Checks how Repository records printer snapshots: alert issues open, refresh, resolve and reopen
 * rows in the events table; failed readings keep the last stored values; refused recordings leave
 * no trace; and each recording is visible to other readers all at once or not at all. It also
 * covers the write-lock timeout, cursor paging of events from newest to oldest, and the 90-day
 * cleanup. init gives each test a fresh directory, database and repository with printer p1 saved,
 * and the helpers check the results through separate SQLite connections to the same file.
 */
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "tests/support/DatabaseNumber.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

QString at(int minute)
{
    // The minute is zero-padded to two digits, so text order matches time order: at(5) gives
    // "2024-05-01T10:05:00.000Z".
    return QString("2024-05-01T10:%1:00.000Z").arg(minute, 2, 10, QChar('0'));
}

QJsonObject alerts(const QString &time, const QJsonArray &issues)
{
    return sampleSnapshot("p1", time, 100, issues);
}

// Open and resolved events of one printer, oldest first, as (key, firstSeen, lastSeen, resolvedAt).
QList<QStringList> eventRows(const QString &path)
{
    Connection connection = openDatabase(path, true);
    // coalesce turns a null resolvedAt into "open", so every row compares as plain text. ORDER BY
    // id returns the rows in the order they were inserted.
    Statement statement = prepare(connection,
                                  "SELECT source,key,message,severity,firstSeen,lastSeen,"
                                  "coalesce(resolvedAt,'open') FROM events ORDER BY id");
    QList<QStringList> rows;
    while (step(statement)) {
        QStringList row;
        // The seven columns are source, key, message, severity, firstSeen, lastSeen and the
        // resolution.
        for (int column = 0; column < 7; ++column)
            row << columnText(statement, column);
        rows << row;
    }
    return rows;
}

// A member deep inside a record, by a "/"-separated path.
QJsonValue pick(QJsonValue value, const QString &path)
{
    // A missing member or a value that is not an object turns into undefined and stays undefined,
    // so a wrong path yields undefined instead of failing.
    for (const QString &key : path.split('/'))
        value = value.toObject().value(key);
    return value;
}

} // namespace

class TestEventStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_path = m_dir->filePath("printers.sqlite");
        m_repository = std::make_unique<Repository>(m_path);
        // p1 is saved with no credential reference. Snapshots for any printer not saved, such as
        // "gone", are refused with not-found.
        expectValue(m_repository->savePrinter(samplePrinter("p1", "10.0.0.1"), {}));
    }
    // Closes the repository's database before the next init replaces, and so deletes, the
    // directory that holds it.
    void cleanup() { m_repository.reset(); }

    void eventsOpenRefreshResolveAndReopen()
    {
        Repository &repository = *m_repository;
        const QJsonObject jam = issue("alert:1:8", "Paper jam");
        // "Sleep Mode" under alert:2:1 opens no event at all. Only the jam gets a row.
        expectValue(repository.recordSnapshot(alerts(at(0), {jam, issue("alert:2:1", "Sleep Mode")}), {}));
        // The second jam entry with the same key is ignored. The first one updates the open row's
        // message, severity and lastSeen, while firstSeen stays at(0).
        expectValue(repository.recordSnapshot(
            alerts(at(1), {issue("alert:1:8", "Paper jam in tray 2", "critical"),
                           issue("alert:1:8", "Ignored duplicate")}),
            {}));
        QCOMPARE(eventRows(m_path),
                 (QList<QStringList>{{"alerts", "alert:1:8", "Paper jam in tray 2", "critical", at(0), at(1), "open"}}));

        // A failed reading changes nothing; an available empty list resolves.
        expectValue(repository.recordSnapshot(withErrors(alerts(at(2), {}), "alerts", failedReading()), {}));
        // last().last() is the resolution column of the newest event.
        QCOMPARE(eventRows(m_path).last().last(), QString("open"));
        expectValue(repository.recordSnapshot(alerts(at(3), {}), {}));
        QCOMPARE(eventRows(m_path).last().last(), at(3));

        // The issue's return opens a new event; a critical "Ready" is actionable, and
        // the same key turning into an ordinary state resolves it.
        expectValue(repository.recordSnapshot(alerts(at(4), {jam, issue("alert:3:1", "Ready", "critical")}), {}));
        expectValue(repository.recordSnapshot(alerts(at(5), {jam, issue("alert:3:1", "Ready")}), {}));
        // The jam's return opens a new row instead of reopening the resolved one. The critical
        // "Ready" keeps lastSeen at(4), because at(5) resolved it instead of refreshing it.
        QCOMPARE(eventRows(m_path),
                 (QList<QStringList>{
                     {"alerts", "alert:1:8", "Paper jam in tray 2", "critical", at(0), at(1), at(3)},
                     {"alerts", "alert:1:8", "Paper jam", "warning", at(4), at(5), "open"},
                     {"alerts", "alert:3:1", "Ready", "critical", at(4), at(4), at(5)}}));
    }

    void sourcesAreKeptApart()
    {
        // Key "k" appears both in the "bits" source and in the alerts, and each source gets its
        // own row.
        QJsonObject snapshot = withErrors(alerts(at(0), {issue("k", "Toner low")}), "bits",
                                          availableReading(QJsonArray{issue("k", "Door open")}, at(0)));
        expectValue(m_repository->recordSnapshot(snapshot, {}));
        // A "bits" reading that is available but not a list neither resolves nor refreshes the
        // "bits" event. The alerts row still moves its lastSeen to at(1).
        snapshot = withErrors(alerts(at(1), {issue("k", "Toner low")}), "bits",
                              availableReading("not a list", at(1)));
        expectValue(m_repository->recordSnapshot(snapshot, {}));
        const auto rows = eventRows(m_path);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].first(), QString("bits"));
        QCOMPARE(rows[0].last(), QString("open"));
        QCOMPARE(rows[1][5], at(1));
    }

    void failedReadingsKeepTheLastValue()
    {
        Repository &repository = *m_repository;
        QJsonObject first = sampleSnapshot("p1", at(0), 1000);
        first["serial"] = availableReading("KV5200-0042", at(0));
        expectValue(repository.recordSnapshot(first, {}));

        // Supplies and serial fail, counts come back empty, countSources is dropped and the
        // profile changes. The profile change is not taken, because no counts came with it.
        QJsonObject failed = sampleSnapshot("p1", at(1), 2000);
        failed["supplies"] = failedReading();
        failed["serial"] = failedReading();
        failed["printCounts"] = QJsonObject();
        failed.remove("countSources");
        failed["counterProfile"] = "changed-but-no-counts";
        const QJsonObject recorded = expectValue(repository.recordSnapshot(failed, {}));

        QJsonObject supplies = first["supplies"].toObject();
        supplies["availability"] = "failed";
        // The recorded supplies are the previous value with its availability set to "failed";
        // serial is handled the same way.
        QCOMPARE(recorded["supplies"].toObject(), supplies);
        QJsonObject serial = first["serial"].toObject();
        serial["availability"] = "failed";
        QCOMPARE(recorded["serial"].toObject(), serial);
        QCOMPARE(recorded["counterProfile"], first["counterProfile"]);
        QCOMPARE(recorded["countSources"], first["countSources"]);
        const QJsonObject counts = recorded["printCounts"].toObject();
        for (const QString key : {"color", "mono", "total"}) {
            QCOMPARE(pick(counts, key + "/availability").toString(), QString("failed"));
            QCOMPARE(pick(counts, key + "/value"), pick(first, "printCounts/" + key + "/value"));
        }
        // The counters are not carried over: the new value of 2000 is stored.
        QCOMPARE(pick(recorded, "counters/value").toArray().first()["value"].toInteger(), 2000);
        // The merged record is exactly what latest returns and what the newest history row holds.
        QCOMPARE(expectValue(repository.latest("p1")), recorded);
        Connection connection = openDatabase(m_path, true);
        Statement history = prepare(connection, "SELECT data FROM snapshots ORDER BY id DESC LIMIT 1");
        QVERIFY(step(history));
        QCOMPARE(storedObject(history, 0), recorded);
    }

    void printCountsFollowTheCounterSource()
    {
        Repository &repository = *m_repository;
        expectValue(repository.recordSnapshot(sampleSnapshot("p1", at(0), 1000), {}));

        // Same source: one failed count keeps its last value and source.
        QJsonObject partial = sampleSnapshot("p1", at(1), 1500);
        QJsonObject counts = partial["printCounts"].toObject();
        counts["color"] = failedReading();
        partial["printCounts"] = counts;
        partial["countSources"] = QJsonObject{{"total", "marker:1.1"}};
        QJsonObject recorded = expectValue(repository.recordSnapshot(partial, {}));
        // Color failed, so it keeps the 333 from the first snapshot and its source. Total takes
        // the newly polled 1500.
        QCOMPARE(pick(recorded, "printCounts/color/value/value").toInteger(), 333);
        QCOMPARE(pick(recorded, "printCounts/color/availability").toString(), QString("failed"));
        QCOMPARE(pick(recorded, "printCounts/total/value/value").toInteger(), 1500);
        // The color source comes from the first snapshot, even though this snapshot's countSources
        // names only total.
        QCOMPARE(pick(recorded, "countSources/color").toString(), QString("oid:1.3.6.1.4.1.1.1"));

        // A new source: counts are taken as polled, nothing carried over.
        QJsonObject moved = partial;
        moved["attemptedAt"] = at(2);
        // With a changed profile, the failed color reading is stored as it came and countSources
        // is exactly what was polled.
        moved["counterProfile"] = "other-source";
        recorded = expectValue(repository.recordSnapshot(moved, {}));
        QCOMPARE(pick(recorded, "printCounts/color").toObject(), failedReading());
        QCOMPARE(recorded["countSources"].toObject(), QJsonObject({{"total", "marker:1.1"}}));
    }

    void refusedRecordingsStoreNothing_data()
    {
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QJsonObject>("registration");
        QTest::addColumn<QString>("code");
        QJsonObject oversized = sampleSnapshot("p1", at(5));
        // A 1 MiB filler string alone pushes the snapshot over the 1 MiB limit.
        oversized["extra"] = QString(1024 * 1024, 'x');
        QJsonObject invalid = sampleSnapshot("p1", at(5));
        invalid["attemptedAt"] = "yesterday";
        QJsonObject numericSerial = sampleSnapshot("p1", at(5));
        numericSerial["serial"] = availableReading(42, at(5));
        QTest::addRow("removed printer") << sampleSnapshot("gone", at(5)) << QJsonObject() << "not-found";
        QTest::addRow("over 1 MiB") << oversized << QJsonObject() << "size-limit";
        QTest::addRow("invalid snapshot") << invalid << QJsonObject() << "invalid-input";
        QTest::addRow("serial not text") << numericSerial << QJsonObject() << "invalid-input";
        // A registration that holds only a queueId is refused as invalid input.
        QTest::addRow("bad registration") << sampleSnapshot("p1", at(5))
                                          << QJsonObject{{"queueId", "q"}} << "invalid-input";
    }
    void refusedRecordingsStoreNothing()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(QJsonObject, registration);
        QFETCH(QString, code);
        // The baseline is one stored snapshot with event "a" open.
        expectValue(m_repository->recordSnapshot(alerts(at(0), {issue("a", "Jam")}), {}));
        const QJsonObject before = expectValue(m_repository->latest("p1"));
        QCOMPARE(errorOf(m_repository->recordSnapshot(snapshot, registration)).code, code);
        QCOMPARE(expectValue(m_repository->latest("p1")), before);
        // After the refused call, there is still one snapshot and "a" is still open, and the
        // forwarding journal has no rows.
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM snapshots"), 1);
        QCOMPARE(eventRows(m_path).size(), 1);
        QCOMPARE(eventRows(m_path).first().last(), QString("open"));
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM forwarding_journal"), 0);
    }

    void aReaderSeesAllOrNothingOfARecording()
    {
        expectValue(m_repository->recordSnapshot(alerts(at(0), {issue("a", "Jam")}), {}));
        Connection reader = openDatabase(m_path, true);
        // Packs three counts into one number: snapshots times 100, open events times 10, plus
        // printers whose latest attemptedAt equals the bound time. 111 means one snapshot, one
        // open event and a matching latest. This only reads correctly while each count stays below
        // 10.
        const char *view = "SELECT (SELECT COUNT(*) FROM snapshots)*100+(SELECT COUNT(*) FROM events "
                           "WHERE resolvedAt IS NULL)*10+(SELECT COUNT(*) FROM printers WHERE "
                           "json_extract(latest,'$.attemptedAt')=?)";
        const auto observe = [&](const QString &time) {
            Statement statement = prepareBound(reader, view, {time});
            step(statement);
            return columnInt64(statement, 0);
        };
        // From its first read until COMMIT, the reader keeps seeing the state as of that read.
        execute(reader, "BEGIN");
        QCOMPARE(observe(at(0)), 111);
        expectValue(m_repository->recordSnapshot(alerts(at(1), {issue("b", "Door open")}), {}));
        QCOMPARE(observe(at(0)), 111); // the open read transaction still sees none of it
        execute(reader, "COMMIT");
        // 211 means two snapshots, one open event ("b"; "a" is resolved) and a latest at at(1).
        QCOMPARE(observe(at(1)), 211); // then all of it: a new row, "a" resolved, "b" open, new latest
    }

    void aHeldWriteLockFailsTheRecordingAfterTheTimeout()
    {
        Connection other = openDatabase(m_path, false);
        // BEGIN IMMEDIATE takes the write lock on the other connection and holds it until
        // ROLLBACK.
        execute(other, "BEGIN IMMEDIATE");
        QElapsedTimer timer;
        timer.start();
        const auto result = m_repository->recordSnapshot(sampleSnapshot("p1", at(0)), {});
        // The check only bounds the wait from below, at 2900 ms.
        QVERIFY(timer.elapsed() >= 2900);
        QCOMPARE(errorOf(result), (Error{"database", "Local storage operation failed"}));
        execute(other, "ROLLBACK");
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM snapshots"), 0);
        // After the lock is released, the same recording succeeds, so the failed attempt left no
        // lock and no partial rows behind.
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(0)), {}));
    }

    void eventsArePagedNewestFirst()
    {
        Repository &repository = *m_repository;
        // Each minute's snapshot holds only its own key and so resolves the previous one: k0 to k4
        // end up resolved, and only k5 stays open.
        for (int minute = 0; minute < 6; ++minute)
            expectValue(repository.recordSnapshot(alerts(at(minute), {issue(QString("k%1").arg(minute), "Jam")}), {}));
        // A stored row that the rule no longer counts is walked but not shown.
        Connection connection = openDatabase(m_path, false);
        execute(connection, "UPDATE events SET message='Ready' WHERE key='k4'");

        // With cursor 0 and a limit of 0, the page still holds one row, the newest.
        QJsonObject page = expectValue(repository.events("p1", 0, 0));
        QCOMPARE(page["rows"].toArray().size(), 1);
        QCOMPARE(page["rows"][0]["key"].toString(), QString("k5"));
        QCOMPARE(page["rows"][0]["resolvedAt"], QJsonValue(QJsonValue::Null));
        QStringList keys;
        qint64 cursor = 0;
        // Pages of two are fetched, each starting at the previous page's nextCursor, until a page
        // comes back empty. The hidden k4 never appears in any page.
        do {
            page = expectValue(repository.events("p1", cursor, 2));
            for (const QJsonValue &row : page["rows"].toArray())
                keys << row["key"].toString();
            cursor = page["nextCursor"].toInteger();
        } while (!page["rows"].toArray().isEmpty());
        QCOMPARE(keys, QStringList({"k5", "k3", "k2", "k1", "k0"}));
        // The final empty page gives nextCursor 0.
        QCOMPARE(page, QJsonObject({{"rows", QJsonArray()}, {"nextCursor", 0}}));
        // With k4 hidden, row 1 is k3, which the at(4) snapshot resolved by leaving it out.
        const QJsonObject resolved = expectValue(repository.events("p1", 0, 50))["rows"][1].toObject();
        QCOMPARE(resolved["resolvedAt"].toString(), at(4));
        QCOMPARE(resolved["printerId"].toString(), QString("p1"));
    }

    // Times arrive in any ISO form the checks accept; they are stored in one UTC form
    // so that the text comparison of the 90-day cut is right.
    void cleanupKeepsNinetyDays_data()
    {
        QTest::addColumn<QString>("observedAt");
        QTest::addColumn<bool>("kept");
        // The cleanup time 2024-06-01T08:00+08:00 is 2024-06-01T00:00Z. Ninety days earlier, in
        // leap-year 2024, gives the cut 2024-03-03T00:00Z, and a time exactly at the cut is kept.
        QTest::addRow("89 days") << "2024-03-04T00:00:00.000Z" << true;
        QTest::addRow("91 days") << "2024-03-02T00:00:00.000Z" << false;
        QTest::addRow("exactly 90 days") << "2024-03-03T00:00:00Z" << true;
        // This is 2024-03-02T23:59:59.999Z, 1 ms before the cut. The next row is
        // 2024-03-03T02:00Z, after it.
        QTest::addRow("1 ms over, with offset") << "2024-03-03T07:59:59.999+08:00" << false;
        QTest::addRow("89.9 days, with offset") << "2024-03-02T22:00:00-04:00" << true;
    }
    void cleanupKeepsNinetyDays()
    {
        QFETCH(QString, observedAt);
        QFETCH(bool, kept);
        Repository &repository = *m_repository;
        // The first snapshot opens "open" and "gone". The second resolves "gone" and leaves "open"
        // open.
        expectValue(repository.recordSnapshot(alerts(observedAt, {issue("open", "Jam"), issue("gone", "Jam")}), {}));
        expectValue(repository.recordSnapshot(alerts(observedAt, {issue("open", "Jam")}), {}));
        const QJsonObject result = expectValue(repository.cleanup("2024-06-01T08:00:00.000+08:00"));
        QCOMPARE(result, QJsonObject({{"cutoff", "2024-03-03T00:00:00.000Z"}}));
        // Old snapshots and the resolved event go, while the open event survives whatever its age.
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM snapshots"), kept ? 2 : 0);
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM events WHERE resolvedAt IS NOT NULL"), kept ? 1 : 0);
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM events WHERE resolvedAt IS NULL"), 1);
        // Text that does not parse as a time is refused with invalid-input.
        QCOMPARE(errorOf(repository.cleanup("not a time")), (Error{"invalid-input", "Invalid cleanup time"}));
    }

    void cleanupRemovesLongHistoriesCompletely()
    {
        Connection connection = openDatabase(m_path, false);
        // Inserts 2500 old rows directly, and a single cleanup call must remove every one of them.
        execute(connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2500) "
                            "INSERT INTO snapshots(printerId,observedAt,data) SELECT 'p1',"
                            "'2024-01-01T00:00:00.000Z','{}' FROM n");
        expectValue(m_repository->cleanup("2024-06-01T00:00:00.000Z"));
        QCOMPARE(queryNumber(m_path, "SELECT COUNT(*) FROM snapshots"), 0);
    }

private:
    // Owns the temporary directory that holds the database file at m_path.
    std::unique_ptr<TempDataDir> m_dir;
    QString m_path;
    std::unique_ptr<Repository> m_repository;
};

QTEST_GUILESS_MAIN(TestEventStore)
#include "tst_eventstore.moc"
