// The delivery loop with the real store, card renderer and SMTP client, against
// python3-aiosmtpd and a scripted SMTP server; the clock is the test's.
#include "core/CredentialStore.h"
#include "email/Dispatcher.h"
#include "email/Renderer.h"
#include "email/SmtpClient.h"
#include "email/Store.h"
#include "tests/email/EmailTestData.h"
#include "tests/email/StoreInspection.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/ScriptedSmtpServer.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

using Step = ScriptedSmtpServer::Step;

// Every Loop's clock starts at this instant, so retry times can be checked against it exactly, as
// cardThatCannotBeDrawnIsRetried does with T0 plus 60 seconds.
const QDateTime T0(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
// The scripted server sends this on each new connection, before it matches any of its steps.
const QByteArray greeting = "220 scripted ESMTP\r\n";
// The first EHLO offers STARTTLS, the TLS upgrade runs, and the second EHLO offers AUTH PLAIN,
// which is accepted. Rows append the command that should fail after that point.
const QList<Step> upToMail{{"EHLO", "250-scripted\r\n250-STARTTLS\r\n250 8BITMIME\r\n"},
                           {"STARTTLS", "220 go ahead\r\n", Step::StartTls},
                           {"EHLO", "250-scripted\r\n250 AUTH PLAIN\r\n"},
                           {"AUTH PLAIN", "235 ok\r\n"}};
// With MAIL, RCPT and DATA accepted, the client sends the message body. Rows then choose the reply
// to the closing ".".
const QList<Step> toTheData{{"MAIL", "250 ok\r\n"}, {"RCPT", "250 ok\r\n"}, {"DATA", "354 go on\r\n"}};

// The store, renderer, client and dispatcher of one collector, on a data folder of
// their own; deliveries go to 127.0.0.1 at port with user "ops" and password "s3cret".
struct Loop {
    // The members are built in declaration order, so files exists before the renderer uses its
    // folder for "renders". The dispatcher is built last, after everything it holds references to,
    // and is destroyed first.
    explicit Loop(quint16 port, const QString &program = QStringLiteral(KVEL_EMAIL_RENDER_PATH))
        : renderer(nullptr, RendererOptions{program, files.dir.filePath("renders"), cardRenderLimitMs})
    {
        // The password goes under "smtp/collector" before settings are saved. The SMTP test
        // servers expect "ops" and "s3cret".
        expectValue(credentials.store("smtp/collector", SecureBytes(QByteArray("s3cret"))));
        save(recipients, port);
    }

    // Each save reads the store's current generation and saves against it, so repeated saves don't
    // conflict. saveSettings is also what bumps the generation that settingsSavedDuringTheRender
    // relies on.
    void save(const QStringList &to, quint16 port, bool enabled = true)
    {
        Settings settings = enabledEmailSettings(to);
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.username = "ops";
        settings.enabled = enabled;
        expectValue(files.store->saveSettings(settings, expectValue(files.store->generation()), true));
    }

    // Records a toner snapshot at the test clock's time, 5 % by default. In drawsEachCardOnce, two
    // incidents with three recipients give six delivery rows.
    void incident(const QString &printerId, double percent = 5)
    {
        expectValue(files.store->recordSnapshot(tonerPayload(printerId, clock.now(), percent), 20, clock.now()));
    }

    // Rows come from the database as JSON objects. The index picks a row in the order that
    // deliveryRows returns them.
    QJsonObject delivery(int row = 0) { return deliveryRows(files.db).at(row).toObject(); }
    QString stateOf(int row = 0) { return delivery(row)["state"].toString(); }

    QStringList recipients{"ops@example.com"};
    StoreFiles files;
    CredentialStore credentials{files.dir.filePath("credentials"),
                                makeProtectedFileBackend(files.dir.filePath("credentials"), files.dir.filePath("keys"))};
    TestClock clock{T0};
    Renderer renderer;
    SmtpClient client{SmtpClient::Timeouts{5000, 20000}};
    // The dispatcher reads time only through the test clock's function, so retries fall due only
    // when the test sets or advances that clock.
    Dispatcher dispatcher{*files.store, credentials, renderer, client, clock.function(), nullptr, {60000, 100}};
};

// The width in a PNG's IHDR chunk.
quint32 pngWidth(const QByteArray &png)
{
    // A PNG has an 8-byte signature, then the IHDR length (4 bytes) and type (4 bytes), so the
    // width sits big-endian at bytes 16 to 19. For example, 00 00 03 E8 gives 1000.
    return quint32(quint8(png[16])) << 24 | quint32(quint8(png[17])) << 16 | quint32(quint8(png[18])) << 8
           | quint8(png[19]);
}

} // namespace

