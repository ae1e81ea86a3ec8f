/*
 * Drives the cloud HTTPS client against a local test server whose replies each test scripts per
 * path through the server's control: URL checks, requests refused before sending, body and reply
 * size caps, the single request slot, the time limit, cancellation, destruction mid-request and
 * certificate checks. Each test builds its own CloudClient and catches the completion in an
 * Outcome. send() issues one request and spins the event loop until that completion ran. The
 * server is started once and shared, so tests count its recorded events before and after a request
 * rather than trusting totals.
 */
#include "cloud/CloudClient.h"
#include "cloud/ServerUrl.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/RunningTimers.h"

#include <QJsonArray>
#include <QtTest>

#include <optional>

using namespace kvel;
using kvel::test::CloudTestServer;

namespace {

// Paths the client treats specially: replyCaps shows Catalog and Manifest with their own reply
// caps and Access refused one byte past Manifest's, and cancelAccessRequest shows only Access
// requests can be cancelled by request id; Check stands for an ordinary path.
const QString Manifest = QStringLiteral("/api/printer-support/manifest");
const QString Catalog = QStringLiteral("/api/printer-support/catalog");
const QString Access = QStringLiteral("/api/printer-support/access");
const QString Check = QStringLiteral("/api/collectors/check");

// One request's outcome; empty until its completion ran.
struct Outcome {
    // Set once by the completion; the optional tells an unanswered request apart from an answered
    // success or error.
    std::optional<Result<QJsonObject>> result;
    // Counts completions, so a test can prove one ran exactly once, or never, as after the client
    // is destroyed.
    int calls = 0;

    // The lambda captures this, so the Outcome must stay where it is until the completion ran;
    // send() returns a copy only after that, when nothing points at the local any more.
    CloudTransport::Done callback()
    {
        return [this](Result<QJsonObject> value) {
            ++calls;
            result = std::move(value);
        };
    }
    // Empty both for a success and for a request not yet answered, so a test comparing codes must
    // first know the completion ran.
    QString code() const { return result && isError(*result) ? errorOf(*result).code : QString(); }
};

// Builds a control whose faults map scripts how the server answers one path, e.g. fault(Check,
// {{"delayMs", 300}}) delays every reply to the collector check by 300 ms.
QJsonObject fault(const QString &path, const QJsonObject &misbehaviour)
{
    return {{"faults", QJsonObject{{path, misbehaviour}}}};
}

} // namespace

// QtTest runs these slots in declaration order, all against the one server started in
// initTestCase.
class TestCloudClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void serverUrls_data();
    void serverUrls();
    void refusalsBeforeSending_data();
    void refusalsBeforeSending();
    void requestBodyLimit();
    void headersAndBody();
    void oneRequestAtATime();
    void replies_data();
    void replies();
    void replyCaps_data();
    void replyCaps();
    void timeLimit();
    void cancelAccessRequest();
    void cancelWhileConnecting();
    void destroyedDuringRequest();
    void untrustedServer_data();
    void untrustedServer();

private:
    // Sends a collector-style token by default; an empty QByteArray sends no Authorization header,
    // as the login in headersAndBody shows.
    Outcome send(CloudClient &client, HttpMethod method, const QString &path,
                 const QJsonObject &body = {}, const QByteArray &token = "collector-token");

    CloudTestServer m_server;
};

void TestCloudClient::initTestCase()
{
    // A failed start ends the whole test case, with the server's log as the message.
    QVERIFY2(m_server.start(), qPrintable(m_server.log()));
}

Outcome TestCloudClient::send(CloudClient &client, HttpMethod method, const QString &path,
                              const QJsonObject &body, const QByteArray &token)
{
    Outcome outcome;
    client.request(method, m_server.url(), path, SecureBytes(token), body, outcome.callback());
    // QTRY_VERIFY_WITH_TIMEOUT returns from its function on failure, so it sits in a void lambda;
    // a timeout records the failure and send() still returns the unanswered outcome.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(outcome.result.has_value(), 60000); }();
    return outcome;
}

