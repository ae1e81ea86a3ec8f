/*
 * Test doubles for the cloud registration code: a secret backend whose writes can be made to fail,
 * a transport that records requests and holds their callbacks until the test answers them, and an
 * Outcome that captures one completion. CloudFixture wires them, over a fresh temporary data
 * folder, into a CloudStore, a CredentialStore and a RegistrationManager. The manager uses the
 * scripted transport unless realClient is set. Fixture members are built in declaration order with
 * the manager last, because it takes references to the store, the credentials, the transport or
 * client, and the clock built before it.
 */
#pragma once

#include "cloud/CloudClient.h"
#include "cloud/CloudTransport.h"
#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/SecretBackend.h"
#include "core/StoredJson.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>

#include <memory>
#include <optional>

namespace kvel::test {

// The real protected-file backend, whose writes a test can make fail.
class SwitchableBackend : public SecretBackend {
public:
    SwitchableBackend(const QString &folder, const QString &keyFolder)
        : m_real(makeProtectedFileBackend(folder, keyFolder))
    {
    }
    Result<bool> write(const QString &reference, const SecureBytes &secret) override
    {
        // Only writes fail; read and remove still reach the real backend, so secrets stored before
        // the switch stay readable and removable.
        if (failWrites)
            return Error{QStringLiteral("secure-store-unavailable"), QStringLiteral("OS credential storage unavailable")};
        return m_real->write(reference, secret);
    }
    Result<SecureBytes> read(const QString &reference) override { return m_real->read(reference); }
    Result<bool> remove(const QString &reference) override { return m_real->remove(reference); }

    bool failWrites = false;

private:
    std::shared_ptr<SecretBackend> m_real;
};

// Records every request and leaves it open until the test answers it.
class ScriptedTransport : public CloudTransport {
public:
    // One recorded request. Its done is cleared once answered, so a Call with an empty done is
    // closed.
    struct Call {
        HttpMethod method;
        QUrl server;
        QString path;
        QByteArray token;
        QJsonObject body;
        QByteArray raw;
        Done done;
    };

    void request(HttpMethod method, const QUrl &server, const QString &path, const SecureBytes &token,
                 const QJsonObject &body, Done done) override
    {
        // raw stays empty for JSON requests; only postBytes keeps the bytes sent.
        calls.append(Call{method, server, path, token.toByteArray(), body, {}, std::move(done)});
    }
    // Cancelling closes nothing: a cancelled call stays open, and answer can still complete it.
    void cancel(const QString &) override {}
    void postBytes(const QUrl &server, const QString &path, const SecureBytes &token, const QByteArray &body,
                   Done done) override
    {
        // Bytes that are not a JSON object give an empty body; the bytes themselves are kept in
        // raw.
        calls.append(Call{HttpMethod::POST, server, path, token.toByteArray(),
                          QJsonDocument::fromJson(body).object(), body, std::move(done)});
    }

    // Answers the oldest open request.
    void answer(Result<QJsonObject> result)
    {
        // Calls are answered in the order they were made, picking the first whose done is still
        // set. done is moved out and cleared before it runs, so a callback that calls openCount or
        // answer already sees this call as closed. Setting it to nullptr also leaves the
        // moved-from std::function surely empty.
        for (Call &call : calls) {
            if (call.done) {
                const Done done = std::move(call.done);
                call.done = nullptr;
                done(std::move(result));
                return;
            }
        }
        // Answering with no call open ends the test program through qFatal.
        qFatal("no open cloud request to answer");
    }
    int openCount() const
    {
        int open = 0;
        for (const Call &call : calls)
            open += call.done ? 1 : 0;
        return open;
    }

    QList<Call> calls;
};

// The completion of one cloud operation; copies share what it received.
struct Outcome {
    struct Received {
        // calls counts completions, so a test can tell one completion from two; result keeps the
        // last.
        std::optional<Result<QJsonObject>> result;
        int calls = 0;
    };
    // Shared so that copies of the Outcome, and every callback made by done, read and write one
    // record.
    std::shared_ptr<Received> received = std::make_shared<Received>();

