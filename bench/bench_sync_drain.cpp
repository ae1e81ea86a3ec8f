// Drains a backlog of sealed batches from the cloud outbox to the cloud test server
// through Sync (the real HTTPS client, cloud store, credential store and registration)
// against a plain client that posts the same envelope bytes, one after the other, over
// one keep-alive HTTPS connection to the same server. Goal: ratio <= 2. Between the
// two, the same bytes posted through the collector's HTTPS client alone show what the
// client costs and what Sync adds. Rounds alternate which side goes first. Also
// prints what one upload step spends besides its request: the state and secret
// reads and the outbox commit.
//
// Usage: bench_sync_drain [batches per round, default 10000] [rounds, default 3]

#include "bench/Goal.h"
#include "cloud/CloudClient.h"
#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/Sync.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/Envelope.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/Time.h"
#include "tests/cloud/CloudTestDoubles.h"
#include "tests/support/CloudTestServer.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace kvel;
using namespace kvel::test;

namespace {

struct Figures {
    double perSecond;
    double cpuMsPerBatch;
};

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

template <typename F>
Figures measure(int batches, F &&work)
{
    const double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    work();
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    return Figures{batches / seconds, (cpuSeconds() - cpu) * 1000.0 / batches};
}

Result<QJsonObject> runToEnd(const std::function<void(RegistrationManager::Done)> &operation)
{
    std::optional<Result<QJsonObject>> result;
    QEventLoop loop;
    operation([&](Result<QJsonObject> r) {
        result = std::move(r);
        loop.quit();
    });
    if (!result)
        loop.exec();
    return *result;
}

// The envelopes of the outbox in upload order.
QList<QByteArray> queuedEnvelopes(const QString &path)
{
    const Connection connection = openDatabase(path, true);
    Statement rows = prepare(connection, "SELECT envelope FROM cloud_outbox ORDER BY created,rowid");
    QList<QByteArray> envelopes;
    while (step(rows))
        envelopes.append(columnBytes(rows, 0));
    return envelopes;
}

// Posts each envelope and waits for its receipt before the next: one connection.
void postOneByOne(QNetworkAccessManager &network, const QUrl &server, const QByteArray &token,
                  const QList<QByteArray> &envelopes)
{
    QNetworkRequest request(QUrl(server.toString() + QStringLiteral("/api/telemetry")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token);
    for (const QByteArray &envelope : envelopes) {
        QNetworkReply *reply = network.post(request, envelope);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        if (reply->error() != QNetworkReply::NoError)
            qFatal("plain upload failed: %s", qPrintable(reply->errorString()));
        reply->deleteLater();
    }
}

QList<double> sorted(const QList<Figures> &figures, double Figures::*field)
{
    QList<double> values;
    for (const Figures &f : figures)
        values << f.*field;
    std::sort(values.begin(), values.end());
    return values;
}

// The same through the collector's HTTPS client, without Sync around it.
void postThroughClient(CloudClient &client, const QUrl &server, const SecureBytes &token,
                       const QList<QByteArray> &envelopes)
{
    for (const QByteArray &envelope : envelopes) {
        unwrap(runToEnd([&](RegistrationManager::Done done) {
            client.postBytes(server, QStringLiteral("/api/telemetry"), token, envelope, done);
        }));
    }
}

double medianOf(const QList<Figures> &figures, double Figures::*field)
{
    const QList<double> values = sorted(figures, field);
    return values[values.size() / 2];
}

void printRow(const char *name, const QList<Figures> &figures)
{
    const QList<double> rates = sorted(figures, &Figures::perSecond);
    const QList<double> cpu = sorted(figures, &Figures::cpuMsPerBatch);
    std::printf("%-6s batches/s min %.0f median %.0f max %.0f; CPU ms/batch min %.3f median %.3f max %.3f\n", name,
                rates.first(), medianOf(figures, &Figures::perSecond), rates.last(), cpu.first(),
                medianOf(figures, &Figures::cpuMsPerBatch), cpu.last());
}

template <typename F>
double microsecondsEach(int times, F &&work)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < times; ++i)
        work();
    return double(timer.nsecsElapsed()) / 1000.0 / times;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int batches = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    TempDataDir root;
    isolateUserFolders(root.filePath("user"));
    CloudTestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "cloud test server did not start: %s\n", qPrintable(server.log()));
        return 2;
    }
    server.setControl({{"check", QJsonObject{{"schedule", openWindow()}}}});

    CloudStore store(root.filePath("cloud.sqlite"));
    Repository repository(root.filePath("printers.sqlite"));
    CredentialStore credentials(root.filePath("credentials"));
    CloudClient client(false);
    const auto now = [] { return QDateTime::currentDateTimeUtc(); };
    RegistrationManager registration(store, credentials, client, BindingCheck(), now, RandomSource(), false);
    Sync sync(store, repository, registration, client, now, RandomSource());

    unwrap(runToEnd([&](auto done) {
        registration.login({{"serverUrl", server.url().toString()}, {"username", "alice"}, {"password", "secret"}},
                           done);
    }));
    unwrap(runToEnd([&](auto done) {
        registration.enroll({{"customerId", "customer-1"},
                             {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "office"}, {"printerId", "srv-1"},
                                                                 {"identity", "10.0.0.5:161:2c"}}}}},
                            done);
    }));
    const QJsonObject secret = unwrap(registration.credentials());
    const SecureBytes key = registrationKey(secret);
    const QByteArray token = secret.value("token").toString().toUtf8();
    const QJsonObject forwarding = registration.forwarding("office");
    const QString queueId = forwarding.value("queueId").toString();

    // A backlog of real snapshots, one per batch, as the journal would seal them.
    qint64 serial = 0;
    const auto fill = [&] {
        for (int i = 0; i < batches; ++i) {
            QJsonObject identity = forwarding.value("identity").toObject();
            identity.insert("batchId", QUuid::createUuid().toString(QUuid::WithoutBraces));
            const QString at = isoUtc(QDateTime::currentDateTimeUtc().addMSecs(++serial));
            QJsonObject snapshot = sampleSnapshot("srv-1", at, serial);
            snapshot.insert("diagnostics", QJsonArray());
            const QJsonObject payload{{"readings", QJsonArray{QJsonObject{{"printerId", "srv-1"}, {"snapshot", snapshot}}}}};
            unwrap(store.enqueue(unwrap(sealEnvelope(key, identity, payload)), at, queueId));
        }
    };

    std::printf("%d batches per round, %d rounds\n", batches, rounds);
    QList<Figures> syncFigures;
    QList<Figures> clientFigures;
    QList<Figures> plainFigures;
    QNetworkAccessManager network;
    for (int round = 0; round < rounds; ++round) {
        fill();
        const QList<QByteArray> envelopes = queuedEnvelopes(root.filePath("cloud.sqlite"));
        if (round == 0)
            std::printf("envelope of one batch: %lld bytes\n", qlonglong(envelopes.first().size()));
        const auto drain = [&] {
            syncFigures << measure(batches, [&] {
                const Result<QJsonObject> result = runToEnd([&](auto done) { sync.syncNow(done); });
                if (isError(result) || std::get<0>(result) != QJsonObject{{"synced", true}})
                    qFatal("sync did not drain the outbox");
            });
        };
        const auto plain = [&] {
            plainFigures << measure(batches, [&] { postOneByOne(network, server.url(), token, envelopes); });
        };
        const auto throughClient = [&] {
            clientFigures << measure(batches, [&] { postThroughClient(client, server.url(), SecureBytes(token), envelopes); });
        };
        if (round % 2 == 0) {
            drain();
            throughClient();
            plain();
        } else {
            plain();
            throughClient();
            drain();
        }
        if (unwrap(store.stats()).value("pending").toInteger() != 0)
            qFatal("outbox not empty after the drain");
    }
    printRow("sync", syncFigures);
    printRow("client", clientFigures);
    printRow("plain", plainFigures);
    const bool met = withinGoal("ratio of median rates (plain / sync)",
                                medianOf(plainFigures, &Figures::perSecond) / medianOf(syncFigures, &Figures::perSecond),
                                2);

    // What one upload step spends besides its request.
    fill();
    const int samples = 1000;
    const double stateUs = microsecondsEach(samples, [&] { unwrap(store.state()); });
    const double secretUs = microsecondsEach(samples, [&] { unwrap(registration.credentials()); });
    const double commitUs =
        microsecondsEach(samples, [&] { unwrap(store.removeOutbox(unwrap(store.nextOutbox(queueId)).batchId)); });
    std::printf("per step: state read %.1f us, secret read and check %.1f us, next batch read and delete (one "
                "commit) %.1f us\n",
                stateUs, secretUs, commitUs);
    return goalExitCode(met);
}
