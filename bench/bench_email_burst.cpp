// A burst of notifications through the real delivery loop: 40 printers go low at once
// and each incident goes to 3 recipients, against the same burst to 1 recipient, and
// against a plain client sending an already composed message of the same kind as
// often (one STARTTLS conversation with AUTH PLAIN each), the three taking turns in
// each round. The store, kvel-email-render, the SMTP client and python3-aiosmtpd are
// all real. Each side is judged on the CPU time of this process and of the programs
// it ran (the card renders), not the server's: wall time here is a chain of processes
// waiting on one another, which busy loops on the machine stretch at random (the
// rounds' ratios ranged 3.7 to 9.3 on one build). Goals, on the medians of each
// round's ratios, against a server that accepts messages as a mail server does:
// 3 recipients cost at most 1.3x 1, since a card is drawn once per incident, not once
// per recipient; and at most 9.1x the plain client (7.9 to 8.5 unchanged beside busy
// loops, 9.8 to 10.1 with a fifth more CPU per delivery), the cost of the loop itself:
// claiming, drawing, composing and recording each delivery. Shown beside it against
// the test server that also parses and stores every message it gets.
#include "bench/Goal.h"
#include "bench/ProcessCpu.h"
#include "bench/Spread.h"
#include "core/CredentialStore.h"
#include "core/Sqlite.h"
#include "email/Dispatcher.h"
#include "email/Message.h"
#include "email/Renderer.h"
#include "email/SmtpClient.h"
#include "email/Store.h"
#include "tests/email/EmailTestData.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

constexpr int Printers = 40;
// The goal rests on more rounds than the server shown only for comparison.
constexpr int GoalRounds = 11;
constexpr int ShownRounds = 3;
constexpr double PlainClientLimit = 9.1;

// What one side of a round cost, in seconds.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

// Starts timing a side; cost() is what it has cost since.
class CostMeter {
public:
    CostMeter() { m_timer.start(); }
    Cost cost() const { return {m_timer.nsecsElapsed() / 1e9, processTreeCpuSeconds() - m_cpu}; }

private:
    QElapsedTimer m_timer;
    double m_cpu = processTreeCpuSeconds();
};

// A run that cannot measure ends with exit code 2; thrown rather than exited, so the
// SMTP server and the temporary folders are cleaned up on the way out.
struct Unmeasured {
    std::string why;
};

template <typename T>
T orUnmeasured(Result<T> result, const char *what)
{
    if (isError(result))
        throw Unmeasured{std::string(what) + ": " + errorOf(result).message.toStdString()};
    return std::get<0>(std::move(result));
}

// The cost from the loop's start until every delivery of the burst was accepted.
Cost burstCost(const QStringList &recipients, quint16 port)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("printers.sqlite");
    const std::unique_ptr<Store> store = Store::open(path);
    CredentialStore credentials(dir.filePath("credentials"),
                                makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys")));
    orUnmeasured(credentials.store("smtp/collector", SecureBytes(QByteArray("s3cret"))), "password");
    Settings settings = enabledEmailSettings(recipients);
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.username = "ops";
    orUnmeasured(store->saveSettings(settings, 0, true), "settings");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < Printers; ++i)
        orUnmeasured(store->recordSnapshot(tonerPayload(QStringLiteral("p%1").arg(i), now, 5), 20, now), "incident");

    Renderer renderer(nullptr, RendererOptions{QStringLiteral(KVEL_EMAIL_RENDER_PATH), dir.filePath("renders")});
    SmtpClient client;
    Dispatcher dispatcher(*store, credentials, renderer, client, [] { return QDateTime::currentDateTimeUtc(); });
    const Connection db = openDatabase(path, true);
    const qint64 expected = qint64(Printers) * recipients.size();
    QEventLoop loop;
    bool refused = false;
    QObject::connect(&dispatcher, &Dispatcher::changed, &loop, [&] {
        refused = queryInt64(db, "SELECT COUNT(*) FROM email_deliveries WHERE state NOT IN ('queued','sending','accepted')") > 0;
        if (refused || queryInt64(db, "SELECT COUNT(*) FROM email_deliveries WHERE state='accepted'") == expected)
            loop.quit();
    });
    const CostMeter meter;
    dispatcher.setActive(true);
    loop.exec();
    if (refused)
        throw Unmeasured{"a delivery was not accepted"};
    return meter.cost();
}

// One delivery of dot-stuffed message data as plainly as a client may hold the
// conversation: each command written and its final reply line read, blocking.
bool sendPlain(quint16 port, const QByteArray &recipient, const QByteArray &data)
{
    QSslSocket socket;
    const auto reply = [&](const char *code) {
        QByteArray line;
        do {
            while (!socket.canReadLine())
                if (!socket.waitForReadyRead(15000))
                    return false;
            line = socket.readLine();
        } while (line.size() > 3 && line[3] == '-');
        return line.startsWith(code);
    };
    const auto say = [&](const QByteArray &command, const char *code) {
        socket.write(command + "\r\n");
        return reply(code);
    };
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(15000) || !reply("220") || !say("EHLO bench", "250") || !say("STARTTLS", "220"))
        return false;
    socket.startClientEncryption();
    return socket.waitForEncrypted(15000) && say("EHLO bench", "250")
           && say("AUTH PLAIN " + QByteArray("\0ops\0s3cret", 11).toBase64(), "235")
           && say("MAIL FROM:<collector@example.com>", "250") && say("RCPT TO:<" + recipient + ">", "250")
           && say("DATA", "354") && socket.write(data) == data.size() && reply("250") && say("QUIT", "221");
}

