// Drains a backlog of sealed batches from the cloud outbox to the cloud test server
// through Sync (the real HTTPS client, cloud store, credential store and registration)
// against a plain drain of the same outbox: a plain Qt client over one keep-alive HTTPS
// connection to the same server posting the oldest envelope, deleting it in a commit
// of its own once the server has it, then the next; the least the job takes, since a
// batch may leave the outbox only after its receipt. Between the two, the same drain
// through the collector's HTTPS client alone shows what the client costs and what
// Sync adds. Each side drains a backlog of its own, the order flipping from round to
// round, and each round gives the ratio of its two rates, so a busy spell slows both
// halves of a ratio. Goal: median ratio of the rounds (plain / Sync) <= 1.25, above
// the about 1.05 of the unchanged job on a busy machine and below what a step 20 %
// slower comes to. Also prints what one upload step spends besides its request: the
// state and secret reads and the outbox commit.
//
// Usage: bench_sync_drain [batches per round, default 1000] [rounds, default 9]

#include "bench/Goal.h"
#include "bench/Spread.h"
#include "cloud/CloudClient.h"
#include "cloud/RegistrationManager.h"
#include "cloud/RegistrationSecret.h"
#include "cloud/Sync.h"
#include "core/CloudStore.h"
#include "core/CredentialStore.h"
#include "core/Envelope.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoreSql.h"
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

// Drains the outbox as plainly as the job allows: the oldest envelope read, handed to
// post (which returns once the server has it) and deleted in a commit of its own, on
// a connection with the access layer's settings.
void drainBare(const QString &path, const std::function<void(const QByteArray &)> &post)
{
    const Connection connection = openDatabase(path, false);
    for (;;) {
        QString id;
        QByteArray envelope;
        {
            Statement next = prepare(connection, "SELECT id,envelope FROM cloud_outbox ORDER BY created,rowid LIMIT 1");
            if (!step(next))
                return;
            id = columnText(next, 0);
            envelope = columnBytes(next, 1);
        }
        post(envelope);
        run(connection, "DELETE FROM cloud_outbox WHERE id=?", {id});
    }
}

// Posts one envelope with a plain Qt client and waits for its receipt: one keep-alive
// connection over the whole drain.
void postPlain(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &envelope)
{
    QNetworkReply *reply = network.post(request, envelope);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    if (reply->error() != QNetworkReply::NoError)
        qFatal("plain upload failed: %s", qPrintable(reply->errorString()));
    reply->deleteLater();
}

QList<double> sorted(const QList<Figures> &figures, double Figures::*field)
{
    QList<double> values;
    for (const Figures &f : figures)
        values << f.*field;
    std::sort(values.begin(), values.end());
    return values;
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
    const int batches = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;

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
    std::vector<double> ratios;
    QNetworkAccessManager network;
    const QString cloudPath = root.filePath("cloud.sqlite");
    QNetworkRequest plainRequest(QUrl(server.url().toString() + QStringLiteral("/api/telemetry")));
    plainRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    plainRequest.setRawHeader("Authorization", "Bearer " + token);
    for (int round = 0; round < rounds; ++round) {
        // Each side drains a backlog of its own, filled untimed before it starts.
        const auto drain = [&] {
            fill();
            syncFigures << measure(batches, [&] {
                const Result<QJsonObject> result = runToEnd([&](auto done) { sync.syncNow(done); });
                if (isError(result) || std::get<0>(result) != QJsonObject{{"synced", true}})
                    qFatal("sync did not drain the outbox");
            });
        };
        const auto plain = [&] {
            fill();
            plainFigures << measure(batches, [&] {
                drainBare(cloudPath, [&](const QByteArray &envelope) { postPlain(network, plainRequest, envelope); });
            });
        };
        const auto throughClient = [&] {
            fill();
            clientFigures << measure(batches, [&] {
                drainBare(cloudPath, [&](const QByteArray &envelope) {
                    unwrap(runToEnd([&](RegistrationManager::Done done) {
                        client.postBytes(server.url(), QStringLiteral("/api/telemetry"), SecureBytes(token), envelope,
                                         done);
                    }));
                });
            });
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
            qFatal("outbox not empty after a drain");
        ratios.push_back(plainFigures.last().perSecond / syncFigures.last().perSecond);
    }
    printRow("sync", syncFigures);
    printRow("client", clientFigures);
    printRow("plain", plainFigures);
    printSpread("rate ratio of each round (plain / sync)", ratios, "");
    const bool met = withinGoal("median rate ratio of the rounds (plain / sync)", median(ratios), 1.25);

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
