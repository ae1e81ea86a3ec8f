/*
 * These tests drive the cloud manager's enrolment against a CloudFixture whose transport is
 * answered by hand. Each test signs in, calls enroll, resume or recover, then answers or fails the
 * open request and checks the stored state, the pending operation and the registration secret.
 * init builds a new fixture for every test, with a fixed clock and a binding check that fails
 * while m_bindingFailure holds an error, so a test can make the selected printers look changed.
 * Starting an enrolment stores a pending operation with its request id. A valid registration
 * clears it, while invalid answers, conflicts and failures leave it for resume or recovery.
 */
#include "cloud/RegistrationSecret.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

#include <optional>

using namespace kvel;
using namespace kvel::test;

namespace {

// The address signIn uses by default, and the one the stored serverUrl must match after enrolment.
const QString server = QStringLiteral("https://cloud.example");
// The registration key the fake server returns. invalidResultsChangeNothing derives malformed keys
// from it.
const QString key32 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

// Every binding shares one identity unless one is given, so the identity rows can change just that
// field.
QJsonObject binding(const QString &localId, const QString &printerId, const QString &identity = "10.0.0.5:161:2c")
{
    return QJsonObject{{"localPrinterId", localId}, {"printerId", printerId}, {"identity", identity}};
}

// Makes count bindings with distinct local and server ids. The 1000 and 1001 rows use it to test
// the limit.
QJsonArray bindings(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(binding(QString("local-%1").arg(i), QString("cloud-%1").arg(i)));
    return list;
}

// A valid server answer for customer "cust". The "note" field is extra;
// enrolmentCommitsStateAndSecret shows it kept in the stored credentials.
QJsonObject registration(const QJsonArray &bound, const QString &collectorId = "col-1",
                         const QString &keyId = "key-1", const QString &serverId = "srv-1")
{
    return QJsonObject{{"customerId", "cust"}, {"status", "active"}, {"collectorId", collectorId},
                       {"serverId", serverId}, {"keyId", keyId},      {"token", "collector-token"},
                       {"key", key32},         {"bindings", bound},   {"note", "kept unread"}};
}

} // namespace

class TestEnrolment : public QObject {
    Q_OBJECT

    std::unique_ptr<CloudFixture> f;
    std::optional<Error> m_bindingFailure;

    // Answers the login with a session token and the single customer "cust". Enrolment clears the
    // session, so tests call this again before each new enroll or recover.
    void signIn(const QString &url = server)
    {
        Outcome login;
        f->manager->login(QJsonObject{{"serverUrl", url}, {"username", "u"}, {"password", "p"}}, login.done());
        f->transport->answer(QJsonObject{{"token", "session-token"},
                                        {"expiresAt", "2026-01-05T01:00:00.000Z"},
                                        {"customers", QJsonArray{QJsonObject{{"id", "cust"}, {"name", "Cust"}}}}});
        QVERIFY(login.succeeded());
    }
    // Enrols with bindings and answers with result (or leaves the request open).
    Outcome enrol(const QJsonArray &bound, const std::optional<QJsonObject> &result)
    {
        Outcome outcome;
        f->manager->enroll(QJsonObject{{"customerId", "cust"}, {"bindings", bound}}, outcome.done());
        if (result && f->transport->openCount() > 0)
            f->transport->answer(*result);
        return outcome;
    }
    QJsonObject state() { return f->state(); }
    // A secret counts as present in any mode except "unavailable", so session-only secrets count
    // too.
    bool hasSecret(const QString &reference) { return f->credentials->mode(reference) != "unavailable"; }

private Q_SLOTS:
    void init()
    {
        m_bindingFailure.reset();
        // The clock is fixed at midnight UTC, which the expected nextSync relies on. The callback
        // is the binding check used on resume.
        f = std::make_unique<CloudFixture>(QDateTime(QDate(2026, 1, 5), QTime(0, 0), Qt::UTC),
                                           [this](const QJsonArray &) -> Result<QJsonObject> {
                                               if (m_bindingFailure)
                                                   return *m_bindingFailure;
                                               return QJsonObject{};
                                           });
    }
    void cleanup() { f.reset(); }

