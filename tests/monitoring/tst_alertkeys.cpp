/*
 * Tests evaluateAlerts, which takes the previous alert keys, a printer snapshot and a toner
 * threshold, and returns the current keys plus the messages of newly raised alerts. Helpers build
 * snapshots whose bits, alerts and supplies groups are readings, each with a value and an
 * availability. A group's availability decides whether its keys are recomputed or carried over
 * from the previous list. Tests feed the returned keys back in to follow one printer across
 * several polls.
 */
#include "monitoring/AlertKeys.h"

#include <QtTest>

using namespace kvel;

namespace {

QJsonObject reading(const QJsonValue &value, const QString &availability = QStringLiteral("available"))
{
    // observedAt is always null here; availability defaults to available so that the value is
    // used.
    return {{"value", value}, {"observedAt", QJsonValue()}, {"availability", availability}};
}

QJsonObject issue(const QString &key, const QString &message, const QString &severity)
{
    return {{"key", key}, {"message", message}, {"severity", severity}};
}

// type defaults to 3, which the threshold rows expect to raise an alert at a low enough level.
QJsonObject toner(const QString &index, const QJsonValue &percent, double type = 3)
{
    return {{"index", index}, {"description", "Black Toner"}, {"type", type}, {"percent", percent}};
}

QJsonObject snapshot(bool reachable, const QJsonObject &bits, const QJsonObject &alerts, const QJsonObject &supplies)
{
    return {{"printerId", "p1"},
            {"reachable", reachable},
            {"supplies", supplies},
            {"errors", QJsonObject{{"bits", bits}, {"alerts", alerts}}}};
}

// Collects an array's items as strings; an item that is not a string becomes an empty string.
QStringList strings(const QJsonValue &array)
{
    QStringList list;
    for (const QJsonValue &v : array.toArray())
        list << v.toString();
    return list;
}

const QJsonObject NoPaper = issue("bits:1:5", "No paper", "critical");
// The key made for NoPaper in the bits group: a prefix, the group name, the issue key and the
// severity, joined by colons.
const QString NoPaperKey = QStringLiteral("error:bits:bits:1:5:critical");

} // namespace

