/*
 * Drives the email notifications page through scripted replies and checks its delivery history:
 * state labels, paging, row and tooltip formats, the overflow line, the empty view, retries with
 * their duplicate question, and how selection and focus follow a delivery across reloads.
 * HistoryPage holds one page on a scripted connection, and init builds a fresh one for each test.
 * Tests script the history and retry replies first and then call open, because the page is only
 * created there. Notifying email.changed makes the page request email.history again and take
 * whatever reply is scripted at that moment.
 */
#include "settings-ui/EmailNotifications.h"
#include "tests/settings-ui/EmailTestSupport.h"
#include "tests/settings-ui/WindowHarness.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QtTest>

using namespace kvel;

namespace {

// One page under test on a scripted connection, with the scripted email service built over the
// same collector, so the replies set on collector are what the page receives.
struct HistoryPage : test::ScriptedConnection {
    HistoryPage()
        : service(collector)
    {
    }
    // The connection is closed before the page is destroyed explicitly; left to member order
    // alone, the page would go first and the inherited connection only afterwards.
    ~HistoryPage()
    {
        client.close();
        page.reset();
    }

    // The page is made here, not in the constructor, so replies scripted beforehand are in place
    // for its first requests. Returns false if the base open fails, skipping the wait, or if the
    // save button is not enabled within 10000 ms.
    bool open()
    {
        page = std::make_unique<EmailNotifications>(client);
        page->show();
        return ScriptedConnection::open()
            && QTest::qWaitFor([this] { return page->findChild<QPushButton *>("emailSave")->isEnabled(); }, 10000);
    }
    // A history of the given rows, in one page.
    void serve(const QJsonArray &rows, int overflowCount = 0)
    {
        // Replaces the scripted email.history reply. A nextCursor of 0 leaves no older page, and
        // overflowCount feeds the overflow line, e.g. 3 gives "3 incidents were dropped".
        collector.reply("email.history", {{"rows", rows}, {"nextCursor", 0}, {"overflowCount", overflowCount}});
    }
    QTableWidget *table() const { return page->findChild<QTableWidget *>("emailHistory"); }
    QPushButton *older() const { return page->findChild<QPushButton *>("emailHistoryNext"); }
    QPushButton *retry() const { return page->findChild<QPushButton *>("emailRetry"); }
    QString notice() const { return page->findChild<QLabel *>("emailNotice")->text(); }
    QString overflow() const { return page->findChild<QLabel *>("emailOverflow")->text(); }
    // Texts of every column of a row, left to right; each cell must hold an item, since a missing
    // one is dereferenced.
    QStringList rowTexts(int row) const
    {
        QStringList texts;
        for (int column = 0; column < table()->columnCount(); ++column)
            texts.append(table()->item(row, column)->text());
        return texts;
    }
    // Number of requests of that method the collector has recorded so far, e.g. for email.history
    // the first load plus each reload.
    int count(const QString &method) const { return int(collector.paramsOf(method).size()); }

    test::ScriptedEmailService service;
    // Null until open; reset by the destructor after the connection is closed.
    std::unique_ptr<EmailNotifications> page;
};

// A delivery row with the given row number and state; its id, read back from UserRole, is "d" and
// the row number, e.g. row 3 gives "d3".
QJsonObject withState(qint64 row, const QString &state)
{
    return test::deliveryRow(row, state);
}

} // namespace

// Each test gets a new HistoryPage from init and loses it in cleanup, so no scripted reply or page
// state carries over.
class TestDeliveryHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<HistoryPage> h;