    void enrolmentCommitsStateAndSecret()
    {
        signIn();
        const QJsonArray bound{binding("office", "p1"), binding("lobby", "p2", "printer.lan:161:3")};
        Outcome outcome;
        f->manager->enroll(QJsonObject{{"customerId", "cust"}, {"bindings", bound}}, outcome.done());
        const auto &call = f->transport->calls.last();
        QCOMPARE(call.path, QString("/api/collectors/enroll"));
        QCOMPARE(call.token, QByteArray("session-token"));
        QCOMPARE(call.body["bindings"].toArray(), bound);
        QCOMPARE(call.body["name"].toString(), QString("Kvel Inkrow collector"));
        // The request id is written into the pending operation before any answer arrives. This is
        // what lets resume and conflict handling refer to it.
        QCOMPARE(call.body["installationId"].toString(), expectValue(f->store->installationId()));
        QVERIFY(!call.body.contains("machines"));
        const QString requestId = call.body["requestId"].toString();
        QCOMPARE(expectValue(f->store->pending())["input"].toObject()["requestId"].toString(), requestId);

        // Reversed order is the same set of bindings.
        f->transport->answer(registration(QJsonArray{bound[1], bound[0]}));
        QVERIFY(outcome.succeeded());
        QVERIFY(!f->manager->isBusy());
        const QJsonObject s = state();
        QCOMPARE(s["status"].toString(), QString("active"));
        QCOMPARE(s["accessState"].toString(), QString("allowed"));
        QCOMPARE(s["enabled"], QJsonValue(true));
        QCOMPARE(s["serverUrl"].toString(), server);
        QCOMPARE(s["bindings"].toArray(), bound);
        // The first registration gives generation 1. Re-registration raises it to 2.
        QCOMPARE(s["generation"].toInteger(), 1);
        QCOMPARE(s["credentialMode"].toString(), QString("persistent"));
        QCOMPARE(s["nextSync"].toString(), QString("2026-01-05T02:00:00.000Z")); // 10:00 Kuala Lumpur
        // 36 characters, the length of a UUID in text form without braces.
        QCOMPARE(s["queueId"].toString().size(), 36);
        // The secret's reference is derived from the queue id and the key id. A new key id
        // therefore gives a new reference.
        QCOMPARE(s["credentialRef"].toString(), registrationSecretReference(s["queueId"].toString(), "key-1"));
        // The token and key are kept only as a secret. credentials() returns the full answer.
        QVERIFY(!s.contains("token") && !s.contains("key"));
        QVERIFY(expectValue(f->store->pending()).isEmpty());
        QCOMPARE(expectValue(f->manager->credentials())["note"].toString(), QString("kept unread"));

        // The sign-in ended with the registration.
        Outcome again;
        // Enrolment ends the sign-in, so listing printers again needs authentication.
        f->manager->printers(QJsonObject{{"customerId", "cust"}}, again.done());
        QCOMPARE(again.error().code, QString("authentication-required"));
    }

    void bindingSelections_data()
    {
        QTest::addColumn<QJsonValue>("selection");
        QTest::addColumn<QString>("message");
        const QString distinct = "Select distinct local and server printers";
        // An empty message means the selection is accepted: it is sent and left unanswered.
        QTest::addRow("1000 bindings") << QJsonValue(bindings(1000)) << QString();
        QTest::addRow("1001 bindings") << QJsonValue(bindings(1001)) << distinct;
        QTest::addRow("repeated local printer") << QJsonValue(QJsonArray{binding("a", "p1"), binding("a", "p2")})
                                                << distinct;
        QTest::addRow("repeated server printer") << QJsonValue(QJsonArray{binding("a", "p1"), binding("b", "p1")})
                                                 << distinct;
        // A local id of 101 characters is over the length limit.
        QTest::addRow("local id of 101") << QJsonValue(QJsonArray{binding(QString(101, 'a'), "p1")}) << distinct;
        QTest::addRow("empty identity") << QJsonValue(QJsonArray{binding("a", "p1", "")}) << distinct;
        QTest::addRow("not a list") << QJsonValue("a") << distinct;
        QTest::addRow("nothing selected") << QJsonValue(QJsonArray()) << "Select printers before enrollment";
    }
    void bindingSelections()
    {
        QFETCH(QJsonValue, selection);
        QFETCH(QString, message);
        signIn();
        Outcome outcome;
        f->manager->enroll(QJsonObject{{"customerId", "cust"}, {"bindings", selection}}, outcome.done());
        if (message.isEmpty()) {
            QCOMPARE(f->transport->calls.last().path, QString("/api/collectors/enroll"));
            QVERIFY(!outcome.answered());
        } else {
            // Refused before sending: the login is the only call, and no pending operation is
            // stored.
            QCOMPARE(outcome.error(), (Error{"invalid-bindings", message}));
            QCOMPARE(f->transport->calls.size(), 1);
            QVERIFY(expectValue(f->store->pending()).isEmpty());
        }
    }