// expected holds the normalised form: scheme lower-cased, surrounding spaces, trailing slash and
// default port dropped. HTTP is accepted only with the loopback flag and only for the loopback
// hosts in these rows; any userinfo, path, query or fragment is refused.
void TestCloudClient::serverUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("loopbackHttp");
    QTest::addColumn<QString>("expected");  // empty: refused

    QTest::addRow("https") << "https://cloud.example.com" << false << "https://cloud.example.com";
    QTest::addRow("trailing slash dropped") << " https://cloud.example.com/ " << false
                                            << "https://cloud.example.com";
    QTest::addRow("default port dropped") << "https://cloud.example.com:443" << false
                                          << "https://cloud.example.com";
    QTest::addRow("other port kept") << "https://cloud.example.com:8443/" << false
                                     << "https://cloud.example.com:8443";
    QTest::addRow("upper-case scheme") << "HTTPS://cloud.example.com" << false << "https://cloud.example.com";
    // Even with the loopback flag set, HTTP to a host that is not loopback is refused.
    QTest::addRow("http refused") << "http://cloud.example.com" << true << "";
    QTest::addRow("loopback http without the flag") << "http://127.0.0.1:8080" << false << "";
    QTest::addRow("localhost http") << "http://localhost:8080" << true << "http://localhost:8080";
    // 80 is HTTP's default port, so it is dropped just as 443 is for HTTPS.
    QTest::addRow("loopback http port 80") << "http://127.0.0.1:80" << true << "http://127.0.0.1";
    QTest::addRow("ipv6 loopback http") << "http://[::1]:9000/" << true << "http://[::1]:9000";
    QTest::addRow("other loopback address") << "http://127.0.0.2" << true << "";
    QTest::addRow("user information") << "https://user:pw@cloud.example.com" << false << "";
    QTest::addRow("path") << "https://cloud.example.com/api" << false << "";
    QTest::addRow("query") << "https://cloud.example.com/?a=1" << false << "";
    QTest::addRow("fragment") << "https://cloud.example.com/#top" << false << "";
    QTest::addRow("no host") << "https:///" << false << "";
    QTest::addRow("other scheme") << "ftp://cloud.example.com" << false << "";
    QTest::addRow("not a url") << "cloud example" << false << "";
    QTest::addRow("empty") << "" << false << "";
}

void TestCloudClient::serverUrls()
{
    QFETCH(QString, text);
    QFETCH(bool, loopbackHttp);
    QFETCH(QString, expected);
    // The result is either the normalised QUrl or an Error; comparing its string form makes the
    // port and slash handling visible.
    const auto result = validateServerUrl(text, loopbackHttp);
    if (expected.isEmpty()) {
        QVERIFY(isError(result));
        // Every refused form gets the same code and message whatever the reason.
        QCOMPARE(errorOf(result),
                 (Error{"invalid-server-url", "Enter an HTTPS server URL without credentials, path or query"}));
    } else {
        QVERIFY(!isError(result));
        QCOMPARE(std::get<QUrl>(result).toString(), expected);
    }
}

void TestCloudClient::refusalsBeforeSending_data()
{
    QTest::addColumn<QUrl>("server");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("code");

    // Port 1 on loopback: no server need listen there, because each row is refused before a
    // connection is tried.
    const QUrl server("https://127.0.0.1:1");
    QTest::addRow("plain http") << QUrl("http://127.0.0.1:1") << Check << QByteArray("t") << "invalid-server-url";
    QTest::addRow("server with a path") << QUrl("https://127.0.0.1:1/api") << Check << QByteArray("t")
                                        << "invalid-server-url";
    QTest::addRow("relative path") << server << "api/collectors/check" << QByteArray("t") << "invalid-request";
    // Starts with two slashes, so it would read as a scheme-relative URL naming another host.
    QTest::addRow("double slash") << server << "//evil.example/x" << QByteArray("t") << "invalid-request";
    // A line break in the path or the token would start a new header line, so CR or LF anywhere
    // refuses the request.
    QTest::addRow("line feed in path") << server << "/api/x\nHost: y" << QByteArray("t") << "invalid-request";
    QTest::addRow("carriage return in token") << server << Check << QByteArray("t\rX-A: b") << "invalid-request";
}

