// The e-mail service's local methods through a real local connection, with the real
// store, card renderer and SMTP client.
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "core/StoredJson.h"
#include "email/Service.h"
#include "ipc/IpcServer.h"
#include "tests/email/EmailTestData.h"
#include "tests/email/LocalWindow.h"
#include "tests/email/StoreInspection.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/RunningTimers.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

#include <ctime>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

// Fixed UTC instant that the collector's test clock starts from and that every snapshot payload is
// stamped with, so times, expiries and display strings below come out the same on every run.
const QDateTime T0(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);

// Builds the "config" object a window sends to "email.save": enabled settings for the given
// recipients, with SMTP aimed at the loopback host on port 1 so every delivery attempt fails with
// a connection error. The "generation" key is dropped because the save requests below pass the
// generation as a separate top-level parameter.
QJsonObject settingsDocument(const QStringList &recipients = {"ops@example.com", "lead@example.com"}, bool enabled = true)
{
    Settings settings = enabledEmailSettings(recipients);
    // Applied after enabledEmailSettings so a caller can ask for notifications switched off; the
    // test-email case uses that to show a test needs no enabled notifications.
    settings.enabled = enabled;
    settings.port = 1; // nothing listens there
    settings.host = "127.0.0.1";
    QJsonObject document = settingsToJson(settings);
    document.remove("generation");
    return document;
}

// One collector's e-mail side: its data directory, stores and local server.
struct Collector {
    // Members are built in declaration order, so the temporary directory exists before the
    // repository and credential store take paths inside it, and they are destroyed in reverse, so
    // the window and service go before the server, repository and credentials the service was
    // given. The body then isolates user folders, starts the local server in the data directory,
    // builds the service with the real card renderer and opens the window's connection. Any
    // failure is fatal because no test here can run without these.
    explicit Collector(int previewMs = 60000)
    {
        if (!isolateUserFolders(dir.filePath("user")) || isError(server.listen(dir.path(), localKey())))
            qFatal("cannot set up the collector side");
        ServiceOptions options;
        options.renderer.program = QStringLiteral(KVEL_EMAIL_RENDER_PATH);
        options.renderer.rendersDir = dir.filePath("renders");
        options.renderer.timeLimitMs = cardRenderLimitMs;
        // How long a rendered preview stays readable; 60000 by default, while previewExpires
        // passes 300 to see the expiry happen within the test.
        options.previewMs = previewMs;
        options.smtp = {2000, 5000};
        // The service reads time from the test clock, so every timestamp it records starts at T0
        // rather than the wall clock.
        service = std::make_unique<Service>(repository, credentials, server, clock.function(), nullptr, options);
        if (!window.open(dir.path()))
            qFatal("cannot open the window connection");
    }

    // Reads the stored generation through a real "email.get" round trip over the window
    // connection.
    qint64 generation() { return window.value("email.get").value("generation").toInteger(); }

    // Holds every file the collector side writes: user folders, the database, credentials, keys
    // and rendered cards.
    TempDataDir dir;
    IpcServer server;
    // Several tests open this same database file with openDatabase to inspect rows or tamper with
    // them behind the service.
    Repository repository{dir.filePath("printers.sqlite")};
    // The credential store keeps its key files in a separate folder; saveRaisesTheGeneration reads
    // the "smtp/collector" entry from it directly to check what a save stored.
    CredentialStore credentials{dir.filePath("credentials"),
                                makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys"))};
    TestClock clock{T0};
    // Held by pointer so methodsAfterTheServiceIsGone can destroy the service while the server and
    // window stay up.
    std::unique_ptr<Service> service;
    LocalWindow window;
};

// Passes only if the reply is an error with the given code and, when a message is given, exactly
// that message; an empty message accepts any text. On a mismatch it logs the expected and actual
// code and message, so a failing QVERIFY shows why.
bool isCode(const Result<QJsonObject> &reply, const QString &code, const QString &message = QString())
{
    if (!isError(reply)) {
        qWarning("expected %s, got a value", qPrintable(code));
        return false;
    }
    if (errorOf(reply).code != code || (!message.isEmpty() && errorOf(reply).message != message)) {
        qWarning("expected %s / %s, got %s / %s", qPrintable(code), qPrintable(message),
                 qPrintable(errorOf(reply).code), qPrintable(errorOf(reply).message));
        return false;
    }
    return true;
}

// Lets every call already queued on this thread run, a dispatcher step among them.
bool runQueuedCalls()
{
    // The lambda is posted last, and Qt runs queued calls in posting order, so once it has run
    // every call queued before it has run too. Calls those calls queue in turn may still be
    // pending. qWaitFor processes events while waiting and gives up after 10 s, returning false.
    bool ran = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&ran] { return ran; }, 10000);
}

} // namespace

