// Cards per second through email::Renderer, one kvel-email-render process per card,
// for 1, 32 and 64 lines, against the same renders by an earlier build's program
// (KVEL_BENCH_BEFORE=<its kvel-email-render>): both through the same driver, taking
// turns card by card, each pair giving the ratio of its two times. Goal: median ratio
// of the pairs <= 1.1, no slower than the earlier build beyond the noise of a busy
// machine. For scale, a process start of this program with no arguments (it creates
// its offscreen GUI application and exits); drawing and encoding a tall card as PNG
// take several times that, so a start is no bound for a render.
//
// Usage: KVEL_BENCH_BEFORE=<earlier kvel-email-render> bench_email_render [pairs, default 30]

#include "bench/Goal.h"
#include "bench/PeerRatio.h"
#include "bench/Spread.h"
#include "email/Renderer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

using namespace kvel;

namespace {

QJsonObject card(int lines)
{
    QJsonArray array;
    for (int i = 0; i < lines; ++i)
        array.append(QStringLiteral("Black toner cartridge %1: 15% remaining (estimated 1,200 pages left)").arg(i));
    return {{"title", QStringLiteral("Inkrow \u00b7 Printer notification")},
            {"severity", QStringLiteral("Attention required")},
            {"lines", array}};
}

// Milliseconds for one render, or -1 when it failed.
double renderOnce(email::Renderer &renderer, const QJsonObject &card)
{
    QEventLoop loop;
    bool ok = false;
    QElapsedTimer timer;
    timer.start();
    renderer.renderCard(card, [&](Result<QByteArray> result) {
        ok = !isError(result);
        loop.quit();
    });
    loop.exec();
    return ok ? timer.nsecsElapsed() / 1e6 : -1;
}

double startOnce(const QString &program)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, {});
    if (!process.waitForFinished(60000) || process.exitCode() != 2)
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString program = QStringLiteral(KVEL_EMAIL_RENDER_PATH);
    const QString before = qEnvironmentVariable("KVEL_BENCH_BEFORE");
    if (before.isEmpty()) {
        std::fprintf(stderr, "name an earlier build's kvel-email-render in KVEL_BENCH_BEFORE\n");
        return 2;
    }
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    QTemporaryDir cache;
    email::Renderer ours(nullptr, {program, cache.filePath(QStringLiteral("ours"))});
    email::Renderer earlier(nullptr, {before, cache.filePath(QStringLiteral("earlier"))});

    std::vector<double> starts;
    std::vector<std::pair<int, double>> ratios;
    for (const int lines : {1, 32, 64}) {
        const QJsonObject input = card(lines);
        PeerRatio renders;
        renders.sample(
            pairs, [&] { return renderOnce(ours, input); }, [&] { return renderOnce(earlier, input); });
        for (int i = 0; i < pairs / 3; ++i)
            starts.push_back(startOnce(program));
        if (std::count(renders.ours.begin(), renders.ours.end(), -1.0)
            || std::count(renders.peer.begin(), renders.peer.end(), -1.0)
            || std::count(starts.begin(), starts.end(), -1.0)) {
            std::fprintf(stderr, "a render or a start failed\n");
            return 2;
        }
        std::printf("%d lines, %d pairs: %.1f cards/s\n", lines, pairs, 1000.0 / median(renders.ours));
        renders.print("render ms, this build   ", "render ms, earlier build", "");
        ratios.emplace_back(lines, renders.medianRatio());
    }
    printSpread("process start ms, for scale", starts, "");
    bool met = true;
    for (const auto &[lines, ratio] : ratios) {
        const QByteArray figure = "median render / the earlier build's, " + QByteArray::number(lines) + " lines";
        met = withinGoal(figure.constData(), ratio, 1.1) && met;
    }
    return goalExitCode(met);
}
