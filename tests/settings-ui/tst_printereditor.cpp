/*
 * Tests the printer add and edit dialog against a scripted collector connection that each test
 * opens in init. A dialog is built from the client, a cloud generation and a printer object (empty
 * to add, filled to edit), and tests type an address, click Detect or press Enter, then check what
 * the dialog sends and shows. Detect sends printers.detect; its reply fills the model and readings
 * and enables the save button, which sends printers.addDetected, or printers.rename when the
 * stored address is kept. Detections are dropped and cancelled on expiry, edits, cloud changes,
 * cancel and failed saves, while layout tests check that errors and results grow the dialog
 * instead of scrolling. readingWords checks readingAvailability on its own.
 */
#include "settings-ui/PrinterEditor.h"
#include "settings-ui/ColourScheme.h"
#include "tests/settings-ui/WindowTestSupport.h"
#include "tests/support/RunningTimers.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

using namespace kvel;

namespace {

// The busy error's message is shown as the collector sends it.
const QString busyText = QStringLiteral("Printer detection is busy. Try again.");
// Timeout and stale-generation failures both show this fixed message instead of the collector's.
const QString failText = QStringLiteral(
    "Could not detect this printer. Check the address and connection, or ask your administrator to update printer access.");

// A detection reply for the given host; counters is a number rather than a reading word, so it
// reads as unavailable. Passing an empty id gives a reply the dialog refuses.
QJsonObject detection(const QString &host, const QString &id = QStringLiteral("d1"))
{
    return {{"detectionId", id}, {"host", host}, {"brand", "HP"}, {"model", "LaserJet M880"},
            {"support", "ready"}, {"readings", QJsonObject{{"status", "available"}, {"supplies", "partial"}, {"counters", 4}}},
            {"expiresAt", "2026-03-04T13:10:00.000Z"}};
}

} // namespace

class TestPrinterEditor : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScriptedConnection> m_c;

    template <typename T>
    static T *child(PrinterEditor &editor, const char *name)
    {
        // Returns nullptr when no child has that object name; every caller uses the result
        // directly.
        return editor.findChild<T *>(QLatin1String(name));
    }
    static QString text(PrinterEditor &editor, const char *label) { return child<QLabel>(editor, label)->text(); }
    static QPushButton *detectButton(PrinterEditor &editor) { return child<QPushButton>(editor, "detectPrinter"); }
    static QPushButton *saveButton(PrinterEditor &editor) { return child<QPushButton>(editor, "addDetectedPrinter"); }

    // requests is the total number of printers.detect requests to wait for, counting earlier ones.
    void detect(PrinterEditor &editor, int requests)
    {
        detectButton(editor)->click();
        QVERIFY(m_c->collector.waitForRequests("printers.detect", requests));
    }

