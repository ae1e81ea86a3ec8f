#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

#include <optional>

using namespace kvel;
using namespace kvel::test;

namespace {

const QString server = QStringLiteral("https://cloud.example");

QJsonObject loginParams(const QString &password = "secret")
{
    return QJsonObject{{"serverUrl", server + "/"}, {"username", "ops"}, {"password", password}, {"generation", 0}};
}

QJsonObject loginReply(const QJsonArray &customers = {QJsonObject{{"id", "c/1 x"}, {"name", "Acme"}}},
                       const QJsonValue &expiresAt = "2026-01-05T01:00:00.000Z")
{
    return QJsonObject{{"token", "session-token"}, {"expiresAt", expiresAt}, {"customers", customers}};
}

} // namespace

class TestSignIn : public QObject {
    Q_OBJECT

    std::unique_ptr<CloudFixture> f;

    void signIn()
    {
        Outcome login;
        f->manager->login(loginParams(), login.done());
        f->transport->answer(loginReply());
        QVERIFY(login.succeeded());
    }

private Q_SLOTS:
    void init() { f = std::make_unique<CloudFixture>(QDateTime(QDate(2026, 1, 5), QTime(0, 0), Qt::UTC)); }
    void cleanup() { f.reset(); }

    void loginSendsCredentialsWithoutToken()
    {
        Outcome login;
        f->manager->login(loginParams(), login.done());
        QVERIFY(f->manager->isBusy());
        QCOMPARE(f->transport->calls.size(), 1);
        const auto &call = f->transport->calls.first();
        QCOMPARE(call.method, HttpMethod::POST);
        QCOMPARE(call.server, QUrl(server));
        QCOMPARE(call.path, QString("/api/login"));
        QVERIFY(call.token.isEmpty());
        QCOMPARE(call.body, QJsonObject({{"username", "ops"}, {"password", "secret"}}));
        f->transport->answer(loginReply());
        QCOMPARE(login.calls(), 1);
        QCOMPARE(login.value(), QJsonObject({{"customers", QJsonArray{QJsonObject{{"id", "c/1 x"}, {"name", "Acme"}}}}}));
        QVERIFY(!f->manager->isBusy());
    }