private Q_SLOTS:
    // Fixes the zone so epoch seconds such as nextAt 1767607200 render as the same wall time,
    // 10:00:00, on every machine.
    void initTestCase() { qputenv("TZ", "UTC"); }
    void init()
    {
        qputenv("KVEL_COLOR_SCHEME", "light");
        h = std::make_unique<HistoryPage>();
    }
    void cleanup() { h.reset(); }

    void stateTexts_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("queued") << "queued" << "Queued";
        QTest::newRow("sending") << "sending" << "Sending";
        QTest::newRow("accepted") << "accepted" << "Accepted by SMTP";
        QTest::newRow("retry-scheduled") << "retry-scheduled" << "Retry scheduled";
        QTest::newRow("failed") << "failed" << "Failed";
        QTest::newRow("unconfirmed") << "unconfirmed" << "Unconfirmed";
        QTest::newRow("cancelled") << "cancelled" << "Cancelled";
        QTest::newRow("expired") << "expired" << "Expired";
        // Matching is case-sensitive: "Accepted" is no known state, so it comes back unchanged.
        QTest::newRow("case kept") << "Accepted" << "Accepted";
        QTest::newRow("empty") << "" << "";
    }
    void stateTexts()
    {
        QFETCH(QString, state);
        QFETCH(QString, text);
        QCOMPARE(deliveryStateText(state), text);
    }

    // 51 deliveries: fifty on the first page, the oldest alone on the second.
    void paging()
    {
        // Every request is answered from 51 deliveries according to its own params, so the second
        // page depends on the cursor the page sends.
        h->collector.respond("email.history", [](const QJsonObject &params) { return test::historyPage(params, 51); });
        QVERIFY(h->open());
        QTRY_COMPARE(h->table()->rowCount(), 50);
        QVERIFY(h->older()->isEnabled());
        // Newest first: the top row is d51, so the first page runs from d51 down to d2.
        QCOMPARE(h->table()->item(0, 0)->data(Qt::UserRole).toString(), QStringLiteral("d51"));

        h->older()->click();
        QTRY_COMPARE(h->table()->rowCount(), 1);
        // The cursor is the row number of the last row shown: 51 down to 2 is fifty rows, so
        // afterRow is 2, with the page size of 50.
        QCOMPARE(h->collector.paramsOf("email.history").last(), (QJsonObject{{"afterRow", 2}, {"limit", 50}}));
        QCOMPARE(h->table()->item(0, 0)->data(Qt::UserRole).toString(), QStringLiteral("d1"));
        // With d1, the last delivery, shown, Older turns off.
        QVERIFY(!h->older()->isEnabled());
    }

    // Rows as the table shows them, their tooltips and what the retry reads.
    void rowFormat()
    {
        // Four rows cover the column fallbacks: no printer name, no conditions and a zero creation
        // time, 33 conditions, and markup in a name with no attempt count.
        QJsonObject unnamed = withState(4, "retry-scheduled");
        unnamed.remove("printerName");
        unnamed["nextAt"] = 1767607200;
        unnamed["attempt"] = 3;
        unnamed["error"] = "connect timed out";
        QJsonObject bare = withState(3, "failed");
        bare["conditions"] = QJsonArray();
        bare["nextAt"] = 1767607200;
        bare["createdAt"] = 0;
        bare["error"] = "recipient";
        QJsonArray many;
        for (int i = 1; i <= 32; ++i)
            many.append(QJsonObject{{"event", "other-fault"}, {"message", QStringLiteral("Fault %1").arg(i)}});
        many.append(QJsonObject{{"message", "5 additional events"}});
        QJsonObject crowded = withState(2, "sending");
        crowded["conditions"] = many;
        QJsonObject oddName = withState(1, "accepted");
        oddName["printerName"] = "<b>Lab</b>";
        oddName.remove("attempt");
        h->serve({unnamed, bare, crowded, oddName}, 3);
        QVERIFY(h->open());
        QTRY_COMPARE(h->table()->rowCount(), 4);

        // Columns: printer and its events on two lines, recipient, creation time, state label,
        // attempt, next attempt, reason. Without printerName the first line falls back to p1.
        QCOMPARE(h->rowTexts(0), (QStringList{"p1\nBlack toner low (5%)", "ops@example.com", "2026-01-05 09:00:04",
                                              "Retry scheduled", "3", "2026-01-05 10:00:00", "connect timed out"}));
        // A failed row shows no next attempt even with nextAt set, a createdAt of 0 shows no time,
        // empty conditions leave a bare second line, and the "recipient" code becomes a sentence
        // for the user.
        QCOMPARE(h->rowTexts(1), (QStringList{"Front desk\n", "ops@example.com", "", "Failed", "1", "",
                                              "The SMTP server refused a recipient address. Check the recipients."}));
        // All 33 conditions are joined with "; " uncut, including the last one, which has a
        // message but no event.
        const QString crowdedText = h->rowTexts(2).first();
        QVERIFY(crowdedText.startsWith("Front desk\nFault 1; Fault 2; "));
        QVERIFY(crowdedText.endsWith("; Fault 32; 5 additional events"));
        // Markup in a name is shown as literal text, and a missing attempt reads "0".
        QCOMPARE(h->rowTexts(3).mid(0, 5), (QStringList{"<b>Lab</b>\nBlack toner low (5%)", "ops@example.com",
                                                        "2026-01-05 09:00:01", "Accepted by SMTP", "0"}));
        // The reason cell repeats the reason as its tooltip; column 0 keeps the delivery's id
        // under UserRole and its state under UserRole + 1.
        QCOMPARE(h->table()->item(0, 6)->toolTip(), QStringLiteral("connect timed out"));
        QCOMPARE(h->table()->item(1, 0)->data(Qt::UserRole + 1).toString(), QStringLiteral("failed"));
        QCOMPARE(h->table()->item(1, 0)->data(Qt::UserRole).toString(), QStringLiteral("d3"));
        // Three dropped incidents give the plural wording; one gives the singular below.
        QCOMPARE(h->overflow(), QStringLiteral("Queue limit reached: 3 incidents were dropped. Monitoring continued."));

        // The next page replaces everything; no dropped incidents clear the line.
        h->serve({}, 1);
        h->collector.notify("email.changed");
        QTRY_COMPARE(h->overflow(), QStringLiteral("Queue limit reached: 1 incident was dropped. Monitoring continued."));
        QCOMPARE(h->table()->rowCount(), 0);
        h->serve({}, 0);
        h->collector.notify("email.changed");
        QTRY_COMPARE(h->overflow(), QString());
        QVERIFY(!h->older()->isEnabled());
    }

    // A failed page leaves the table as it was.
    void failedPageKeepsTable()
    {
        h->serve({withState(1, "failed")});
        QVERIFY(h->open());
        QTRY_COMPARE(h->table()->rowCount(), 1);
        // From now on every history request fails with this error; the notify makes the page ask
        // again.
        h->collector.fail("email.history", Error{"size-limit", "Stored record exceeds limit"});
        h->collector.notify("email.changed");
        QTRY_COMPARE(h->notice(), QStringLiteral("Stored record exceeds limit"));
        QCOMPARE(h->table()->rowCount(), 1);
    }

    void retry_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("answer"); // the duplicate question's answer; 0: no question
        QTest::addColumn<QJsonValue>("acknowledge"); // null: nothing sent
        QTest::addColumn<QString>("notice");
        // A failed delivery is retried straight away, without the question, sending
        // acknowledgeDuplicate false.
        QTest::newRow("failed") << "failed" << 0 << QJsonValue(false) << "Notification queued for retry";
        QTest::newRow("unconfirmed, yes") << "unconfirmed" << int(QMessageBox::Yes) << QJsonValue(true)
                                          << "Notification queued for retry";
        QTest::newRow("unconfirmed, no") << "unconfirmed" << int(QMessageBox::No) << QJsonValue() << "";
        QTest::newRow("accepted") << "accepted" << 0 << QJsonValue() << "";
        QTest::newRow("retry-scheduled") << "retry-scheduled" << 0 << QJsonValue() << "";
    }

    // Only a failed or unconfirmed delivery is offered for a retry, an unconfirmed
    // one retried only after the user accepted a possible duplicate.
    void retry()
    {
        QFETCH(QString, state);
        QFETCH(int, answer);
        QFETCH(QJsonValue, acknowledge);
        QFETCH(QString, notice);
        // The row under test is d1, below an accepted d2; the retry request is scripted to
        // succeed.
        h->serve({withState(2, "accepted"), withState(1, state)});
        h->collector.reply("email.retry", {{"queued", true}});
        QVERIFY(h->open());
        QTRY_COMPARE(h->table()->rowCount(), 2);
        // Nothing is picked on load, so Retry starts disabled.
        QVERIFY(!h->retry()->isEnabled());

        QString question;
        Qt::TextFormat format = Qt::AutoText;
        QMessageBox::StandardButton preselected = QMessageBox::NoButton;
        // Arms the answer to the next question box and captures its text, format and default
        // button.
        if (answer != 0)
            test::WindowHarness::answerQuestion(QMessageBox::StandardButton(answer), &question, &format, &preselected);
        h->table()->selectRow(1);
        // Only failed and unconfirmed rows enable Retry; the click below still happens for the
        // other states, to show it sends nothing.
        QCOMPARE(h->retry()->isEnabled(), state == "failed" || state == "unconfirmed");
        h->retry()->click();
        if (answer != 0) {
            // The title and the text, joined by " | " as captured; the box is plain text and
            // defaults to No.
            QCOMPARE(question, QStringLiteral("Possible duplicate email | This email may already have been accepted. "
                                              "Retrying can send a duplicate. Retry it?"));
            QCOMPARE(format, Qt::PlainText);
            QCOMPARE(preselected, QMessageBox::No);
        }
        if (acknowledge.isNull()) {
            // The barrier lets every request the click could have made arrive first, so a count of
            // 0 means none was sent.
            QVERIFY(test::requestBarrier(h->collector, h->client));
            QCOMPARE(h->count("email.retry"), 0);
            QCOMPARE(h->notice(), notice);
            return;
        }
        QVERIFY(h->collector.waitForRequests("email.retry", 1));
        QCOMPARE(h->collector.paramsOf("email.retry").first(), (QJsonObject{{"id", "d1"}, {"acknowledgeDuplicate", acknowledge}}));
        QTRY_COMPARE(h->notice(), notice);
        // Two history requests: the first load and the reload after the retry was queued.
        QTRY_COMPARE(h->count("email.history"), 2);
    }

    // An empty history says so, in place of the table, and offers no retry; the
    // table is back with the first delivery.
    void emptyHistory()
    {
        h->serve({});
        QVERIFY(h->open());
        auto *empty = h->page->findChild<QLabel *>("emailHistoryEmpty");
        QVERIFY(empty != nullptr);
        QTRY_VERIFY(empty->isVisible());
        QCOMPARE(empty->text(), QStringLiteral("No notifications have been sent yet."));
        QVERIFY(!h->table()->isVisible());
        QVERIFY(!h->retry()->isEnabled());
        QVERIFY(!h->older()->isEnabled());

        h->serve({withState(1, "failed")});
        h->collector.notify("email.changed");
        QTRY_VERIFY(h->table()->isVisible());
        QVERIFY(!empty->isVisible());
        // The table returns with no row picked, so Retry stays off until a row is selected.
        QVERIFY(!h->retry()->isEnabled());
        h->table()->selectRow(0);
        QVERIFY(h->retry()->isEnabled());
    }

    // Without a selection the retry does nothing; a refusal shows its message.
    void retryRefused()
    {
        h->serve({withState(1, "failed")});
        h->collector.fail("email.retry", Error{"retry-unavailable", "This notification cannot be retried"});
        QVERIFY(h->open());
        QTRY_COMPARE(h->table()->rowCount(), 1);
        // With nothing selected the click sends no request.
        h->retry()->click();
        QVERIFY(test::requestBarrier(h->collector, h->client));
        QCOMPARE(h->count("email.retry"), 0);

        h->table()->selectRow(0);
        h->retry()->click();
        QTRY_COMPARE(h->notice(), QStringLiteral("This notification cannot be retried"));
    }

    // New deliveries push rows down: the selection stays on its delivery, and a
    // delivery that left the page takes the selection with it, so the retry never
    // reaches a row the user did not pick.
    void selectionFollowsDelivery()
    {
        h->serve({withState(3, "accepted"), withState(2, "failed"), withState(1, "failed")});
        h->collector.reply("email.retry", {{"queued", true}});
        QVERIFY(h->open());
        QTRY_COMPARE(h->table()->rowCount(), 3);
        h->table()->selectRow(1); // d2

        h->serve({withState(4, "failed"), withState(3, "accepted"), withState(2, "failed"), withState(1, "failed")});
        h->collector.notify("email.changed");
        QTRY_COMPARE(h->table()->rowCount(), 4);
        // d4 arrived on top, so d2, picked at row 1, is now row 2 and stays picked by its id, not
        // by its row.
        QCOMPARE(h->table()->currentRow(), 2);
        h->retry()->click();
        QVERIFY(h->collector.waitForRequests("email.retry", 1));
        QCOMPARE(h->collector.paramsOf("email.retry").first().value("id"), QJsonValue("d2"));
        QTRY_COMPARE(h->notice(), QStringLiteral("Notification queued for retry"));

        h->table()->selectRow(3); // d1
        h->serve({withState(5, "failed"), withState(4, "failed"), withState(3, "accepted"), withState(2, "failed")});
        h->collector.notify("email.changed");
        QTRY_COMPARE(h->table()->item(0, 0)->data(Qt::UserRole).toString(), QStringLiteral("d5"));
        // d1 is no longer on the page, so the selection is dropped rather than left on whatever
        // row now holds its place.
        QCOMPARE(h->table()->currentRow(), -1);
        QVERIFY(h->table()->selectedItems().isEmpty());
        h->retry()->click();
        QVERIFY(test::requestBarrier(h->collector, h->client));
        // The count stays at the single retry of d2.
        QCOMPARE(h->count("email.retry"), 1);
    }

    void retryKeepsTheFocus_data()
    {
        QTest::addColumn<QString>("stateAfter");
        QTest::addColumn<QString>("focused");
        // After the retry d1 is failed again and still retryable, so focus stays on Retry; once
        // queued it cannot be retried and focus goes to the table.
        QTest::addRow("refused again") << "failed" << "emailRetry";
        QTest::addRow("queued") << "queued" << "emailHistory";
    }

    // Space on Retry queues the delivery and reloads the history, whose new page is
    // picked again: the focus stays on Retry, or goes to the table once the delivery
    // can no longer be retried, not on to the next control.
    void retryKeepsTheFocus()
    {
        QFETCH(QString, stateAfter);
        QFETCH(QString, focused);
        h->serve({withState(2, "accepted"), withState(1, "failed")});
        h->collector.reply("email.retry", {{"queued", true}});
        QVERIFY(h->open());
        QTRY_COMPARE(h->table()->rowCount(), 2);
        h->page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h->page.get()));
        h->table()->selectRow(1);
        h->retry()->setFocus();
        QTRY_VERIFY(h->retry()->hasFocus());
        // A newer delivery arrived meanwhile: the page after the retry is told apart.
        h->serve({withState(3, "accepted"), withState(2, "accepted"), withState(1, stateAfter)});
        // Space activates the focused button as a click would; the reload after the queued reply
        // takes the three-row page scripted above.
        QTest::keyClick(h->retry(), Qt::Key_Space);
        QTRY_COMPARE(h->table()->rowCount(), 3);
        QCOMPARE(h->notice(), QStringLiteral("Notification queued for retry"));
        // d1 is picked again by its id, now at row 2 under the newer d3.
        QCOMPARE(h->table()->currentRow(), 2);
        const auto focusedName = [] {
            return QApplication::focusWidget() == nullptr ? QString() : QApplication::focusWidget()->objectName();
        };
        // Retried until the focus settles; on failure the message names the widget that holds the
        // focus instead.
        QTRY_VERIFY2(QApplication::focusWidget() == h->page->findChild<QWidget *>(focused), qPrintable(focusedName()));
    }

    // At the window's least size the table cuts a long event, recipient and
    // reason, and a tool tip needs a mouse: the delivery picked with the arrow keys
    // is shown in full under the table, in sight, and given to a screen reader with
    // the table. No row is picked until the person picks one, and none after it
    // left the page.
    void pickedDeliveryReadsInFull()
    {
        // The full window is used here instead of HistoryPage, so the page is sized and laid out
        // inside it.
        test::WindowHarness w;
        test::ScriptedEmailService service(w.collector);
        QJsonObject failed = withState(2, "failed");
        failed["printerName"] = "Reception colour laser";
        failed["conditions"] = QJsonArray{QJsonObject{{"event", "unreachable"}, {"message", "Printer is unreachable"}},
                                          QJsonObject{{"event", "low-toner"}, {"message", "Black toner low (5%)"}}};
        failed["error"] = "recipient";
        const QString detail = QStringLiteral("Reception colour laser · Printer is unreachable; Black toner low (5%)\n"
                                              "To ops@example.com · Reason: The SMTP server refused a recipient "
                                              "address. Check the recipients.");
        w.collector.reply("email.history", {{"rows", QJsonArray{test::deliveryRow(3), failed, test::deliveryRow(1)}},
                                            {"nextCursor", 0}, {"overflowCount", 0}});
        QVERIFY(w.open());
        // The window must hold 1024 by 700 before the cutting is measured, which the size check
        // below waits for.
        w.window->resize(1024, 700);
        w.find<QPushButton>("nav4")->click();
        auto *table = w.find<QTableWidget>("emailHistory");
        auto *line = w.find<QLabel>("emailHistoryDetail");
        QVERIFY(line != nullptr);
        QTRY_COMPARE(table->rowCount(), 3);
        QTRY_COMPARE(w.window->size(), QSize(1024, 700));
        const QTableWidgetItem *reason = table->item(1, 6);
        // Proves the premise: at this size the reason cell is narrower than its text.
        QVERIFY2(table->visualItemRect(reason).width() < table->fontMetrics().horizontalAdvance(reason->text()),
                 "the table no longer cuts the reason");

        w.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        // Focus alone picks no row; the line shows its prompt and the table has no accessible
        // description.
        QCOMPARE(table->currentRow(), -1);
        QCOMPARE(line->text(), QStringLiteral("Select a notification to read it in full."));
        QCOMPARE(table->accessibleDescription(), QString());

        // The first Down picks row 0 from no current row, the second row 1, the failed delivery.
        QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Down);
        QTRY_COMPARE(table->currentRow(), 1);
        // Name · events, then on its own line recipient · reason, with the reason code spelled out
        // as in the table.
        QCOMPARE(line->text(), detail);
        QCOMPARE(table->accessibleDescription(), detail);
        QVERIFY(line->isVisible());
        auto *area = w.find<QWidget>("emailPage")->findChild<QScrollArea *>();
        QVERIFY(area != nullptr);
        // In sight means wholly inside the scroll area's viewport and tall enough for all its
        // wrapped lines at its width; checked until it holds.
        const auto inSight = [area, line] {
            const QRect shown(line->mapTo(area->viewport(), QPoint(0, 0)), line->size());
            return area->viewport()->rect().contains(shown) && line->height() >= line->heightForWidth(line->width());
        };
        QTRY_VERIFY2(inSight(), qPrintable(QStringLiteral("line at %1 of a view %2 high")
                                               .arg(line->mapTo(area->viewport(), QPoint(0, 0)).y())
                                               .arg(area->viewport()->height())));

        // The delivery leaves the page: nothing is picked, and the line says so.
        w.collector.reply("email.history",
                          {{"rows", QJsonArray{test::deliveryRow(4), test::deliveryRow(3), test::deliveryRow(1)}},
                           {"nextCursor", 0},
                           {"overflowCount", 0}});
        w.collector.notify("email.changed");
        // d4 on top marks the reload as done; d2 is gone, so nothing is picked.
        QTRY_COMPARE(table->item(0, 0)->data(Qt::UserRole).toString(), QStringLiteral("d4"));
        QCOMPARE(table->currentRow(), -1);
        QCOMPARE(line->text(), QStringLiteral("Select a notification to read it in full."));
        QCOMPARE(table->accessibleDescription(), QString());
    }
};

QTEST_MAIN(TestDeliveryHistory)
#include "tst_deliveryhistory.moc"
