// A configuration restore through the real collector program: 1000 printers restored
// with "backup.restore" over the local channel into a collector that holds no printer
// and into one that holds 5000 (written into its database before it starts). Each
// restore starts once the collector's first polling round is over (the printers have
// no credentials, so every poll fails at once), as between two rounds of a real
// fleet. The two sides alternate, a fresh data directory each run.
//
// While the restore runs, a second window connection sends "runtime.info" every 10 ms
// and times each answer: the longest answer is the longest stretch the collector's
// event loop could not serve a local request.
//
// Goals: restore into 5000 at most 1.5x the restore into none (medians); every
// "runtime.info" sent meanwhile answered within 200 ms.
//
// usage: bench_backup_restore [runs] [held]      default 5 per side, 5000 held
// KVEL_BENCH_COLLECTOR=<program> runs another build of the collector (figures before
// and after a change on the same machine).
#include "bench/EventWait.h"
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "core/Repository.h"
#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace kvel;

namespace {

constexpr int RestoredPrinters = 1000;
constexpr int ProbeEveryMs = 10;

QJsonObject printer(const QString &id, const QString &host, int port)
{
    return {{"id", id}, {"name", "Printer " + id}, {"host", host}, {"port", port}, {"version", "2c"}};
}

// 1000 printers on 127.1.x.y, none of them on an address the held fleet uses.
QByteArray backupDocument()
{
    QJsonArray printers;
    for (int i = 0; i < RestoredPrinters; ++i)
        printers.append(printer(QStringLiteral("r%1").arg(i), QStringLiteral("127.1.%1.%2").arg(i / 200).arg(i % 200 + 1), 9));
    return QJsonDocument(QJsonObject{{"format", "kvel-inkrow"},
                                     {"version", 1},
                                     {"printers", printers},
                                     {"settings", QJsonObject{{"intervalSeconds", 1800}, {"lowTonerPercent", 20}}}})
               .toJson(QJsonDocument::Compact);
}

bool holdFleet(const QString &dataDir, int printers)
{
    Repository repository(dataDir + "/printers.sqlite");
    for (int first = 0; first < printers; first += 1000) {
        QJsonArray batch;
        for (int i = first; i < qMin(printers, first + 1000); ++i)
            batch.append(printer(QStringLiteral("h%1").arg(i), QStringLiteral("127.2.%1.%2").arg(i / 200).arg(i % 200 + 1), 9));
        if (isError(repository.importBackup(batch, {})))
            return false;
    }
    return true;
}

// One authenticated window connection to the running collector, with room for a slow
// restore: the collector's own limit of a request decides.
class Window {
public:
    bool open(const QString &dataDir) { return test::openCollectorWindow(m_client, dataDir, 20000); }

    // The result of a request answered in time, else {} with the failure on stderr.
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        const QJsonObject answer = test::callCollector(m_client, method, params, 120000);
        if (!answer.contains("result"))
            std::fprintf(stderr, "%s failed: %s\n", qPrintable(method),
                         answer.isEmpty() ? "no answer" : qPrintable(answer["error"]["message"].toString()));
        return answer["result"].toObject();
    }

    // Timed requests: the reply is handled the moment it arrives.
    void send(const QString &method, const QJsonObject &params, Reply done)
    {
        m_client.request(method, params, std::move(done));
    }

private:
    IpcClient m_client{IpcClient::Timeouts{20000, 120000}};
};

struct Run {
    double restoreMs = 0;
    double longestAnswerMs = 0;
    int probes = 0;
};