// QTest data columns and QFETCH need QList<Step> registered as a metatype.
Q_DECLARE_METATYPE(QList<Step>)

class TestDispatcher : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once for all tests. It makes the certificates, trusts their CA, and writes the two
    // wrapper scripts around the real renderer.
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        QVERIFY(m_certificates.create(m_folder.path()));
        QVERIFY(trustCertificateAuthority(m_certificates.caFile));
        // A renderer that draws only once the test opens its gate, so that a step can be
        // caught while it draws.
        m_gate = m_folder.filePath("gate");
        m_gatedRenderer = m_folder.filePath("gated-render");
        QFile script(m_gatedRenderer);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script polls for the gate file every hundredth of a second. It then execs the real
        // renderer with the same arguments, so the process the Renderer started becomes the
        // renderer itself.
        script.write("#!/bin/sh\nwhile [ ! -e '" + m_gate.toUtf8() + "' ]; do sleep 0.01; done\nexec '"
                     KVEL_EMAIL_RENDER_PATH "' \"$@\"\n");
        script.close();
        // Owner-only permissions with the execute bit, so the Renderer can run the script
        // directly.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A renderer that notes each card it draws.
        m_drawn = m_folder.filePath("drawn");
        m_countingRenderer = m_folder.filePath("counting-render");
        QFile counting(m_countingRenderer);
        QVERIFY(counting.open(QIODevice::WriteOnly));
        // Appends one "card" line per run before exec'ing the real renderer. cardsDrawn counts
        // these lines.
        counting.write("#!/bin/sh\necho card >> '" + m_drawn.toUtf8() + "'\nexec '" KVEL_EMAIL_RENDER_PATH "' \"$@\"\n");
        counting.close();
        QVERIFY(counting.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // Runs before each test. Removing the gate makes the gated renderer block again, and removing
    // the log restarts the card count at zero.
    void init()
    {
        QFile::remove(m_gate);
        QFile::remove(m_drawn);
    }

    void deliversWithTheRenderedCard()
    {
        SmtpTestServer server;
        // The server requires the same user and password that Loop stores, so authentication
        // succeeds.
        QVERIFY(server.start(m_certificates, {false, "ops", "s3cret", {}, {}}));
        Loop loop(server.port());
        loop.incident("p1");
        // The spy is attached before activation, so the signals from setActive onward are counted.
        QSignalSpy changed(&loop.dispatcher, &Dispatcher::changed);
        loop.dispatcher.setActive(true);
        QVERIFY(server.waitForMessages(1, 30000));
        QTRY_COMPARE(loop.stateOf(), QStringLiteral("accepted"));
        QCOMPARE(loop.delivery()["attempt"].toInteger(), 1);
        QCOMPARE(loop.delivery()["phase"].toInteger(), 1);
        QVERIFY(changed.count() >= 3); // active, busy, done
        QCOMPARE(loop.dispatcher.state(), (QJsonObject{{"busy", false},
                                                        {"paused", false},
                                                        {"error", ""},
                                                        {"testState", ""},
                                                        {"testRecipients", QJsonArray()}}));

        const QJsonObject summary = server.summary(1);
        QCOMPARE(summary["subject"].toString(), QStringLiteral("Inkrow: Warning - Printer p1"));
        // In the server's summary, part 4 holds the card image as base64.
        const QByteArray png = QByteArray::fromBase64(summary["parts"][4]["payload"].toString().toLatin1());
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        // A width of 1000 shows the card was drawn by the real renderer.
        QCOMPARE(pngWidth(png), 1000u);
    }

    // Each incident's card is drawn once and its recipients get the same image; the
    // recipients of a test e-mail share one card too.
    void drawsEachCardOnce()
    {
        SmtpTestServer server;
        QVERIFY(server.start(m_certificates, {false, "ops", "s3cret", {}, {}}));
        Loop loop(server.port(), m_countingRenderer);
        const QStringList recipients{"a@example.com", "b@example.com", "c@example.com"};
        loop.save(recipients, server.port());
        loop.incident("p1");
        loop.incident("p2");
        loop.dispatcher.setActive(true);
        // Two incidents times three recipients make six messages.
        QVERIFY(server.waitForMessages(6, 60000));
        QTRY_COMPARE(column(deliveryRows(loop.files.db), "state"), QStringList(6, "accepted"));
        QVERIFY(!isError(loop.dispatcher.sendTest()));
        // The test e-mail adds one message per recipient: 6 + 3 = 9.
        QVERIFY(server.waitForMessages(9, 60000));
        // Three cards: one per incident and one for the test, not one per message.
        QCOMPARE(cardsDrawn(), 3);

        const auto image = [&](int n) { return server.summary(n)["parts"][4]["payload"].toString(); };
        // Messages 1–3, 4–6 and 7–9 form the three groups. Within a group the subject and image
        // match, and the recipients arrive in their saved order.
        for (int first : {1, 4, 7}) {
            QCOMPARE(server.summary(first + 1)["subject"].toString(), server.summary(first)["subject"].toString());
            QCOMPARE(image(first + 1), image(first));
            QCOMPARE(image(first + 2), image(first));
            QStringList to;
            for (int n = first; n < first + 3; ++n)
                to << server.summary(n)["rcptTos"][0].toString();
            QCOMPARE(to, recipients);
        }
        // Different groups carry different images, so one card isn't being reused across
        // incidents.
        QVERIFY(image(4) != image(1));
        QVERIFY(image(7) != image(4));
    }

    // A delivery that keeps failing before its data is tried six times, on the
    // retry table's schedule.
    void transientFailuresFollowTheRetryTable()
    {
        // The server refuses MAIL with 451 on every connection, so each attempt fails the same way
        // before any data is sent.
        const auto scripted = scriptedServer(upToMail + QList<Step>{{"MAIL", "451 try later\r\n"}});
        QVERIFY(scripted);
        ScriptedSmtpServer &server = *scripted;
        Loop loop(server.serverPort());
        loop.incident("p1");
        loop.dispatcher.setActive(true);
        QList<qint64> delays;
        // Each pass waits until the row has left queued and sending with the expected attempt
        // number. Each attempt should have opened exactly one connection.
        for (int attempt = 1; attempt <= 6; ++attempt) {
            QTRY_VERIFY_WITH_TIMEOUT(loop.stateOf() != "queued" && loop.stateOf() != "sending"
                                         && loop.delivery()["attempt"].toInteger() == attempt,
                                     30000);
            QCOMPARE(server.connections(), attempt);
            QCOMPARE(loop.delivery()["error"].toString(), QStringLiteral("protocol"));
            const qint64 nextAt = loop.delivery()["next_at"].toInteger();
            // The clock stands at the previous due time (T0 for the first), so each delay is
            // measured from when the attempt was allowed to run.
            delays << nextAt - loop.clock.now().toSecsSinceEpoch();
            // One second early nothing happens; at the due time the next try goes.
            loop.clock.set(QDateTime::fromSecsSinceEpoch(nextAt - 1, Qt::UTC));
            loop.dispatcher.kick();
            // The wait lets the event loop run the kicked step. The clock is one second short, so
            // nothing is claimed.
            QTest::qWait(50); // runs the kicked step, which finds nothing due
            QCOMPARE(loop.delivery()["attempt"].toInteger(), attempt); // not claimed
            QCOMPARE(server.connections(), attempt);
            loop.clock.set(QDateTime::fromSecsSinceEpoch(nextAt, Qt::UTC));
            loop.dispatcher.kick();
        }
        // Worked through: retries come 60 s, 5 min, 15 min, 1 h and 4 h after each attempt. After
        // the sixth attempt, next_at equals the clock's time, a delay of 0, and the row is failed.
        QCOMPARE(delays, (QList<qint64>{60, 300, 900, 3600, 14400, 0}));
        QCOMPARE(loop.stateOf(), QStringLiteral("failed"));
        // Waiting again confirms that no seventh connection follows the failure.
        QTest::qWait(100);
        QCOMPARE(server.connections(), 6);
    }

    void permanentFailuresAreNotRetried_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QString>("errorClass");
        // EHLO, STARTTLS and the second EHLO run as usual, then AUTH is refused with 535.
        QTest::addRow("credentials refused") << (upToMail.mid(0, 3) + QList<Step>{{"AUTH PLAIN", "535 no\r\n"}})
                                             << "authentication";
        // The only EHLO offers no STARTTLS, and this should end as a certificate error.
        QTest::addRow("no STARTTLS") << QList<Step>{{"EHLO", "250-scripted\r\n250 AUTH PLAIN\r\n"}} << "certificate";
        // Everything up to RCPT is accepted, then the recipient is refused with 550.
        QTest::addRow("recipient unknown") << (upToMail + QList<Step>{{"MAIL", "250 ok\r\n"}, {"RCPT", "550 no\r\n"}})
                                           << "recipient";
    }

    void permanentFailuresAreNotRetried()
    {
        QFETCH(QList<Step>, steps);
        const auto server = scriptedServer(steps);
        QVERIFY(server);
        Loop loop(server->serverPort());
        loop.incident("p1");
        loop.dispatcher.setActive(true);
        QTRY_COMPARE_WITH_TIMEOUT(loop.stateOf(), QStringLiteral("failed"), 30000);
        QTEST(loop.delivery()["error"].toString(), "errorClass");
        // 86399000 ms is 86399 s, one second short of a day. Even then, the kick opens no second
        // connection.
        loop.clock.advanceMs(86399000);
        loop.dispatcher.kick();
        QTest::qWait(100);
        QCOMPARE(server->connections(), 1);
    }

    void cardThatCannotBeDrawnIsRetried()
    {
        // /bin/false makes every render fail before any connection, so port 1 is never reached.
        // The failure is scheduled 60 s out, like the first transient retry.
        Loop loop(1, "/bin/false");
        loop.incident("p1");
        loop.dispatcher.setActive(true);
        QTRY_COMPARE_WITH_TIMEOUT(loop.stateOf(), QStringLiteral("retry-scheduled"), 30000);
        QCOMPARE(loop.delivery()["error"].toString(), QStringLiteral("render"));
        QCOMPARE(loop.delivery()["next_at"].toInteger(), T0.toSecsSinceEpoch() + 60);
    }

    void holdDuringTheRender()
    {
        SmtpTestServer server;
        QVERIFY(server.start(m_certificates, {false, "ops", "s3cret", {}, {}}));
        Loop loop(server.port(), m_gatedRenderer);
        loop.incident("p1");
        loop.dispatcher.setActive(true);
        // Waits until the gated renderer is running the delivery's card, so the hold lands
        // mid-step.
        QTRY_VERIFY(loop.renderer.busy());
        // The hold takes effect at once: the row is rescheduled with a configuration error while
        // the renderer still waits at the gate.
        loop.dispatcher.hold();
        QCOMPARE(loop.stateOf(), QStringLiteral("retry-scheduled"));
        QCOMPARE(loop.delivery()["error"].toString(), QStringLiteral("configuration"));
        QCOMPARE(loop.dispatcher.state()["paused"].toBool(), true);
        QCOMPARE(loop.dispatcher.state()["busy"].toBool(), false);
        openGate();
        // Moving the clock 60 s makes the rescheduled row due. Release then lets it run as the
        // second attempt.
        loop.clock.advanceMs(60000);
        loop.dispatcher.release();
        QVERIFY(server.waitForMessages(1, 30000));
        QTRY_COMPARE(loop.stateOf(), QStringLiteral("accepted"));
        QCOMPARE(loop.delivery()["attempt"].toInteger(), 2);
    }

    void settingsSavedDuringTheRender()
    {
        SmtpTestServer server;
        QVERIFY(server.start(m_certificates, {false, "ops", "s3cret", {}, {}}));
        Loop loop(server.port(), m_gatedRenderer);
        loop.incident("p1");
        loop.dispatcher.setActive(true);
        QTRY_VERIFY(loop.renderer.busy());
        // Saving changes the generation while the card is drawn. Once the render ends, the step
        // reschedules instead of sending, and the server gets nothing.
        loop.save(loop.recipients, server.port()); // a new generation, no hold
        openGate();
        QTRY_COMPARE_WITH_TIMEOUT(loop.stateOf(), QStringLiteral("retry-scheduled"), 30000);
        QCOMPARE(loop.delivery()["error"].toString(), QStringLiteral("configuration"));
        QCOMPARE(server.messageCount(), 0);
    }

    void testEmailsGoFirst()
    {
        SmtpTestServer server;
        QVERIFY(server.start(m_certificates, {false, "ops", "s3cret", {}, {}}));
        Loop loop(server.port());
        loop.save({"a@example.com", "b@example.com", "c@example.com"}, server.port());
        loop.incident("p1");
        execute(loop.files.db, "DELETE FROM email_deliveries WHERE recipient<>'a@example.com'");
        loop.dispatcher.setActive(true);
        // A second request while one is pending is refused with "busy".
        QCOMPARE(expectValue(loop.dispatcher.sendTest()), (QJsonObject{{"queued", true}, {"recipients", 3}}));
        QCOMPARE(errorOf(loop.dispatcher.sendTest()), (Error{"busy", "A test email is already pending"}));
        QCOMPARE(loop.dispatcher.state()["testState"].toString(), QStringLiteral("queued"));
        QVERIFY(server.waitForMessages(4, 60000));
        QStringList order;
        // Each entry joins the subject part after " - " with the first recipient. The test
        // messages come first even though the incident was queued before them.
        for (int n = 1; n <= 4; ++n)
            order << server.summary(n)["subject"].toString().section(" - ", 1) + " to "
                         + server.summary(n)["rcptTos"][0].toString();
        QCOMPARE(order, (QStringList{"Sample office printer to a@example.com", "Sample office printer to b@example.com",
                                     "Sample office printer to c@example.com", "Printer p1 to a@example.com"}));
        QTRY_COMPARE(loop.dispatcher.state()["testState"].toString(), QStringLiteral("accepted"));
        // Only the incident's row remains, so the test sends left no rows in email_deliveries.
        QCOMPARE(queryInt64(loop.files.db, "SELECT COUNT(*) FROM email_deliveries"), 1); // tests leave no rows
    }

    // The server refuses the first of two recipients and accepts the second: the last
    // outcome alone would read as accepted, so each recipient's outcome is told too.
    void testTellsEachRecipientsOutcome()
    {
        SmtpTestServer server;
        QVERIFY(server.start(m_certificates, {false, "ops", "s3cret", {}, {"nobody@example.com=550 5.1.1 No such user"}}));
        Loop loop(server.port());
        loop.save({"nobody@example.com", "ops@example.com"}, server.port());
        loop.dispatcher.setActive(true);
        QVERIFY(!isError(loop.dispatcher.sendTest()));
        const auto outcome = [](const char *recipient, const char *state, const char *error) {
            return QJsonObject{{"recipient", recipient}, {"testState", state}, {"error", error}};
        };
        // Right after sendTest, each recipient is listed as queued in the saved order.
        QCOMPARE(loop.dispatcher.state()["testRecipients"].toArray(),
                 (QJsonArray{outcome("nobody@example.com", "queued", ""), outcome("ops@example.com", "queued", "")}));
        QTRY_COMPARE_WITH_TIMEOUT(loop.dispatcher.state()["testRecipients"].toArray(),
                                  (QJsonArray{outcome("nobody@example.com", "failed", "recipient"),
                                              outcome("ops@example.com", "accepted", "")}),
                                  30000);
        // The overall testState follows the last recipient, which was accepted, while the error
        // still reports the refused recipient.
        QCOMPARE(loop.dispatcher.state()["testState"].toString(), QStringLiteral("accepted"));
        QCOMPARE(loop.dispatcher.state()["error"].toString(), QStringLiteral("recipient"));
        QCOMPARE(server.messageCount(), 1);
        // Only the accepted recipient's message reached the server.
        QCOMPARE(server.summary(1)["rcptTos"].toArray(), QJsonArray{"ops@example.com"});
    }

    void testNeedsSettingsNotNotifications()
    {
        Loop loop(1);
        // Settings are saved with no recipients and with notifications disabled.
        loop.save({}, 1, false);
        QCOMPARE(errorOf(loop.dispatcher.sendTest()).code, QStringLiteral("delivery-paused")); // not active
        loop.dispatcher.setActive(true);
        // Once active, the missing recipients are the reason the test is refused.
        QCOMPARE(errorOf(loop.dispatcher.sendTest()),
                 (Error{"configuration", "Save SMTP settings and recipients first"}));
        // Recipients are saved while notifications stay disabled, and a test is accepted.
        loop.save({"ops@example.com"}, 1, false);
        QVERIFY(!isError(loop.dispatcher.sendTest()));
    }

    void testOutcomes_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QString>("testState");
        QTest::addColumn<QString>("error");
        // A 554 after the data is a definite refusal. Dropping the connection after the data
        // leaves the outcome unknown, hence unconfirmed. A test refused with 451 at MAIL is failed
        // outright, not retried.
        QTest::addRow("refused after the data") << (upToMail + toTheData + QList<Step>{{".", "554 rejected\r\n"}})
                                                << "failed" << "protocol";
        QTest::addRow("dropped after the data") << (upToMail + toTheData + QList<Step>{{".", "", Step::Close}})
                                                << "unconfirmed" << "connection";
        QTest::addRow("refused before the data") << (upToMail + QList<Step>{{"MAIL", "451 later\r\n"}}) << "failed"
                                                 << "protocol";
    }

    void testOutcomes()
    {
        QFETCH(QList<Step>, steps);
        const auto server = scriptedServer(steps);
        QVERIFY(server);
        Loop loop(server->serverPort());
        loop.dispatcher.setActive(true);
        QVERIFY(!isError(loop.dispatcher.sendTest()));
        // Waits until the test has left the queued state, then checks where it ended.
        QTRY_VERIFY_WITH_TIMEOUT(loop.dispatcher.state()["testState"].toString() != "queued", 30000);
        QTEST(loop.dispatcher.state()["testState"].toString(), "testState");
        QTEST(loop.dispatcher.state()["error"].toString(), "error");
    }

    // A test that was still queued when the loop was held ends as failed, not queued.
    void heldTestsEndCancelled()
    {
        Loop loop(1);
        // The member is updated too, so later uses of loop.recipients match what was saved.
        loop.recipients = {"a@example.com", "b@example.com"};
        loop.save(loop.recipients, 1);
        loop.dispatcher.setActive(true);
        QVERIFY(!isError(loop.dispatcher.sendTest()));
        // Hold comes right after sendTest, while both recipients are still queued.
        loop.dispatcher.hold();
        const QJsonArray cancelled{
            QJsonObject{{"recipient", "a@example.com"}, {"testState", "failed"}, {"error", "cancelled"}},
            QJsonObject{{"recipient", "b@example.com"}, {"testState", "failed"}, {"error", "cancelled"}}};
        QCOMPARE(loop.dispatcher.state(), (QJsonObject{{"busy", false},
                                                        {"paused", true},
                                                        {"error", "cancelled"},
                                                        {"testState", "failed"},
                                                        {"testRecipients", cancelled}}));
    }

    void waitsForABusyRenderer()
    {
        SmtpTestServer server;
        QVERIFY(server.start(m_certificates, {false, "ops", "s3cret", {}, {}}));
        Loop loop(server.port(), m_gatedRenderer);
        loop.incident("p1");
        bool previewDone = false;
        QString stateWhenPreviewDone;
        // A render started directly on the renderer occupies the gated program before the
        // dispatcher is activated.
        loop.renderer.render(sampleDelivery(T0), [&](Result<QByteArray> image) {
            previewDone = !isError(image);
            // Records the incident row's state when the preview finishes. Queued means the
            // dispatcher didn't claim the row while the renderer was busy.
            stateWhenPreviewDone = loop.stateOf();
        });
        loop.dispatcher.setActive(true); // finds the renderer busy
        openGate();
        // Nothing but the busy retry starts the step: the tick is a minute away.
        QVERIFY(server.waitForMessages(1, 30000));
        QVERIFY(previewDone);
        QCOMPARE(stateWhenPreviewDone, QStringLiteral("queued"));
    }

    void failedClaimStopsTheLoop()
    {
        Loop loop(1);
        loop.incident("p1");
        // This second connection takes the write lock with BEGIN IMMEDIATE, so the dispatcher's
        // claim of the row fails.
        Connection holder = openDatabase(loop.files.path, false);
        execute(holder, "BEGIN IMMEDIATE");
        loop.dispatcher.setActive(true);
        QTRY_COMPARE(loop.dispatcher.state()["error"].toString(), QStringLiteral("Local email storage is unavailable"));
        // Releasing the lock doesn't restart the loop. It stays paused, and a hold, release and
        // kick still leave the row queued.
        execute(holder, "ROLLBACK");
        QCOMPARE(loop.dispatcher.state()["paused"].toBool(), true);
        loop.dispatcher.hold();
        loop.dispatcher.release();
        loop.dispatcher.kick();
        QTest::qWait(100);
        QCOMPARE(loop.stateOf(), QStringLiteral("queued"));
        QCOMPARE(loop.dispatcher.state()["paused"].toBool(), true);
    }

    void removingThePrinterOfTheRunningStep()
    {
        // Two incidents with the gated renderer: the first step draws p1's card and stays blocked
        // at the gate.
        Loop loop(1, m_gatedRenderer);
        loop.incident("p1");
        loop.incident("p2");
        loop.dispatcher.setActive(true);
        QTRY_VERIFY(loop.renderer.busy());
        // Forgetting p2 cancels its waiting row but leaves the running step and row 0 as they
        // were.
        loop.dispatcher.forgetPrinter("p2");
        QCOMPARE(loop.dispatcher.state()["busy"].toBool(), true);
        QCOMPARE(loop.stateOf(0), QStringLiteral("sending"));
        QCOMPARE(loop.stateOf(1), QStringLiteral("cancelled"));
        // Forgetting p1, whose step is running, ends the step at once and cancels its row.
        loop.dispatcher.forgetPrinter("p1");
        QCOMPARE(loop.dispatcher.state()["busy"].toBool(), false);
        QCOMPARE(loop.stateOf(0), QStringLiteral("cancelled"));
        // After the killed renderer is reaped, its late end doesn't change the cancelled row.
        QTRY_VERIFY(!loop.renderer.busy()); // the killed program is reaped
        QCOMPARE(loop.stateOf(0), QStringLiteral("cancelled"));
    }

