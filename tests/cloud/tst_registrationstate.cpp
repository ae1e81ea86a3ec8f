/*
 * Checks how the cloud registration manager judges its stored state. It covers which stored
 * secrets it accepts, what its state reply reports, and when bound printers are allowed or
 * forwarded. It also covers which printer edits it refuses, what origin it gives printer support,
 * and how schedule changes are applied or refused. init builds a fresh CloudFixture with a fixed
 * clock before every test and cleanup destroys it, so no store, secret or busy mark carries over.
 * Most tests register a collector, edit the stored state or secret, and then read the manager's
 * answer.
 */
#include "cloud/PrinterSupport.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

// The queue the fixture registers; outbox entries under any other queue id count as quarantined in
// the state reply.
const QString &queueId = CloudFixture::queueId;

// A pending-setup binding of a local printer to a server printer; identity is the connection text
// a later change of that printer is compared with.
QJsonObject binding(const QString &localId, const QString &printerId, const QString &identity)
{
    return QJsonObject{{"localPrinterId", localId}, {"printerId", printerId}, {"identity", identity}};
}

} // namespace

class TestRegistrationState : public QObject {
    Q_OBJECT

    std::unique_ptr<CloudFixture> f;

    // Registers a collector whose state has a fixed next sync, with the given members laid over
    // it; with storeSecret false no secret is stored, which the credential tests build on.
    QJsonObject registerCollector(const QJsonObject &changes = {}, bool storeSecret = true)
    {
        QJsonObject scheduled{{"nextSync", "2026-01-06T02:00:00.000Z"}};
        for (auto it = changes.begin(); it != changes.end(); ++it)
            scheduled.insert(it.key(), it.value());
        return f->registerCollector(scheduled, storeSecret);
    }

private Q_SLOTS:
    void init()
    {
        // The clock starts at midnight UTC, so times in the tests below are measured from that
        // instant.
        f = std::make_unique<CloudFixture>(QDateTime(QDate(2026, 1, 5), QTime(0, 0), Qt::UTC));
    }
    void cleanup() { f.reset(); }

    void credentialsAreCheckedAgainstTheState_data()
    {
        // Each row edits one member of the secret that matches the registered state, and a null
        // removes the member. Any mismatch is refused, even a collectorId stored as a number where
        // the state holds a string.
        QTest::addColumn<QJsonObject>("secretChanges");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const QString mismatch = "Stored registration does not match cloud state";
        QTest::addRow("matching") << QJsonObject{} << QString() << QString();
        QTest::addRow("other key id") << QJsonObject{{"keyId", "key-2"}} << "credentials-unavailable" << mismatch;
        QTest::addRow("server id missing") << QJsonObject{{"serverId", QJsonValue::Null}}
                                           << "credentials-unavailable" << mismatch;
        QTest::addRow("collector id as a number") << QJsonObject{{"collectorId", 1}} << "credentials-unavailable"
                                                  << mismatch;
    }
    void credentialsAreCheckedAgainstTheState()
    {
        QFETCH(QJsonObject, secretChanges);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const QJsonObject state = registerCollector({}, false);
        QJsonObject secret = CloudFixture::secretFor(state);
        for (auto it = secretChanges.begin(); it != secretChanges.end(); ++it) {
            if (it.value().isNull())
                secret.remove(it.key());
            else
                secret.insert(it.key(), it.value());
        }
        // Stores the edited secret under the state's credential reference, then reads it back
        // through the manager, which compares it with the state.
        f->storeSecretOf(state, secret);
        const Result<QJsonObject> read = f->manager->credentials();
        if (code.isEmpty())
            QCOMPARE(expectValue(Result<QJsonObject>(read)), secret);
        else
            QCOMPARE(errorOf(read), (Error{code, message}));
    }

    void unusableSecrets()
    {
        // Three distinct errors follow: no registration at all, a registration whose secret is
        // missing, and a stored secret that holds a JSON array instead of an object.
        QCOMPARE(errorOf(f->manager->credentials()),
                 (Error{"credentials-unavailable", "Cloud credentials unavailable"}));
        const QJsonObject state = registerCollector({}, false);
        QCOMPARE(errorOf(f->manager->credentials()),
                 (Error{"credentials-unavailable", "Credentials unavailable. Enter them again."}));
        expectValue(f->credentials->store(state["credentialRef"].toString(), SecureBytes(QByteArray("[1]"))));
        QCOMPARE(errorOf(f->manager->credentials()), (Error{"corrupt-data", "Invalid stored record"}));
    }