// Refused inside the call, before anything reaches the network.
void TestCloudClient::refusalsBeforeSending()
{
    QFETCH(QUrl, server);
    QFETCH(QString, path);
    QFETCH(QByteArray, token);
    QFETCH(QString, code);
    CloudClient client(false);
    Outcome outcome;
    client.request(HttpMethod::POST, server, path, SecureBytes(token), {}, outcome.callback());
    // Checked without waiting: the completion already ran inside request(), proving the refusal
    // never reached the network.
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.code(), code);
}

void TestCloudClient::requestBodyLimit()
{
    CloudClient client(false);
    // Exactly 8 MiB (8388608 bytes), the largest body postBytes will send; one byte more is
    // refused synchronously.
    const QByteArray limit(8 * 1024 * 1024, 'x');
    Outcome over;
    client.postBytes(m_server.url(), "/api/telemetry", SecureBytes(QByteArray("t")), limit + 'x', over.callback());
    QCOMPARE(over.calls, 1);
    QCOMPARE(errorOf(*over.result), (Error{"request-too-large", "Cloud request exceeds 8 MiB"}));

    Outcome exact;
    client.postBytes(m_server.url(), "/api/telemetry", SecureBytes(QByteArray("t")), limit, exact.callback());
    QTRY_VERIFY_WITH_TIMEOUT(exact.result.has_value(), 60000);
    QCOMPARE(exact.code(), "http-401");  // sent whole: the server read it before refusing the token
    // The server counted all 8388608 body bytes, so the exact-limit body went out whole.
    QCOMPARE(m_server.events("request", "/api/telemetry").last().value("bodyBytes").toInt(), limit.size());
}

void TestCloudClient::headersAndBody()
{
    // An empty control clears faults left by earlier tests, so login and the manifest answer
    // normally.
    QVERIFY(m_server.setControl({}));
    CloudClient client(false);
    const Outcome login = send(client, HttpMethod::POST, "/api/login",
                               {{"username", "alice"}, {"password", "secret"}}, QByteArray());
    QVERIFY(!isError(*login.result));
    const QJsonObject loginRequest = m_server.events("request", "/api/login").last();
    // No token given means no Authorization header at all, not an empty Bearer value.
    QVERIFY(loginRequest.value("authorization").isNull());
    QCOMPARE(loginRequest.value("contentType").toString(), "application/json");
    // Compact JSON with keys in sorted order, as QJsonObject keeps them: 40 bytes here, which pins
    // down both format and order.
    QCOMPARE(loginRequest.value("bodyBytes").toInt(), QByteArray(R"({"password":"secret","username":"alice"})").size());

    const QString token = std::get<QJsonObject>(*login.result).value("token").toString();
    // The body given to a GET is dropped: the server sees zero body bytes, yet the JSON content
    // type is still sent.
    const Outcome manifest = send(client, HttpMethod::GET, Manifest, {{"ignored", true}}, token.toUtf8());
    QCOMPARE(std::get<QJsonObject>(*manifest.result).value("schemaVersion").toInt(), 1);
    const QJsonObject manifestRequest = m_server.events("request", Manifest).last();
    QCOMPARE(manifestRequest.value("authorization").toString(), "Bearer " + token);
    QCOMPARE(manifestRequest.value("contentType").toString(), "application/json");
    QCOMPARE(manifestRequest.value("bodyBytes").toInt(), 0);
}