private:
    // Opening for writing creates the gate file the gated script polls for. The temporary QFile
    // closes at the end of the statement.
    void openGate() { QVERIFY(QFile(m_gate).open(QIODevice::WriteOnly)); }

    // Gives 0 when the file doesn't exist, which is the case after init until a counting render
    // runs.
    int cardsDrawn() const
    {
        QFile drawn(m_drawn);
        return drawn.open(QIODevice::ReadOnly) ? int(drawn.readAll().count('\n')) : 0;
    }

    // A started scripted server, or none.
    std::unique_ptr<ScriptedSmtpServer> scriptedServer(const QList<Step> &steps)
    {
        // The script is set before start. When the server fails to start, nullptr is returned and
        // the caller's QVERIFY fails.
        auto server = std::make_unique<ScriptedSmtpServer>(m_certificates);
        server->setScript(greeting, steps);
        return server->start() ? std::move(server) : nullptr;
    }

    // Holds the certificates, the wrapper scripts, the gate and the count file. QTemporaryDir
    // removes it when the test object is destroyed.
    QTemporaryDir m_folder;
    TestCertificates m_certificates;
    QString m_gate;
    QString m_drawn;
    QString m_countingRenderer;
    QString m_gatedRenderer;
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestDispatcher)
#include "tst_dispatcher.moc"