// The cost of the plain client sending data once for each delivery of the burst.
Cost plainCost(const QStringList &recipients, quint16 port, const QByteArray &data)
{
    const CostMeter meter;
    for (int i = 0; i < Printers; ++i)
        for (const QString &recipient : recipients)
            if (!sendPlain(port, recipient.toUtf8(), data))
                throw Unmeasured{"a plain send was not accepted"};
    return meter.cost();
}

// A delivery's message as the loop sends it, drawn and composed once, untimed.
QByteArray composedData()
{
    QTemporaryDir dir;
    Renderer renderer(nullptr, RendererOptions{QStringLiteral(KVEL_EMAIL_RENDER_PATH), dir.filePath("renders")});
    const Delivery delivery = sampleDelivery(QDateTime::currentDateTimeUtc(), "ops@example.com");
    Result<QByteArray> png = Error{};
    QEventLoop loop;
    renderer.render(delivery, [&](Result<QByteArray> rendered) {
        png = std::move(rendered);
        loop.quit();
    });
    loop.exec();
    const QByteArray image = orUnmeasured(std::move(png), "render");
    return dotStuffed(orUnmeasured(composeMessage(delivery, enabledEmailSettings({"ops@example.com"}), image), "message"));
}

struct Ratios {
    double toOneRecipient;
    double toPlainClient;
};

// The burst to 3 recipients, to 1, and the plain client's sends for 3, against one
// server, the order turning from round to round; prints their spread and returns the
// median CPU ratios of 3 recipients to 1 and to the plain client.
Ratios compareBursts(quint16 port, const char *server, int rounds, const QByteArray &data)
{
    const QStringList one{"ops@example.com"};
    const QStringList three{"ops@example.com", "lead@example.com", "desk@example.com"};
    std::vector<double> oneCpu, threeCpu, plainCpu, toOne, toPlain, toPlainWall;
    for (int round = 0; round < rounds; ++round) {
        Cost costs[3];
        for (int turn = 0; turn < 3; ++turn) {
            const int side = (round + turn) % 3;
            costs[side] = side == 0   ? burstCost(three, port)
                          : side == 1 ? burstCost(one, port)
                                      : plainCost(three, port, data);
        }
        threeCpu.push_back(costs[0].cpu);
        oneCpu.push_back(costs[1].cpu);
        plainCpu.push_back(costs[2].cpu);
        toOne.push_back(costs[0].cpu / costs[1].cpu);
        toPlain.push_back(costs[0].cpu / costs[2].cpu);
        toPlainWall.push_back(costs[0].wall / costs[2].wall);
    }
    std::printf("%d printers going low at once, one STARTTLS conversation per delivery, %d rounds, %s\n", Printers,
                rounds, server);
    printSpread("1 recipient, CPU seconds until all accepted  ", oneCpu, "");
    printSpread("3 recipients, CPU seconds until all accepted ", threeCpu, "");
    printSpread("plain client, CPU seconds for as many sends  ", plainCpu, "");
    printSpread("CPU ratio 3/1 recipients", toOne, "");
    printSpread("CPU ratio 3 recipients / plain client", toPlain, "");
    printSpread("wall time ratio 3 recipients / plain client", toPlainWall, "");
    return {median(toOne), median(toPlain)};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    TestCertificates certificates;
    if (!certificates.create(dir.path()) || !trustCertificateAuthority(certificates.caFile))
        return 2;
    try {
        const QByteArray data = composedData();
        bool met = true;
        for (const bool countOnly : {true, false}) {
            SmtpTestServer server;
            if (!server.start(certificates, {false, "ops", "s3cret", {}, {}, countOnly}))
                return 2;
            const Ratios ratios =
                compareBursts(server.port(), countOnly ? "aiosmtpd accepting" : "aiosmtpd also parsing and storing each message",
                              countOnly ? GoalRounds : ShownRounds, data);
            if (countOnly) {
                met = withinGoal("median CPU ratio 3/1 recipients, aiosmtpd accepting", ratios.toOneRecipient, 1.3);
                met = withinGoal("median CPU ratio 3 recipients / plain client, aiosmtpd accepting",
                                 ratios.toPlainClient, PlainClientLimit)
                      && met;
            }
        }
        return goalExitCode(met);
    } catch (const Unmeasured &unmeasured) {
        std::fprintf(stderr, "nothing measured: %s\n", unmeasured.why.c_str());
        return 2;
    }
}