void TestCloudClient::oneRequestAtATime()
{
    // The 300 ms delay keeps the first request running while the second is made.
    QVERIFY(m_server.setControl(fault(Check, {{"delayMs", 300}, {"json", QJsonObject{{"status", "active"}}}})));
    CloudClient client(false);
    Outcome first;
    Outcome second;
    client.request(HttpMethod::POST, m_server.url(), Check, SecureBytes(QByteArray("t")), {}, first.callback());
    client.request(HttpMethod::POST, m_server.url(), Check, SecureBytes(QByteArray("t")), {}, second.callback());
    // The second request is refused at once with busy rather than queued behind the first.
    QCOMPARE(second.calls, 1);
    QCOMPARE(errorOf(*second.result), (Error{"busy", "Another cloud request is running"}));
    QCOMPARE(test::runningTimerKind(client, 20000), QString("precise")); // the request's time limit
    QTRY_VERIFY_WITH_TIMEOUT(first.result.has_value(), 60000);
    QCOMPARE(std::get<QJsonObject>(*first.result), (QJsonObject{{"status", "active"}}));

    // The slot is free before a completion runs, so the completion may send the next one.
    Outcome chained;
    // This completion sends another request from inside the client's reply handling; chained
    // succeeding rather than seeing busy proves the slot was freed first.
    client.request(HttpMethod::POST, m_server.url(), Check, SecureBytes(QByteArray("t")), {},
                   [&](Result<QJsonObject>) {
                       client.request(HttpMethod::POST, m_server.url(), Check, SecureBytes(QByteArray("t")),
                                      {}, chained.callback());
                   });
    QTRY_VERIFY_WITH_TIMEOUT(chained.result.has_value(), 60000);
    QVERIFY(!isError(*chained.result));
    // The later requests never reached first's completion again.
    QCOMPARE(first.calls, 1);
}

void TestCloudClient::replies_data()
{
    QTest::addColumn<QJsonObject>("misbehaviour");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<Error>("error");

    // A default Error has an empty code, which replies() reads as expecting success.
    const Error none;
    const Error invalid{"invalid-response", "Invalid cloud response"};
    QTest::addRow("object") << QJsonObject{{"json", QJsonObject{{"a", 1}}}} << QJsonObject{{"a", 1}} << none;
    // A top-level array comes back wrapped under items, since completions carry a JSON object.
    QTest::addRow("array") << QJsonObject{{"json", QJsonArray{1, "b"}}}
                           << QJsonObject{{"items", QJsonArray{1, "b"}}} << none;
    // An empty body, a 204 and a scalar all count as invalid-response: only an object or array is
    // accepted.
    QTest::addRow("empty body") << QJsonObject{{"body", ""}} << QJsonObject() << invalid;
    QTest::addRow("204") << QJsonObject{{"status", 204}} << QJsonObject() << invalid;
    QTest::addRow("scalar") << QJsonObject{{"json", 5}} << QJsonObject() << invalid;
    QTest::addRow("not json") << QJsonObject{{"body", "<html>"}} << QJsonObject() << invalid;
    // The redirect comes back as its status code; replies() checks its Location target was never
    // requested.
    QTest::addRow("302 not followed")
        << QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", "/api/login"}}}} << QJsonObject()
        << Error{"http-302", "Cloud request failed"};
    // 401 and 403 get their own advice to the user whatever the body; other failing statuses share
    // the generic message with the status in the code.
    QTest::addRow("401 whatever the body")
        << QJsonObject{{"status", 401}, {"json", QJsonObject{{"a", 1}}}} << QJsonObject()
        << Error{"http-401", "Authentication expired or invalid. Authenticate again."};
    QTest::addRow("403") << QJsonObject{{"status", 403}} << QJsonObject()
                         << Error{"http-403", "Access denied by the cloud service. Check your access rights."};
    QTest::addRow("500") << QJsonObject{{"status", 500}} << QJsonObject()
                         << Error{"http-500", "Cloud request failed"};
}