    void machinesTakeTheServersPrinterIds()
    {
        signIn();
        const QJsonArray machines{QJsonObject{{"localPrinterId", "office"}, {"uniqueId", "SN-1"},
                                              {"identity", "10.0.0.5:161:2c"}, {"name", "Office"}, {"create", true}}};
        Outcome outcome;
        f->manager->enroll(QJsonObject{{"customerId", "cust"}, {"machines", machines}}, outcome.done());
        const QJsonObject body = f->transport->calls.last().body;
        // Machines go to the server as given. The stored bindings come from the answer, with the
        // server's printer ids.
        QCOMPARE(body["machines"].toArray(), machines);
        QVERIFY(!body.contains("bindings"));
        f->transport->answer(registration({binding("office", "srv-printer-9")}));
        QVERIFY(outcome.succeeded());
        QCOMPARE(state()["bindings"].toArray(), QJsonArray{binding("office", "srv-printer-9")});
    }

    void invalidResultsChangeNothing_data()
    {
        QTest::addColumn<QJsonObject>("result");
        const QJsonArray bound{binding("office", "p1")};
        // Each row starts from a valid answer and breaks one field.
        QJsonObject r = registration(bound);
        r["key"] = key32.left(key32.size() - 1);
        QTest::addRow("key without padding") << r;
        r["key"] = QString(QByteArray(31, 'k').toBase64());
        QTest::addRow("31-byte key") << r;
        r = registration(bound);
        r["status"] = "suspended";
        QTest::addRow("not active") << r;
        r = registration(bound);
        r["customerId"] = "other";
        QTest::addRow("other customer") << r;
        r = registration(bound);
        // A token of 4097 characters is over the limit.
        r["token"] = QString(4097, 't');
        QTest::addRow("token of 4097") << r;
        // The answer binds a different server printer, or the same one with a different identity,
        // than was sent.
        QTest::addRow("other bindings") << registration({binding("office", "p9")});
        QTest::addRow("another identity") << registration({binding("office", "p1", "10.0.0.6:161:2c")});
    }
    void invalidResultsChangeNothing()
    {
        QFETCH(QJsonObject, result);
        signIn();
        const QJsonObject before = state();
        const Outcome outcome = enrol({binding("office", "p1")}, result);
        QCOMPARE(outcome.error(), (Error{"invalid-registration",
                                         "Invalid collector registration response. Authenticate again."}));
        // The state is unchanged and the pending operation is kept, so the same request can still
        // be resumed.
        QCOMPARE(state(), before);
        QVERIFY(!expectValue(f->store->pending()).isEmpty());
    }

    void reRegistrationOnTheSameServer()
    {
        signIn();
        QVERIFY(enrol({binding("office", "p1")}, registration({binding("office", "p1")})).succeeded());
        QJsonObject first = state();
        first["lastSync"] = "2026-01-04T03:00:00.000Z";
        first["nextSync"] = "2026-01-06T05:00:00.000Z";
        expectValue(f->store->saveState(first));

        // Same collector with a new key: same queue, same times, the old secret goes.
        signIn();
        Outcome replace;
        // Unlike the nothing-selected row of bindingSelections, an empty list is sent here,
        // because a registration already exists.
        f->manager->enroll(QJsonObject{{"customerId", "cust"}, {"bindings", QJsonArray()}}, replace.done());
        const QJsonObject body = f->transport->calls.last().body;
        QCOMPARE(body["replacesCollectorId"].toString(), QString("col-1"));
        QCOMPARE(body["previousToken"].toString(), QString("collector-token"));
        // The old token goes in the request body but is not written into the pending operation.
        QVERIFY(!expectValue(f->store->pending())["input"].toObject().contains("previousToken"));
        f->transport->answer(registration({}, "col-1", "key-2"));
        QVERIFY(replace.succeeded());
        const QJsonObject second = state();
        QCOMPARE(second["queueId"], first["queueId"]);
        QCOMPARE(second["lastSync"], first["lastSync"]);
        QCOMPARE(second["nextSync"], first["nextSync"]);
        QCOMPARE(second["generation"].toInteger(), 2);
        // The old key's secret is removed, and the new key id gets its own secret.
        QVERIFY(!hasSecret(first["credentialRef"].toString()));
        QVERIFY(hasSecret(second["credentialRef"].toString()));

        // A different server identity at the same address is refused.
        signIn();
        // Same address, same collector, but server id srv-2. The answer is refused and the state
        // stays as it was.
        const Outcome moved = enrol({}, registration({}, "col-1", "key-3", "srv-2"));
        QCOMPARE(moved.error(), (Error{"server-identity", "Cloud server identity changed"}));
        QCOMPARE(state(), second);
    }

