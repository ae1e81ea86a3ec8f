// Sign-in and the setup operations that need no registration, through the real HTTPS
// client against the cloud test server.
#include "cloud/PrinterSupport.h"
#include "cloud/ServerUrl.h"
#include "monitoring/PrinterProfiles.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

// The server's clock and the collector's agree: a sign-in lasts until 01:00.
const QString serverNow = QStringLiteral("2026-01-05T00:00:00.000Z");
const QString customerId = QStringLiteral("c/1 x");

// Control document for the test server: its clock, one user "ops" with password "secret" who may
// see a single customer, and that customer's one printer. init loads it before every test, and the
// other helpers start from it.
QJsonObject accounts()
{
    return QJsonObject{{"clock", serverNow},
                       {"users", QJsonObject{{"ops", QJsonObject{{"password", "secret"},
                                                                 {"customers", QJsonArray{QJsonObject{
                                                                                   {"id", customerId},
                                                                                   {"name", "Acme"}}}}}}}},
                       {"printers", QJsonObject{{customerId, QJsonArray{QJsonObject{{"id", "p1"}, {"uniqueId", "SN-1"}}}}}}};
}

// Printer support takes only plain customer ids.
QJsonObject plainCustomerAccounts()
{
    // Starts from accounts() so the clock and printer list stay the same; only the user's customer
    // list is swapped for the plain id "acme-1".
    QJsonObject control = accounts();
    control["users"] = QJsonObject{
        {"ops", QJsonObject{{"password", "secret"},
                            {"customers", QJsonArray{QJsonObject{{"id", "acme-1"}, {"name", "Acme"}}}}}}};
    return control;
}

// Parameters for the support tests: the plain customer id and the same generation 0 that
// loginParams sends.
QJsonObject supportParams()
{
    return QJsonObject{{"customerId", "acme-1"}, {"generation", 0}};
}

// Adds a "faults" map with one entry keyed by request path. The tests use "json" to replace a
// reply body and "delayMs" to hold a reply back.
QJsonObject withFault(const QString &path, const QJsonObject &fault)
{
    QJsonObject control = accounts();
    control.insert("faults", QJsonObject{{path, fault}});
    return control;
}

} // namespace

class TestSignIn : public QObject {
    Q_OBJECT

    CloudTestServer m_server;
    // Rebuilt in init and dropped in cleanup, so each test function starts with a fresh fixture.
    // nothingIsCalledBackAfterDestruction resets its manager in the middle of a test.
    std::unique_ptr<CloudFixture> f;

    // The default password matches accounts(). The refusedSignIn rows overwrite single fields of
    // this object to make one input invalid at a time.
    QJsonObject loginParams(const QString &password = "secret") const
    {
        return QJsonObject{{"serverUrl", m_server.url().toString() + "/"},
                           {"username", "ops"},
                           {"password", password},
                           {"generation", 0}};
    }
    // Runs one operation to its end.
    Outcome run(void (RegistrationManager::*operation)(const QJsonObject &, RegistrationManager::Done),
                const QJsonObject &params)
    {
        // Calls the member function through the pointer with the outcome's callback, then spins
        // the event loop for up to 30 s. qFatal ends the whole run, so a hung operation cannot
        // stall later tests.
        Outcome outcome;
        (f->manager.get()->*operation)(params, outcome.done());
        if (!QTest::qWaitFor([&] { return outcome.answered(); }, 30000))
            qFatal("cloud operation did not complete");
        return outcome;
    }
    // A failing QVERIFY here returns only from this helper; QtTest records the failure, but the
    // calling test goes on running.
    void signIn() { QVERIFY(run(&RegistrationManager::login, loginParams()).succeeded()); }
    // Counts the server's recorded "request" events for one path. Tests compare counts before and
    // after a call to prove a request was or was not sent.
    int requestsTo(const QString &path) const { return int(m_server.events("request", path).size()); }

private Q_SLOTS:
    // The server is started once for the whole class, and its log is printed if start fails.
    void initTestCase() { QVERIFY2(m_server.start(), qPrintable(m_server.log())); }
    void init()
    {
        // The control is reset before the fixture is built, so faults and clock changes from the
        // previous test do not leak into this one.
        QVERIFY(m_server.setControl(accounts()));
        // The fixture clock starts at serverNow, which keeps the collector's view of sign-in
        // expiry in step with the server's clock.
        f = std::make_unique<CloudFixture>(QDateTime::fromString(serverNow, Qt::ISODateWithMs), BindingCheck(),
                                           RandomSource(), true);
    }
    void cleanup() { f.reset(); }

