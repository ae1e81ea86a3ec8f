/*
 * Verifies that a PrinterChangeBatch on a scripted collector's server sends one "printer.changed"
 * notification per distinct id, in first-added order, to a connected IpcClient, and that ids
 * removed by clear() before sending never reach it.
 */
#include "ipc/IpcClient.h"
#include "service/PrinterChangeBatch.h"
#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kvel;

class TestPrinterChangeBatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Polls announced together, each printer once and in poll order; what a
    // stopping collector clears never goes out.
    void announcesEachPolledPrinterOnce()
    {
        test::TempDataDir temp;
        test::ScriptedCollector collector;
        QVERIFY(collector.listen(temp.filePath("data"), SecureBytes(QByteArray(32, 'k'))));
        IpcClient window;
        QVERIFY(collector.connectClient(window));
        QSignalSpy events(&window, &IpcClient::notification);
        PrinterChangeBatch batch(collector.server());

        // The second "b" merges into its first place, so three events are expected here, not four.
        for (const char *id : {"b", "a", "b", "c"})
            batch.add(QLatin1String(id));
        QTRY_COMPARE(events.size(), 3);
        // "dropped" is cleared before the batch sends; the total of exactly four events and the
        // final id list show it was never announced.
        batch.add("dropped");
        batch.clear();
        batch.add("d");
        QTRY_COMPARE(events.size(), 4);
        QStringList ids;
        for (const QList<QVariant> &event : events) {
            QCOMPARE(event.at(0).toString(), QStringLiteral("printer.changed"));
            // Each payload carries only its "id" member.
            QCOMPARE(event.at(1).value<Json>().size(), 1);
            ids.append(event.at(1).value<Json>().value("id").toString());
        }
        QCOMPARE(ids, (QStringList{"b", "a", "c", "d"}));
    }
};

QTEST_MAIN(TestPrinterChangeBatch)
#include "tst_printerchangebatch.moc"
