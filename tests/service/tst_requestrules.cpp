/*
 * Checks the request rules with a data-driven Qt test class. readBoundedInteger runs over a table
 * of JSON values, and a refusal shows up as a thrown Error. printerIdentity, isDetectionRequestId
 * and snapshotSummary are checked directly against fixed inputs. QTEST_GUILESS_MAIN runs the slots
 * without a GUI application.
 */
#include "base/Error.h"
#include "monitoring/AutomaticPrinterSetup.h"
#include "service/PrinterListItem.h"
#include "service/RequestRules.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;

class TestRequestRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void boundedIntegers_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("expected"); // -2: refused
        // Every row passes -1 as the default, so an expected -1 means the absent value fell back
        // to that default rather than being read.
        QTest::newRow("absent gives the default") << QJsonValue(QJsonValue::Undefined) << qint64(50) << qint64(-1);
        QTest::newRow("maximum") << QJsonValue(50) << qint64(50) << qint64(50);
        QTest::newRow("zero") << QJsonValue(0) << qint64(50) << qint64(0);
        // 9007199254740991 is 2^53 − 1, the largest integer a double holds exactly, so this row
        // also requires maxJsonInteger to equal it; the row two below adds one and must be
        // refused.
        QTest::newRow("largest exact integer") << QJsonValue(9007199254740991.0) << maxJsonInteger << maxJsonInteger;
        QTest::newRow("above maximum") << QJsonValue(51) << qint64(50) << qint64(-2);
        QTest::newRow("beyond exact integers") << QJsonValue(9007199254740992.0) << maxJsonInteger << qint64(-2);
        QTest::newRow("fraction") << QJsonValue(2.5) << qint64(50) << qint64(-2);
        QTest::newRow("negative") << QJsonValue(-1) << qint64(50) << qint64(-2);
        QTest::newRow("text") << QJsonValue("5") << qint64(50) << qint64(-2);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(50) << qint64(-2);
        QTest::newRow("boolean") << QJsonValue(true) << qint64(50) << qint64(-2);
    }
    void boundedIntegers()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, maximum);
        QFETCH(qint64, expected);
        // A returned value is compared directly; a throw passes only on rows expecting -2 and only
        // with exactly this error code and message.
        try {
            QCOMPARE(readBoundedInteger(value, -1, maximum), expected);
        } catch (const Error &error) {
            QCOMPARE(expected, qint64(-2));
            QCOMPARE(error, (Error{"invalid-input", "Invalid page or generation"}));
        }
    }

    void identityLowerCasesTheHostOnly()
    {
        // Only the host is lower-cased, and the second call shows a missing port becomes 0 in the
        // "host:port:version" form.
        QCOMPARE(printerIdentity({{"host", "PRN-Office"}, {"port", 161}, {"version", "2c"}}),
                 QString("prn-office:161:2c"));
        QCOMPARE(printerIdentity({{"host", "10.0.0.5"}, {"version", "3"}}), QString("10.0.0.5:0:3"));
    }

    void detectionRequestIds()
    {
        QVERIFY(isDetectionRequestId("0f8fad5b-d9cb-469f-a165-70867728950e"));
        QVERIFY(isDetectionRequestId("{0F8FAD5B-D9CB-469F-A165-70867728950E}"));
        // Refused: an unbalanced brace, one extra digit, no hyphens, the all-zero form, empty text
        // and a trailing newline.
        for (const char *refused : {"{0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                                    "0f8fad5bd9cb469fa16570867728950e", "00000000-0000-0000-0000-000000000000", "",
                                    "0f8fad5b-d9cb-469f-a165-70867728950e\n"})
            QVERIFY2(!isDetectionRequestId(refused), refused);
    }

    void summaryOfNeverPolledPrinter()
    {
        // With no readings, each of the three sections becomes an empty object, and a section that
        // is not an object is replaced the same way.
        QCOMPARE(snapshotSummary({}), (QJsonObject{{"model", QJsonObject()}, {"status", QJsonObject()}, {"supplies", QJsonObject()}}));
        QCOMPARE(snapshotSummary({{"model", "text"}}).value("model"), QJsonValue(QJsonObject()));
    }

    // Long texts are cut and only the first 8 supplies are kept; everything else
    // of the latest readings passes unchanged.
    void summaryKeepsListsSmall()
    {
        QJsonArray supplies;
        for (int i = 0; i < 12; ++i)
            supplies.append(QJsonObject{{"index", QString::number(i)}, {"description", QString(300, QChar('a' + i))}});
        // Supply 1 loses its description, to show below that a missing description comes out as an
        // empty string.
        supplies.replace(1, QJsonObject{{"index", "1"}});
        const QJsonObject model{{"value", QString(2000, 'm')}, {"availability", "available"}, {"observedAt", "x"}};
        const QJsonObject latest{{"attemptedAt", "2026-01-05T09:00:00.000Z"},
                                 {"reachable", true},
                                 {"printCounts", QJsonObject{{"total", 5}}},
                                 {"counters", QJsonObject{{"value", 1}}},
                                 {"model", model},
                                 {"status", QJsonObject{{"value", QJsonObject{{"state", "idle"}}}}},
                                 {"supplies", QJsonObject{{"value", supplies}, {"availability", "available"}}}};
        const QJsonObject summary = snapshotSummary(latest);

        // QJsonObject lists keys in sorted order; "counters" is absent here, so the summary drops
        // it.
        QCOMPARE(summary.keys(), QStringList({"attemptedAt", "model", "printCounts", "reachable", "status", "supplies"}));
        QCOMPARE(summary.value("printCounts"), latest.value("printCounts"));
        // The 2000-character model value is cut to its first 1024 characters.
        QCOMPARE(summary.value("model").toObject().value("value").toString(), QString(1024, 'm'));
        QCOMPARE(summary.value("model").toObject().value("observedAt"), QJsonValue("x"));
        QCOMPARE(summary.value("status"), latest.value("status"));
        const QJsonArray kept = summary.value("supplies").toObject().value("value").toArray();
        QCOMPARE(kept.size(), 8);
        // Each 300-character description is cut to 256, and of the 12 supplies only indexes 0 to 7
        // remain.
        QCOMPARE(kept.at(0).toObject().value("description").toString(), QString(256, 'a'));
        QCOMPARE(kept.at(1).toObject(), (QJsonObject{{"index", "1"}, {"description", ""}}));
        QCOMPARE(kept.at(7).toObject().value("index"), QJsonValue("7"));
        QCOMPARE(summary.value("supplies").toObject().value("availability"), QJsonValue("available"));
    }
};

QTEST_GUILESS_MAIN(TestRequestRules)
#include "tst_requestrules.moc"
