#include "monitoring/SlotPolicy.h"

#include <QtTest>

using namespace kvel;

namespace {

QString admissionName(SlotPolicy::Admission admission)
{
    switch (admission) {
    case SlotPolicy::Admission::Started:
        return QStringLiteral("started");
    case SlotPolicy::Admission::Waiting:
        return QStringLiteral("waiting");
    case SlotPolicy::Admission::Refused:
        return QStringLiteral("refused");
    }
    return {};
}

// Runs one step of a script, "<step>: <expected>", and returns what came out:
//   poll|detect|probe <id>: started, waiting or refused
//   finish <id>: the ids started, comma-separated, then "+hold" when a slot is held
//   capacity <n>, round waits, round idle: the ids started
//   release: the last hold goes back: the ids started
//   cancel <id>: yes or no
//   wait <ms>: the clock moves on (nothing expected)
QString runStep(SlotPolicy &policy, const QString &step, std::optional<quint64> &lastHold, qint64 &now)
{
    static const QMap<QString, RequestKind> kinds{
        {"poll", RequestKind::MonitorPoll}, {"detect", RequestKind::Detection}, {"probe", RequestKind::ScanProbe}};
    const QStringList words = step.split(QLatin1Char(' '));
    const QString &verb = words.at(0);
    if (kinds.contains(verb))
        return admissionName(policy.request(words.at(1), kinds.value(verb)));
    if (verb == "finish") {
        const SlotPolicy::Freed freed = policy.finish(words.at(1));
        if (freed.hold)
            lastHold = freed.hold;
        return freed.started.join(',') + (freed.hold ? "+hold" : "");
    }
    if (verb == "capacity")
        return policy.setCapacity(words.at(1).toInt()).join(',');
    if (verb == "round")
        return policy.setRoundWaiting(words.at(1) == "waits").join(',');
    if (verb == "release")
        return policy.releaseHold(lastHold.value()).join(',');
    if (verb == "wait") {
        now += words.at(1).toLongLong();
        return {};
    }
    if (verb == "cancel")
        return policy.cancelWaiting(words.at(1)) ? "yes" : "no";
    return "unknown step " + verb;
}

} // namespace

class TestSlotPolicy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scripts_data()
    {
        QTest::addColumn<QStringList>("script");

        // Under memory pressure the round and a scan take the one slot in turns of
        // about equal time while the round always has a poll waiting: after a poll
        // twice as long as a probe, two probes; the scan goes on alone once the round
        // has nothing left.
        QTest::newRow("one slot is shared in turns")
            << QStringList{"capacity 1:",       "round waits:",     "poll a: started",  "probe p1: waiting",
                           "probe p2: waiting", "wait 4000:",       "finish a: p1",     "poll b: waiting",
                           "wait 2000:",        "finish p1: p2",    "wait 2000:",       "finish p2: b",
                           "probe p3: waiting", "wait 2000:",       "finish b: p3",     "poll c: waiting",
                           "wait 2000:",        "finish p3: c",     "round idle:",      "wait 4000:",
                           "finish c:",         "probe p4: started"};
        // With two slots and polls waiting, the scan keeps one and the round the
        // other, each slot going back to whoever held it.
        QTest::newRow("two slots split while the round waits")
            << QStringList{"probe p1: started", "probe p2: started", "probe p3: waiting", "poll a: waiting",
                           "round waits:",      "finish p1: a",      "finish p2: p3",     "poll b: waiting",
                           "finish a: b",       "probe p4: waiting", "finish p3: p4",     "round idle:",
                           "finish p4:+hold"};
        // The round stops waiting: the scan takes the slot the round left free.
        QTest::newRow("a free slot goes to the scan when the round stops waiting")
            << QStringList{"round waits:", "probe p1: started", "probe p2: waiting", "round idle: p2"};
        // A detection's query takes the next free slot ahead of an earlier probe, even
        // while the round waits; the scan then gets its one slot.
        QTest::newRow("a detection first")
            << QStringList{"round waits:",      "poll a: started", "poll b: started", "probe p: waiting",
                           "detect q: waiting", "finish a: q",     "finish b: p",     "poll c: waiting"};
        // A slot freed by a detection's query is kept for its next step, not for a
        // waiting poll; once released, the poll gets it.
        QTest::newRow("a detection's freed slot is held for its next step")
            << QStringList{"poll a: started", "detect q: started", "finish q:+hold", "poll b: waiting",
                           "detect r: started", "finish r:+hold",  "release: b"};
        // Nothing waiting is lost: a lower capacity keeps it waiting, a higher one starts it;
        // an id is never run twice; a cancelled waiter is forgotten.
        QTest::newRow("nothing waiting is dropped")
            << QStringList{"capacity 0:",      "detect q: started", "detect r: waiting", "probe p: waiting",
                           "detect r: refused", "poll q: refused",  "cancel p: yes",     "cancel p: no",
                           "capacity 5: r",    "finish q:+hold",    "finish r:+hold",    "finish r:"};
    }

    void scripts()
    {
        QFETCH(QStringList, script);
        qint64 now = 0;
        SlotPolicy policy([&now] { return now; });
        std::optional<quint64> lastHold;
        for (const QString &line : std::as_const(script)) {
            const qsizetype colon = line.indexOf(':');
            const QString step = colon < 0 ? line : line.left(colon);
            const QString expected = colon < 0 ? QString() : line.mid(colon + 1).trimmed();
            QCOMPARE(step + ": " + runStep(policy, step, lastHold, now), step + ": " + expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestSlotPolicy)
#include "tst_slotpolicy.moc"
