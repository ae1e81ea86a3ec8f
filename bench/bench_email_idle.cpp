// What a recorded snapshot costs the e-mail notifications while they are switched off
// (the default): the collector runs their intake inside the snapshot's own transaction,
// so snapshots recorded with that step are timed against snapshots recorded without it,
// alternated one by one in the same run. Both use the collector's real objects on real
// SQLite files, and each includes the calls it queues on the event loop.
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
        return 2;
    IpcServer server;
    if (isError(server.listen(dir.path(), SecureBytes(QByteArray(32, 'k')))))
        return 2;
    Repository repository(dir.filePath("printers.sqlite"));
    CredentialStore credentials(dir.filePath("credentials"),
                                makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys")));
    email::Service service(repository, credentials, server, [] { return QDateTime::currentDateTimeUtc(); });
    if (isError(repository.savePrinter(samplePrinter("p1", "192.0.2.30"), {})))
        return 2;
    service.start();
    QCoreApplication::processEvents();

    const Repository::RecordingStep intake = [&service](const Connection &connection, const QJsonObject &recorded) {
        service.recordSnapshotIn(connection, recorded, 20);
    };
    std::vector<double> storeMicros, emailMicros, share;
    QDateTime at = QDateTime::currentDateTimeUtc();
    for (int round = 0; round < Rounds; ++round) {
        qint64 nanos[2] = {0, 0};  // without the e-mail step, with it
        for (int i = 0; i < Snapshots; ++i) {
            const bool withEmail = i % 2 == 1;
            repository.setRecordingStep(withEmail ? intake : Repository::RecordingStep{});
            at = at.addSecs(60);
            QElapsedTimer timer;
            timer.start();
            const Result<QJsonObject> recorded =
                repository.recordSnapshot(sampleSnapshot("p1", at.toString(Qt::ISODateWithMs), 1000 + i), {});
            QCoreApplication::processEvents();
            nanos[withEmail] += timer.nsecsElapsed();
            if (isError(recorded))
                return 2;
        }
        const double half = Snapshots / 2.0;
        storeMicros.push_back(nanos[0] / 1e3 / half);
        emailMicros.push_back((nanos[1] - nanos[0]) / 1e3 / half);
        share.push_back(double(nanos[1] - nanos[0]) / double(nanos[0]));
    }
    std::printf("%d snapshots of one printer per round, alternately with and without the e-mail step "
                "(e-mail off), %d rounds\n", Snapshots, Rounds);
    printSpread("recording without the step, us per snapshot", storeMicros, "");
    printSpread("what the e-mail step adds, us per snapshot ", emailMicros, "");
    printSpread("e-mail cost / store cost", share, "");
    return 0;
}