    void signInAndCustomerPrinters()
    {
        const int logins = requestsTo("/api/login");
        const Outcome login = run(&RegistrationManager::login, loginParams());
        // The login answer exposes only the customer list; the token stays inside the manager.
        QCOMPARE(login.value(), QJsonObject({{"customers", QJsonArray{QJsonObject{{"id", customerId}, {"name", "Acme"}}}}}));
        const QJsonObject sent = m_server.events("request", "/api/login").last();
        QCOMPARE(requestsTo("/api/login"), logins + 1);
        // The login request itself carries no authorization header, and its body holds only
        // username and password; serverUrl and generation are not forwarded.
        QVERIFY(sent.value("authorization").isNull());
        QCOMPARE(sent.value("body").toObject(), QJsonObject({{"username", "ops"}, {"password", "secret"}}));

        // A bare array arrives as "items"; the customer id travels percent-encoded.
        const Outcome printers = run(&RegistrationManager::printers, {{"customerId", customerId}});
        // The server answers with a bare array, which the manager wraps under "items".
        QCOMPARE(printers.value()["items"].toArray(), accounts()["printers"][customerId].toArray());
        const QJsonObject listed = m_server.events("request").last();
        QCOMPARE(listed.value("rawPath").toString(), QString("/api/customers/c%2F1%20x/printers"));
        // Requests after login carry the session token as a bearer credential.
        QVERIFY(listed.value("authorization").toString().startsWith("Bearer "));

        // "c2" is not among the user's customers, so the server's refusal surfaces as
        // access-denied.
        const Outcome denied = run(&RegistrationManager::printers, {{"customerId", "c2"}});
        QCOMPARE(denied.error(), (Error{"access-denied", "Customer access denied"}));

        const QJsonObject query{{"customerId", customerId}, {"uniqueId", "SN-1"}, {"generation", 0}};
        const Outcome lookup = run(&RegistrationManager::lookup, query);
        QCOMPARE(lookup.value()["found"], QJsonValue(true));
        // The lookup body reaches the server exactly as given, generation included.
        QCOMPARE(m_server.events("request", "/api/printers/lookup").last().value("body").toObject(), query);
    }

    // Preparation keeps one support grant per session, made from the session's token,
    // and removed by the next sign-in; a grant that cannot be stored fails the
    // preparation and is tried again by the next one.
    void printerSupportPreparation()
    {
        // Plain customer ids are needed because printer support takes only those.
        QVERIFY(m_server.setControl(plainCustomerAccounts()));
        const QJsonObject params = supportParams();
        // Before setPrinterSupport is called, preparation answers only that support is not
        // available.
        QCOMPARE(run(&RegistrationManager::preparePrinterSupport, params).value(),
                 QJsonObject({{"available", false}}));
        PrinterSupport support(*f->store, *f->credentials, *f->client, f->dir->filePath("printer-support"),
                               f->clock->function());
        f->manager->setPrinterSupport(support);
        signIn();
        const QString credentialsDir = f->dir->filePath("credentials");
        // The number of ".dpapi" files in the credentials directory serves as the count of stored
        // secrets.
        const auto secretFiles = [&] { return QDir(credentialsDir).entryList({"*.dpapi"}, QDir::Files).size(); };
        const qsizetype before = secretFiles();

        // Where the credential store keeps its markers there is a plain file for now.
        QVERIFY(QDir().mkpath(credentialsDir));
        QVERIFY(QDir().rename(credentialsDir, credentialsDir + ".away"));
        QVERIFY(QFile(credentialsDir).open(QIODevice::WriteOnly));
        QCOMPARE(run(&RegistrationManager::preparePrinterSupport, params).error(),
                 (Error{"credentials-unavailable", "Credentials unavailable. Enter them again."}));
        QVERIFY(QFile::remove(credentialsDir));
        QVERIFY(QDir().rename(credentialsDir + ".away", credentialsDir));

        const int manifests = requestsTo("/api/printer-support/manifest");
        // With storage working again, the retried preparation fetches the manifest exactly once
        // and reports an update.
        QCOMPARE(run(&RegistrationManager::preparePrinterSupport, params).value(), QJsonObject({{"updated", true}}));
        QCOMPARE(requestsTo("/api/printer-support/manifest"), manifests + 1);
        // The grant is the session's own token.
        QVERIFY(run(&RegistrationManager::printers, params).succeeded());
        // The last request overall is the printers call just made, so equal authorization headers
        // show that the manifest was fetched with the session's own token.
        QCOMPARE(m_server.events("request", "/api/printer-support/manifest").last()["authorization"],
                 m_server.events("request").last()["authorization"]);
        const qsizetype withGrant = secretFiles();
        QVERIFY(withGrant > before);
        // A second preparation in the same session finds nothing new and stores no further secret.
        QCOMPARE(run(&RegistrationManager::preparePrinterSupport, params).value(), QJsonObject({{"updated", false}}));
        QCOMPARE(secretFiles(), withGrant);

        // A cancelled setup ends the session and its grant: printer support goes back
        // to the registration (none here) instead of asking with a token that is gone.
        expectValue(f->store->savePending(QJsonObject{{"kind", "enroll"},
                                                      {"url", m_server.url().toString()},
                                                      {"customerId", "acme-1"},
                                                      {"input", QJsonObject{{"requestId", "r-2"}}}}));
        // Cancelling the pending enroll for this server succeeds, and the grant's secret file goes
        // away with the session.
        QCOMPARE(run(&RegistrationManager::cancelPending, {}).value(), QJsonObject());
        QCOMPARE(secretFiles(), before);
        Outcome provisioned;
        // After cancellation, provision still succeeds and answers from cache.
        support.provision({{"endpoint", "127.0.0.1"}}, provisioned.done());
        QVERIFY(provisioned.succeeded());
        QCOMPARE(provisioned.value(), QJsonObject({{"cached", true}}));

        // Sign in, prepare, then sign in again: the second sign-in removes the grant, so the file
        // count returns to its start and the catalog is the built-in one.
        signIn();
        QVERIFY(run(&RegistrationManager::preparePrinterSupport, params).succeeded());
        signIn();
        QCOMPARE(support.catalog(), builtInProfiles());
        QCOMPARE(secretFiles(), before);
    }

