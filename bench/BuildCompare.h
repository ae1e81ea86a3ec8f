#pragma once

#include "bench/Goal.h"
#include "bench/Spread.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

// An in-process benchmark against an earlier build's copy of itself. Both programs
// run as child processes, alternately (which goes first changes every run), and print
// their usual lines; a figure is read from the line that starts with its label. This
// build's side is this program run again, so both pay the same process cost, and
// only this build's figures are judged: the earlier build's are the yardstick.

// A printed figure: the first number after the label, or the one after "median".
struct PrintedFigure {
    const char *label;
    bool afterMedian = false;
};

// What a benchmark program printed; nothing when it did not run or failed.
inline std::optional<QByteArray> benchmarkOutput(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KVEL_BENCH_BEFORE"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(3600000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() == 2) {
        std::fprintf(stderr, "%s did not measure\n", qPrintable(program));
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

inline std::optional<double> printedFigure(const QByteArray &output, const PrintedFigure &figure)
{
    static const QRegularExpression number(QStringLiteral("^[\\s:]*(-?[0-9]+(\\.[0-9]+)?)"));
    static const QRegularExpression median(QStringLiteral("median (-?[0-9]+(\\.[0-9]+)?)"));
    for (const QByteArray &line : output.split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.startsWith(QLatin1String(figure.label)))
            continue;
        const QString rest = text.mid(qsizetype(qstrlen(figure.label)));
        const QRegularExpressionMatch match = (figure.afterMedian ? median : number).match(rest);
        if (match.hasMatch())
            return match.captured(1).toDouble();
    }
    return std::nullopt;
}

// How many runs each build gets: KVEL_BENCH_RUNS, or defaultRuns when unset.
inline int benchRuns(int defaultRuns)
{
    return qEnvironmentVariableIsSet("KVEL_BENCH_RUNS") ? std::max(1, qEnvironmentVariableIntValue("KVEL_BENCH_RUNS"))
                                                        : defaultRuns;
}

// Runs both builds KVEL_BENCH_RUNS times each (defaultRuns when unset) and judges
// every figure: this build's median at most limit x the earlier build's. Nothing when
// a run or a figure was missing.
inline std::optional<bool> compareWithEarlierBuild(const QString &earlier, const QStringList &arguments,
                                                   const std::vector<PrintedFigure> &figures, int defaultRuns,
                                                   double limit)
{
    const int runs = benchRuns(defaultRuns);
    const QString programs[2] = {earlier, QCoreApplication::applicationFilePath()};
    std::vector<std::vector<double>> values[2];
    values[0].resize(figures.size());
    values[1].resize(figures.size());
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            const int side = (run + k) % 2;
            std::fprintf(stderr, "%s build, run %d...\n", side == 0 ? "earlier" : "this", run + 1);
            const std::optional<QByteArray> output = benchmarkOutput(programs[side], arguments);
            if (!output)
                return std::nullopt;
            for (size_t i = 0; i < figures.size(); ++i) {
                const std::optional<double> value = printedFigure(*output, figures[i]);
                if (!value) {
                    std::fprintf(stderr, "%s printed no \"%s\"\n", qPrintable(programs[side]), figures[i].label);
                    return std::nullopt;
                }
                values[side][i].push_back(*value);
            }
        }
    }
    std::printf("this build against the earlier one, %d runs each, alternated (each run's figure):\n", runs);
    bool met = true;
    for (size_t i = 0; i < figures.size(); ++i) {
        std::printf(" %s\n", figures[i].label);
        printSpread("  earlier build", values[0][i], "");
        printSpread("  this build   ", values[1][i], "");
        const QByteArray goal = QByteArray(figures[i].label) + ", median / the earlier build's";
        met = withinGoal(goal.constData(), median(values[1][i]) / median(values[0][i]), limit) && met;
    }
    return met;
}