private Q_SLOTS:
    void init()
    {
        m_c = std::make_unique<test::ScriptedConnection>();
        QVERIFY(m_c->open());
        // Every cancel sent by a dialog gets an empty success reply.
        m_c->collector.reply("printers.cancelDetection", {});
    }

    void cleanup()
    {
        m_c.reset();
    }

    // Detect, see the model and readings, add; saved() once with the collector's id.
    void detectThenAdd()
    {
        m_c->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            // The echoed host is upper-cased; the dialog still accepts it, as host comparison
            // ignores letter case.
            return detection(params.value("host").toString().toUpper());
        });
        m_c->collector.reply("printers.addDetected", {{"id", "new-1"}, {"credentialMode", "persistent"}});
        // Generation 4 and an empty printer object give the Add printer mode.
        PrinterEditor editor(m_c->client, 4, {});
        QCOMPARE(editor.windowTitle(), QStringLiteral("Add printer"));
        // Both buttons start off with an empty address.
        QVERIFY(!detectButton(editor)->isEnabled());
        QVERIFY(!saveButton(editor)->isEnabled());
        child<QLineEdit>(editor, "printerHost")->setText("  printer.local  ");
        child<QLineEdit>(editor, "printerName")->setText(" Reception ");
        detect(editor, 1);
        const QJsonObject sent = m_c->collector.paramsOf("printers.detect").first();
        // The address is trimmed before it is sent.
        QCOMPARE(sent.value("host").toString(), QStringLiteral("printer.local"));
        QCOMPARE(sent.value("generation").toInteger(), 4);
        // Each detection carries a UUID request id, which cancelDetection later repeats.
        QVERIFY(!QUuid::fromString(sent.value("requestId").toString()).isNull());
        // A new printer has no id to send.
        QVERIFY(!sent.contains("printerId"));
        QTRY_VERIFY(saveButton(editor)->isEnabled());
        // A precise timer of 300000 ms runs once the detection arrives.
        QCOMPARE(test::runningTimerKind(editor, 300000), QString("precise")); // the detection's lifetime
        QCOMPARE(text(editor, "detectedBrandModel"), QStringLiteral("LaserJet M880"));
        // Counters is a number, so readingAvailability reports it as unavailable.
        QCOMPARE(text(editor, "printerSetupResult"),
                 QStringLiteral("Health: available · Supplies: partial\nCounters: unavailable"));

        QSignalSpy saved(&editor, &PrinterEditor::saved);
        saveButton(editor)->click();
        QVERIFY(saved.wait(10000));
        // saved is emitted exactly once, carrying the id from the collector's reply.
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.first().first().toString(), QStringLiteral("new-1"));
        QCOMPARE(editor.result(), int(QDialog::Accepted));
        // The name and host go trimmed; the detection id, not the request id, identifies the
        // detection.
        QCOMPARE(m_c->collector.paramsOf("printers.addDetected").first(),
                 (QJsonObject{{"generation", 4}, {"name", "Reception"}, {"host", "printer.local"}, {"detectionId", "d1"}}));
    }

    // Once the address is detected, Enter in it adds the printer (the default
    // button) instead of detecting it again.
    void enterAddsDetectedPrinter()
    {
        m_c->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            return detection(params.value("host").toString());
        });
        m_c->collector.reply("printers.addDetected", {{"id", "new-1"}, {"credentialMode", "persistent"}});
        PrinterEditor editor(m_c->client, 0, {});
        editor.show();
        auto *address = child<QLineEdit>(editor, "printerHost");
        address->setText("10.0.0.9");
        detect(editor, 1);
        QTRY_VERIFY(saveButton(editor)->isEnabled());
        QSignalSpy saved(&editor, &PrinterEditor::saved);
        QTest::keyClick(address, Qt::Key_Return);
        QVERIFY(saved.wait(10000));
        // Enter reached the default save button; no second detection was sent.
        QCOMPARE(m_c->collector.paramsOf("printers.detect").size(), 1);
    }

    void enterInAddress_data()
    {
        QTest::addColumn<QJsonObject>("printer");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("detects");
        // An existing printer whose credentials are stored and whose snapshot is empty.
        const QJsonObject stored{{"id", "p1"}, {"name", "Front"}, {"host", "10.0.0.9"},
                                 {"credentialMode", "persistent"}, {"snapshot", QJsonObject()}};
        QJsonObject noneStored = stored;
        noneStored["credentialMode"] = "unavailable";
        QJsonObject unreadable = stored;
        // Stored credentials that the printer snapshot reports as unusable count as none.
        unreadable["snapshot"] = QJsonObject{{"reachable", false}, {"credentialsUnavailable", true}};
        QTest::addRow("credentials stored: renames") << stored << QString() << false;
        QTest::addRow("none stored: detects") << noneStored << QString() << true;
        QTest::addRow("unreadable: detects") << unreadable << QString() << true;
        // The typed address replaces the stored 10.0.0.9.
        QTest::addRow("changed address: detects") << stored << "10.0.0.10" << true;
    }

    // Enter in Address detects a printer without credentials, as it does a new or
    // readdressed one, and then saves the detection; a plain rename is saved at once.
    void enterInAddress()
    {
        QFETCH(QJsonObject, printer);
        QFETCH(QString, typed);
        QFETCH(bool, detects);
        m_c->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            return detection(params.value("host").toString());
        });
        m_c->collector.reply("printers.rename", {{"id", "p1"}, {"credentialMode", "persistent"}});
        m_c->collector.reply("printers.addDetected", {{"id", "p1"}, {"credentialMode", "persistent"}});
        PrinterEditor editor(m_c->client, 0, printer);
        editor.show();
        auto *address = child<QLineEdit>(editor, "printerHost");
        if (!typed.isEmpty())
            address->setText(typed);
        QSignalSpy saved(&editor, &PrinterEditor::saved);
        QTest::keyClick(address, Qt::Key_Return);
        // What Enter started shows at once: a check, or a save that holds the fields.
        QCOMPARE(text(editor, "printerSetupResult"), detects ? QStringLiteral("Checking printer…") : QString());
        QCOMPARE(address->isEnabled(), detects);
        if (detects) {
            QVERIFY(m_c->collector.waitForRequests("printers.detect", 1));
            QTRY_VERIFY(saveButton(editor)->isEnabled());
            // The second Enter now hits the enabled save button and sends printers.addDetected.
            QTest::keyClick(address, Qt::Key_Return);
        }
        QVERIFY(saved.wait(10000));
        QCOMPARE(m_c->collector.paramsOf("printers.detect").size(), detects ? 1 : 0);
        QCOMPARE(m_c->collector.paramsOf(detects ? "printers.addDetected" : "printers.rename").size(), 1);
    }

    // A detection expires after its lifetime; the collector is told to drop it.
    void detectionExpires()
    {
        m_c->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            return detection(params.value("host").toString());
        });
        // The trailing 200 sets the detection lifetime in place of the 300000 default, so expiry
        // comes inside the 10 second wait.
        PrinterEditor editor(m_c->client, 0, {}, nullptr, 200);
        child<QLineEdit>(editor, "printerHost")->setText("10.0.0.9");
        detect(editor, 1);
        QTRY_VERIFY(saveButton(editor)->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(text(editor, "printerSetupResult"),
                                  QStringLiteral("Detection expired. Detect the printer again."), 10000);
        QVERIFY(!saveButton(editor)->isEnabled());
        // Expiry also cancels on the collector side, naming the same request id as the detection.
        QVERIFY(m_c->collector.waitForRequests("printers.cancelDetection", 1));
        QCOMPARE(m_c->collector.paramsOf("printers.cancelDetection").first().value("requestId"),
                 m_c->collector.paramsOf("printers.detect").first().value("requestId"));
    }

    // Replies that arrive after the address changed, after "cloud.changed" or after
    // cancel have no effect; another host in the reply is refused.
    void staleDetections_data()
    {
        QTest::addColumn<QString>("interrupt");
        QTest::addRow("address edited") << "edit";
        QTest::addRow("cloud changed") << "cloud";
        QTest::addRow("dialog cancelled") << "cancel";
    }

    void staleDetections()
    {
        QFETCH(QString, interrupt);
        // The detection stays unanswered while each row interrupts it.
        m_c->collector.hold("printers.detect");
        PrinterEditor editor(m_c->client, 0, {});
        editor.show();
        child<QLineEdit>(editor, "printerHost")->setText("10.0.0.9");
        detect(editor, 1);
        if (interrupt == "edit") {
            child<QLineEdit>(editor, "printerHost")->setText("10.0.0.10");
        } else if (interrupt == "cloud") {
            m_c->collector.notify("cloud.changed");
            QTRY_COMPARE(text(editor, "printerSetupResult"), QStringLiteral("Cloud settings changed. Detect the printer again."));
        } else {
            // The dialog is still alive after reject, so its state can be checked after the late
            // reply.
            editor.reject();
        }
        // Each interrupt sends cancelDetection before the reply comes.
        QVERIFY(m_c->collector.waitForRequests("printers.cancelDetection", 1));
        // The late reply matches the first address; in the edit row it also names a host other
        // than the new address.
        m_c->collector.answerHeld("printers.detect", 0, detection("10.0.0.9"));
        QVERIFY(m_c->settle());
        // settle lets the late reply be processed; it must change nothing.
        QVERIFY(!saveButton(editor)->isEnabled());
        QVERIFY(text(editor, "detectedBrandModel").isEmpty());
    }

    void detectionErrors_data()
    {
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("result");
        // Rows carry either an Error or a reply object; the test tells them apart with
        // canConvert<Error>.
        QTest::addRow("busy") << QVariant::fromValue(Error{"busy", "Printer detection is busy. Try again."}) << busyText
                              << "Printer not connected";
        QTest::addRow("timeout") << QVariant::fromValue(Error{"timeout", "Printer detection timed out. Try again."})
                                 << failText << "Printer not connected";
        QTest::addRow("stale generation")
            << QVariant::fromValue(Error{"stale-generation", "Cloud connection changed. Refresh settings before retrying."})
            << failText << "Printer not connected";
        // A reply for another host or without a detection id is refused with the same message, and
        // the result line keeps "Checking printer…".
        QTest::addRow("another host") << QVariant::fromValue(detection("10.0.0.99"))
                                      << "Printer setup changed. Detect the printer again." << "Checking printer…";
        QTest::addRow("no detection id") << QVariant::fromValue(detection("10.0.0.9", ""))
                                         << "Printer setup changed. Detect the printer again." << "Checking printer…";
    }

    void detectionErrors()
    {
        QFETCH(QVariant, reply);
        QFETCH(QString, error);
        QFETCH(QString, result);
        if (reply.canConvert<Error>())
            m_c->collector.fail("printers.detect", reply.value<Error>());
        else
            m_c->collector.reply("printers.detect", reply.value<QJsonObject>());
        PrinterEditor editor(m_c->client, 0, {});
        child<QLineEdit>(editor, "printerHost")->setText("10.0.0.9");
        detect(editor, 1);
        QTRY_COMPARE(text(editor, "editorError"), error);
        QCOMPARE(text(editor, "printerSetupResult"), result);
        QVERIFY(!saveButton(editor)->isEnabled());
        // Detect stays usable so the user can retry.
        QVERIFY(detectButton(editor)->isEnabled());
    }

    // An error takes the lines it needs: the fields keep their spacing, Detect
    // stays where it was, and the dialog grows instead.
    void errorGrowsTheDialog()
    {
        m_c->collector.fail("printers.detect", Error{"timeout", "Printer detection timed out. Try again."});
        PrinterEditor editor(m_c->client, 0, {});
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto *host = child<QLineEdit>(editor, "printerHost");
        auto *name = child<QLineEdit>(editor, "printerName");
        host->setText("10.0.0.9");
        // QRect::bottom is the last row inside the field, so gap is the free space between the
        // fields plus one; gap > 1 proves there is some.
        const int gap = name->y() - host->geometry().bottom();
        const QPoint detectAt = detectButton(editor)->pos();
        QVERIFY(gap > 1);
        detect(editor, 1);
        QTRY_COMPARE(text(editor, "editorError"), failText);
        // The dialog must be at least as tall as its layout needs at its current width.
        QTRY_VERIFY(editor.height() >= editor.layout()->totalMinimumHeightForWidth(editor.width()));
        QCOMPARE(name->y() - host->geometry().bottom(), gap);
        QCOMPARE(detectButton(editor)->pos(), detectAt);
        // The grown dialog keeps a minimum height of at least 390.
        QVERIFY(editor.minimumHeight() >= 390);
    }

    void resultInSight_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addRow("short model") << QStringLiteral("LaserJet M880");
        // The long model is repeated three times so it wraps onto many lines.
        QTest::addRow("long model") << QStringLiteral("Color LaserJet Enterprise Flow MFP M880z with stapler, stacker "
                                                      "and three 500-sheet feeders, ").repeated(3);
    }

    // The detection result takes the lines it needs, the dialog growing for them:
    // the model and every reading in sight at once, and nothing to scroll.
    void resultInSight()
    {
        QFETCH(QString, model);
        m_c->collector.respond("printers.detect", [model](const QJsonObject &params) -> Result<QJsonObject> {
            QJsonObject found = detection(params.value("host").toString());
            found["model"] = model;
            return found;
        });
        PrinterEditor editor(m_c->client, 0, {});
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        child<QLineEdit>(editor, "printerHost")->setText("10.0.0.9");
        detect(editor, 1);
        QTRY_VERIFY(saveButton(editor)->isEnabled());
        auto *area = child<QScrollArea>(editor, "detectedReadings");
        auto *result = child<QLabel>(editor, "printerSetupResult");
        // The label's height fits its wrapped text at its width.
        QTRY_VERIFY(result->height() >= result->heightForWidth(result->width())); // laid out for its text
        // A zero scroll maximum means the readings area has nothing to scroll.
        QTRY_COMPARE(area->verticalScrollBar()->maximum(), 0);
        QTRY_COMPARE(result->visibleRegion(), QRegion(result->rect()));
        // Growth stops at the screen's available height.
        QVERIFY(editor.frameGeometry().height() <= editor.screen()->availableGeometry().height());
    }

    // An unchanged address (letter case aside) renames; a changed one needs a
    // detection that carries the printer's id.
    void renameAndReaddress()
    {
        m_c->collector.reply("printers.rename", {{"id", "p1"}, {"credentialMode", "persistent"}});
        const QJsonObject stored{{"id", "p1"}, {"name", "Old name"}, {"host", "Printer.Local"}};
        {
            // Generation 2 with a stored printer gives the edit mode, whose save button is enabled
            // at once.
            PrinterEditor editor(m_c->client, 2, stored);
            QCOMPARE(editor.windowTitle(), QStringLiteral("Edit printer"));
            QCOMPARE(saveButton(editor)->text(), QStringLiteral("Save changes"));
            QVERIFY(saveButton(editor)->isEnabled());
            // A different address disables saving until a detection arrives.
            child<QLineEdit>(editor, "printerHost")->setText(" 10.1.1.1 ");
            QVERIFY(!saveButton(editor)->isEnabled());
            // Trimmed and compared without case, this matches the stored "Printer.Local", so
            // saving is allowed again.
            child<QLineEdit>(editor, "printerHost")->setText(" printer.local ");
            QVERIFY(saveButton(editor)->isEnabled());
            // A blank name falls back to the stored one in the rename request.
            child<QLineEdit>(editor, "printerName")->setText("   ");
            QSignalSpy saved(&editor, &PrinterEditor::saved);
            saveButton(editor)->click();
            QVERIFY(saved.wait(10000));
            QCOMPARE(m_c->collector.paramsOf("printers.rename").first(),
                     (QJsonObject{{"generation", 2}, {"name", "Old name"}, {"id", "p1"}}));
        }
        m_c->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            return detection(params.value("host").toString());
        });
        m_c->collector.fail("printers.addDetected", Error{"duplicate-printer", "A printer already uses this host and port"});
        PrinterEditor editor(m_c->client, 2, stored);
        child<QLineEdit>(editor, "printerHost")->setText("10.1.1.1");
        detect(editor, 1);
        // Re-addressing a stored printer sends its id with the detection.
        QCOMPARE(m_c->collector.paramsOf("printers.detect").first().value("printerId").toString(), QStringLiteral("p1"));
        QTRY_VERIFY(saveButton(editor)->isEnabled());
        saveButton(editor)->click();
        QTRY_COMPARE(text(editor, "editorError"), QStringLiteral("A printer already uses this host and port"));
        // After the failed add the detection is gone and must be made again.
        QVERIFY(!saveButton(editor)->isEnabled()); // the detection is dropped
        QVERIFY(m_c->collector.waitForRequests("printers.cancelDetection", 1));
    }

    // A stored name reads as on the card: its controls and direction marks are
    // spaces. Saved untouched, it goes back as it is stored.
    void storedNameReadsAsEverywhere()
    {
        m_c->collector.reply("printers.rename", {{"id", "p1"}, {"credentialMode", "persistent"}});
        const QString stored = QStringLiteral("Lobby \u202eRTL-evil\u202c \u2067x\u2069\u2028sep\u2029para\x7f" "del");
        PrinterEditor editor(m_c->client, 2, {{"id", "p1"}, {"name", stored}, {"host", "10.0.0.1"}});
        // The field shows a display form of the stored name.
        QCOMPARE(child<QLineEdit>(editor, "printerName")->text(), QStringLiteral("Lobby  RTL-evil   x  sep para del"));
        QSignalSpy saved(&editor, &PrinterEditor::saved);
        saveButton(editor)->click();
        QVERIFY(saved.wait(10000));
        // The name field was not edited, so the rename sends the stored string, not the displayed
        // one.
        QCOMPARE(m_c->collector.paramsOf("printers.rename").first().value("name").toString(), stored);
    }

    // A name longer than the field (a discovered model) is shown from its start.
    void longNameShowsItsStart()
    {
        // No id: the printer object only fills the fields.
        PrinterEditor editor(m_c->client, 2,
                             {{"name", "Kyocera ECOSYS M8130cidn colour multifunction printer, second floor east wing"},
                              {"host", "10.0.0.5"}});
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto *name = child<QLineEdit>(editor, "printerName");
        // The name is wider than the field, so only part of it can show.
        QVERIFY(name->fontMetrics().horizontalAdvance(name->text()) > name->width());
        // Cursor at 0 keeps the start of the name in view.
        QCOMPARE(name->cursorPosition(), 0);
    }

    void saveIsThePrimaryButton_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addRow("light") << QByteArray("light");
        QTest::addRow("dark") << QByteArray("dark");
    }
    // The default button is drawn as the primary action, apart from Cancel.
    void saveIsThePrimaryButton()
    {
        QFETCH(QByteArray, scheme);
        // The scheme is chosen through the environment and then reloaded into the shared source.
        qputenv("KVEL_COLOR_SCHEME", scheme);
        ColourSchemeSource::instance().refresh();
        PrinterEditor editor(m_c->client, 2, {{"id", "p1"}, {"name", "Desk"}, {"host", "10.0.0.1"}});
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QPushButton *cancel = nullptr;
        for (QPushButton *button : editor.findChildren<QPushButton *>())
            if (button->text() == QLatin1String("Cancel"))
                cancel = button;
        QVERIFY(cancel != nullptr && saveButton(editor)->isEnabled());
        const auto fill = [](QPushButton *button) {
            // Samples the fill 6 pixels in from the left at half height.
            return button->grab().toImage().pixelColor(6, button->height() / 2);
        };
        // On failure the message shows the Cancel button's colour.
        QVERIFY2(fill(saveButton(editor)) != fill(cancel), qPrintable(fill(cancel).name()));
        // The environment and scheme are restored for later tests.
        qunsetenv("KVEL_COLOR_SCHEME");
        ColourSchemeSource::instance().refresh();
    }

    void lostConnection()
    {
        m_c->collector.respond("printers.detect", [](const QJsonObject &params) -> Result<QJsonObject> {
            return detection(params.value("host").toString());
        });
        // A host and name with no id fill the fields; the host makes Detect usable without typing.
        PrinterEditor editor(m_c->client, 0, {{"host", "10.0.0.9"}, {"name", "Found"}});
        QCOMPARE(child<QLineEdit>(editor, "printerName")->text(), QStringLiteral("Found"));
        detect(editor, 1);
        QTRY_VERIFY(saveButton(editor)->isEnabled());
        m_c->collector.close();
        // After the collector closes, both actions stay off and the error says to reopen the
        // window.
        QTRY_COMPARE(text(editor, "editorError"), QStringLiteral("Collector disconnected. Reopen this window to retry."));
        QVERIFY(!saveButton(editor)->isEnabled());
        QVERIFY(!detectButton(editor)->isEnabled());
    }

    void readingWords_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("word");
        // Only these five lower-case words come back as they are.
        for (const char *word : {"available", "unavailable", "unsupported", "partial", "stale"})
            QTest::addRow("%s", word) << QJsonValue(word) << word;
        // Any other word, another case or a non-string reads as unavailable.
        QTest::addRow("other word") << QJsonValue("failed") << "unavailable";
        QTest::addRow("upper case") << QJsonValue("Available") << "unavailable";
        QTest::addRow("number") << QJsonValue(1) << "unavailable";
        // QJsonValue() is Null, so this row leaves the key out and tests a missing reading.
        QTest::addRow("missing") << QJsonValue() << "unavailable";
    }

    void readingWords()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, word);
        QJsonObject readings;
        if (!value.isNull())
            readings.insert("status", value);
        QCOMPARE(readingAvailability(readings, "status"), word);
    }
};

QTEST_MAIN(TestPrinterEditor)
#include "tst_printereditor.moc"
