#pragma once

// What the migration benchmarks share: a large legacy installation, timing figures
// and the sizes to measure.

#include "bench/Goal.h"
#include "tests/support/LegacyInstallation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace kvel::bench {

// Writes a legacy installation whose printers.sqlite holds about megabytes of
// padded snapshot history over 50 printers; exits on failure.
inline void writeLargeLegacy(const QString &dir, int megabytes)
{
    constexpr int printers = 50;
    constexpr double rowBytes = 5600; // a padded snapshot row with its share of the pages
    test::LegacyLayout layout;
    layout.printers = printers;
    layout.snapshotPadding = 4000;
    layout.snapshotsPerPrinter = int(megabytes * 1048576.0 / rowBytes / printers);
    if (!test::writeLegacyInstallation(dir, layout)) {
        std::fprintf(stderr, "cannot build the legacy installation in %s\n", qPrintable(dir));
        std::exit(2);
    }
    std::printf("%d MB target: legacy printers.sqlite %.1f MB\n", megabytes,
                QFileInfo(dir + "/printers.sqlite").size() / 1048576.0);
}

struct Figures {
    std::vector<double> ms;

    void add(const QElapsedTimer &timer) { ms.push_back(timer.nsecsElapsed() / 1e6); }
    double max() const { return sorted().back(); }
    void print(const char *name) const
    {
        const std::vector<double> values = sorted();
        std::printf("  %-28s min %8.0f  median %8.0f  max %8.0f ms\n", name, values.front(), values[values.size() / 2],
                    values.back());
    }

private:
    std::vector<double> sorted() const
    {
        std::vector<double> values = ms;
        std::sort(values.begin(), values.end());
        return values;
    }
};

// Runs measure(folder, megabytes) for each size on the command line (default 100
// and 1000) in a private temporary folder under $TMPDIR, given by its canonical path;
// measure says whether its goals were met.
inline int runSizes(int argc, char **argv, const std::function<bool(const QString &, int)> &measure)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (const QString &argument : app.arguments().mid(1))
        sizes.append(argument.toInt());
    if (sizes.isEmpty())
        sizes = {100, 1000};
    QTemporaryDir folder;
    if (!folder.isValid())
        return 2;
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    bool met = true;
    for (int megabytes : sizes)
        met = measure(QFileInfo(folder.path()).canonicalFilePath(), megabytes) && met;
    return goalExitCode(met);
}

} // namespace kvel::bench
