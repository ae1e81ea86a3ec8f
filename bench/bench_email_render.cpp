// Cards per second through email::Renderer, one kvel-email-render process per card,
// for 1, 32 and 64 lines, against the floor of one process start: the same program
// started with no arguments, which creates its offscreen GUI application and exits.
// Both run alternately in the same event loop through QProcess. Goal: ratio <= 2.

#include "bench/Goal.h"
#include "email/Renderer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

using namespace kvel;

namespace {

constexpr int rounds = 5;
constexpr int perRound = 10;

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

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString program = QStringLiteral(KVEL_EMAIL_RENDER_PATH);
    QTemporaryDir cache;
    email::Renderer renderer(nullptr, {program, cache.filePath(QStringLiteral("email-renders"))});

    std::printf("%-8s %28s %28s %8s %10s\n", "lines", "render ms min/median/max", "start ms min/median/max",
                "ratio", "cards/s");
    std::vector<std::pair<int, double>> ratios;
    for (const int lines : {1, 32, 64}) {
        const QJsonObject input = card(lines);
        std::vector<double> renders;
        std::vector<double> starts;
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < perRound; ++i)
                renders.push_back(renderOnce(renderer, input));
            for (int i = 0; i < perRound; ++i)
                starts.push_back(startOnce(program));
        }
        if (std::count(renders.begin(), renders.end(), -1.0) || std::count(starts.begin(), starts.end(), -1.0)) {
            std::fprintf(stderr, "a render or a start failed\n");
            return 2;
        }
        const Spread render = spreadOf(renders);
        const Spread start = spreadOf(starts);
        std::printf("%-8d %8.1f / %7.1f / %7.1f %8.1f / %7.1f / %7.1f %8.2f %10.1f\n", lines, render.min,
                    render.median, render.max, start.min, start.median, start.max, render.median / start.median,
                    1000.0 / render.median);
        ratios.emplace_back(lines, render.median / start.median);
    }
    bool met = true;
    for (const auto &[lines, ratio] : ratios) {
        const QByteArray figure = "median render / start, " + QByteArray::number(lines) + " lines";
        met = withinGoal(figure.constData(), ratio, 2) && met;
    }
    return goalExitCode(met);
}