    void stateReplyBeforeAnyRegistration()
    {
        // Before any registration the reply still has each of the keys listed below set to null,
        // while credentialRef, queueId and setupServerUrl are left out.
        const QJsonObject state = f->manager->state();
        QCOMPARE(state["pendingSetup"], QJsonValue(false));
        QVERIFY(!state.contains("setupServerUrl"));
        for (const char *key : {"customerScheduleManaged", "settingsRevision", "remoteUploadsEnabled", "error"})
            QVERIFY2(state[key].isNull(), key);
        QCOMPARE(state["status"].toString(), QString("disconnected"));
        QCOMPARE(state["pending"].toInteger(), 0);
        QVERIFY(!state.contains("credentialRef"));
        QVERIFY(!state.contains("queueId"));
    }

    void stateReplyCountsAndPendingSetup()
    {
        registerCollector({{"dropped", 4}, {"error", "stored error"}});
        const QString created = "2026-01-04T23:00:00.000Z";
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "b1"}}, created, queueId));
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "b2"}}, created, "old-queue"));
        // The cutoff is later than every creation time so far, so b1 and b2 are both dropped.
        expectValue(f->store->trimOutbox("2026-01-20T00:00:00.000Z", 1 << 20));
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "b3"}}, created, queueId));
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "b4"}}, created, "old-queue"));
        expectValue(f->store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"url", "https://other.example"},
                                                     {"input", QJsonObject{{"requestId", "r1"}}}}));
        const QJsonObject state = f->manager->state();
        QCOMPARE(state["pending"].toInteger(), 1);
        QCOMPARE(state["quarantined"].toInteger(), 1);
        // Worked count: trimming dropped b1 and b2, added to the stored 4 gives 6; b3 on the
        // current queue is pending, and b4, left on the old queue, is quarantined.
        QCOMPARE(state["dropped"].toInteger(), 2 + 4);
        QCOMPARE(state["pendingSetup"], QJsonValue(true));
        // A pending enroll sets pendingSetup, and its url becomes the setup server URL.
        QCOMPARE(state["setupServerUrl"].toString(), QString("https://other.example"));
        QCOMPARE(state["error"].toString(), QString("stored error"));
    }

    void lastSyncAheadOfTheClock()
    {
        registerCollector({{"lastSync", "2026-01-05T00:00:01.000Z"}, {"error", "stored error"}});
        // lastSync is one second after the fixed clock, so the reply shows a clock warning instead
        // of the stored error; once the clock reaches lastSync the stored error shows again.
        QCOMPARE(f->manager->state()["error"].toString(),
                 QString("Device clock is earlier than the last successful sync."));
        f->clock->advanceMs(1000);
        QCOMPARE(f->manager->state()["error"].toString(), QString("stored error"));
    }

    void initializeMarksAnUnreadableSecret()
    {
        registerCollector({{"retryAt", "2026-01-05T00:05:00.000Z"}}, false);
        // With no readable secret, initialize marks the credential unavailable, asks for a new
        // sign-in, and clears the stored retry time.
        const QJsonObject reply = expectValue(f->manager->initialize());
        QCOMPARE(reply["credentialMode"].toString(), QString("unavailable"));
        QCOMPARE(reply["accessState"].toString(), QString("reauth-required"));
        QCOMPARE(reply["error"].toString(), QString("Cloud credentials unavailable. Authenticate again to recover."));
        QVERIFY(expectValue(f->store->state())["retryAt"].isNull());
    }

    void initializeLeavesAnUnregisteredCollectorAndTrimsTheOutbox()
    {
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "old"}}, "2025-12-28T23:59:59.999Z", "q"));
        // The two entries are one millisecond apart on either side of the trim cutoff, seven days
        // before the fixed clock.
        expectValue(f->store->enqueue(QJsonObject{{"batchId", "new"}}, "2025-12-29T00:00:00.000Z", "q"));
        const QJsonObject before = expectValue(f->store->state());
        expectValue(f->manager->initialize());
        // Even with no collector registered, initialize trims the outbox but leaves the stored
        // state unchanged.
        QCOMPARE(expectValue(f->store->state()), before);
        QCOMPARE(expectValue(f->store->stats())["pending"].toInteger(), 1);
        QCOMPARE(expectValue(f->store->nextOutbox("q")).batchId, QString("new"));

        registerCollector();
        // Once a collector with a stored secret is registered, initialize reports persistent
        // credentials.
        QCOMPARE(expectValue(f->manager->initialize())["credentialMode"].toString(), QString("persistent"));
    }

    void forwardingOfBoundPrinters_data()
    {
        // Polling and forwarding differ: a switched-off connection or an unavailable secret still
        // allows a bound printer but stops forwarding, while paused uploads, suspension or denial
        // stop both. A missing uploads flag counts as on.
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("forwarded");
        QTest::addRow("active") << QJsonObject{} << false << true << true;
        QTest::addRow("uploads flag missing counts as on") << QJsonObject{{"remoteUploadsEnabled", QJsonValue::Null}}
                                                          << false << true << true;
        QTest::addRow("uploads paused") << QJsonObject{{"remoteUploadsEnabled", false}} << false << false << false;
        QTest::addRow("suspended") << QJsonObject{{"status", "suspended"}} << false << false << false;
        QTest::addRow("access denied by the server") << QJsonObject{{"accessState", "denied"}} << false << false << false;
        QTest::addRow("access denied flag") << QJsonObject{} << true << false << false;
        QTest::addRow("switched off") << QJsonObject{{"enabled", false}} << false << true << false;
        QTest::addRow("secret unavailable") << QJsonObject{{"credentialMode", "unavailable"}} << false << true << false;
    }
    void forwardingOfBoundPrinters()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(bool, denied);
        QFETCH(bool, allowed);
        QFETCH(bool, forwarded);
        QJsonObject state = registerCollector();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().isNull())
                state.remove(it.key());
            else
                state.insert(it.key(), it.value());
        }
        expectValue(f->store->saveState(state));
        // The manager's denial flag is set apart from the accessState stored in the state.
        f->manager->setAccessDenied(denied);

        QCOMPARE(f->manager->printerAllowed("office"), allowed);
        const QJsonObject registration = f->manager->forwarding("office");
        if (!forwarded) {
            QCOMPARE(registration, QJsonObject());
        } else {
            // A forwarded printer names the current queue, the server's id for the printer and the
            // registration's identity.
            QCOMPARE(registration,
                     QJsonObject({{"queueId", queueId},
                                  {"serverPrinterId", "cloud-office"},
                                  {"identity", QJsonObject{{"version", 1}, {"serverId", "srv-1"},
                                                           {"customerId", "cust"}, {"collectorId", "col-1"},
                                                           {"keyId", "key-1"}}}}));
        }
        // An unbound printer is always allowed and never forwarded.
        QVERIFY(f->manager->printerAllowed("lobby"));
        QCOMPARE(f->manager->forwarding("lobby"), QJsonObject());
    }

    void printerChangeGuard_data()
    {
        // office is bound by the fixture, and lobby is named only by the pending setup. A
        // same-connection edit passes, while a changed connection or a removal of either is
        // refused. An unbound printer may be removed.
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<bool>("refused");
        QTest::addRow("rename keeps the connection") << "office" << "10.0.0.5:161:2c" << false;
        QTest::addRow("new port") << "office" << "10.0.0.5:162:2c" << true;
        QTest::addRow("remove bound") << "office" << "" << true;
        QTest::addRow("remove one named by the pending setup") << "lobby" << "" << true;
        QTest::addRow("change of one named by the pending setup") << "lobby" << "10.0.0.9:161:1" << true;
        QTest::addRow("pending setup identity unchanged") << "lobby" << "10.0.0.9:161:2c" << false;
        QTest::addRow("remove unbound") << "hall" << "" << false;
    }
    void printerChangeGuard()
    {
        QFETCH(QString, printer);
        QFETCH(QString, identity);
        QFETCH(bool, refused);
        registerCollector();
        // A pending enroll that binds lobby, so lobby is guarded like a bound printer.
        expectValue(f->store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"bindings", QJsonArray{binding("lobby", "p2", "10.0.0.9:161:2c")}},
                                                     {"input", QJsonObject{{"requestId", "r1"}}}}));
        const Result<QJsonObject> checked = f->manager->checkPrinterChange(printer, identity);
        if (refused)
            QCOMPARE(errorOf(checked), (Error{"authentication-required",
                                              "Authenticate and remove this printer selection before changing its "
                                              "connection or deleting it"}));
        else
            QCOMPARE(expectValue(Result<QJsonObject>(checked)), QJsonObject());
    }

    // Printer support gets the registration's origin only while the registration is
    // usable, and asks the server only while the connection is switched on.
    void printerSupportOrigin_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<bool>("asks");
        QTest::addRow("active") << QJsonObject{} << false << true;
        QTest::addRow("switched off") << QJsonObject{{"enabled", false}} << false << false;
        QTest::addRow("access denied") << QJsonObject{} << true << false;
        QTest::addRow("sign-in required") << QJsonObject{{"accessState", "reauth-required"}} << false << false;
        QTest::addRow("suspended") << QJsonObject{{"status", "suspended"}} << false << false;
        QTest::addRow("no secret") << QJsonObject{{"credentialRef", ""}} << false << false;
    }
    void printerSupportOrigin()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(bool, denied);
        QFETCH(bool, asks);
        // Created before registration and handed to the manager, so updatePrinterSupport can set
        // its origin.
        PrinterSupport support(*f->store, *f->credentials, *f->transport, f->dir->filePath("printer-support"),
                               f->clock->function());
        f->manager->setPrinterSupport(support);
        registerCollector();
        f->changeState(changes);
        f->manager->setAccessDenied(denied);
        const qint64 before = support.generation();
        f->manager->updatePrinterSupport();
        // Every row raises the generation by exactly one, whether the origin is given or withheld.
        QCOMPARE(support.generation(), before + 1);

        Outcome provisioned;
        support.provision({{"endpoint", "10.0.0.9"}}, provisioned.done());
        if (!asks) {
            // Without a usable origin, provision answers from its cache and opens no request.
            QCOMPARE(provisioned.value(), QJsonObject({{"cached", true}}));
            QVERIFY(f->transport->calls.isEmpty());
            return;
        }
        QCOMPARE(f->transport->calls.size(), 1);
        const ScriptedTransport::Call &call = f->transport->calls.first();
        QCOMPARE(call.server, QUrl("https://cloud.example"));
        QCOMPARE(call.path, QString("/api/printer-support/access"));
        QCOMPARE(call.token, QByteArray("collector-token"));
        QCOMPARE(call.body["customerId"].toString(), QString("cust"));
        // With a usable origin, provision asks the access endpoint with the collector token and
        // the registration's customer and installation ids.
        QCOMPARE(call.body["installationId"].toString(), expectValue(f->store->installationId()));
    }

    void configureSchedule()
    {
        QJsonObject state = registerCollector();
        const QJsonObject schedule = state["schedule"].toObject();
        // Unchanged schedule: the stored next sync stays.
        QJsonObject reply = expectValue(f->manager->configure(false, schedule));
        QCOMPARE(reply["enabled"], QJsonValue(false));
        QCOMPARE(reply["nextSync"].toString(), QString("2026-01-06T02:00:00.000Z"));
        // A changed one is normalised and scheduled (random 0: the window's start).
        const QJsonObject berlin{{"start", "09:00"}, {"end", "17:00"}, {"timezone", "Europe/Berlin"}, {"x", 1}};
        reply = expectValue(f->manager->configure(true, berlin));
        QCOMPARE(reply["enabled"], QJsonValue(true));
        QCOMPARE(reply["schedule"].toObject(),
                 QJsonObject({{"start", "09:00"}, {"end", "17:00"}, {"timezone", "Europe/Berlin"}}));
        // 09:00 in Berlin is UTC+1 in winter, so the window opens at 08:00 UTC on the fixed
        // clock's own day, which is still ahead of its midnight start; the unknown member x is
        // dropped.
        QCOMPARE(reply["nextSync"].toString(), QString("2026-01-05T08:00:00.000Z"));
        // No next sync yet: one is computed even for the same schedule.
        state = expectValue(f->store->state());
        state["nextSync"] = QJsonValue::Null;
        expectValue(f->store->saveState(state));
        // Clearing the stored next sync forces it to be computed again for the same schedule.
        QCOMPARE(expectValue(f->manager->configure(true, berlin))["nextSync"].toString(),
                 QString("2026-01-05T08:00:00.000Z"));
    }

    void configureRefusals()
    {
        registerCollector({}, false);
        const QJsonObject before = expectValue(f->store->state());
        const QJsonObject schedule = before["schedule"].toObject();
        // Switching on needs a readable secret, which this registration lacks.
        QCOMPARE(errorOf(f->manager->configure(true, schedule)),
                 (Error{"credentials-unavailable", "Credentials unavailable. Enter them again."}));
        // A schedule with only a start time is invalid.
        QCOMPARE(errorOf(f->manager->configure(false, QJsonObject{{"start", "10:00"}})).code,
                 QString("invalid-schedule"));
        QVERIFY(f->manager->tryMarkBusy());
        QCOMPARE(errorOf(f->manager->configure(false, schedule)), (Error{"busy", "Cloud setup is running"}));
        // tryMarkBusy succeeds once; while busy, configure is refused and a second mark fails
        // until clearBusy.
        QVERIFY(!f->manager->tryMarkBusy());
        f->manager->clearBusy();
        // None of the refusals changed the stored state.
        QCOMPARE(expectValue(f->store->state()), before);

        QJsonObject managed = before;
        managed["customerScheduleManaged"] = true;
        expectValue(f->store->saveState(managed));
        // A customer-managed schedule refuses every change, switching off included.
        QCOMPARE(errorOf(f->manager->configure(false, schedule)),
                 (Error{"managed-schedule", "Edit the shared upload schedule on the customer page in cloud"}));
        managed["customerScheduleManaged"] = false;
        expectValue(f->store->saveState(managed));
        // Switching off needs no secret.
        QCOMPARE(expectValue(f->manager->configure(false, schedule))["enabled"], QJsonValue(false));
    }
};

// The GUI-less main is enough here: these tests open no widgets.
QTEST_GUILESS_MAIN(TestRegistrationState)
#include "tst_registrationstate.moc"