void TestCloudClient::replies()
{
    QFETCH(QJsonObject, misbehaviour);
    QFETCH(QJsonObject, expected);
    QFETCH(Error, error);
    QVERIFY(m_server.setControl(fault(Check, misbehaviour)));
    // Counted before the request, since the shared server keeps login events from earlier tests.
    const qsizetype logins = m_server.events("request", "/api/login").size();
    CloudClient client(false);
    const Outcome outcome = send(client, HttpMethod::POST, Check);
    QCOMPARE(outcome.calls, 1);
    if (error.code.isEmpty())
        QCOMPARE(std::get<QJsonObject>(*outcome.result), expected);
    else
        QCOMPARE(errorOf(*outcome.result), error);
    // A redirect was not followed.
    QCOMPARE(m_server.events("request", "/api/login").size(), logins);
}

void TestCloudClient::replyCaps_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("misbehaviour");
    QTest::addColumn<bool>("accepted");

    // bodyBytes asks the server for a reply padded to that size; an accepted reply is recognised
    // by its pad member.
    const auto bodyOf = [](int size) { return QJsonObject{{"bodyBytes", size}}; };
    // Each row sits at a path's cap or one byte over: 262144 for the catalog, 16384 for the
    // manifest, 2097152 for other paths, and the access path is refused at 16385.
    QTest::addRow("catalog at its cap") << Catalog << bodyOf(262144) << true;
    QTest::addRow("catalog one over") << Catalog << bodyOf(262145) << false;
    QTest::addRow("manifest at its cap") << Manifest << bodyOf(16384) << true;
    QTest::addRow("manifest one over") << Manifest << bodyOf(16385) << false;
    QTest::addRow("access one over") << Access << bodyOf(16385) << false;
    QTest::addRow("other path at its cap") << Check << bodyOf(2097152) << true;
    QTest::addRow("other path one over") << Check << bodyOf(2097153) << false;
    // Only 100 bytes are sent, but the announced Content-Length of 16385 exceeds the manifest cap,
    // so the client refuses on the header alone.
    QTest::addRow("announced over the cap") << Manifest
                                            << QJsonObject{{"bodyBytes", 100}, {"contentLength", 16385}} << false;
}

void TestCloudClient::replyCaps()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, misbehaviour);
    QFETCH(bool, accepted);
    QVERIFY(m_server.setControl(fault(path, misbehaviour)));
    // A reply that announces more than it sends would otherwise run into the time limit.
    CloudClient client(false, nullptr, std::chrono::milliseconds(30000));
    const Outcome outcome = send(client, HttpMethod::GET, path);
    if (accepted)
        QVERIFY(std::get<QJsonObject>(*outcome.result).contains("pad"));
    else
        QCOMPARE(errorOf(*outcome.result),
                 (Error{"response-too-large", "Cloud response exceeds its allowed size"}));
}

void TestCloudClient::timeLimit()
{
    // times 1 limits the stall to the first request, so the follow-up gets the server's normal
    // answer.
    QVERIFY(m_server.setControl(fault(Check, {{"neverEnd", true}, {"times", 1}})));
    // A 500 ms limit ends the stall quickly; the completion then reports timeout exactly once.
    CloudClient client(false, nullptr, std::chrono::milliseconds(500));
    const Outcome stalled = send(client, HttpMethod::POST, Check);
    QCOMPARE(errorOf(*stalled.result), (Error{"timeout", "Cloud request timed out"}));
    QCOMPARE(stalled.calls, 1);

    const Outcome next = send(client, HttpMethod::POST, Check);
    QCOMPARE(next.code(), "http-401");  // answered: the client took the next request
}