    std::function<void(Result<QJsonObject>)> done() const
    {
        return [received = received](Result<QJsonObject> result) {
            ++received->calls;
            received->result = std::move(result);
        };
    }
    bool answered() const { return received->result.has_value(); }
    int calls() const { return received->calls; }
    // False before any answer arrives.
    bool succeeded() const { return answered() && !isError(*received->result); }
    // error() and value() both need answered() first; value() reads alternative 0 of the result.
    Error error() const { return errorOf(*received->result); }
    QJsonObject value() const { return std::get<0>(*received->result); }
};

// A fresh data folder with the cloud store, a credential store whose writes can fail,
// a clock and a registration manager over them, talking through a scripted transport
// or, with realClient, through the real HTTPS client (to a test server).
struct CloudFixture {
    static inline const QString queueId = QStringLiteral("6f1c2a90-0000-4000-8000-000000000001");
    static inline const QByteArray keyBytes = QByteArray(32, '\x42');

    // By default the random source always returns 0.0 and the binding check is
    // default-constructed.
    explicit CloudFixture(const QDateTime &start, BindingCheck check = {}, RandomSource random = [] { return 0.0; },
                          bool realClient = false)
        : dir(std::make_unique<TempDataDir>())
        , store(std::make_unique<CloudStore>(dir->filePath("cloud.sqlite")))
        , backend(std::make_shared<SwitchableBackend>(dir->filePath("credentials"), dir->filePath("keys")))
        , credentials(std::make_unique<CredentialStore>(dir->filePath("credentials"), backend))
        , transport(std::make_unique<ScriptedTransport>())
        // Tests never wait out the 20 s of the program.
        , client(std::make_unique<CloudClient>(false, nullptr, std::chrono::milliseconds(2000)))
        , clock(std::make_unique<TestClock>(start))
        , manager(std::make_unique<RegistrationManager>(
              *store, *credentials, realClient ? static_cast<CloudTransport &>(*client) : *transport,
              std::move(check), clock->function(), std::move(random), false))
    {
    }

    QJsonObject state() const { return expectValue(store->state()); }
    // Keys in changes replace stored ones and all other keys stay, e.g. {"status": "revoked"} over
    // a registration changes only its status.
    void changeState(const QJsonObject &changes) const
    {
        QJsonObject s = state();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            s.insert(it.key(), it.value());
        expectValue(store->saveState(s));
    }
    // An active registration of collector "col-1" on https://cloud.example with printer
    // "office" bound, and (unless told otherwise) its secret stored. Returns the state.
    QJsonObject registerCollector(const QJsonObject &changes = {}, bool storeSecret = true) const
    {
        changeState(QJsonObject{
            {"enabled", true},          {"serverUrl", "https://cloud.example"}, {"customerId", "cust"},
            {"collectorId", "col-1"},   {"serverId", "srv-1"},                  {"keyId", "key-1"},
            {"queueId", queueId},       {"status", "active"},                   {"accessState", "allowed"},
            {"credentialMode", "persistent"}, {"credentialRef", registrationSecretReference(queueId, "key-1")},
            {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "office"}, {"printerId", "cloud-office"},
                                                {"identity", "10.0.0.5:161:2c"}}}},
            {"generation", 1}});
        // The caller's changes are saved after the base registration, so they win wherever keys
        // overlap.
        changeState(changes);
        // The secret is built from the state read back after both saves, so its ids match any that
        // changes replaced.
        const QJsonObject registered = state();
        // With storeSecret false, credentialRef names a secret that was never stored.
        if (storeSecret)
            storeSecretOf(registered, secretFor(registered));
        return registered;
    }
    // Copies the four ids from the state, so secret and registration agree. The token is fixed,
    // and the key is keyBytes in base64.
    static QJsonObject secretFor(const QJsonObject &state)
    {
        return QJsonObject{{"collectorId", state["collectorId"]}, {"customerId", state["customerId"]},
                           {"serverId", state["serverId"]},       {"keyId", state["keyId"]},
                           {"token", "collector-token"},          {"key", QString::fromLatin1(keyBytes.toBase64())}};
    }
    void storeSecretOf(const QJsonObject &state, const QJsonObject &secret) const
    {
        // Stored under the state's credentialRef as compact JSON.
        expectValue(credentials->store(state["credentialRef"].toString(), SecureBytes(compactJson(secret))));
    }

    std::unique_ptr<TempDataDir> dir;
    std::unique_ptr<CloudStore> store;
    std::shared_ptr<SwitchableBackend> backend;
    std::unique_ptr<CredentialStore> credentials;
    std::unique_ptr<ScriptedTransport> transport;
    std::unique_ptr<CloudClient> client;
    std::unique_ptr<TestClock> clock;
    std::unique_ptr<RegistrationManager> manager;
};

} // namespace kvel::test
