// A burst of notifications through the real delivery loop: 200 printers go low at once
// and each incident goes to 3 recipients, against the same burst to 1 recipient, in the
// same run with the sides alternated. The store, kvel-email-render, the SMTP client and
// python3-aiosmtpd (STARTTLS, AUTH PLAIN) are all real. Goal: 3 recipients take at most
// 1.3x the time of 1 (the median of the pairs), since a card is drawn once per
// incident, not once per recipient; against a server that accepts messages as a mail
// server does, and shown beside it against the test server that also parses and
// stores every message it gets.
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "core/CredentialStore.h"
#include "core/Sqlite.h"
#include "email/Dispatcher.h"
#include "email/Renderer.h"
#include "email/SmtpClient.h"
#include "email/Store.h"
#include "tests/email/EmailTestData.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

constexpr int Printers = 200;
// The goal rests on more pairs than the server shown only for comparison.
constexpr int GoalRounds = 5;
constexpr int ShownRounds = 3;

template <typename T>
T orExit(Result<T> result, const char *what)
{
    if (isError(result)) {
        std::fprintf(stderr, "%s: %s\n", what, qPrintable(errorOf(result).message));
        std::exit(2);
    }
    return std::get<0>(std::move(result));
}

// Seconds from the loop's start until every delivery of the burst was accepted.
double burstSeconds(const QStringList &recipients, quint16 port)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("printers.sqlite");
    const std::unique_ptr<Store> store = Store::open(path);
    CredentialStore credentials(dir.filePath("credentials"),
                                makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys")));
    orExit(credentials.store("smtp/collector", SecureBytes(QByteArray("s3cret"))), "password");
    Settings settings = enabledEmailSettings(recipients);
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.username = "ops";
    orExit(store->saveSettings(settings, 0, true), "settings");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < Printers; ++i)
        orExit(store->recordSnapshot(tonerPayload(QStringLiteral("p%1").arg(i), now, 5), 20, now), "incident");

    Renderer renderer(nullptr, RendererOptions{QStringLiteral(KVEL_EMAIL_RENDER_PATH), dir.filePath("renders")});
    SmtpClient client;
    Dispatcher dispatcher(*store, credentials, renderer, client, [] { return QDateTime::currentDateTimeUtc(); });
    const Connection db = openDatabase(path, true);
    const qint64 expected = qint64(Printers) * recipients.size();
    QEventLoop loop;
    QObject::connect(&dispatcher, &Dispatcher::changed, &loop, [&] {
        if (queryInt64(db, "SELECT COUNT(*) FROM email_deliveries WHERE state NOT IN ('queued','sending','accepted')")) {
            std::fprintf(stderr, "a delivery was not accepted\n");
            std::exit(2);
        }
        if (queryInt64(db, "SELECT COUNT(*) FROM email_deliveries WHERE state='accepted'") == expected)
            loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    dispatcher.setActive(true);
    loop.exec();
    return timer.nsecsElapsed() / 1e9;
}

// Alternates the two bursts against one server and prints their spread; returns the
// median ratio of 3 recipients to 1.
double compareBursts(quint16 port, const char *server, int rounds)
{
    const QStringList one{"ops@example.com"};
    const QStringList three{"ops@example.com", "lead@example.com", "desk@example.com"};
    std::vector<double> oneSeconds, threeSeconds, ratio;
    for (int round = 0; round < rounds; ++round) {
        double single = 0;
        double triple = 0;
        // Alternate which goes first.
        if (round % 2 == 0) {
            single = burstSeconds(one, port);
            triple = burstSeconds(three, port);
        } else {
            triple = burstSeconds(three, port);
            single = burstSeconds(one, port);
        }
        oneSeconds.push_back(single);
        threeSeconds.push_back(triple);
        ratio.push_back(triple / single);
    }
    std::printf("%d printers going low at once, one STARTTLS conversation per delivery, %d rounds, %s\n", Printers,
                rounds, server);
    printSpread("1 recipient, seconds until all accepted ", oneSeconds, "");
    printSpread("3 recipients, seconds until all accepted", threeSeconds, "");
    printSpread("time ratio 3/1 recipients", ratio, "");
    return median(ratio);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    TestCertificates certificates;
    if (!certificates.create(dir.path()) || !trustCertificateAuthority(certificates.caFile))
        return 2;
    bool met = true;
    for (const bool countOnly : {true, false}) {
        SmtpTestServer server;
        if (!server.start(certificates, {false, "ops", "s3cret", {}, {}, countOnly}))
            return 2;
        const double ratio = compareBursts(server.port(),
                                           countOnly ? "aiosmtpd accepting" : "aiosmtpd also parsing and storing each message",
                                           countOnly ? GoalRounds : ShownRounds);
        if (countOnly)
            met = withinGoal("median time ratio 3/1 recipients, aiosmtpd accepting", ratio, 1.3);
    }
    return goalExitCode(met);
}
