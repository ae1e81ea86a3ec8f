/*
 * Checks evaluateConditions, which takes the earlier open conditions and one poll snapshot and
 * returns the active, resolved and newly opened conditions, and checks isFreshReading. Small
 * builders assemble the snapshot JSON: each reading has a value, an observedAt time and an
 * availability, and snapshot() uses a failed reading for any part left empty. previousFrom
 * rebuilds earlier Event lists from bare keys so that table rows can name them as strings, and
 * keysOf turns each result list back into keys for comparison. The last test runs snapshots
 * decoded from recorded SNMP traffic through two evaluations in a row.
 */
#include "base/Result.h"
#include "email/Conditions.h"
#include "email/model/Settings.h"
#include "monitoring/SnapshotDecoding.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::email;

namespace {

// Every snapshot here is attempted at T1, so a reading observed at T0 is stale and a reading
// observed at T1 is fresh.
const QString T0 = QStringLiteral("2026-01-05T09:00:00.000Z");
const QString T1 = QStringLiteral("2026-01-05T09:30:00.000Z");

// The defaults give a fresh, available reading for a snapshot attempted at T1.
QJsonObject reading(const QJsonValue &value, const QString &observedAt = T1,
                    const QString &availability = QStringLiteral("available"))
{
    return QJsonObject{{"value", value}, {"observedAt", observedAt}, {"availability", availability}};
}

// Both key and severity become part of the condition key "error:<source>:<key>:<severity>", as
// conditionFields checks.
QJsonObject issue(const QString &key, const QString &message, const QString &severity = QStringLiteral("warning"))
{
    return QJsonObject{{"key", key}, {"message", message}, {"severity", severity}};
}

// The fixed description is the prefix of the low-toner message, for example "Black Toner: 7.25%
// remaining".
QJsonObject toner(const QJsonValue &index, const QJsonValue &percent, int type = 21)
{
    return QJsonObject{{"index", index}, {"description", "Black Toner"}, {"type", type}, {"percent", percent}};
}

// A reachable snapshot at T1; each part is a whole reading (empty: a failed one).
QJsonObject snapshot(const QJsonObject &bits, const QJsonObject &alerts = {}, const QJsonObject &supplies = {})
{
    // A failed reading has a null value, no observedAt and availability "failed", so
    // isFreshReading rejects it. Conditions from that part then neither open nor resolve.
    const QJsonObject failed = reading(QJsonValue::Null, QString(), "failed");
    return QJsonObject{{"printerId", "p1"},
                       {"attemptedAt", T1},
                       {"reachable", true},
                       {"errors", QJsonObject{{"bits", bits.isEmpty() ? failed : bits},
                                              {"alerts", alerts.isEmpty() ? failed : alerts}}},
                       {"supplies", supplies.isEmpty() ? failed : supplies}};
}

QJsonObject unreachable()
{
    // An unreachable snapshot has no errors or supplies parts at all.
    return QJsonObject{{"printerId", "p1"}, {"attemptedAt", T1}, {"reachable", false}};
}

// A failed poll that never asked the printer, for want of its credentials.
QJsonObject withoutCredentials()
{
    QJsonObject snapshot = unreachable();
    // With this flag the failed poll opens no offline condition and keeps every earlier one.
    snapshot.insert("credentialsUnavailable", true);
    return snapshot;
}

// Earlier conditions from their keys alone: the source and supply follow from the key.
QList<Event> previousFrom(const QStringList &keys)
{
    QList<Event> events;
    // All earlier events carry T0, so a kept event can be told apart from one rebuilt out of the
    // T1 snapshot.
    const QDateTime at = QDateTime::fromString(T0, Qt::ISODateWithMs);
    for (const QString &key : keys) {
        // The default kind OtherFault and the message "earlier" are kept for error keys;
        // earlierConditionKeepsItsMessageAndTime relies on them.
        Event event{key, OtherFault, QStringLiteral("earlier"), QString(), QString(), at};
        if (key == "offline") {
            event.source = "reachability";
            event.event = Unreachable;
        } else if (key.startsWith("toner:")) {
            event.source = "supplies";
            // mid(6) drops the six-character "toner:" prefix, so "toner:1.2" gives supplyId "1.2".
            event.supplyId = key.mid(6);
            event.event = LowToner;
        } else {
            // The second colon-separated field is the source, so "error:bits:bits:5:warning" gives
            // "bits".
            event.source = key.section(':', 1, 1);
        }
        events.append(event);
    }
    return events;
}

QStringList keysOf(const QList<Event> &events)
{
    QStringList keys;
    for (const Event &event : events)
        keys.append(event.key);
    return keys;
}

} // namespace