    void registrationOnAnotherServer()
    {
        signIn();
        QVERIFY(enrol({binding("office", "p1")}, registration({binding("office", "p1")})).succeeded());
        QJsonObject first = state();
        first["lastSync"] = "2026-01-04T03:00:00.000Z";
        expectValue(f->store->saveState(first));

        signIn("https://other.example");
        QVERIFY(enrol({binding("office", "p1")}, registration({binding("office", "p1")}, "col-9")).succeeded());
        const QJsonObject second = state();
        // A different server starts a new queue with no sync history, and the old server's secret
        // is removed.
        QVERIFY(second["queueId"] != first["queueId"]);
        QVERIFY(second["lastSync"].isNull());
        QCOMPARE(second["serverUrl"].toString(), QString("https://other.example"));
        QVERIFY(!hasSecret(first["credentialRef"].toString()));
    }

    void conflictWithoutReceiptBecomesRecovery()
    {
        signIn();
        Outcome outcome = enrol({binding("office", "p1")}, std::nullopt);
        const QString requestId = f->transport->calls.last().body["requestId"].toString();
        // A 409 on enroll is followed by a GET of that request's operation status.
        f->transport->answer(Error{"http-409", "Cloud request failed"});
        QCOMPARE(f->transport->calls.last().method, HttpMethod::GET);
        QCOMPARE(f->transport->calls.last().path, "/api/collectors/operations/" + requestId);
        // No receipt plus a collector id turns the pending operation into a recovery, sent with a
        // new request id.
        f->transport->answer(QJsonObject{{"receiptAvailable", false}, {"collectorId", "col-7"}});
        const auto &recovery = f->transport->calls.last();
        QCOMPARE(recovery.path, QString("/api/collectors/recover"));
        QCOMPARE(recovery.body["collectorId"].toString(), QString("col-7"));
        QVERIFY(recovery.body["requestId"].toString() != requestId);
        QCOMPARE(expectValue(f->store->pending())["kind"].toString(), QString("recover"));
        // A second conflict is not followed up.
        f->transport->answer(Error{"http-409", "Cloud request failed"});
        QCOMPARE(outcome.error().code, QString("http-409"));
        QCOMPARE(f->transport->openCount(), 0);
    }

    void conflictStatusThatAllowsNoRecovery_data()
    {
        QTest::addColumn<QJsonObject>("status");
        // Recovery needs receiptAvailable to be exactly false and a collector id. In each of these
        // rows one condition is missing.
        QTest::addRow("receipt available") << QJsonObject{{"receiptAvailable", true}, {"collectorId", "c"}};
        QTest::addRow("receipt flag missing") << QJsonObject{{"collectorId", "c"}};
        QTest::addRow("receipt flag as text") << QJsonObject{{"receiptAvailable", "false"}, {"collectorId", "c"}};
        QTest::addRow("no collector") << QJsonObject{{"receiptAvailable", false}};
    }
    void conflictStatusThatAllowsNoRecovery()
    {
        QFETCH(QJsonObject, status);
        signIn();
        Outcome outcome = enrol({binding("office", "p1")}, std::nullopt);
        const QJsonObject pending = expectValue(f->store->pending());
        f->transport->answer(Error{"http-409", "Cloud request failed"});
        f->transport->answer(status);
        // The error keeps the 409 code but changes the message, and the pending operation stays
        // exactly as stored.
        QCOMPARE(outcome.error(), (Error{"http-409", "Pending setup requires fresh authentication"}));
        QCOMPARE(expectValue(f->store->pending()), pending);
    }