    void loginRefusalsSendNothing_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<Error>("error");
        const Error input{"invalid-input", "Enter username and password"};
        QJsonObject params = loginParams("");
        QTest::addRow("empty password") << params << input;
        params = loginParams(QString(4097, 'p'));
        QTest::addRow("password of 4097") << params << input;
        params = loginParams();
        params["username"] = QString(201, 'u');
        QTest::addRow("user name of 201") << params << input;
        params = loginParams();
        params["serverUrl"] = "http://cloud.example";
        QTest::addRow("plain http") << params
                                    << Error{"invalid-server-url",
                                             "Enter an HTTPS server URL without credentials, path or query"};
    }
    void loginRefusalsSendNothing()
    {
        QFETCH(QJsonObject, params);
        QFETCH(Error, error);
        signIn();
        Outcome login;
        f->manager->login(params, login.done());
        QCOMPARE(login.calls(), 1);
        QCOMPARE(login.error(), error);
        QCOMPARE(f->transport->calls.size(), 1);
        QVERIFY(!f->manager->isBusy());
        // Signed out all the same.
        Outcome printers;
        f->manager->printers(QJsonObject{{"customerId", "c/1 x"}}, printers.done());
        QCOMPARE(printers.error(), (Error{"authentication-required", "Authenticate again before selecting printers"}));
    }

    void badLoginRepliesLeaveNoSession_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("message");
        const QString login = "Invalid login response";
        const QString customer = "Invalid customer response";
        QJsonObject reply = loginReply();
        reply.remove("expiresAt");
        QTest::addRow("no expiry") << reply << login;
        QTest::addRow("expiry not a time") << loginReply({}, "tomorrow") << login;
        QTest::addRow("expiry now") << loginReply({}, "2026-01-05T00:00:00.000Z") << login;
        reply = loginReply();
        reply["token"] = "";
        QTest::addRow("empty token") << reply << login;
        reply["token"] = QString(4097, 't');
        QTest::addRow("token of 4097") << reply << login;
        reply = loginReply();
        reply["customers"] = QJsonObject();
        QTest::addRow("customers not a list") << reply << login;
        QTest::addRow("customer without name") << loginReply({QJsonObject{{"id", "c1"}, {"name", ""}}}) << customer;
        QTest::addRow("customer id of 201")
            << loginReply({QJsonObject{{"id", QString(201, 'c')}, {"name", "n"}}}) << customer;
        QTest::addRow("customer not an object") << loginReply({"c1"}) << customer;
    }
    void badLoginRepliesLeaveNoSession()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, message);
        Outcome login;
        f->manager->login(loginParams(), login.done());
        f->transport->answer(reply);
        QCOMPARE(login.error(), (Error{"invalid-response", message}));
        Outcome printers;
        f->manager->printers(QJsonObject{{"customerId", "c1"}}, printers.done());
        QCOMPARE(printers.error().code, QString("authentication-required"));
    }

    void customerPrinters()
    {
        signIn();
        Outcome denied;
        f->manager->printers(QJsonObject{{"customerId", "c2"}}, denied.done());
        QCOMPARE(denied.error(), (Error{"access-denied", "Customer access denied"}));

        Outcome listed;
        f->manager->printers(QJsonObject{{"customerId", "c/1 x"}}, listed.done());
        const auto &call = f->transport->calls.last();
        QCOMPARE(call.method, HttpMethod::GET);
        QCOMPARE(call.path, QString("/api/customers/c%2F1%20x/printers"));
        QCOMPARE(call.token, QByteArray("session-token"));
        const QJsonObject items{{"items", QJsonArray{QJsonObject{{"id", "p1"}}}}};
        f->transport->answer(items);
        QCOMPARE(listed.value(), items);

        Outcome bad;
        f->manager->printers(QJsonObject{{"customerId", "c/1 x"}}, bad.done());
        f->transport->answer(QJsonObject{{"printers", QJsonArray()}});
        QCOMPARE(bad.error(), (Error{"invalid-response", "Invalid printer list"}));

        f->clock->advanceMs(3600 * 1000);
        Outcome expired;
        f->manager->printers(QJsonObject{{"customerId", "c/1 x"}}, expired.done());
        QCOMPARE(expired.error().code, QString("authentication-required"));
    }

    void lookupSendsTheParamsAsGiven()
    {
        signIn();
        const QJsonObject params{{"customerId", "c/1 x"}, {"uniqueId", "SN-1"}, {"generation", 0}, {"extra", true}};
        Outcome lookup;
        f->manager->lookup(params, lookup.done());
        QCOMPARE(f->transport->calls.last().path, QString("/api/printers/lookup"));
        QCOMPARE(f->transport->calls.last().body, params);
        f->transport->answer(QJsonObject{{"found", false}});
        QCOMPARE(lookup.value(), QJsonObject({{"found", false}}));
    }

    void oneOperationAtATime()
    {
        Outcome first;
        Outcome second;
        f->manager->login(loginParams(), first.done());
        f->manager->login(loginParams(), second.done());
        QCOMPARE(second.error(), (Error{"busy", "Another cloud setup operation is running"}));
        QVERIFY(!first.answered());
        QVERIFY(!f->manager->tryMarkBusy());
        f->transport->answer(loginReply());
        QVERIFY(first.succeeded());
        QVERIFY(f->manager->tryMarkBusy());
        Outcome refused;
        f->manager->printers(QJsonObject{{"customerId", "c/1 x"}}, refused.done());
        QCOMPARE(refused.error().code, QString("busy"));
        f->manager->clearBusy();
    }

    void nothingIsCalledBackAfterDestruction()
    {
        Outcome login;
        f->manager->login(loginParams(), login.done());
        f->manager.reset();
        f->transport->answer(loginReply());
        QCOMPARE(login.calls(), 0);
    }

    void cancelPending()
    {
        signIn();
        expectValue(f->store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"url", "https://other.example"},
                                                     {"customerId", "c/1 x"},
                                                     {"input", QJsonObject{{"requestId", "r 1"}}}}));
        Outcome wrong;
        f->manager->cancelPending({}, wrong.done());
        QCOMPARE(wrong.error(), (Error{"wrong-server", "Sign in to cancel pending setup"}));
        QCOMPARE(f->transport->calls.size(), 1);

        expectValue(f->store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"url", server},
                                                     {"customerId", "c/1 x"},
                                                     {"input", QJsonObject{{"requestId", "r 1"}}}}));
        Outcome refused;
        f->manager->cancelPending({}, refused.done());
        QCOMPARE(f->transport->calls.last().path, QString("/api/collectors/operations/r%201/cancel"));
        QCOMPARE(f->transport->calls.last().body, QJsonObject());
        f->transport->answer(QJsonObject{{"cancelled", false}});
        QCOMPARE(refused.error(), (Error{"invalid-response", "Invalid cancellation response"}));
        QVERIFY(!expectValue(f->store->pending()).isEmpty());

        Outcome cancelled;
        f->manager->cancelPending({}, cancelled.done());
        f->transport->answer(QJsonObject{{"cancelled", true}});
        QCOMPARE(cancelled.value(), QJsonObject());
        QVERIFY(expectValue(f->store->pending()).isEmpty());
        Outcome printers;
        f->manager->printers(QJsonObject{{"customerId", "c/1 x"}}, printers.done());
        QCOMPARE(printers.error().code, QString("authentication-required"));
    }
};

Q_DECLARE_METATYPE(kvel::Error)

QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