class TestAlertKeys : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One printer through a sequence of polls: raise, repeat, offline, back.
    void lifecycleOfKeys()
    {
        const QJsonObject first = snapshot(true, reading(QJsonArray{NoPaper}), reading(QJsonArray{}),
                                           reading(QJsonArray{toner("1.1", 5)}));
        // With no previous keys, both alerts are fresh. Keys come out sorted in every case here,
        // while fresh messages follow the order errors, then supplies.
        QJsonObject result = evaluateAlerts({}, first, 20);
        QCOMPARE(strings(result["keys"]), (QStringList{NoPaperKey, "toner:1.1"}));
        // A toner message is the supply's description followed by the percent remaining.
        QCOMPARE(strings(result["fresh"]), (QStringList{"No paper", "Black Toner: 5% remaining"}));

        // The same snapshot with its own keys fed back in keeps them all but reports nothing
        // fresh.
        result = evaluateAlerts(result["keys"].toArray(), first, 20);
        QCOMPARE(strings(result["keys"]), (QStringList{NoPaperKey, "toner:1.1"}));
        QVERIFY(result["fresh"].toArray().isEmpty());

        const QJsonObject offline = snapshot(false, reading(QJsonValue(), "failed"), reading(QJsonValue(), "failed"),
                                             reading(QJsonValue(), "failed"));
        // Unreachable with every group failed: the earlier keys are kept, and offline is added and
        // reported once.
        result = evaluateAlerts(result["keys"].toArray(), offline, 20);
        QCOMPARE(strings(result["keys"]), (QStringList{NoPaperKey, "offline", "toner:1.1"}));
        QCOMPARE(strings(result["fresh"]), (QStringList{"Printer is unreachable through SNMP"}));
        result = evaluateAlerts(result["keys"].toArray(), offline, 20);
        QVERIFY(result["fresh"].toArray().isEmpty());

        const QJsonObject healthy = snapshot(true, reading(QJsonArray{}), reading(QJsonArray{}), reading(QJsonArray{}));
        // A reachable printer whose groups are all readable and empty clears every key, offline
        // included.
        result = evaluateAlerts(result["keys"].toArray(), healthy, 20);
        QVERIFY(result["keys"].toArray().isEmpty());
        QVERIFY(result["fresh"].toArray().isEmpty());
    }

    // Keys of groups that were not read are carried over; readable groups are recomputed.
    void carryOverPerSource()
    {
        const QJsonArray previous{NoPaperKey, "error:alerts:alert:3:40:warning", "toner:1.1", "custom"};
        const QJsonObject s = snapshot(true, reading(QJsonArray{}), reading(QJsonValue(), "unsupported"),
                                       reading(QJsonValue(), "failed"));
        // Bits was read as empty, so NoPaperKey goes. Alerts is unsupported and supplies failed,
        // so their keys stay. custom belongs to no group and is dropped while the printer is
        // reachable.
        const QJsonObject result = evaluateAlerts(previous, s, 20);
        QCOMPARE(strings(result["keys"]), (QStringList{"error:alerts:alert:3:40:warning", "toner:1.1"}));
        QVERIFY(result["fresh"].toArray().isEmpty());

        // When the printer is unreachable and its groups are empty objects, even custom is carried
        // over and offline is added.
        const QJsonObject unreachable = evaluateAlerts(QJsonArray{"custom"}, snapshot(false, {}, {}, {}), 20);
        QCOMPARE(strings(unreachable["keys"]), (QStringList{"custom", "offline"}));
    }

    void tonerThreshold_data()
    {
        QTest::addColumn<QJsonValue>("percent");
        QTest::addColumn<double>("type");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<bool>("raised");
        // The threshold is inclusive: 20 percent raises at threshold 20, and 21 percent does not.
        QTest::addRow("at threshold") << QJsonValue(20) << 3.0 << 20 << true;
        QTest::addRow("one above") << QJsonValue(21) << 3.0 << 20 << false;
        QTest::addRow("cartridge type") << QJsonValue(10) << 21.0 << 20 << true;
        QTest::addRow("unknown level") << QJsonValue() << 3.0 << 20 << false;
        QTest::addRow("waste toner") << QJsonValue(0) << 4.0 << 20 << false;
        // A type that is not an exact int, whether too large or fractional, never raises an alert.
        QTest::addRow("type beyond int") << QJsonValue(0) << 3e12 << 20 << false;
        QTest::addRow("fractional type") << QJsonValue(0) << 3.5 << 20 << false;
        // With threshold 0, only an empty supply raises.
        QTest::addRow("threshold 0 at 0") << QJsonValue(0) << 3.0 << 0 << true;
        QTest::addRow("threshold 0 at 1") << QJsonValue(1) << 3.0 << 0 << false;
    }
    void tonerThreshold()
    {
        QFETCH(QJsonValue, percent);
        QFETCH(double, type);
        QFETCH(int, threshold);
        QFETCH(bool, raised);
        const QJsonObject s = snapshot(true, reading(QJsonArray{}), reading(QJsonArray{}),
                                       reading(QJsonArray{toner("1.1", percent, type)}));
        QCOMPARE(evaluateAlerts({}, s, threshold)["keys"].toArray().size(), raised ? 1 : 0);
    }

    void duplicatesAndOrdinaryStates()
    {
        const QJsonObject s = snapshot(true, reading(QJsonArray{NoPaper, NoPaper}),
                                       reading(QJsonArray{issue("alert:1:1", "Ready", "warning")}), reading(QJsonArray{}));
        // Two identical NoPaper issues give one key and one message. The Ready alert gives no key,
        // so its previous key is dropped without a fresh message.
        const QJsonObject result = evaluateAlerts(QJsonArray{"error:alerts:alert:1:1:warning"}, s, 20);
        QCOMPARE(strings(result["keys"]), (QStringList{NoPaperKey}));
        QCOMPARE(strings(result["fresh"]), (QStringList{"No paper"}));
    }
};

QTEST_GUILESS_MAIN(TestAlertKeys)
#include "tst_alertkeys.moc"
