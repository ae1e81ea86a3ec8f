#include "cloud/RegistrationManager.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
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

    std::unique_ptr<TempDataDir> m_dir;
    std::unique_ptr<CloudStore> m_store;
    std::unique_ptr<CredentialStore> m_credentials;
    std::unique_ptr<ScriptedTransport> m_transport;
    std::unique_ptr<TestClock> m_clock;
    std::unique_ptr<RegistrationManager> m_manager;

    void signIn()
    {
        Outcome login;
        m_manager->login(loginParams(), login.done());
        m_transport->answer(loginReply());
        QVERIFY(login.succeeded());
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_store = std::make_unique<CloudStore>(m_dir->filePath("cloud.sqlite"));
        m_credentials = std::make_unique<CredentialStore>(
            m_dir->filePath("credentials"),
            makeProtectedFileBackend(m_dir->filePath("credentials"), m_dir->filePath("keys")));
        m_transport = std::make_unique<ScriptedTransport>();
        m_clock = std::make_unique<TestClock>(QDateTime(QDate(2026, 1, 5), QTime(0, 0), Qt::UTC));
        m_manager = std::make_unique<RegistrationManager>(*m_store, *m_credentials, *m_transport, BindingCheck(),
                                                          m_clock->function(), RandomSource(), false);
    }
    void cleanup()
    {
        m_manager.reset();
        m_transport.reset();
        m_credentials.reset();
        m_store.reset();
    }

    void loginSendsCredentialsWithoutToken()
    {
        Outcome login;
        m_manager->login(loginParams(), login.done());
        QVERIFY(m_manager->isBusy());
        QCOMPARE(m_transport->calls.size(), 1);
        const auto &call = m_transport->calls.first();
        QCOMPARE(call.method, HttpMethod::POST);
        QCOMPARE(call.server, QUrl(server));
        QCOMPARE(call.path, QString("/api/login"));
        QVERIFY(call.token.isEmpty());
        QCOMPARE(call.body, QJsonObject({{"username", "ops"}, {"password", "secret"}}));
        m_transport->answer(loginReply());
        QCOMPARE(login.calls(), 1);
        QCOMPARE(login.value(), QJsonObject({{"customers", QJsonArray{QJsonObject{{"id", "c/1 x"}, {"name", "Acme"}}}}}));
        QVERIFY(!m_manager->isBusy());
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
        m_manager->login(params, login.done());
        QCOMPARE(login.calls(), 1);
        QCOMPARE(login.error(), error);
        QCOMPARE(m_transport->calls.size(), 1);
        QVERIFY(!m_manager->isBusy());
        // Signed out all the same.
        Outcome printers;
        m_manager->printers(QJsonObject{{"customerId", "c/1 x"}}, printers.done());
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
        m_manager->login(loginParams(), login.done());
        m_transport->answer(reply);
        QCOMPARE(login.error(), (Error{"invalid-response", message}));
        Outcome printers;
        m_manager->printers(QJsonObject{{"customerId", "c1"}}, printers.done());
        QCOMPARE(printers.error().code, QString("authentication-required"));
    }

    void customerPrinters()
    {
        signIn();
        Outcome denied;
        m_manager->printers(QJsonObject{{"customerId", "c2"}}, denied.done());
        QCOMPARE(denied.error(), (Error{"access-denied", "Customer access denied"}));

        Outcome listed;
        m_manager->printers(QJsonObject{{"customerId", "c/1 x"}}, listed.done());
        const auto &call = m_transport->calls.last();
        QCOMPARE(call.method, HttpMethod::GET);
        QCOMPARE(call.path, QString("/api/customers/c%2F1%20x/printers"));
        QCOMPARE(call.token, QByteArray("session-token"));
        const QJsonObject items{{"items", QJsonArray{QJsonObject{{"id", "p1"}}}}};
        m_transport->answer(items);
        QCOMPARE(listed.value(), items);

        Outcome bad;
        m_manager->printers(QJsonObject{{"customerId", "c/1 x"}}, bad.done());
        m_transport->answer(QJsonObject{{"printers", QJsonArray()}});
        QCOMPARE(bad.error(), (Error{"invalid-response", "Invalid printer list"}));

        m_clock->advanceMs(3600 * 1000);
        Outcome expired;
        m_manager->printers(QJsonObject{{"customerId", "c/1 x"}}, expired.done());
        QCOMPARE(expired.error().code, QString("authentication-required"));
    }

    void lookupSendsTheParamsAsGiven()
    {
        signIn();
        const QJsonObject params{{"customerId", "c/1 x"}, {"uniqueId", "SN-1"}, {"generation", 0}, {"extra", true}};
        Outcome lookup;
        m_manager->lookup(params, lookup.done());
        QCOMPARE(m_transport->calls.last().path, QString("/api/printers/lookup"));
        QCOMPARE(m_transport->calls.last().body, params);
        m_transport->answer(QJsonObject{{"found", false}});
        QCOMPARE(lookup.value(), QJsonObject({{"found", false}}));
    }

    void oneOperationAtATime()
    {
        Outcome first;
        Outcome second;
        m_manager->login(loginParams(), first.done());
        m_manager->login(loginParams(), second.done());
        QCOMPARE(second.error(), (Error{"busy", "Another cloud setup operation is running"}));
        QVERIFY(!first.answered());
        QVERIFY(!m_manager->tryMarkBusy());
        m_transport->answer(loginReply());
        QVERIFY(first.succeeded());
        QVERIFY(m_manager->tryMarkBusy());
        Outcome refused;
        m_manager->printers(QJsonObject{{"customerId", "c/1 x"}}, refused.done());
        QCOMPARE(refused.error().code, QString("busy"));
        m_manager->clearBusy();
    }

    void nothingIsCalledBackAfterDestruction()
    {
        Outcome login;
        m_manager->login(loginParams(), login.done());
        m_manager.reset();
        m_transport->answer(loginReply());
        QCOMPARE(login.calls(), 0);
    }

    void cancelPending()
    {
        signIn();
        expectValue(m_store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"url", "https://other.example"},
                                                     {"customerId", "c/1 x"},
                                                     {"input", QJsonObject{{"requestId", "r 1"}}}}));
        Outcome wrong;
        m_manager->cancelPending({}, wrong.done());
        QCOMPARE(wrong.error(), (Error{"wrong-server", "Sign in to cancel pending setup"}));
        QCOMPARE(m_transport->calls.size(), 1);

        expectValue(m_store->savePending(QJsonObject{{"kind", "enroll"},
                                                     {"url", server},
                                                     {"customerId", "c/1 x"},
                                                     {"input", QJsonObject{{"requestId", "r 1"}}}}));
        Outcome refused;
        m_manager->cancelPending({}, refused.done());
        QCOMPARE(m_transport->calls.last().path, QString("/api/collectors/operations/r%201/cancel"));
        QCOMPARE(m_transport->calls.last().body, QJsonObject());
        m_transport->answer(QJsonObject{{"cancelled", false}});
        QCOMPARE(refused.error(), (Error{"invalid-response", "Invalid cancellation response"}));
        QVERIFY(!expectValue(m_store->pending()).isEmpty());

        Outcome cancelled;
        m_manager->cancelPending({}, cancelled.done());
        m_transport->answer(QJsonObject{{"cancelled", true}});
        QCOMPARE(cancelled.value(), QJsonObject());
        QVERIFY(expectValue(m_store->pending()).isEmpty());
        Outcome printers;
        m_manager->printers(QJsonObject{{"customerId", "c/1 x"}}, printers.done());
        QCOMPARE(printers.error().code, QString("authentication-required"));
    }
};

Q_DECLARE_METATYPE(kvel::Error)

QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