    void resumeSendsTheSameRequest()
    {
        Outcome none;
        f->manager->resume({}, none.done());
        QCOMPARE(none.error(), (Error{"no-pending", "No pending setup"}));

        signIn();
        Outcome failed = enrol({binding("office", "p1")}, std::nullopt);
        const QJsonObject sent = f->transport->calls.last().body;
        f->transport->answer(Error{"network", "Cloud connection failed"});
        QCOMPARE(failed.error().code, QString("network"));

        Outcome refused = enrol({binding("office", "p1")}, std::nullopt);
        // While a setup is pending, both a new enrolment and a recovery are refused. Only resume
        // is allowed.
        QCOMPARE(refused.error(), (Error{"pending-setup", "Retry pending setup before changing selection"}));
        Outcome recover;
        f->manager->recover({}, recover.done());
        QCOMPARE(recover.error(), (Error{"pending-setup", "Retry pending setup first"}));

        Outcome resumed;
        f->manager->resume({}, resumed.done());
        // Resume sends the stored body unchanged, including the original request id.
        QCOMPARE(f->transport->calls.last().body, sent);
        f->transport->answer(registration({binding("office", "p1")}));
        QVERIFY(resumed.succeeded());
    }

    void resumeNeedsTheSameServerAndPrinters()
    {
        signIn();
        enrol({binding("office", "p1")}, std::nullopt);
        f->transport->answer(Error{"timeout", "Cloud request timed out"});
        m_bindingFailure = Error{"printer-changed", "Selected printer connection changed"};
        Outcome changed;
        // Resume runs the binding check first and returns its error as given.
        f->manager->resume({}, changed.done());
        QCOMPARE(changed.error(), *m_bindingFailure);
        m_bindingFailure.reset();
        // A sign-in to another server makes resume refuse the setup pending for the first server.
        signIn("https://other.example");
        Outcome elsewhere;
        f->manager->resume({}, elsewhere.done());
        QCOMPARE(elsewhere.error(), (Error{"wrong-server", "Sign in to the pending setup server"}));
    }

    void recovery()
    {
        signIn();
        Outcome nothing;
        f->manager->recover({}, nothing.done());
        QCOMPARE(nothing.error().code, QString("access-denied")); // no registered customer yet
        QVERIFY(enrol({binding("office", "p1")}, registration({binding("office", "p1")})).succeeded());
        const QJsonObject registered = state();

        signIn("https://other.example");
        Outcome wrong;
        f->manager->recover({}, wrong.done());
        QCOMPARE(wrong.error(), (Error{"wrong-server", "Sign in to the existing server to recover"}));

        signIn();
        Outcome recovered;
        f->manager->recover({}, recovered.done());
        const auto &call = f->transport->calls.last();
        QCOMPARE(call.path, QString("/api/collectors/recover"));
        QCOMPARE(call.body["collectorId"].toString(), QString("col-1"));
        // The recovery body carries exactly three fields.
        QCOMPARE(call.body.size(), 3);
        f->transport->answer(registration({binding("office", "p1")}, "col-1", "key-5"));
        QVERIFY(recovered.succeeded());
        // Recovery keeps the queue and takes the new key id.
        QCOMPARE(state()["queueId"], registered["queueId"]);
        QCOMPARE(state()["keyId"].toString(), QString("key-5"));
    }

    void cancelledWhileRunningLeavesNoSecret()
    {
        signIn();
        Outcome outcome = enrol({binding("office", "p1")}, std::nullopt);
        const QString requestId = f->transport->calls.last().body["requestId"].toString();
        // The pending operation is cleared while its request is still open. The late registration
        // is then refused as stale: no collector is stored, and no secret file is written to the
        // credentials folder.
        expectValue(f->store->clearPending(requestId));
        f->transport->answer(registration({binding("office", "p1")}));
        QCOMPARE(outcome.error(), (Error{"stale-operation", "Pending setup changed"}));
        QCOMPARE(state()["collectorId"].toString(), QString());
        QDir folder(f->dir->filePath("credentials"));
        QCOMPARE(folder.entryList({"*.dpapi"}, QDir::Files).size(), 0);
    }

    void secretStoreFailureEndsTheRegistration()
    {
        signIn();
        Outcome outcome = enrol({binding("office", "p1")}, std::nullopt);
        // Secret writes fail only after the request was sent, so the failure hits the commit of
        // the registration.
        f->backend->failWrites = true;
        f->transport->answer(registration({binding("office", "p1")}));
        // Kept for the session only, as the credential store does for every secret.
        QVERIFY(outcome.succeeded());
        QCOMPARE(state()["credentialMode"].toString(), QString("session"));
    }
};

QTEST_GUILESS_MAIN(TestEnrolment)
#include "tst_enrolment.moc"
