// Sending notification e-mails through a real SMTP server (python3-aiosmtpd, STARTTLS,
// AUTH PLAIN), one conversation per message, against Python's smtplib sending the same
// bytes to the same server in the same run.
#include "bench/Goal.h"
#include "bench/ProcessCpu.h"
#include "bench/Spread.h"
#include "email/Message.h"
#include "email/SmtpClient.h"
#include "tests/email/EmailTestData.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kvel;
using namespace kvel::email;
using namespace kvel::test;

namespace {

constexpr int Messages = 200;
constexpr int Rounds = 3;

const char *peerScript = R"(
import smtplib, ssl, sys, time
port, ca, path, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
message = open(path, "rb").read()
context = ssl.create_default_context(cafile=ca)
start, cpu = time.perf_counter(), time.process_time()
for _ in range(count):
    with smtplib.SMTP("127.0.0.1", port) as client:
        client.starttls(context=context)
        client.login("ops", "s3cret")
        client.sendmail("collector@example.com", ["ops@example.com"], message)
print(time.perf_counter() - start, time.process_time() - cpu)
)";

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
};

Run sendOurs(const Settings &settings, const Delivery &delivery, const QByteArray &message)
{
    SmtpClient client;
    QElapsedTimer timer;
    const double cpu = processCpuSeconds();
    timer.start();
    for (int i = 0; i < Messages; ++i) {
        QEventLoop loop;
        SmtpResult result;
        // The callback taking an int always answers true; the completion callback copies the
        // outcome and quits the loop that exec waits in below.
        client.send(
            settings, SecureBytes(QByteArray("s3cret")), delivery, message,
            [](int) -> Result<bool> { return true; },
            [&](const SmtpResult &r) {
                result = r;
                loop.quit();
            });
        // Blocks until that completion arrives, so each conversation ends before the next one
        // starts and `result` is read only after it is set.
        loop.exec();
        // Any outcome other than Accepted ends the program with exit code 2, so a failed send
        // never produces figures.
        if (result.outcome != SmtpResult::Accepted) {
            std::fprintf(stderr, "send failed: %d %s\n", result.outcome, qPrintable(result.error));
            std::exit(2);
        }
    }
    // CPU is read before the timer starts and again after; for example, 200 messages in 4 s give
    // seconds 4.0, which main turns into 50 messages/s.
    return Run{timer.nsecsElapsed() / 1e9, processCpuSeconds() - cpu};
}

// Runs the same sends with Python's smtplib in a separate process, so its CPU figure is that
// process's own and not ours.
Run sendPeer(const QString &script, quint16 port, const QString &ca, const QString &messageFile)
{
    QProcess peer;
    peer.start("/usr/bin/python3", {script, QString::number(port), ca, messageFile, QString::number(Messages)});
    // Allows up to 600000 ms for the whole batch; a time-out or a non-zero exit prints the peer's
    // stderr and exits with 2.
    if (!peer.waitForFinished(600000) || peer.exitCode() != 0) {
        std::fprintf(stderr, "smtplib peer failed: %s\n", peer.readAllStandardError().constData());
        std::exit(2);
    }
    // The peer prints "wall cpu", for example "3.2 0.9", giving seconds 3.2 and cpuSeconds 0.9; a
    // missing figure reads as an empty array and becomes 0.
    const QList<QByteArray> figures = peer.readAllStandardOutput().trimmed().split(' ');
    return Run{figures.value(0).toDouble(), figures.value(1).toDouble()};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    TestCertificates certificates;
    if (!certificates.create(dir.path()) || !trustCertificateAuthority(certificates.caFile))
        return 2;
    SmtpTestServer server;
    // The server expects the same user and password that both clients log in with.
    if (!server.start(certificates, {false, "ops", "s3cret", {}, {}}))
        return 2;

    Settings settings = enabledEmailSettings({"ops@example.com"});
    settings.host = "127.0.0.1";
    settings.port = server.port();
    settings.username = "ops";
    const Delivery delivery = sampleDelivery(QDateTime::currentDateTimeUtc(), "ops@example.com");
    // The attachment grows one byte at a time until it is exactly 204800 bytes; the seeded
    // generator makes it the same in every run.
    QByteArray image("\x89PNG\r\n\x1a\n", 8);
    QRandomGenerator random(11);
    while (image.size() < 200 * 1024)
        image += char(random.bounded(256));
    // The message is composed once, and both clients send exactly these bytes, the peer reading
    // them from the file written below.
    const QByteArray message = std::get<0>(composeMessage(delivery, settings, image));
    const QString messageFile = dir.filePath("message.eml");
    const QString script = dir.filePath("peer.py");
    {
        // Leaving the block closes both files, which flushes them before the Python peer reads
        // them.
        QFile file(messageFile);
        file.open(QIODevice::WriteOnly);
        file.write(message);
        QFile peer(script);
        peer.open(QIODevice::WriteOnly);
        peer.write(peerScript);
    }

    std::vector<double> ourRate, peerRate, ourCpu, peerCpu, ratio;
    for (int round = 0; round < Rounds; ++round) {
        Run ours, peer;
        // Alternate which goes first.
        if (round % 2 == 0) {
            ours = sendOurs(settings, delivery, message);
            peer = sendPeer(script, server.port(), certificates.caFile, messageFile);
        } else {
            peer = sendPeer(script, server.port(), certificates.caFile, messageFile);
            ours = sendOurs(settings, delivery, message);
        }
        // Rate is Messages / seconds; CPU per message is cpuSeconds × 1000 / Messages (for
        // example, 0.8 s gives 4 ms); a ratio above 1 means SmtpClient took longer.
        ourRate.push_back(Messages / ours.seconds);
        peerRate.push_back(Messages / peer.seconds);
        ourCpu.push_back(ours.cpuSeconds * 1000 / Messages);
        peerCpu.push_back(peer.cpuSeconds * 1000 / Messages);
        ratio.push_back(ours.seconds / peer.seconds);
    }
    std::printf("%d messages of %lld bytes (200 KB PNG), one STARTTLS conversation each, %d rounds\n", Messages,
                qint64(message.size()), Rounds);
    printSpread("SmtpClient messages/s   ", ourRate, "");
    printSpread("smtplib messages/s      ", peerRate, "");
    printSpread("SmtpClient CPU ms/message", ourCpu, "");
    printSpread("smtplib CPU ms/message   ", peerCpu, "");
    printSpread("time ratio SmtpClient/smtplib", ratio, "");
    // The exit code depends only on the median time ratio against 1.2; for example, ratios 1.05,
    // 1.3 and 1.1 give a median of 1.1.
    return goalExitCode(withinGoal("median time ratio SmtpClient/smtplib", median(ratio), 1.2));
}