class TestEmailService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Before any save the reply is the default settings with generation 0, no stored password and
    // delivery paused; starting the service lifts the pause.
    void getBeforeAnySave()
    {
        Collector c;
        const QJsonObject reply = c.window.value("email.get");
        // Settings{} already carries generation 0, so the reply must include it too.
        QJsonObject expected = settingsToJson(Settings{});
        expected.insert("passwordStatus", "unavailable");
        expected.insert("delivery", QJsonObject{{"busy", false},
                                                {"paused", true},
                                                {"error", ""},
                                                {"testState", ""},
                                                {"testRecipients", QJsonArray()}});
        expected.insert("lowTonerPercent", 20);
        QCOMPARE(reply, expected);
        c.service->start();
        QCOMPARE(c.window.value("email.get")["delivery"]["paused"].toBool(), false);
    }

    // Refused saves: the error, and nothing stored or paused changed. A "replace"
    // without a password is refused after the hold, so delivery then stays paused.
    void refusedSaves_data()
    {
        // Each row sends one faulty save; "paused" is what delivery must show afterwards.
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("paused");
        // One valid config reused by every row, so each row differs from a good save in a single
        // field.
        const QJsonObject config = settingsDocument();
        const QString invalidInput = "Invalid page or generation";
        // A request with no generation at all counts as stale rather than invalid.
        QTest::addRow("no generation") << QJsonObject{{"config", config}} << "stale-generation"
                                       << "Email settings changed; reload before saving" << false;
        // Generations must be non-negative whole JSON numbers: -1, 0.5, a string and 2^53 (the
        // point past which doubles no longer hold every integer) are all refused as invalid input.
        QTest::addRow("generation -1") << QJsonObject{{"generation", -1}, {"config", config}} << "invalid-input"
                                       << invalidInput << false;
        QTest::addRow("generation 0.5") << QJsonObject{{"generation", 0.5}, {"config", config}} << "invalid-input"
                                        << invalidInput << false;
        QTest::addRow("generation as text") << QJsonObject{{"generation", "0"}, {"config", config}} << "invalid-input"
                                            << invalidInput << false;
        QTest::addRow("generation 2^53") << QJsonObject{{"generation", 9007199254740992.0}, {"config", config}}
                                         << "invalid-input" << invalidInput << false;
        // Stored generation is 0, so 4 is well-formed but stale.
        QTest::addRow("stale generation") << QJsonObject{{"generation", 4}, {"config", config}} << "stale-generation"
                                          << "Email settings changed; reload before saving" << false;
        QTest::addRow("no config") << QJsonObject{{"generation", 0}} << "invalid-email-settings"
                                   << "Check email addresses, events and SMTP settings" << false;
        QJsonObject badConfig = config;
        // Port 0 makes the SMTP part invalid, which is reported with the general settings message.
        badConfig["smtp"] = QJsonObject{{"port", 0}};
        QTest::addRow("invalid config") << QJsonObject{{"generation", 0}, {"config", badConfig}}
                                        << "invalid-email-settings"
                                        << "Check email addresses, events and SMTP settings" << false;
        QTest::addRow("unknown password action")
            << QJsonObject{{"generation", 0}, {"config", config}, {"passwordAction", "keep"}} << "invalid-input"
            << "Invalid password action" << false;
        QTest::addRow("password action not text")
            << QJsonObject{{"generation", 0}, {"config", config}, {"passwordAction", 1}} << "invalid-input"
            << "Invalid password action" << false;
        // 4097 characters is one past the 4096 limit and is refused as input before the hold.
        QTest::addRow("password over 4096")
            << QJsonObject{{"generation", 0}, {"config", config}, {"password", QString(4097, 'p')}}
            << "invalid-input" << "Password exceeds limit" << false;
        // With "replace" and no password the save is refused only after delivery was held, so that
        // row expects paused to stay true.
        QTest::addRow("replace without password")
            << QJsonObject{{"generation", 0}, {"config", config}, {"passwordAction", "replace"}}
            << "invalid-email-settings" << "Check email addresses, events and SMTP settings" << true;
        // 4096 euro signs pass the 4096-character limit but take three bytes each in UTF-8, 12288
        // bytes, and are refused as invalid settings after the hold.
        QTest::addRow("replace with 4096 three-byte characters")
            << QJsonObject{{"generation", 0}, {"config", config}, {"passwordAction", "replace"},
                           {"password", QString(4096, QChar(0x20ac))}}
            << "invalid-email-settings" << "Check email addresses, events and SMTP settings" << true;
    }

    void refusedSaves()
    {
        QFETCH(QJsonObject, params);
        QFETCH(QString, code);
        QFETCH(QString, message);
        Collector c;
        c.service->start();
        // Starting announces one change; the count is taken after it so only changes caused by the
        // refused save are counted.
        QTRY_COMPARE(c.window.events("email.changed"), 1); // deliveries run
        const int events = c.window.events("email.changed");
        QVERIFY(isCode(c.window.call("email.save", params), code, message));
        const QJsonObject after = c.window.value("email.get");
        // Generation 0 and no password show that the refused save stored nothing.
        QCOMPARE(after["generation"].toInteger(), 0);
        QCOMPARE(after["passwordStatus"].toString(), QStringLiteral("unavailable"));
        QFETCH(bool, paused);
        QCOMPARE(after.value("delivery")["paused"].toBool(), paused);
        // Only the hold itself is announced.
        QCOMPARE(c.window.events("email.changed"), events + (paused ? 1 : 0));
        // A later good save releases it.
        QVERIFY(!isError(c.window.call("email.save", {{"generation", 0}, {"config", settingsDocument()}})));
        // The good save at generation 0 ends the hold left by the two "replace" rows.
        QCOMPARE(c.window.value("email.get")["delivery"]["paused"].toBool(), false);
    }

    // A plain save raises the generation by one (0 to 1); a save that also replaces or clears the
    // password raises it by two (1 to 3, 3 to 5). An old generation is refused as stale.
    void saveRaisesTheGeneration()
    {
        Collector c;
        c.service->start();
        const int events = c.window.events("email.changed");
        QJsonObject reply = c.window.value("email.save", {{"generation", 0}, {"config", settingsDocument()}});
        QCOMPARE(reply["generation"].toInteger(), 1);
        QCOMPARE(reply.value("preferences")["recipients"].toArray(), (QJsonArray{"ops@example.com", "lead@example.com"}));
        // The change event may arrive after the reply, so it is polled.
        QTRY_VERIFY(c.window.events("email.changed") > events);

        reply = c.window.value("email.save", {{"generation", 1},
                                              {"config", settingsDocument()},
                                              {"passwordAction", "replace"},
                                              {"password", "s3cret \u00e9"}});
        QCOMPARE(reply["generation"].toInteger(), 3);
        QCOMPARE(reply["passwordStatus"].toString(), QStringLiteral("persistent"));
        QCOMPARE(reply.value("preferences")["enabled"].toBool(), true);
        // Alternative 0 of the read result holds the stored secret; its bytes are the UTF-8
        // encoding of the password sent.
        QCOMPARE(c.credentials.read("smtp/collector").index(), 0u);
        QCOMPARE(std::get<0>(c.credentials.read("smtp/collector")).toByteArray(), QByteArray("s3cret \xc3\xa9"));

        // Generation 1 is now two saves old, so it is refused as stale.
        QVERIFY(isCode(c.window.call("email.save", {{"generation", 1}, {"config", settingsDocument()}}),
                       "stale-generation", "Email settings changed; reload before saving"));
        reply = c.window.value("email.save",
                               {{"generation", 3}, {"config", settingsDocument()}, {"passwordAction", "clear"}});
        QCOMPARE(reply["generation"].toInteger(), 5);
        QCOMPARE(reply["passwordStatus"].toString(), QStringLiteral("unavailable"));
        QCOMPARE(reply.value("delivery")["paused"].toBool(), false);
    }

    // Stored settings that no longer read: "email.get" says so and gives the
    // generation, and "email.save" replaces them.
    void unreadableStoredSettings()
    {
        Collector c;
        c.service->start();
        // Leaves generation 1 stored, so the tampered row below still has a readable generation
        // column.
        c.window.value("email.save", {{"generation", 0}, {"config", settingsDocument()}});
        Connection db = openDatabase(c.dir.filePath("printers.sqlite"), false);
        // Writes a payload with port 0 straight into the table, bypassing the service's
        // validation.
        execute(db, "UPDATE email_settings SET payload='{\"smtp\":{\"port\":0},\"preferences\":{}}'");
        const QJsonObject reply = c.window.value("email.get");
        QCOMPARE(reply["generation"].toInteger(), 1);
        QCOMPARE(reply["settingsError"].toObject(),
                 (QJsonObject{{"code", "invalid-email-settings"},
                              {"message", "Check email addresses, events and SMTP settings"}}));
        // With unreadable settings the reply falls back to the defaults, where notifications are
        // off.
        QCOMPARE(reply.value("preferences")["enabled"].toBool(), false);
        const QJsonObject saved = c.window.value(
            "email.save", {{"generation", 1}, {"config", settingsDocument()}, {"passwordAction", "replace"},
                           {"password", "pw"}});
        // Saving against the reported generation 1, with a password replacement, raises it by two
        // and the error disappears.
        QCOMPARE(saved["generation"].toInteger(), 3);
        QVERIFY(!saved.contains("settingsError"));
    }

    void historyParameters_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("code");
        // A limit above 100 is invalid input, while a limit of 0 gets its own "invalid-page" code;
        // cursors must be non-negative numbers.
        QTest::addRow("limit 101") << QJsonObject{{"limit", 101}} << "invalid-input";
        QTest::addRow("limit 0") << QJsonObject{{"limit", 0}} << "invalid-page";
        QTest::addRow("negative cursor") << QJsonObject{{"afterRow", -1}} << "invalid-input";
        QTest::addRow("cursor as text") << QJsonObject{{"afterRow", "5"}} << "invalid-input";
        QTest::addRow("defaults") << QJsonObject{} << "";
    }

    // History answers on a fresh collector whose service was never started; an empty history gives
    // an empty page with cursor 0 and no overflow.
    void historyParameters()
    {
        QFETCH(QJsonObject, params);
        QFETCH(QString, code);
        Collector c;
        const auto reply = c.window.call("email.history", params);
        if (code.isEmpty())
            QCOMPARE(std::get<0>(reply), (QJsonObject{{"rows", QJsonArray()}, {"nextCursor", 0}, {"overflowCount", 0}}));
        else
            QVERIFY(isCode(reply, code));
    }

    void testEmailNeedsSettingsAndReportsItsOutcome()
    {
        Collector c;
        c.service->start();
        // Without saved SMTP settings and recipients the test e-mail is refused outright.
        QVERIFY(isCode(c.window.call("email.test"), "configuration", "Save SMTP settings and recipients first"));
        // Notifications need not be on for a test.
        c.window.value("email.save", {{"generation", 0}, {"config", settingsDocument({"ops@example.com"}, false)}});
        // One queued test, counted per recipient; a second request while it is pending is refused
        // as busy.
        QCOMPARE(c.window.value("email.test"), (QJsonObject{{"queued", true}, {"recipients", 1}}));
        QVERIFY(isCode(c.window.call("email.test"), "busy", "A test email is already pending"));
        // Nothing listens on port 1.
        QTRY_COMPARE_WITH_TIMEOUT(c.window.value("email.get")["delivery"]["testState"].toString(),
                                  QStringLiteral("failed"), 30000);
        QCOMPARE(c.window.value("email.get")["delivery"]["error"].toString(), QStringLiteral("connection"));
    }

    void retryNeedsARunningService()
    {
        Collector c;
        // Before start the retry is refused as "not-running"; afterwards an unknown id is refused
        // as not retryable.
        QVERIFY(isCode(c.window.call("email.retry", {{"id", "x"}}), "not-running"));
        c.service->start();
        c.window.value("email.save", {{"generation", 0}, {"config", settingsDocument()}});
        QVERIFY(isCode(c.window.call("email.retry", {{"id", "x"}}), "retry-unavailable",
                       "This notification cannot be retried"));
    }

    // A preview can be made without starting the service. It is read back in base64 chunks of at
    // most 65536 decoded bytes, following "nextOffset" until "eof", and the pieces must add up to
    // the announced size and begin with the PNG signature.
    void previewInChunks()
    {
        Collector c;
        const QJsonObject first = c.window.value("email.preview");
        // The preview's 60 s lifetime runs on a precise timer, so it is not cut short by timer
        // coarsening.
        QCOMPARE(runningTimerKind(*c.service, 60000), QString("precise")); // kept 60 s, not less
        const qint64 size = first["bytes"].toInteger();
        // More than 8 bytes, so the image at least holds the 8-byte PNG signature checked below.
        QVERIFY(size > 8);
        const QString id = first["previewId"].toString();
        QCOMPARE(id.size(), 36);

        QByteArray image;
        qint64 offset = 0;
        for (;;) {
            const QJsonObject chunk = c.window.value("email.preview.read", {{"previewId", id}, {"offset", offset}});
            const QByteArray data = QByteArray::fromBase64(chunk["data"].toString().toLatin1());
            QVERIFY(data.size() <= 65536);
            image += data;
            offset = chunk["nextOffset"].toInteger();
            if (chunk["eof"].toBool())
                break;
        }
        QCOMPARE(qint64(image.size()), size);
        QVERIFY(image.startsWith("\x89PNG\r\n\x1a\n"));

        // Reading exactly at the end returns no data with eof set; one byte past the end is
        // refused with its own message.
        const QJsonObject end = c.window.value("email.preview.read", {{"previewId", id}, {"offset", size}});
        QCOMPARE(end, (QJsonObject{{"data", ""}, {"nextOffset", size}, {"eof", true}}));
        QVERIFY(isCode(c.window.call("email.preview.read", {{"previewId", id}, {"offset", size + 1}}), "invalid-input",
                       "Invalid preview offset"));
        // 2097153 is one past 2 MiB (2097152) and gets the generic parameter message instead of
        // the past-the-end message.
        QVERIFY(isCode(c.window.call("email.preview.read", {{"previewId", id}, {"offset", 2097153}}), "invalid-input",
                       "Invalid page or generation"));
        // A non-text preview id is reported as expired, not as invalid input.
        QVERIFY(isCode(c.window.call("email.preview.read", {{"previewId", 5}}), "preview-expired"));

        // Only the latest preview is kept: a new one expires the old id, and stopping the service
        // expires the current one.
        const QString second = c.window.value("email.preview")["previewId"].toString();
        QVERIFY(second != id);
        QVERIFY(isCode(c.window.call("email.preview.read", {{"previewId", id}}), "preview-expired",
                       "Preview expired; generate it again"));
        QVERIFY(!isError(c.window.call("email.preview.read", {{"previewId", second}})));
        c.service->stop();
        QVERIFY(isCode(c.window.call("email.preview.read", {{"previewId", second}}), "preview-expired"));
    }

    void previewExpires()
    {
        // With a 300 ms lifetime, reading the preview must start failing well within the 20 s
        // polling window.
        Collector c(300);
        const QString id = c.window.value("email.preview")["previewId"].toString();
        QTRY_VERIFY_WITH_TIMEOUT(isError(c.window.call("email.preview.read", {{"previewId", id}})), 20000);
    }

    void recordedSnapshots()
    {
        Collector c;
        // The printer row supplies the name and host that the incident's stored snapshot must
        // show.
        expectValue(c.repository.savePrinter(samplePrinter("p1", "192.0.2.30"), {}));
        const QJsonObject low = tonerPayload("p1", T0, 5);
        // Before start nothing is recorded, even for a low-toner payload.
        QCOMPARE(std::get<0>(c.service->recordSnapshot(low, 20)), false); // not started
        c.service->start();
        c.window.value("email.save", {{"generation", 0}, {"config", settingsDocument()}});
        const int events = c.window.events("email.changed");

        // A snapshot for a printer the repository does not know queues nothing.
        QCOMPARE(std::get<0>(c.service->recordSnapshot(tonerPayload("unknown", T0, 5), 20)), false);
        QCOMPARE(std::get<0>(c.service->recordSnapshot(low, 20)), true);
        QTRY_VERIFY(c.window.events("email.changed") > events);
        const int afterFirst = c.window.events("email.changed");
        // The same low reading again queues no new incident, yet another change event is still
        // expected.
        QCOMPARE(std::get<0>(c.service->recordSnapshot(low, 20)), false); // unchanged
        QTRY_VERIFY(c.window.events("email.changed") > afterFirst);

        Connection db = openDatabase(c.dir.filePath("printers.sqlite"), false);
        const QJsonObject incident =
            parseStoredObject(queryRows(db, "SELECT payload FROM email_incidents")[0].toObject()["payload"].toString().toUtf8());
        const QJsonObject payload = incident["snapshot"].toObject();
        QCOMPARE(payload["name"].toString(), QStringLiteral("Printer p1"));
        QCOMPARE(payload["host"].toString(), QStringLiteral("192.0.2.30"));
        // T0 is 09:00 UTC; with the process zone set to Berlin in main, the winter offset of one
        // hour gives 10:00 CET.
        QCOMPARE(payload["displayTime"].toString(), QStringLiteral("2026-01-05 10:00:00 CET"));
        QCOMPARE(payload["supplies"], low["supplies"]);
        // These payload fields are not kept in the incident's stored snapshot.
        QVERIFY(!payload.contains("reachableX"));
        QVERIFY(!payload.contains("diagnostics"));
    }

    // A snapshot that queues nothing, as every snapshot does with e-mail off, leaves the
    // claim and its purge to the loop's tick: a month-old finished delivery, which any
    // claim purges, is still there after it.
    void snapshotsThatQueueNothingClaimNothing_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<double>("percent");
        QTest::addRow("e-mail off, toner low") << false << 5.0;
        QTest::addRow("e-mail on, toner fine") << true << 80.0;
    }

    // Starting queues one step; draining it first lets that step's claim and purge finish before
    // the month-old delivery is inserted, so only a claim caused by the snapshot could remove it.
    void snapshotsThatQueueNothingClaimNothing()
    {
        QFETCH(bool, enabled);
        QFETCH(double, percent);
        Collector c;
        expectValue(c.repository.savePrinter(samplePrinter("p1", "192.0.2.30"), {}));
        if (enabled)
            c.window.value("email.save", {{"generation", 0}, {"config", settingsDocument()}});
        c.service->start();
        QVERIFY(runQueuedCalls()); // the step that starting runs
        Connection db = openDatabase(c.dir.filePath("printers.sqlite"), false);
        // T0 minus 31 days, in seconds since the epoch.
        const QByteArray monthAgo = QByteArray::number(T0.addDays(-31).toSecsSinceEpoch());
        // An incident that expired one day after it was created (SQLite adds the 86400) and one
        // accepted delivery for it, both a month old.
        const QByteArray oldDelivery =
            "INSERT INTO email_incidents VALUES('old','p1','{}'," + monthAgo + "," + monthAgo + "+86400);"
            "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
            "VALUES('sent','old','ops@example.com','<sent@example.com>','accepted'," + monthAgo + "," + monthAgo + ")";
        execute(db, oldDelivery.constData());

        // In both rows the snapshot queues nothing, so it returns false.
        QCOMPARE(std::get<0>(c.service->recordSnapshot(tonerPayload("p1", T0, percent), 20)), false);
        QVERIFY(runQueuedCalls());
        // The old delivery is still there, so recording the snapshot claimed and purged nothing.
        QCOMPARE(queryInt64(db, "SELECT COUNT(*) FROM email_deliveries"), 1);
    }

    // A queue that cannot be recovered at start holds deliveries until a save; the
    // save runs the recovery, so that the delivery a crash left "sending" no longer
    // blocks every claim, and its release then lets deliveries run.
    void failedRecoveryHoldsUntilASave()
    {
        Collector c;
        // Saved before start, leaving generation 1 for the later save.
        c.window.value("email.save", {{"generation", 0}, {"config", settingsDocument()}});
        const QString path = c.dir.filePath("printers.sqlite");
        {
            // A second store on the same file records a low-toner incident and claims a delivery,
            // then is closed, leaving that delivery "sending" as a crash would.
            const std::unique_ptr<Store> crashed = Store::open(path);
            expectValue(crashed->recordSnapshot(tonerPayload("p1", T0, 5), 20, T0));
            QVERIFY(expectValue(crashed->claim(T0)).has_value());
        }
        Connection db = openDatabase(path, false);
        const auto firstDelivery = [&] {
            const QJsonObject row = deliveryRows(db).at(0).toObject();
            return row["state"].toString() + ' ' + row["error"].toString();
        };
        // Holding the write lock while the service starts makes its recovery fail; the lock is
        // released right after start.
        execute(db, "BEGIN IMMEDIATE");
        c.service->start();
        execute(db, "ROLLBACK");
        // The failed recovery leaves delivery held and the claimed delivery still "sending" with
        // no error.
        QCOMPARE(c.window.value("email.get")["delivery"]["paused"].toBool(), true);
        QCOMPARE(firstDelivery(), QStringLiteral("sending "));

        // The save reruns the recovery, which reschedules the stuck delivery with a "restart"
        // error and releases the hold.
        c.window.value("email.save", {{"generation", 1}, {"config", settingsDocument()}});
        QCOMPARE(firstDelivery(), QStringLiteral("retry-scheduled restart"));
        QCOMPARE(c.window.value("email.get")["delivery"]["paused"].toBool(), false);
        QVERIFY(!isError(c.window.call("email.test")));
    }

    void methodsAfterTheServiceIsGone()
    {
        Collector c;
        // Only the service is destroyed; the server and window remain, so calls still get an
        // answer.
        c.service.reset();
        QVERIFY(isCode(c.window.call("email.get"), "stopped", "Collector stopped"));
        QVERIFY(isCode(c.window.call("email.preview"), "stopped", "Collector stopped"));
    }
};

int main(int argc, char **argv)
{
    // The incident's display time is in the collector's own time zone.
    qputenv("TZ", "Europe/Berlin");
    // Makes the C library's local-time state pick up the TZ value set just above, before the
    // application or any test runs.
    tzset();
    QCoreApplication app(argc, argv);
    TestEmailService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_emailservice.moc"
