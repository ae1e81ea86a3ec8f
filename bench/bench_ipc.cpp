// Round trips through IpcServer/IpcClient, one request at a time and with 8 in
// flight, against two bare QLocalSocket peers in the same thread:
//  - framed echo (the goal's peer): the same frames made and read by the same
//    encoders and decoder the channel uses, and nothing else (no handshake, no
//    pending table, no checks, no timers). Goal: ratio <= 2.
//  - byte echo: the request bytes sent straight back, no JSON at all; a floor no
//    JSON protocol can reach, printed for scale.
// The three sides alternate, 7 runs each; min/median/max of requests per second.
// The frame work of both ends alone (no sockets) is printed as a ceiling.

#include "bench/Goal.h"
#include "bench/Spread.h"
#include "ipc/IpcClient.h"
#include "ipc/IpcServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>

using namespace kvel;

namespace {

const QJsonObject params{{"id", 42}, {"name", "Front office printer"}, {"cursor", 0}};

// A bare client and server on one local socket. parse = false: the server sends the
// bytes straight back (byte echo); true: both sides parse and serialise every frame
// (framed echo).
double echoPerSecond(int requests, int inFlight, bool parse)
{
    QLocalServer server;
    const QString name = QStringLiteral("kvel-bench-echo-%1").arg(QCoreApplication::applicationPid());
    QLocalServer::removeServer(name);
    server.listen(name);
    FrameDecoder serverDecoder;
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &serverDecoder, parse] {
        QLocalSocket *peer = server.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, &serverDecoder, parse] {
            if (!parse) {
                peer->write(peer->readAll());
                return;
            }
            const QJsonArray requests = std::get<QJsonArray>(serverDecoder.feed(peer->readAll()));
            for (const QJsonValue request : requests) {
                const QJsonObject frame = request.toObject();
                peer->write(std::get<QByteArray>(encodeResultFrame(
                    qint64(frame.value("id").toDouble()), frame.value("params").toObject())));
            }
        });
    });
    QLocalSocket client;
    client.connectToServer(name);
    client.waitForConnected();

    const QByteArray frame = std::get<QByteArray>(
        encodeFrame({{"version", 1}, {"id", 1}, {"method", "printers.get"}, {"params", params}}));
    int sent = 0;
    int answered = 0;
    QByteArray pending;
    FrameDecoder clientDecoder;
    QEventLoop loop;
    const auto sendOne = [&] {
        ++sent;
        client.write(parse ? std::get<QByteArray>(encodeRequestFrame(sent, "printers.get", params)) : frame);
    };
    QObject::connect(&client, &QLocalSocket::readyRead, &client, [&] {
        int replies = 0;
        if (parse) {
            replies = int(std::get<QJsonArray>(clientDecoder.feed(client.readAll())).size());
        } else {
            pending += client.readAll();
            for (; pending.size() >= frame.size(); ++replies)
                pending.remove(0, frame.size());
        }
        for (; replies > 0; --replies) {
            if (++answered == requests)
                loop.quit();
            else if (sent < requests)
                sendOne();
        }
    });
    QElapsedTimer timer;
    timer.start();
    while (sent < inFlight)
        sendOne();
    loop.exec();
    return requests * 1e9 / qMax<qint64>(1, timer.nsecsElapsed());
}

double frameWorkPerSecond(int requests)
{
    FrameDecoder server;
    FrameDecoder client;
    qint64 checked = 0;
    QElapsedTimer timer;
    timer.start();
    for (int id = 1; id <= requests; ++id) {
        const auto request = server.feed(std::get<QByteArray>(encodeRequestFrame(id, "printers.get", params)));
        const QJsonObject frame = std::get<QJsonArray>(request).first().toObject();
        checked += !isError(validateRequestFrame(frame, id - 1));
        const auto reply = client.feed(std::get<QByteArray>(encodeResultFrame(id, frame.value("params").toObject())));
        checked += std::get<QJsonArray>(reply).size();
    }
    const qint64 elapsed = timer.nsecsElapsed();
    if (checked != 2 * qint64(requests))
        std::printf("frame work: unexpected results\n");
    return requests * 1e9 / qMax<qint64>(1, elapsed);
}

double ipcPerSecond(const QString &dataDir, int requests, int inFlight)
{
    IpcServer server;
    server.handle("printers.get", [](const QJsonObject &p, Reply reply) { reply(p); });
    server.listen(dataDir, SecureBytes(QByteArray(32, 'k')));
    IpcClient client;
    QEventLoop loop;
    QObject::connect(&client, &IpcClient::ready, &loop, &QEventLoop::quit);
    client.open(dataDir, SecureBytes(QByteArray(32, 'k')));
    loop.exec();

    int sent = 0;
    int answered = 0;
    std::function<void()> sendOne = [&] {
        ++sent;
        client.request("printers.get", params, [&](Result<QJsonObject>) {
            if (++answered == requests)
                loop.quit();
            else if (sent < requests)
                sendOne();
        });
    };
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < inFlight; ++i)
        sendOne();
    loop.exec();
    return requests * 1e9 / qMax<qint64>(1, timer.nsecsElapsed());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    test::TempDataDir temp;
    const QString dataDir = temp.filePath("data");
    const int requests = 20000;
    const int runs = 7;
    bool met = true;
    for (const int inFlight : {1, 8}) {
        std::vector<double> bytes;
        std::vector<double> frames;
        std::vector<double> ipc;
        for (int run = 0; run < runs; ++run) {
            bytes.push_back(echoPerSecond(requests, inFlight, false));
            frames.push_back(echoPerSecond(requests, inFlight, true));
            ipc.push_back(ipcPerSecond(dataDir, requests, inFlight));
        }
        std::printf("in flight %d (requests per second, %d runs of %d):\n", inFlight, runs, requests);
        printSpread("byte echo  ", bytes, "/s");
        printSpread("framed echo", frames, "/s");
        printSpread("local IPC  ", ipc, "/s");
        std::printf("  median ratio to the byte echo %.2f\n", median(bytes) / median(ipc));
        const QByteArray figure = "median ratio to the framed echo, " + QByteArray::number(inFlight) + " in flight";
        met = withinGoal(figure.constData(), median(frames) / median(ipc), 2) && met;
    }
    std::printf("frame work of both ends alone, no sockets: %.0f/s\n", frameWorkPerSecond(requests));
    return goalExitCode(met);
}