    // The sign-in that a new signing key asked for takes the request back once its
    // preparation installed the registration server's support, and only then.
    void preparationAfterNewSigningKey_data()
    {
        // "error" is the message stored on the registration. "sameServer" says whether the
        // registration names this server. "preparedBefore" says whether a preparation already ran
        // in this session. "cleared" says whether the error must be null afterwards.
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("sameServer");
        QTest::addColumn<bool>("preparedBefore");
        QTest::addColumn<bool>("cleared");
        const QString newKey = "Sign in again to accept updated printer support";
        // Only this row combines the new-key message, the same server and a preparation that
        // actually updates, so only it expects the error to be cleared.
        QTest::newRow("support updated") << newKey << true << false << true;
        QTest::newRow("nothing updated") << newKey << true << true << false;
        QTest::newRow("another error") << QString("Collection paused remotely") << true << false << false;
        QTest::newRow("another server") << newKey << false << false << false;
    }
    void preparationAfterNewSigningKey()
    {
        QFETCH(QString, error);
        QFETCH(bool, sameServer);
        QFETCH(bool, preparedBefore);
        QFETCH(bool, cleared);
        QVERIFY(m_server.setControl(plainCustomerAccounts()));
        PrinterSupport support(*f->store, *f->credentials, *f->client, f->dir->filePath("printer-support"),
                               f->clock->function());
        f->manager->setPrinterSupport(support);
        signIn();
        if (preparedBefore)
            QVERIFY(run(&RegistrationManager::preparePrinterSupport, supportParams()).succeeded());
        // The registration is given the server URL in the form validateServerUrl returns, so the
        // "same server" rows match it exactly.
        const QString server = expectValue(validateServerUrl(m_server.url().toString(), false)).toString();
        f->registerCollector({{"serverUrl", sameServer ? server : "https://cloud.example"}, {"error", error}});

        // "updated" is true only when no earlier preparation in this session already installed the
        // support.
        QCOMPARE(run(&RegistrationManager::preparePrinterSupport, supportParams()).value(),
                 QJsonObject({{"updated", !preparedBefore}}));
        QCOMPARE(f->state().value("error"), cleared ? QJsonValue(QJsonValue::Null) : QJsonValue(error));
    }

    void wrongPassword()
    {
        const Outcome login = run(&RegistrationManager::login, loginParams("wrong"));
        // The server's 401 for a wrong password comes back as http-401 with a prompt to
        // authenticate again.
        QCOMPARE(login.error(), (Error{"http-401", "Authentication expired or invalid. Authenticate again."}));
    }

