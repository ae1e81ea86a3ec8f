/*
 * Data-driven test of summarySupplies: each row gives a supplies array and a limit and expects the
 * indexes of the returned supplies in order. The rows show supplies of types 3, 5, 6 and 21 coming
 * before others, ties keeping input order, types that are not numbers counted as others, and the
 * limit cutting the list. suppliesOf builds rows that differ only in type, and indexesOf reduces
 * the result to the compared list.
 */
#include "core/SupplySummary.h"
#include "tests/support/SampleSnapshots.h"

#include <QJsonObject>
#include <QtTest>

using namespace kvel;

namespace {

// Supplies named by their index, typed as given (an undefined type leaves the member out).
QJsonArray suppliesOf(const QList<std::pair<QString, QJsonValue>> &rows)
{
    QJsonArray supplies;
    for (const auto &[index, type] : rows) {
        // Every supply gets the same percent, so only the type can change the order.
        QJsonObject supply{{"index", index}, {"percent", 50}};
        // Undefined leaves the type member out, while Null is stored as a JSON null member.
        if (!type.isUndefined())
            supply.insert("type", type);
        supplies.append(supply);
    }
    return supplies;
}

QStringList indexesOf(const QJsonArray &supplies)
{
    QStringList indexes;
    for (const QJsonValue &supply : supplies)
        indexes.append(supply.toObject().value("index").toString());
    return indexes;
}

} // namespace

class TestSupplySummary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void markingSuppliesFirst_data()
    {
        QTest::addColumn<QJsonArray>("supplies");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("shown");
        const QJsonArray mfp = test::blackLastSupplies();
        // The same ten supplies give the first 4, the first 8 or, with limit 20, all ten in one
        // order, so the limit only truncates.
        QTest::addRow("black last, fleet row") << mfp << 4 << QStringList{"1.1", "1.2", "1.3", "1.30"};
        QTest::addRow("black last, list item")
            << mfp << 8 << QStringList{"1.1", "1.2", "1.3", "1.30", "1.31", "1.4", "1.5", "1.6"};
        QTest::addRow("room for all") << mfp << 20
                                      << QStringList{"1.1", "1.2", "1.3", "1.30", "1.31", "1.4", "1.5", "1.6", "1.7",
                                                     "1.8"};
        // 3.0 is placed like an integer type, and 9 is the only one left out of the four shown.
        QTest::addRow("toner, ink, cartridges, as numbers")
            << suppliesOf({{"a", 9}, {"b", 3.0}, {"c", 5}, {"d", 6}, {"e", 21}}) << 4
            << QStringList{"b", "c", "d", "e"};
        // Only 21 counts here; "3", null and a missing type rank with 9 as others, and of those a
        // comes first.
        QTest::addRow("types that are no numbers are others")
            << suppliesOf({{"a", 9}, {"b", "3"}, {"c", QJsonValue::Null}, {"d", QJsonValue::Undefined}, {"e", 21}})
            << 2 << QStringList{"e", "a"};
        // Input order is kept, so "1.10" precedes "1.3" instead of being sorted by its numbers.
        QTest::addRow("no types keep index order")
            << suppliesOf({{"1.2", QJsonValue::Undefined}, {"1.10", QJsonValue::Null}, {"1.3", QJsonValue::Undefined}})
            << 2 << QStringList{"1.2", "1.10"};
        QTest::addRow("empty") << QJsonArray() << 4 << QStringList();
        // A limit of 0 gives an empty result even with supplies present.
        QTest::addRow("no room") << mfp << 0 << QStringList();
    }

    void markingSuppliesFirst()
    {
        QFETCH(QJsonArray, supplies);
        QFETCH(int, limit);
        // QTEST compares the indexes with the row's "shown" column.
        QTEST(indexesOf(summarySupplies(supplies, limit)), "shown");
    }
};

QTEST_GUILESS_MAIN(TestSupplySummary)
#include "tst_supplysummary.moc"