class TestConditions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // In the expected lists, keys are in ascending order whatever order previous gives, so error
    // keys come before offline and offline before toner keys.
    void evaluate_data()
    {
        QTest::addColumn<QStringList>("previous");
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<QStringList>("active");
        QTest::addColumn<QStringList>("resolved");
        QTest::addColumn<QStringList>("opened");

        const QJsonObject noIssues = reading(QJsonArray{});
        // The jam key comes from source bits, issue key bits:5 and severity warning; the alert key
        // comes from source alerts.
        const QString jam = "error:bits:bits:5:warning";
        const QString alert = "error:alerts:alert:1:warning";

        // No part was read, so every earlier condition is kept and only offline opens.
        QTest::addRow("unreachable opens offline, keeps the rest")
            << QStringList{"toner:1", jam} << unreachable() << 20 << QStringList{jam, "offline", "toner:1"}
            << QStringList{} << QStringList{"offline"};
        QTest::addRow("unreachable again keeps offline unopened")
            << QStringList{"offline"} << unreachable() << 20 << QStringList{"offline"} << QStringList{}
            << QStringList{};
        // Reachability alone resolves offline, but the empty bits list was observed at T0 and so
        // cannot resolve the jam.
        QTest::addRow("reachable resolves offline, stale bits keep the jam")
            << QStringList{"offline", jam} << snapshot(reading(QJsonArray{}, T0)) << 20 << QStringList{jam}
            << QStringList{"offline"} << QStringList{};
        QTest::addRow("failed bits keep the jam")
            << QStringList{jam} << snapshot({}) << 20 << QStringList{jam} << QStringList{} << QStringList{};
        // A fresh, empty bits list is enough to resolve the jam.
        QTest::addRow("fresh bits without issues resolve the jam")
            << QStringList{jam} << snapshot(noIssues) << 20 << QStringList{} << QStringList{jam} << QStringList{};
        // Fresh bits only settle bits conditions; the alerts reading here failed, so the alert is
        // kept.
        QTest::addRow("fresh bits do not resolve an alert")
            << QStringList{alert} << snapshot(noIssues) << 20 << QStringList{alert} << QStringList{}
            << QStringList{};
        QTest::addRow("same jam kept")
            << QStringList{jam} << snapshot(reading(QJsonArray{issue("bits:5", "Paper jam")})) << 20
            << QStringList{jam} << QStringList{} << QStringList{};
        // Warnings whose message reads as sleep or ready are skipped, but a critical one opens a
        // condition.
        QTest::addRow("sleep and ready ignored, critical sleep counts")
            << QStringList{}
            << snapshot(noIssues, reading(QJsonArray{issue("alert:1", "Sleep Mode"), issue("alert:2", "Ready"),
                                                     issue("alert:3", "Sleep", "critical")}))
            << 20 << QStringList{"error:alerts:alert:3:critical"} << QStringList{}
            << QStringList{"error:alerts:alert:3:critical"};
        // Severity is part of the key, so warning to critical resolves the old key and opens a new
        // one.
        QTest::addRow("severity change resolves and opens")
            << QStringList{alert} << snapshot(noIssues, reading(QJsonArray{issue("alert:1", "Fuser", "critical")}))
            << 20 << QStringList{"error:alerts:alert:1:critical"} << QStringList{alert}
            << QStringList{"error:alerts:alert:1:critical"};
        // A percent equal to the threshold of 20 counts as low, while 21 in the next row resolves.
        QTest::addRow("toner at the threshold opens")
            << QStringList{} << snapshot(noIssues, {}, reading(QJsonArray{toner(1, 20)})) << 20
            << QStringList{"toner:1"} << QStringList{} << QStringList{"toner:1"};
        QTest::addRow("toner one above resolves")
            << QStringList{"toner:1"} << snapshot(noIssues, {}, reading(QJsonArray{toner(1, 21)})) << 20
            << QStringList{} << QStringList{"toner:1"} << QStringList{};
        // Type 3 counts like the default type 21, and the string index "1.2" goes into the key
        // unchanged.
        QTest::addRow("type 3 counts, index text as given")
            << QStringList{} << snapshot({}, {}, reading(QJsonArray{toner("1.2", 3, 3)})) << 20
            << QStringList{"toner:1.2"} << QStringList{} << QStringList{"toner:1.2"};
        // Each entry is rejected in turn: over 100, negative, a string, type 4, null and an empty
        // index. None of them counts as a reading of toner:1.
        QTest::addRow("invalid levels neither open nor resolve")
            << QStringList{"toner:1"}
            << snapshot(noIssues, {},
                        reading(QJsonArray{toner(1, 100.5), toner(1, -1), toner(1, "15"), toner(1, 5, 4),
                                           toner(1, QJsonValue::Null), toner("", 5)}))
            << 20 << QStringList{"toner:1"} << QStringList{} << QStringList{};
        QTest::addRow("stale supplies keep toner")
            << QStringList{"toner:1"} << snapshot(noIssues, {}, reading(QJsonArray{toner(1, 90)}, T0)) << 20
            << QStringList{"toner:1"} << QStringList{} << QStringList{};
        // Only supplies listed in a fresh reading resolve; toner:2 is absent, so it stays open.
        QTest::addRow("supply missing from a fresh reading stays")
            << QStringList{"toner:2"} << snapshot(noIssues, {}, reading(QJsonArray{toner(1, 90)})) << 20
            << QStringList{"toner:2"} << QStringList{} << QStringList{};
        QTest::addRow("without credentials nothing opens")
            << QStringList{} << withoutCredentials() << 20 << QStringList{} << QStringList{} << QStringList{};
        QTest::addRow("without credentials everything stays")
            << QStringList{"toner:1", "offline", jam} << withoutCredentials() << 20
            << QStringList{jam, "offline", "toner:1"} << QStringList{} << QStringList{};
        QTest::addRow("unreachable resolves nothing")
            << QStringList{"toner:1", alert} << unreachable() << 20 << QStringList{alert, "offline", "toner:1"}
            << QStringList{} << QStringList{"offline"};
    }

    // Each row's keys become earlier events, the snapshot is evaluated against the row's
    // threshold, and the keys of the three result lists are compared.
    void evaluate()
    {
        QFETCH(QStringList, previous);
        QFETCH(QJsonObject, snapshot);
        QFETCH(int, threshold);
        const ConditionUpdate update = evaluateConditions(previousFrom(previous), snapshot, threshold);
        QTEST(keysOf(update.active), "active");
        QTEST(keysOf(update.resolved), "resolved");
        QTEST(keysOf(update.opened), "opened");
    }

    // For the bits source, the number after the last colon of a "bits:" key chooses the kind; any
    // other key, a non-number or the alerts source gives OtherFault.
    void conditionFields_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("issueKey");
        QTest::addColumn<int>("kind");
        QTest::addRow("no paper") << "bits" << "bits:1" << int(PaperEmpty);
        QTest::addRow("input tray empty") << "bits" << "bits:13" << int(PaperEmpty);
        QTest::addRow("door open") << "bits" << "bits:4" << int(CoverOpen);
        QTest::addRow("jam") << "bits" << "bits:5" << int(PaperJam);
        QTest::addRow("other bit") << "bits" << "bits:9" << int(OtherFault);
        QTest::addRow("letter after colon") << "bits" << "bits:x" << int(OtherFault);
        // The last colon decides, so "bits:2:13" reads as 13, which is PaperEmpty.
        QTest::addRow("last colon decides") << "bits" << "bits:2:13" << int(PaperEmpty);
        QTest::addRow("not a bits key") << "bits" << "alert:13" << int(OtherFault);
        QTest::addRow("same key under alerts") << "alerts" << "bits:13" << int(OtherFault);
    }

    void conditionFields()
    {
        QFETCH(QString, source);
        QFETCH(QString, issueKey);
        const QJsonObject issues = reading(QJsonArray{issue(issueKey, "Tray 2 empty")});
        // For the alerts source the issue goes under alerts and bits gets a fresh, empty reading.
        const QJsonObject polled =
            source == "bits" ? snapshot(issues) : snapshot(reading(QJsonArray{}), issues);
        const ConditionUpdate update = evaluateConditions({}, polled, 20);
        QCOMPARE(update.opened.size(), 1);
        const Event &event = update.opened.first();
        QCOMPARE(event.key, "error:" + source + ":" + issueKey + ":warning");
        QTEST(event.event, "kind");
        QCOMPARE(event.message, QStringLiteral("Tray 2 empty"));
        QCOMPARE(event.source, source);
        QCOMPARE(event.supplyId, QString());
        // The time comes from the reading's observedAt, T1.
        QCOMPARE(event.observedAt, QDateTime::fromString(T1, Qt::ISODateWithMs));
    }

    // When one reading lists the same issue key twice, only one condition results, and it carries
    // the later message.
    void laterIssueWithSameKeyWins()
    {
        const QJsonObject polled = snapshot(reading(QJsonArray{}),
                                            reading(QJsonArray{issue("alert:7", "first"), issue("alert:7", "second")}));
        const ConditionUpdate update = evaluateConditions({}, polled, 20);
        QCOMPARE(update.active.size(), 1);
        QCOMPARE(update.active.first().message, QStringLiteral("second"));
    }

    void tonerAndOfflineMessages()
    {
        // Both percents are below 20; the messages show 7.25 printed as is and 1e-5 as "1e-05".
        const QJsonObject polled = snapshot({}, {}, reading(QJsonArray{toner(3, 7.25), toner(4, 1e-5)}));
        const ConditionUpdate update = evaluateConditions({}, polled, 20);
        QCOMPARE(update.opened.size(), 2);
        QCOMPARE(update.opened.at(0).message, QStringLiteral("Black Toner: 7.25% remaining"));
        QCOMPARE(update.opened.at(1).message, QStringLiteral("Black Toner: 1e-05% remaining"));
        // An integer index 3 becomes the text supplyId "3".
        QCOMPARE(update.opened.at(0).supplyId, QStringLiteral("3"));
        QCOMPARE(update.opened.at(0).event, int(LowToner));

        const Event offline = evaluateConditions({}, unreachable(), 20).opened.first();
        QCOMPARE(offline.message, QStringLiteral("Printer is unreachable through SNMP"));
        QCOMPARE(offline.source, QStringLiteral("reachability"));
        QCOMPARE(offline.event, int(Unreachable));
    }

    // A kept earlier condition keeps its own message and time rather than being rebuilt.
    void earlierConditionKeepsItsMessageAndTime()
    {
        const QList<Event> previous = previousFrom({"error:alerts:alert:1:warning"});
        const ConditionUpdate update = evaluateConditions(previous, unreachable(), 20);
        QCOMPARE(update.active.first().message, QStringLiteral("earlier"));
        QCOMPARE(update.active.first().observedAt, previous.first().observedAt);
    }

    // A reading is fresh only when it is available and its observedAt is the same instant as the
    // attempt, to the millisecond. An offset of +08:00 with 17:30 equals 09:30Z, and an unparsable
    // time or an invalid attempt time fails.
    void freshReadingNeedsTheSameMillisecond()
    {
        const QDateTime at = QDateTime::fromString(T1, Qt::ISODateWithMs);
        QVERIFY(isFreshReading(reading(1), at));
        QVERIFY(isFreshReading(reading(1, "2026-01-05T17:30:00.000+08:00"), at));
        QVERIFY(!isFreshReading(reading(1, "2026-01-05T09:30:00.001Z"), at));
        QVERIFY(!isFreshReading(reading(1, T1, "failed"), at));
        QVERIFY(!isFreshReading(reading(1, "not a time"), at));
        QVERIFY(!isFreshReading(reading(1), QDateTime()));
    }

    // Decoded from recordings: the colour MFP's magenta at 14 % is low; the mono
    // laser's second toner reports -3 ("some remaining") and never makes a condition.
    void recordedPrinters()
    {
        // Loads a recording, decodes a raw poll taken at T1 and adds the printerId the other
        // snapshots carry; qFatal ends the run if the recording is missing.
        const auto decoded = [](const QString &name) {
            const auto rec = test::SnmpRec::load(test::recordingPath(name));
            if (!rec)
                qFatal("cannot load %s", qPrintable(name));
            QJsonObject snapshot =
                unwrap(decodeReadings(rec->rawPoll(QJsonObject{{"id", "p1"}, {"host", "127.0.0.1"}}, T1)));
            snapshot.insert("printerId", "p1");
            return snapshot;
        };
        const QJsonObject mfp = decoded("colour-mfp");
        ConditionUpdate update = evaluateConditions({}, mfp, 20);
        QCOMPARE(keysOf(update.opened), QStringList{"toner:1.3"});
        QVERIFY2(update.opened.first().message.endsWith(": 14% remaining"), qPrintable(update.opened.first().message));

        // The next poll finds the cartridge replaced.
        QJsonObject refilled = mfp;
        // QJsonObject and QJsonArray are values, so the edited supply must be written back at each
        // level: the array element, then supplies, then the snapshot.
        QJsonObject supplies = refilled.value("supplies").toObject();
        QJsonArray values = supplies.value("value").toArray();
        for (qsizetype i = 0; i < values.size(); ++i) {
            QJsonObject supply = values.at(i).toObject();
            if (supply.value("index") == QJsonValue("1.3"))
                supply.insert("percent", 100);
            values.replace(i, supply);
        }
        supplies.insert("value", values);
        refilled.insert("supplies", supplies);
        // The active list of the first poll is the previous list of the second, the way successive
        // polls chain.
        update = evaluateConditions(update.active, refilled, 20);
        QCOMPARE(keysOf(update.resolved), QStringList{"toner:1.3"});
        QVERIFY(update.active.isEmpty());

        const QJsonObject mono = decoded("mono-laser");
        // With threshold 100 any valid percent would count as low, so this shows that the -3 level
        // is skipped: toner:1.2 stays open and is not resolved.
        update = evaluateConditions(previousFrom({"toner:1.2"}), mono, 100);
        QVERIFY(keysOf(update.active).contains("toner:1.2"));
        QVERIFY(!keysOf(update.resolved).contains("toner:1.2"));
    }
};

// Runs the test with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestConditions)
#include "tst_conditions.moc"