std::optional<Run> restoreOnce(const QString &program, const QByteArray &document, int held)
{
    test::TempDataDir home;
    const QString dataDir = home.filePath("data");
    if (!QDir().mkpath(dataDir) || !QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        || !holdFleet(dataDir, held))
        return std::nullopt;
    test::CollectorProcess collector(program);
    if (!collector.start(dataDir)) {
        std::fprintf(stderr, "collector did not start: %s\n", qPrintable(collector.log()));
        return std::nullopt;
    }
    const QString canonical = QFileInfo(dataDir).canonicalFilePath();
    Window window;
    Window probe;
    if (!window.open(canonical) || !probe.open(canonical))
        return std::nullopt;

    const auto idle = [&] {
        const QJsonObject monitor = window.call("runtime.info").value("monitor").toObject();
        return monitor.value("active").toInt() == 0 && monitor.value("queued").toInt() == 0;
    };
    const QDeadlineTimer quietBy(600000);
    while (!idle()) {
        bool later = false;
        QTimer::singleShot(500, [&later] { later = true; });
        if (quietBy.hasExpired() || !waitFor([&later] { return later; }, 1000))
            return std::nullopt;
    }

    const QString uploadId = window.call("backup.begin", {{"generation", 0}}).value("uploadId").toString();
    for (qsizetype offset = 0; offset < document.size(); offset += 65536)
        window.call("backup.chunk", {{"uploadId", uploadId}, {"offset", offset},
                                     {"data", QString::fromLatin1(document.mid(offset, 65536).toBase64())}});
    const QString previewId =
        window.call("backup.preview", {{"generation", 0}, {"uploadId", uploadId}}).value("previewId").toString();
    if (previewId.isEmpty())
        return std::nullopt;

    Run run;
    std::optional<Result<QJsonObject>> restored;
    int outstanding = 0;
    QTimer probing;
    QObject::connect(&probing, &QTimer::timeout, [&] {
        auto sent = std::make_shared<QElapsedTimer>();
        sent->start();
        ++outstanding;
        // A probe the client refuses (8 already waiting) measures nothing.
        probe.send("runtime.info", {}, [&, sent](Result<QJsonObject> answer) {
            if (!isError(answer)) {
                run.longestAnswerMs = qMax(run.longestAnswerMs, sent->nsecsElapsed() / 1e6);
                ++run.probes;
            }
            --outstanding;
        });
    });
    QElapsedTimer timer;
    timer.start();
    probing.start(ProbeEveryMs);
    window.send("backup.restore", {{"generation", 0}, {"previewId", previewId}, {"preferences", true}},
                [&](Result<QJsonObject> result) {
                    run.restoreMs = timer.nsecsElapsed() / 1e6;
                    probing.stop();
                    restored = std::move(result);
                });
    if (!waitFor([&] { return restored.has_value() && outstanding == 0; }, 600000) || isError(*restored)
        || std::get<QJsonObject>(*restored).value("added").toInt() != RestoredPrinters) {
        std::fprintf(stderr, "restore failed\n");
        return std::nullopt;
    }
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    test::TempDataDir user;
    if (!test::isolateUserFolders(user.path()))
        return 2;
    const int runs = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 5;
    const int heldPrinters = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 5000;
    const QString program = qEnvironmentVariable("KVEL_BENCH_COLLECTOR", QStringLiteral(KVEL_COLLECTOR_PATH));
    const QByteArray document = backupDocument();

    struct Side {
        int held;
        std::vector<double> restoreMs;
        std::vector<double> longestAnswerMs;
        int probes = 0;
    };
    Side sides[] = {{0, {}, {}}, {heldPrinters, {}, {}}};
    for (int i = 0; i < runs; ++i) {
        // Alternate which side goes first, so a drift of the machine's load hits both.
        for (int k = 0; k < 2; ++k) {
            Side &side = sides[(i + k) % 2];
            const std::optional<Run> run = restoreOnce(program, document, side.held);
            if (!run)
                return 2;
            side.restoreMs.push_back(run->restoreMs);
            side.longestAnswerMs.push_back(run->longestAnswerMs);
            side.probes += run->probes;
            std::fprintf(stderr, "into %d: %.1f ms, longest answer %.1f ms\n", side.held, run->restoreMs,
                         run->longestAnswerMs);
        }
    }
    std::printf("restore of %d printers through \"backup.restore\", %d runs a side\n", RestoredPrinters, runs);
    for (Side &side : sides) {
        std::printf(" into a collector holding %d printers (%d runtime.info answered meanwhile):\n", side.held,
                    side.probes);
        printSpread("restore", side.restoreMs, " ms");
        printSpread("longest runtime.info answer", side.longestAnswerMs, " ms");
    }
    bool met = true;
    for (const Side &side : sides) {
        const std::vector<double> &longest = side.longestAnswerMs;
        const QByteArray figure = QByteArrayLiteral("longest runtime.info answer into ")
                                + QByteArray::number(side.held) + QByteArrayLiteral(" (ms)");
        met = withinGoal(figure.constData(), *std::max_element(longest.begin(), longest.end()), 200) && met;
    }
    const QByteArray ratio = QByteArrayLiteral("ratio of median restores, into ") + QByteArray::number(heldPrinters)
                           + QByteArrayLiteral(" / into 0");
    met = withinGoal(ratio.constData(), median(sides[1].restoreMs) / median(sides[0].restoreMs), 1.5) && met;
    return goalExitCode(met);
}
