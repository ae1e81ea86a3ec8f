/*
 * Drives PrinterModel against a scripted connection whose collector answers, holds or fails the
 * "printers.list" and "printers.get" requests, and checks the paging, row refreshes, event
 * handling and cell texts that result. Every test starts from init, which opens a fresh connection
 * and builds a new model on its client; cleanup destroys the model before the connection. A
 * typical test installs a responder, calls reload, waits on the loaded signal, then reads the
 * recorded request parameters back from the collector to count page and row requests. ProbeModel
 * exposes createIndex so a test can build indexes past the rows that are loaded.
 */
#include "settings-ui/PrinterModel.h"
#include "tests/settings-ui/WindowTestSupport.h"
#include "tests/support/SampleSnapshots.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kvel;

namespace {

// Reaches rows beyond the page, as a view painting a stale index might.
class ProbeModel : public PrinterModel {
public:
    using PrinterModel::createIndex;
    using PrinterModel::PrinterModel;
};

} // namespace

// Holds one connection and one model per test function; both are rebuilt by init and released by
// cleanup, so no paging or refresh state carries from one test to the next.
class TestPrinterModel : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScriptedConnection> m_c;
    // Built on the client of m_c, so it must be released first and must never outlive m_c.
    std::unique_ptr<ProbeModel> m_model;

    // Returns true once the spy has recorded at least count loaded emissions, or false after 10
    // seconds. The spy counts across the whole test, so callers pass the running total, for
    // example 3 when waiting for the third page.
    bool waitLoaded(QSignalSpy &loaded, int count)
    {
        return QTest::qWaitFor([&] { return loaded.size() >= count; }, 10000);
    }

    // Reads the display text of a cell through the public index(), so the row must be on the
    // current page.
    QString cell(int row, int column) { return m_model->data(m_model->index(row, column)).toString(); }