void TestCloudClient::cancelAccessRequest()
{
    // The 1.5 s delay keeps the access request open long enough to try cancelling it.
    QVERIFY(m_server.setControl(fault(Access, {{"delayMs", 1500}, {"json", QJsonObject()}})));
    const qsizetype received = m_server.events("request", Access).size();
    CloudClient client(false);
    Outcome outcome;
    client.request(HttpMethod::POST, m_server.url(), Access, SecureBytes(QByteArray("t")),
                   {{"requestId", "request-1"}}, outcome.callback());
    // Cancel matches the request id exactly: another id and a different letter case both leave it
    // running.
    client.cancel("request-2");
    client.cancel("REQUEST-1");
    // Waits until the server received it, then confirms it is still unanswered, so the two wrong
    // cancels had no effect.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.events("request", Access).size(), received + 1, 30000);
    QVERIFY(!outcome.result);
    client.cancel("request-1");
    QTRY_VERIFY_WITH_TIMEOUT(outcome.result.has_value(), 30000);
    // A cancelled request completes with the generic network error, and only once.
    QCOMPARE(errorOf(*outcome.result), (Error{"network", "Cloud connection failed"}));
    QCOMPARE(outcome.calls, 1);

    // Only the access path is tagged: another request with a "requestId" stays running.
    Outcome other;
    client.request(HttpMethod::POST, m_server.url(), Check, SecureBytes(QByteArray("t")),
                   {{"requestId", "request-3"}}, other.callback());
    client.cancel("request-3");
    QTRY_VERIFY_WITH_TIMEOUT(other.result.has_value(), 30000);
    QCOMPARE(other.code(), "http-401");
}

void TestCloudClient::cancelWhileConnecting()
{
    QVERIFY(m_server.setControl({}));
    CloudClient client(false);
    Outcome outcome;
    client.request(HttpMethod::POST, m_server.url(), Access, SecureBytes(QByteArray("t")),
                   {{"requestId", "request-1"}}, outcome.callback());
    // Cancelled right after request() returned, before the event loop ran, so the connection was
    // still being set up.
    client.cancel("request-1");
    QTRY_VERIFY_WITH_TIMEOUT(outcome.result.has_value(), 30000);
    QCOMPARE(outcome.code(), "network");
    // The connection given up half-way does not hold up the next request.
    const Outcome next = send(client, HttpMethod::POST, Check);
    QCOMPARE(next.code(), "http-401");
}

void TestCloudClient::destroyedDuringRequest()
{
    // The 500 ms delay keeps the request open while the client is destroyed.
    QVERIFY(m_server.setControl(fault(Check, {{"delayMs", 500}})));
    auto client = std::make_unique<CloudClient>(false);
    Outcome outcome;
    client->request(HttpMethod::POST, m_server.url(), Check, SecureBytes(QByteArray("t")), {}, outcome.callback());
    // Waits until the server saw the request, so the client is destroyed mid-reply rather than
    // before sending.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.events("request", Check).size() > 0, true, 30000);
    client.reset();
    // Waits past the delay so a late reply could arrive; the completion must still never run,
    // since it points at this frame's outcome.
    QTest::qWait(1000);
    QCOMPARE(outcome.calls, 0);
}

void TestCloudClient::untrustedServer_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QStringList>("names");
    // Two ways to fail certificate checks: a certificate from an authority the client does not
    // trust, or a trusted one issued for another host name.
    QTest::addRow("unknown CA") << false << QStringList{"localhost", "127.0.0.1"};
    QTest::addRow("other host name") << true << QStringList{"cloud.example.com"};
}

void TestCloudClient::untrustedServer()
{
    QFETCH(bool, trusted);
    QFETCH(QStringList, names);
    CloudTestServer other;
    CloudTestServer::Options options;
    options.trusted = trusted;
    options.certificateNames = names;
    QVERIFY2(other.start(options), qPrintable(other.log()));
    CloudClient client(false);
    Outcome outcome;
    client.request(HttpMethod::POST, other.url(), "/api/login", {}, {}, outcome.callback());
    QTRY_VERIFY_WITH_TIMEOUT(outcome.result.has_value(), 60000);
    QCOMPARE(errorOf(*outcome.result), (Error{"network", "Cloud connection failed"}));
    // No request was recorded: the connection failed before the server read any HTTP.
    QCOMPARE(other.events("request").size(), 0);
}

QTEST_MAIN(TestCloudClient)
#include "tst_cloudclient.moc"
