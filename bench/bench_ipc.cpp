// Round trips through IpcServer/IpcClient against a bare QLocalSocket echo of the
// same frames, one request at a time and with 8 in flight. Goal: ratio <= 2.
// Both ends share one thread, so the frame work of both ends alone (encode,
// decode and check a request and its reply, no sockets) is printed as the
// ceiling the IPC rate can reach in this setup.

#include "service/ipc/IpcClient.h"
#include "service/ipc/IpcServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>

using namespace kvel;

namespace {

const QJsonObject params{{"id", 42}, {"name", "Front office printer"}, {"cursor", 0}};

// Length-prefixed echo: whatever bytes come in go straight back.
double rawEchoPerSecond(int requests, int inFlight)
{
    QLocalServer server;
    const QString name = QStringLiteral("kvel-bench-echo-%1").arg(QCoreApplication::applicationPid());
    QLocalServer::removeServer(name);
    server.listen(name);
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
        QLocalSocket *peer = server.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] { peer->write(peer->readAll()); });
    });
    QLocalSocket client;
    client.connectToServer(name);
    client.waitForConnected();

    const QByteArray frame = std::get<QByteArray>(
        encodeFrame({{"version", 1}, {"id", 1}, {"method", "printers.get"}, {"params", params}}));
    int sent = 0;
    int answered = 0;
    QByteArray pending;
    QEventLoop loop;
    QObject::connect(&client, &QLocalSocket::readyRead, &client, [&] {
        pending += client.readAll();
        while (pending.size() >= frame.size()) {
            pending.remove(0, frame.size());
            if (++answered == requests)
                loop.quit();
            else if (sent < requests) {
                client.write(frame);
                ++sent;
            }
        }
    });
    QElapsedTimer timer;
    timer.start();
    for (; sent < inFlight; ++sent)
        client.write(frame);
    loop.exec();
    return requests * 1000.0 / qMax<qint64>(1, timer.elapsed());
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
    return requests * 1000.0 / qMax<qint64>(1, timer.elapsed());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    test::TempDataDir temp;
    const QString dataDir = temp.filePath("data");
    const int requests = 20000;
    for (const int inFlight : {1, 8}) {
        const double raw = rawEchoPerSecond(requests, inFlight);
        const double ipc = ipcPerSecond(dataDir, requests, inFlight);
        std::printf("in flight %d: raw echo %.0f/s, local IPC %.0f/s, ratio %.2f\n", inFlight, raw, ipc, raw / ipc);
    }
    std::printf("frame work of both ends alone, no sockets: %.0f/s\n", frameWorkPerSecond(requests));
    return 0;
}