private Q_SLOTS:
    void init()
    {
        // The scheme is pinned before the model exists, so any colour the model derives comes from
        // the light scheme.
        qputenv("KVEL_COLOR_SCHEME", "light");
        m_c = std::make_unique<test::ScriptedConnection>();
        // QVERIFY inside init aborts the test function if the scripted connection fails to open.
        QVERIFY(m_c->open());
        m_model = std::make_unique<ProbeModel>(m_c->client);
    }

    void cleanup()
    {
        // Model first: it was built from the connection's client, and this order keeps it from
        // outliving that connection.
        m_model.reset();
        m_c.reset();
    }

    // 51 printers: a full first page, one on the second, back again.
    void pagesOfFifty()
    {
        // The responder builds each reply from the request's own params over a fleet of 51, so
        // pages follow whatever cursor the model sends.
        m_c->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 51);
        });
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        // With a page size of 50, 51 printers give a first page of 50 and a second page of 1.
        QCOMPARE(m_model->rowCount(), 50);
        QVERIFY(m_model->hasNextPage());
        QVERIFY(!m_model->hasPreviousPage());
        // Checked by the request count staying at 1 on the next line.
        m_model->previousPage(); // on the first page: nothing
        QCOMPARE(m_c->collector.paramsOf("printers.list").size(), 1);

        m_model->fetchMore(QModelIndex());
        // If this second call were not dropped, three list requests would be recorded instead of
        // two.
        m_model->fetchMore(QModelIndex()); // dropped while the page loads
        QVERIFY(waitLoaded(loaded, 2));
        QCOMPARE(m_c->collector.paramsOf("printers.list").size(), 2);
        // The next-page cursor is the offset after the rows already seen: 0 + 50 = 50, with the
        // limit unchanged at 50.
        QCOMPARE(m_c->collector.paramsOf("printers.list").last(), (QJsonObject{{"cursor", 50}, {"limit", 50}}));
        QCOMPARE(m_model->rowCount(), 1);
        // Ids are numbered from 1, so the only row on the second page is p51.
        QCOMPARE(m_model->printerAt(0).value("id").toString(), QStringLiteral("p51"));
        QVERIFY(!m_model->hasNextPage());
        QVERIFY(m_model->hasPreviousPage());

        m_model->previousPage();
        QVERIFY(waitLoaded(loaded, 3));
        // Going back from cursor 50 requests cursor 0, the start of the page before it.
        QCOMPARE(m_c->collector.paramsOf("printers.list").last().value("cursor").toInteger(), 0);
        QCOMPARE(m_model->rowCount(), 50);
    }

    // Exactly fifty: the next page arrives empty with the cursor sent back.
    void fullLastPageThenEmpty()
    {
        // With exactly 50 printers the first page is full, so the model still offers a next page
        // until that page comes back empty.
        m_c->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 50);
        });
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        QVERIFY(m_model->hasNextPage());
        m_model->fetchMore(QModelIndex());
        QVERIFY(waitLoaded(loaded, 2));
        QCOMPARE(m_model->rowCount(), 0);
        QVERIFY(!m_model->hasNextPage());
    }

    void failuresKeepThePage_data()
    {
        // One row fails the next page with an error reply; the other answers it with more items
        // than a page may hold.
        QTest::addColumn<bool>("tooLarge");
        QTest::addRow("error reply") << false;
        QTest::addRow("51 items") << true;
    }

    void failuresKeepThePage()
    {
        QFETCH(bool, tooLarge);
        m_c->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            // A fleet of 60 makes the first page full and announces a second page for fetchMore to
            // request.
            return test::listPage(params, 60);
        });
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        QSignalSpy errors(m_model.get(), &PrinterModel::error);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));

        if (tooLarge)
            m_c->collector.respond("printers.list", [](const QJsonObject &) -> Result<QJsonObject> {
                QJsonArray items;
                // Rows 51 to 101 inclusive are 51 items, one more than the page limit of 50.
                for (int row = 51; row <= 101; ++row)
                    items.append(test::listItem(row));
                return QJsonObject{{"items", items}, {"cursor", 101}, {"hasMore", true}};
            });
        else
            m_c->collector.fail("printers.list", Error{"storage", "Local storage operation failed"});
        // The next-page request is the one that fails; the first page of 50 is already shown.
        m_model->fetchMore(QModelIndex());
        QVERIFY(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 10000));
        QCOMPARE(errors.first().first().toString(),
                 tooLarge ? QStringLiteral("Printer page is too large") : QStringLiteral("Local storage operation failed"));
        // Waiting for the connection to settle first means no late reply can change the signal
        // counts checked below.
        QVERIFY(m_c->settle());
        // An error reply still ends in a loaded emission, so the count reaches 2; a page rejected
        // as too large emits none and the count stays at 1.
        QCOMPARE(loaded.size(), tooLarge ? 1 : 2);
        QVERIFY(!m_model->isLoading());
        // Either way the first page stays on screen: 50 rows starting at p1, with the next page
        // still offered.
        QCOMPARE(m_model->rowCount(), 50);
        QCOMPARE(m_model->printerAt(0).value("id").toString(), QStringLiteral("p1"));
        QVERIFY(m_model->hasNextPage());
        // The cursor pushed for the failed page stays; Previous page loads the one below it.
        QVERIFY(m_model->hasPreviousPage());
        m_c->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 60);
        });
        m_model->previousPage();
        // Waits for exactly one more loaded emission than have been seen so far, since the earlier
        // count differs between the two data rows.
        QVERIFY(waitLoaded(loaded, loaded.size() + 1));
        QCOMPARE(m_c->collector.paramsOf("printers.list").last().value("cursor").toInteger(), 0);
    }

    void hasMoreNeedsAGrowingCursor()
    {
        // hasMore is true, but the returned cursor 0 does not move past the page just read, so no
        // next page is offered.
        m_c->collector.reply("printers.list", {{"items", QJsonArray{test::listItem(7)}}, {"cursor", 0}, {"hasMore", true}});
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        QVERIFY(!m_model->hasNextPage());
    }

    // A refreshed row keeps the toners of a printer that numbers them after its other
    // supplies (its "printers.get" result lists every supply in index order).
    void refreshedRowKeepsTonersNumberedLast()
    {
        m_c->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            // A single printer, p1, fills the page, so the refreshed printer is row 0.
            return test::listPage(params, 1);
        });
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        QSignalSpy changed(m_model.get(), &QAbstractItemModel::dataChanged);
        // The "printers.get" reply carries supplies whose black toner indexes sort after the other
        // supplies.
        m_c->collector.reply("printers.get", {{"config", QJsonObject{{"id", "p1"}, {"name", "MFP"}}},
                                            {"snapshot", test::snapshotWith(test::blackLastSupplies())}});
        m_model->updatePrinter("p1");
        QVERIFY(QTest::qWaitFor([&] { return !changed.isEmpty(); }, 10000));
        QStringList kept;
        for (const QJsonValue &supply :
             m_model->printerAt(0).value("snapshot").toObject().value("supplies").toObject().value("value").toArray())
            kept << supply.toObject().value("index").toString();
        // The expected indexes run in text order, so 1.30 and 1.31 fall between 1.3 and 1.4; the
        // toners are expected to survive the refresh under those indexes.
        QCOMPARE(kept, (QStringList{"1.1", "1.2", "1.3", "1.30", "1.31", "1.4", "1.5", "1.6"}));
    }

    // A changed printer is refreshed in place; a refresh that a page load overtook
    // is dropped, and one for a removed printer reloads the page.
    void rowRefresh()
    {
        m_c->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 3);
        });
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        QSignalSpy changed(m_model.get(), &QAbstractItemModel::dataChanged);

        // p9 is not among the three rows, so the model sends no "printers.get" at all.
        m_model->updatePrinter("p9"); // not on the page
        QVERIFY(m_c->settle());
        QCOMPARE(m_c->collector.paramsOf("printers.get").size(), 0);

        // A 300-character description, to check the kept supply is cut to 256 characters.
        const QJsonObject longName{{"description", QString(300, QChar('x'))}, {"percent", 40}};
        QJsonArray nine;
        for (int i = 0; i < 9; ++i)
            nine.append(i == 0 ? longName : test::supply("Cyan", 50));
        QJsonObject snapshot = test::snapshotWith(nine);
        // Without printCounts, the row summary stores printCounts as null and column 3 falls back
        // to a dash.
        snapshot.remove("printCounts");
        // credentialMode "session" surfaces as "This session only" in column 5, and the reply
        // carries no canPoll, so the row stores canPoll as null.
        m_c->collector.reply("printers.get", {{"config", QJsonObject{{"id", "p2"}, {"name", "Renamed"}, {"host", "10.0.0.2"}}},
                                            {"snapshot", snapshot},
                                            {"credentialMode", "session"}});
        m_model->updatePrinter("p2");
        QVERIFY(QTest::qWaitFor([&] { return !changed.isEmpty(); }, 10000));
        // The dataChanged range spans row 1 from column 0 to column 5, so the whole row of p2
        // repaints.
        QCOMPARE(changed.first().at(0).toModelIndex(), m_model->index(1, 0));
        QCOMPARE(changed.first().at(1).toModelIndex(), m_model->index(1, 5));
        const QJsonObject row = m_model->printerAt(1);
        QCOMPARE(row.value("name").toString(), QStringLiteral("Renamed"));
        QCOMPARE(row.value("canPoll"), QJsonValue(QJsonValue::Null));
        const QJsonObject summary = row.value("snapshot").toObject();
        QCOMPARE(summary.value("printCounts"), QJsonValue(QJsonValue::Null));
        const QJsonArray kept = summary.value("supplies").toObject().value("value").toArray();
        // Nine supplies were sent and eight are kept.
        QCOMPARE(kept.size(), 8);
        QCOMPARE(kept.first().toObject().value("description").toString().size(), 256);
        QCOMPARE(cell(1, 5), QStringLiteral("This session only"));
        QCOMPARE(cell(1, 3), QStringLiteral("—"));
        QCOMPARE(cell(1, 2), QStringLiteral("Idle"));

        // Overtaken by a page load.
        m_c->collector.hold("printers.get");
        m_model->updatePrinter("p3");
        // Two requests in total: the earlier one for p2 plus the held one for p3, which is held
        // index 0.
        QVERIFY(m_c->collector.waitForRequests("printers.get", 2));
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 2));
        changed.clear();
        // The held p3 reply lands only after the page reload has finished, so it must not touch
        // the new rows.
        m_c->collector.answerHeld("printers.get", 0,
                                QJsonObject{{"config", QJsonObject{{"id", "p3"}, {"name", "Late"}}}, {"snapshot", QJsonObject()}});
        QVERIFY(m_c->settle());
        QVERIFY(changed.isEmpty());
        // Row 2 keeps its name from the reload instead of the late "Late" reply.
        QCOMPARE(m_model->printerAt(2).value("name").toString(), QStringLiteral("Printer 3"));

        // Removed meanwhile: the page on screen is read again.
        m_c->collector.hold("printers.get", false);
        // A not-found failure of a row read makes the model re-read the page on screen, cursor 0
        // here, rather than patch the row.
        m_c->collector.fail("printers.get", Error{"not-found", "Printer was removed"});
        m_model->updatePrinter("p1");
        QVERIFY(waitLoaded(loaded, 3));
        QCOMPARE(m_c->collector.paramsOf("printers.list").last().value("cursor").toInteger(), 0);
    }

    // What a "printer.changed" event costs: only a new printer on a page with
    // room, or a removed one on the page, reloads it; a change of a printer on the
    // page refreshes that row; anything about printers elsewhere sends nothing.
    void printerEvents_data()
    {
        // The fleet size sets the page contents; pageLoads and rowLoads count the requests the
        // event may add after the first page.
        QTest::addColumn<int>("fleet");
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<int>("pageLoads");
        QTest::addColumn<int>("rowLoads");
        QTest::addRow("added, page with room") << 3 << QJsonObject{{"id", "p4"}, {"added", true}} << 1 << 0;
        // With 60 printers the first page already holds 50, so a new p61 cannot land on it and
        // nothing is sent.
        QTest::addRow("added, full page") << 60 << QJsonObject{{"id", "p61"}, {"added", true}} << 0 << 0;
        QTest::addRow("removed from the page") << 3 << QJsonObject{{"id", "p2"}, {"removed", true}} << 1 << 0;
        // p55 lies beyond the first 50, so its removal does not affect the page.
        QTest::addRow("removed elsewhere") << 60 << QJsonObject{{"id", "p55"}, {"removed", true}} << 0 << 0;
        QTest::addRow("changed on the page") << 3 << QJsonObject{{"id", "p2"}} << 0 << 1;
        QTest::addRow("changed elsewhere") << 60 << QJsonObject{{"id", "p55"}} << 0 << 0;
    }

    void printerEvents()
    {
        QFETCH(int, fleet);
        QFETCH(QJsonObject, event);
        QFETCH(int, pageLoads);
        QFETCH(int, rowLoads);
        m_c->collector.respond("printers.list", [fleet](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, fleet);
        });
        // Any row read is answered with printer 2's list item and an empty snapshot.
        m_c->collector.reply("printers.get", {{"config", test::listItem(2)}, {"snapshot", QJsonObject()}});
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        m_model->printerChanged(event);
        QVERIFY(m_c->settle());
        // The 1 is the initial reload; the rest must come from the event alone.
        QCOMPARE(m_c->collector.paramsOf("printers.list").size(), 1 + pageLoads);
        QCOMPARE(m_c->collector.paramsOf("printers.get").size(), rowLoads);
    }

    // Polls end in bursts: every changed row of a burst is read again, though the
    // client carries only a few requests at a time.
    void burstOfRowChanges()
    {
        m_c->collector.respond("printers.list", [](const QJsonObject &params) -> Result<QJsonObject> {
            return test::listPage(params, 50);
        });
        m_c->collector.respond("printers.get", [](const QJsonObject &params) -> Result<QJsonObject> {
            // The printer number comes from the id with its leading "p" dropped: "p7" gives
            // listItem(7).
            QJsonObject config = test::listItem(params.value("id").toString().mid(1).toInt());
            config.insert("name", "Polled");
            return QJsonObject{{"config", config}, {"snapshot", test::snapshotWith({})}};
        });
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        // Twelve distinct changes on a page of 50 arrive at once, more than the client carries at
        // a time.
        for (int row = 1; row <= 12; ++row)
            m_model->printerChanged(QJsonObject{{"id", QStringLiteral("p%1").arg(row)}});
        m_model->printerChanged(QJsonObject{{"id", "p12"}}); // already waiting: read once
        // Row 11 holds p12, the last of the burst, so this waits until the final refresh has
        // landed.
        QTRY_COMPARE(m_model->printerAt(11).value("name").toString(), QStringLiteral("Polled"));
        QVERIFY(m_c->settle());
        for (int row = 0; row < 12; ++row)
            QCOMPARE(cell(row, 0), QStringLiteral("Polled"));
        // Row 12 (p13) had no event and keeps its list name.
        QCOMPARE(cell(12, 0), QStringLiteral("Printer 13"));
        // Thirteen events produced twelve reads, because the second p12 arrived while p12 was
        // still waiting.
        QCOMPARE(m_c->collector.paramsOf("printers.get").size(), 12);
    }

    // Changes heard while the first page is on its way are not lost, whether that
    // page was read before them or never came: it loads once more, however many came.
    void changesWhileThePageLoads_data()
    {
        QTest::addColumn<QJsonArray>("events");
        QTest::addColumn<int>("fleetAfter");
        QTest::addColumn<bool>("pageFails");
        // An added printer plus two changes of the same printer; the page is still expected to
        // load only once more.
        const QJsonArray addedAndChanged{QJsonObject{{"id", "p3"}, {"added", true}}, QJsonObject{{"id", "p1"}},
                                         QJsonObject{{"id", "p1"}}};
        QTest::addRow("added and changed, page read before") << addedAndChanged << 3 << false;
        QTest::addRow("added and changed, page failed") << addedAndChanged << 3 << true;
        QTest::addRow("changed, page read before") << QJsonArray{QJsonObject{{"id", "p1"}}} << 2 << false;
    }

    void changesWhileThePageLoads()
    {
        QFETCH(QJsonArray, events);
        QFETCH(int, fleetAfter);
        QFETCH(bool, pageFails);
        // Holding the list request keeps the first page in flight while the events arrive.
        m_c->collector.hold("printers.list");
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(m_c->collector.waitForRequests("printers.list", 1));
        for (const QJsonValue &event : events)
            m_model->printerChanged(event.toObject());

        m_c->collector.hold("printers.list", false);
        // Later list requests see the fleet after the events and rename the first printer, so rows
        // from the follow-up load are told apart from the held reply.
        m_c->collector.respond("printers.list", [fleetAfter](const QJsonObject &params) -> Result<QJsonObject> {
            QJsonObject page = test::listPage(params, fleetAfter);
            QJsonArray items = page.value("items").toArray();
            QJsonObject first = items.first().toObject();
            first.insert("name", "Renamed");
            items.replace(0, first);
            page.insert("items", items);
            return page;
        });
        // The held first page either times out or returns two printers read from cursor 0.
        m_c->collector.answerHeld("printers.list", 0,
                                  pageFails ? Result<QJsonObject>(Error{"timeout", "Local request timed out"})
                                            : Result<QJsonObject>(test::listPage({{"cursor", 0}}, 2)));
        QVERIFY(waitLoaded(loaded, 2));
        QVERIFY(m_c->settle());
        // Exactly two list requests: the held one and a single follow-up, however many events
        // came.
        QCOMPARE(m_c->collector.paramsOf("printers.list").size(), 2);
        QCOMPARE(m_model->rowCount(), fleetAfter);
        QCOMPARE(cell(0, 0), QStringLiteral("Renamed"));
        // The last row is the newest printer when one was added: with fleetAfter 3 it reads
        // "Printer 3".
        QCOMPARE(cell(fleetAfter - 1, 0), QStringLiteral("Printer %1").arg(fleetAfter));
    }

    // Replies of page requests that a newer one replaced never land.
    void staleSequenceDropped()
    {
        m_c->collector.hold("printers.list");
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(m_c->collector.waitForRequests("printers.list", 1));
        m_model->reload(); // owed, not sent: a page request is in flight
        QVERIFY(m_c->settle());
        // One held request means the second reload has not been sent while the first is in flight.
        QCOMPARE(m_c->collector.heldCount("printers.list"), 1);
        m_c->collector.answerHeld("printers.list", 0, test::listPage({{"cursor", 0}}, 2));
        QVERIFY(waitLoaded(loaded, 1));
        // Both rows come from the answered held reply.
        QCOMPARE(m_model->rowCount(), 2);
    }

    void texts_data()
    {
        // Each row gives a snapshot, the column to read and the text expected in that cell.
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        // A supply without a percent reads "unknown", and 12.7 is shown as 12%, cut down rather
        // than rounded.
        const QJsonArray supplies{test::supply("Black", 45), test::supply("Drum", QJsonValue()), test::supply("Cyan", 12.7)};
        QTest::addRow("supplies") << test::snapshotWith(supplies) << 4 << "Black 45% · Drum unknown · Cyan 12%";
        QJsonObject stale = test::snapshotWith(supplies);
        // A supplies reading whose availability is "failed" keeps its last value and gains a
        // "stale" suffix.
        stale.insert("supplies", test::reading(QJsonArray{test::supply("Black", 45)}, "failed"));
        QTest::addRow("stale supplies") << stale << 4 << "Black 45% · stale";
        QTest::addRow("no supplies") << test::snapshotWith({}) << 4 << "Unavailable";
        QTest::addRow("total") << test::snapshotWith({}) << 3 << "123456 impressions";
        QJsonObject failedTotal = test::snapshotWith({});
        // A failed total carrying only a unit reads as 0 of that unit, marked stale.
        failedTotal.insert("printCounts", QJsonObject{{"total", test::reading(QJsonObject{{"unit", "pages"}}, "failed")}});
        QTest::addRow("failed total") << failedTotal << 3 << "0 pages · stale";
        // A snapshot with no printCounts at all shows a dash in column 3.
        QTest::addRow("no total") << QJsonObject{{"attemptedAt", "x"}} << 3 << "—";
    }

    void texts()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(int, column);
        QFETCH(QString, text);
        QJsonObject item = test::listItem(1, snapshot);
        // One item with hasMore false, so the page holds exactly row 0.
        m_c->collector.reply("printers.list", {{"items", QJsonArray{item}}, {"cursor", 1}, {"hasMore", false}});
        QSignalSpy loaded(m_model.get(), &PrinterModel::loaded);
        m_model->reload();
        QVERIFY(waitLoaded(loaded, 1));
        QCOMPARE(cell(0, column), text);
        // The tooltip and accessible text repeat the display text, and no cell carries a
        // decoration.
        QCOMPARE(m_model->data(m_model->index(0, column), Qt::ToolTipRole).toString(), text);
        QCOMPARE(m_model->data(m_model->index(0, column), Qt::AccessibleTextRole).toString(), text);
        QVERIFY(!m_model->data(m_model->index(0, column), Qt::DecorationRole).isValid());
    }

    void emptyRowsAndHeaders()
    {
        // Row 7 of an empty page reads as an empty row object.
        const QStringList empty{"", "", "Awaiting reading", "—", "Unavailable", ""};
        // createIndex builds row 7 on a model that has loaded nothing; the expected texts are
        // those of an empty row object.
        for (int column = 0; column < 6; ++column)
            QCOMPARE(m_model->data(m_model->createIndex(7, column)).toString(), empty[column]);
        QCOMPARE(m_model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Status"));
        // Headers have text only for the horizontal display role.
        QVERIFY(!m_model->headerData(2, Qt::Vertical).isValid());
        QVERIFY(!m_model->headerData(2, Qt::Horizontal, Qt::ToolTipRole).isValid());
        QCOMPARE(m_model->columnCount(), 6);
        // A valid parent has no columns, so the model stays a flat table.
        QCOMPARE(m_model->columnCount(m_model->createIndex(0, 0)), 0);
    }
};

// QTEST_MAIN supplies main, which builds the application object and runs every private slot as a
// test.
QTEST_MAIN(TestPrinterModel)
#include "tst_printermodel.moc"
