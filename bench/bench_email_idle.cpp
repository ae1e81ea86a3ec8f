// What a recorded snapshot costs the e-mail notifications while they are switched off
// (the default), against what recording that snapshot costs the printer store, snapshot
// by snapshot in the same run. Both run the collector's real objects on real SQLite
// files; the e-mail side includes the calls it queues on the event loop.
#include "bench/Spread.h"
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "email/Service.h"
#include "ipc/IpcServer.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <vector>

using namespace kvel;
using namespace kvel::test;

namespace {

constexpr int Rounds = 5;
constexpr int Snapshots = 1000;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TempDataDir dir;
    if (!isolateUserFolders(dir.filePath("user")))
        return 1;
    IpcServer server;
    if (isError(server.listen(dir.path(), SecureBytes(QByteArray(32, 'k')))))
        return 1;
    Repository repository(dir.filePath("printers.sqlite"));
    CredentialStore credentials(dir.filePath("credentials"),
                                makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys")));
    email::Service service(repository, credentials, server, [] { return QDateTime::currentDateTimeUtc(); });
    if (isError(repository.savePrinter(samplePrinter("p1", "192.0.2.30"), {})))
        return 1;
    service.start();
    QCoreApplication::processEvents();

    std::vector<double> storeMicros, emailMicros, share;
    QDateTime at = QDateTime::currentDateTimeUtc();
    for (int round = 0; round < Rounds; ++round) {
        qint64 storeNs = 0;
        qint64 emailNs = 0;
        for (int i = 0; i < Snapshots; ++i) {
            at = at.addSecs(60);
            QElapsedTimer timer;
            timer.start();
            const Result<QJsonObject> recorded =
                repository.recordSnapshot(sampleSnapshot("p1", at.toString(Qt::ISODateWithMs), 1000 + i), {});
            storeNs += timer.nsecsElapsed();
            if (isError(recorded))
                return 1;
            timer.restart();
            service.recordSnapshot(std::get<0>(recorded), 20);
            QCoreApplication::processEvents();
            emailNs += timer.nsecsElapsed();
        }
        storeMicros.push_back(storeNs / 1e3 / Snapshots);
        emailMicros.push_back(emailNs / 1e3 / Snapshots);
        share.push_back(double(emailNs) / double(storeNs));
    }
    std::printf("%d snapshots of one printer per round, e-mail off, %d rounds\n", Snapshots, Rounds);
    printSpread("Repository::recordSnapshot, us per snapshot   ", storeMicros, "");
    printSpread("email::Service::recordSnapshot, us per snapshot", emailMicros, "");
    printSpread("e-mail cost / store cost", share, "");
    return 0;
}
