#pragma once

// What the printer support tests share: the stores of a temporary data folder, a
// credential store whose writes a test can make fail, the real HTTPS client, and a
// signed-in support origin on the cloud test server.

#include "cloud/CloudClient.h"
#include "cloud/PrinterSupport.h"
#include "core/CloudStore.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/TestSupport.h"

#include <QtTest>

#include <memory>

namespace kvel::test {

// Waits (generously) until the completion ran.
inline bool waitFor(const Outcome &outcome, int timeoutMs = 60000)
{
    [&] { QTRY_VERIFY_WITH_TIMEOUT(outcome.answered(), timeoutMs); }();
    return outcome.answered();
}

inline QJsonObject withMember(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

// The error text of a failed outcome, for failure messages (empty otherwise).
inline QByteArray failureText(const Outcome &outcome)
{
    return outcome.answered() && !outcome.succeeded() ? outcome.error().message.toUtf8() : QByteArray();
}

struct SupportRig {
    explicit SupportRig(CloudTestServer &cloud)
        : server(cloud)
        , cloudStore(dir.filePath("cloud.sqlite"))
        , backend(std::make_shared<SwitchableBackend>(dir.filePath("credentials"), dir.filePath("keys")))
        , credentials(dir.filePath("credentials"), backend)
        , client(false)
        , support(std::make_unique<PrinterSupport>(cloudStore, credentials, client, folder(), clock.function()))
    {
    }

    QString folder() const { return dir.filePath("printer-support"); }
    QString installationId() const { return std::get<QString>(cloudStore.installationId()); }

    // The server's clock follows the rig's, so grants and sign-ins expire alike.
    void setControl(QJsonObject control)
    {
        control.insert("clock", isoUtc(clock.now()));
        server.setControl(control);
    }

    // Signs in and keeps the token where the origin's "tokenRef" points.
    bool signIn(const QJsonObject &control = {})
    {
        setControl(control);
        Outcome login;
        client.request(HttpMethod::POST, server.url(), "/api/login", {},
                       {{"username", "alice"}, {"password", "secret"}}, login.done());
        if (!waitFor(login) || !login.succeeded())
            return false;
        const QByteArray secret = compactJson({{"token", login.value().value("token")}});
        return !isError(credentials.store(tokenRef, SecureBytes(secret)));
    }

    SupportOrigin origin(bool fresh = true) const
    {
        return {{"origin", server.url().toString()}, {"serverId", ""},          {"customerId", "customer-1"},
                {"installationId", installationId()}, {"generation", 0},      {"tokenRef", tokenRef},
                {"freshAuthentication", fresh},       {"networkEnabled", true}};
    }

    Outcome prepare(const SupportOrigin &given)
    {
        Outcome outcome;
        support->prepare(given, outcome.done());
        waitFor(outcome);
        return outcome;
    }

    Outcome provision(const QString &endpoint, const QString &operationId = {})
    {
        Outcome outcome;
        support->provision({{"endpoint", endpoint}, {"operationId", operationId}}, outcome.done());
        waitFor(outcome);
        return outcome;
    }

    CloudTestServer &server;
    TempDataDir dir;
    TestClock clock;
    CloudStore cloudStore;
    std::shared_ptr<SwitchableBackend> backend;
    CredentialStore credentials;
    CloudClient client;
    std::unique_ptr<PrinterSupport> support;
    const QString tokenRef = "support_grant_test";
};

} // namespace kvel::test
