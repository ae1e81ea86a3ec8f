#pragma once

#include "cloud/CloudTransport.h"
#include "core/CredentialStore.h"
#include "core/SecretBackend.h"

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
        calls.append(Call{method, server, path, token.toByteArray(), body, {}, std::move(done)});
    }
    void cancel(const QString &) override {}
    void postBytes(const QUrl &server, const QString &path, const SecureBytes &token, const QByteArray &body,
                   Done done) override
    {
        calls.append(Call{HttpMethod::POST, server, path, token.toByteArray(),
                          QJsonDocument::fromJson(body).object(), body, std::move(done)});
    }

    // Answers the oldest open request.
    void answer(Result<QJsonObject> result)
    {
        for (Call &call : calls) {
            if (call.done) {
                const Done done = std::move(call.done);
                call.done = nullptr;
                done(std::move(result));
                return;
            }
        }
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
        std::optional<Result<QJsonObject>> result;
        int calls = 0;
    };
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
    bool succeeded() const { return answered() && !isError(*received->result); }
    Error error() const { return errorOf(*received->result); }
    QJsonObject value() const { return std::get<0>(*received->result); }
};

} // namespace kvel::test