    void refusedSignInSendsNothingAndSignsOut_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<Error>("error");
        const Error input{"invalid-input", "Enter username and password"};
        // Each row breaks one field. Empty or 4097-character passwords, a 201-character or missing
        // user name, and a plain http URL must all be refused.
        QTest::addRow("empty password") << "password" << QJsonValue("") << input;
        QTest::addRow("password of 4097") << "password" << QJsonValue(QString(4097, 'p')) << input;
        QTest::addRow("user name of 201") << "username" << QJsonValue(QString(201, 'u')) << input;
        QTest::addRow("user name missing") << "username" << QJsonValue(QJsonValue::Null) << input;
        QTest::addRow("plain http") << "serverUrl" << QJsonValue("http://127.0.0.1:1")
                                    << Error{"invalid-server-url",
                                             "Enter an HTTPS server URL without credentials, path or query"};
    }
    void refusedSignInSendsNothingAndSignsOut()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        QFETCH(Error, error);
        // Signs in first, so the test can show that a refused sign-in also ends the earlier
        // session.
        signIn();
        QJsonObject params = loginParams();
        params.insert(field, value);
        const int logins = requestsTo("/api/login");
        Outcome refused;
        // login is called directly rather than through run, because the error is checked at once:
        // the refusal must be answered before login returns.
        f->manager->login(params, refused.done());
        QCOMPARE(refused.error(), error);
        // No login request reaches the server, and the manager is left idle.
        QCOMPARE(requestsTo("/api/login"), logins);
        QVERIFY(!f->manager->isBusy());
        const Outcome printers = run(&RegistrationManager::printers, {{"customerId", customerId}});
        // The earlier session is gone, so selecting printers now asks for authentication.
        QCOMPARE(printers.error(), (Error{"authentication-required", "Authenticate again before selecting printers"}));
    }

    void badSignInRepliesLeaveNoSession_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("message");
        const QString login = "Invalid login response";
        const QString customer = "Invalid customer response";
        const QJsonArray customers{QJsonObject{{"id", customerId}, {"name", "Acme"}}};
        // Builds a login reply with token "t". Passing an undefined expiresAt leaves that key out
        // entirely.
        const auto reply = [&](const QJsonValue &expiresAt, const QJsonValue &list = QJsonValue()) {
            QJsonObject r{{"token", "t"}, {"customers", list.isUndefined() ? QJsonValue(customers) : list}};
            if (!expiresAt.isUndefined())
                r.insert("expiresAt", expiresAt);
            return r;
        };
        QTest::addRow("no expiry") << reply(QJsonValue::Undefined) << login;
        QTest::addRow("expiry not a time") << reply("tomorrow") << login;
        // An expiry equal to the server's current time is refused, so the expiry must lie in the
        // future.
        QTest::addRow("expiry now") << reply(serverNow) << login;
        // 01:00 is one hour after serverNow, matching the sign-in length in the file's opening
        // comment.
        QJsonObject r = reply("2026-01-05T01:00:00.000Z");
        r["token"] = "";
        QTest::addRow("empty token") << r << login;
        r["token"] = QString(4097, 't');
        QTest::addRow("token of 4097") << r << login;
        QTest::addRow("customers not a list") << reply("2026-01-05T01:00:00.000Z", QJsonObject()) << login;
        // Faults inside a customer entry report "Invalid customer response" rather than the login
        // message.
        QTest::addRow("customer without name")
            << reply("2026-01-05T01:00:00.000Z", QJsonArray{QJsonObject{{"id", "c1"}, {"name", ""}}}) << customer;
        QTest::addRow("customer id of 201")
            << reply("2026-01-05T01:00:00.000Z", QJsonArray{QJsonObject{{"id", QString(201, 'c')}, {"name", "n"}}})
            << customer;
        QTest::addRow("customer not an object") << reply("2026-01-05T01:00:00.000Z", QJsonArray{"c1"}) << customer;
    }
    void badSignInRepliesLeaveNoSession()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, message);
        // The fault replaces the login reply with the row's JSON.
        QVERIFY(m_server.setControl(withFault("/api/login", {{"json", reply}})));
        QCOMPARE(run(&RegistrationManager::login, loginParams()).error(), (Error{"invalid-response", message}));
        // authentication-required on the next call shows that no session was kept from the bad
        // reply.
        QCOMPARE(run(&RegistrationManager::printers, {{"customerId", customerId}}).error().code,
                 QString("authentication-required"));
    }

    void expiredSignIn()
    {
        signIn();
        // The server ends the sign-in first: its refusal comes back as it is.
        QJsonObject later = accounts();
        // The server's clock moves past the 01:00 expiry while the collector's stays at 00:00, so
        // the collector still sends the request and the server's 401 passes through unchanged.
        later["clock"] = "2026-01-05T02:00:00.000Z";
        QVERIFY(m_server.setControl(later));
        QCOMPARE(run(&RegistrationManager::printers, {{"customerId", customerId}}).error().code, QString("http-401"));
        // Past its expiry the collector asks nothing.
        const int requests = int(m_server.events("request").size());
        // Advancing one hour brings the collector's clock to 01:00, the expiry, so it refuses
        // locally and sends nothing.
        f->clock->advanceMs(3600 * 1000);
        QCOMPARE(run(&RegistrationManager::printers, {{"customerId", customerId}}).error().code,
                 QString("authentication-required"));
        QCOMPARE(int(m_server.events("request").size()), requests);
    }

    void printerListWithoutItems()
    {
        signIn();
        // The fault sits on the percent-encoded path and returns an object without "items" in
        // place of the array.
        QVERIFY(m_server.setControl(withFault("/api/customers/c%2F1%20x/printers", {{"json", QJsonObject{{"printers", 1}}}})));
        QCOMPARE(run(&RegistrationManager::printers, {{"customerId", customerId}}).error(),
                 (Error{"invalid-response", "Invalid printer list"}));
    }

    void oneOperationAtATime()
    {
        Outcome first;
        Outcome second;
        f->manager->login(loginParams(), first.done());
        // The second login is refused at once as busy while the first is still in flight.
        f->manager->login(loginParams(), second.done());
        QCOMPARE(second.error(), (Error{"busy", "Another cloud setup operation is running"}));
        QVERIFY(!first.answered());
        // tryMarkBusy fails while an operation holds the flag.
        QVERIFY(!f->manager->tryMarkBusy());
        QTRY_VERIFY(first.succeeded());
        // Once the first login has finished, tryMarkBusy takes the flag, so the following printers
        // call is refused as busy; clearBusy then releases that flag.
        QVERIFY(f->manager->tryMarkBusy());
        QCOMPARE(run(&RegistrationManager::printers, {{"customerId", customerId}}).error().code, QString("busy"));
        f->manager->clearBusy();
    }

    void nothingIsCalledBackAfterDestruction()
    {
        // The fault holds the login reply back by 300 ms.
        QVERIFY(m_server.setControl(withFault("/api/login", {{"delayMs", 300}, {"process", true}})));
        Outcome login;
        const int logins = requestsTo("/api/login");
        f->manager->login(loginParams(), login.done());
        // The manager is destroyed while its request is in flight.
        f->manager.reset();
        // The test first waits until the server has seen the request, then waits past the delay;
        // the callback must never run.
        QTRY_COMPARE(requestsTo("/api/login"), logins + 1);
        QTest::qWait(600);
        QCOMPARE(login.calls(), 0);
    }

    void cancelPending()
    {
        signIn();
        const auto pending = [&](const QString &url) {
            return QJsonObject{{"kind", "enroll"},
                               {"url", url},
                               {"customerId", customerId},
                               {"input", QJsonObject{{"requestId", "r 1"}}}};
        };
        expectValue(f->store->savePending(pending("https://other.example")));
        const int requests = int(m_server.events("request").size());
        // A pending setup for another server is refused before any request is sent.
        QCOMPARE(run(&RegistrationManager::cancelPending, {}).error(),
                 (Error{"wrong-server", "Sign in to cancel pending setup"}));
        QCOMPARE(int(m_server.events("request").size()), requests);

        expectValue(f->store->savePending(pending(m_server.url().toString())));
        QJsonObject refusing = accounts();
        // A reply of cancelled false is treated as invalid, and the pending setup is kept.
        refusing["operations"] = QJsonObject{{"cancelled", false}};
        QVERIFY(m_server.setControl(refusing));
        QCOMPARE(run(&RegistrationManager::cancelPending, {}).error(),
                 (Error{"invalid-response", "Invalid cancellation response"}));
        QCOMPARE(m_server.events("request").last().value("rawPath").toString(),
                 QString("/api/collectors/operations/r%201/cancel"));
        QVERIFY(!expectValue(f->store->pending()).isEmpty());

        QVERIFY(m_server.setControl(accounts()));
        // A successful cancellation clears the pending setup and also ends the session.
        QCOMPARE(run(&RegistrationManager::cancelPending, {}).value(), QJsonObject());
        QVERIFY(expectValue(f->store->pending()).isEmpty());
        QCOMPARE(run(&RegistrationManager::printers, {{"customerId", customerId}}).error().code,
                 QString("authentication-required"));
    }
};

QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
