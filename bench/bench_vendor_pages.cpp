// Reading time of Ricoh counter pages: a normal page, and hostile pages at 64 KiB,
// 128 KiB, 256 KiB, 512 KiB (the largest accepted page) and 1 MiB (refused for its
// size). Goal: linear time (the time per KiB at 512 KiB at most 2x that at 64 KiB,
// where a quadratic reading would be 8x), a hostile page under 50 ms. Medians per size; min/median/max at the largest
// accepted size.
// Usage: bench_vendor_pages [rounds]

#include "bench/Goal.h"
#include "monitoring/VendorCounterPages.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QString row(const QString &label, int count)
{
    return QStringLiteral("<tr><td><img src=\"dot.gif\"></td><td>%1</td><td>:</td><td>%2</td></tr>\n")
        .arg(label)
        .arg(count);
}

QString heading(const QString &name)
{
    return QStringLiteral("<div class=\"standard\">%1</div>\n").arg(name);
}

QString normalPage()
{
    QString page = QStringLiteral("<html><body>\n") + heading(QStringLiteral("Total"))
        + QStringLiteral("<table>") + row(QStringLiteral("Total Counter"), 1700)
        + QStringLiteral("</table>\n");
    for (const char *section : {"Copier", "Printer"}) {
        page += heading(QLatin1String(section)) + QStringLiteral("<table>");
        for (const char *label : {"Full Color", "Single Color", "Two-color"})
            page += row(QLatin1String(label), 100);
        page += row(QStringLiteral("Black & White"), 450) + QStringLiteral("</table>\n");
    }
    page += heading(QStringLiteral("Fax")) + QStringLiteral("<table>")
        + row(QStringLiteral("Black & White"), 200) + QStringLiteral("</table></body></html>\n");
    return page;
}

// prefix, then unit repeated up to `size` characters (all ASCII: one byte each).
QString hostile(const QString &prefix, const QString &unit, qsizetype size)
{
    QString page = prefix;
    while (page.size() + unit.size() <= size)
        page += unit;
    return page;
}

struct Spread {
    double min, median, max;
};

Spread timeParse(const QString &page, int rounds, bool mustRead)
{
    std::vector<double> times;
    QElapsedTimer timer;
    for (int i = 0; i < rounds; ++i) {
        timer.start();
        const auto result = kvel::parseRicohCounterPage(page);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (kvel::isError(result) == mustRead) {
            std::fprintf(stderr, "unexpected result\n");  // the normal page must read, the hostile ones must not
            std::exit(2);
        }
    }
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2], times.back()};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    const QString total = heading(QStringLiteral("Total"));
    const struct {
        const char *name;
        QString prefix;
        QString unit;
    } kinds[] = {
        {"unclosed scripts", {}, QStringLiteral("<script>")},
        {"unclosed styles and scripts", {}, QStringLiteral("<style a=b><script>x")},
        {"row starts without '>'", total, QStringLiteral("<tr ")},
        {"rows never closed", total, QStringLiteral("<tr><td>a</td>")},
        {"cells never closed", total + QStringLiteral("<tr>"), QStringLiteral("<td>x")},
        {"nested row starts", total, QStringLiteral("<tr>x<tr x</tr>")},
        {"heading starts without '>'", {}, QStringLiteral("<div class='standard' ")},
        {"headings never closed", {}, QStringLiteral("<div class=\"standard\">x")},
        {"tags in cells never closed", total + QStringLiteral("<tr><td>"), QStringLiteral("<b")},
    };
    const Spread normal = timeParse(normalPage(), rounds, true);
    std::printf("normal page (%.1f KiB): min %.3f / median %.3f / max %.3f ms\n\n",
                double(normalPage().size()) / 1024.0, normal.min, normal.median, normal.max);
    const qsizetype sizes[] = {64 * 1024, 128 * 1024, 256 * 1024, kvel::kRicohPageLimit, 1024 * 1024};
    std::printf("%-28s %9s %9s %9s %9s %9s %7s  %s\n", "hostile page, median ms at", "64 KiB", "128 KiB",
                "256 KiB", "512 KiB", "1 MiB", "growth", "min/median/max at 512 KiB");
    double slowest = 0;
    double worstGrowth = 0;
    for (const auto &kind : kinds) {
        std::printf("%-28s", kind.name);
        Spread first{};
        Spread largest{};
        for (const qsizetype size : sizes) {
            const Spread spread = timeParse(hostile(kind.prefix, kind.unit, size), rounds, false);
            std::printf(" %9.3f", spread.median);
            if (size == sizes[0])
                first = spread;
            if (size == kvel::kRicohPageLimit)
                largest = spread;
        }
        // Time per KiB at the largest accepted size over that at 64 KiB: 1 is linear.
        const double growth = (largest.median / 512.0) / (first.median / 64.0);
        worstGrowth = std::max(worstGrowth, growth);
        slowest = std::max(slowest, largest.median);
        std::printf(" %7.2f  %.3f/%.3f/%.3f\n", growth, largest.min, largest.median, largest.max);
    }
    const bool fast = withinGoal("slowest hostile page at 512 KiB, median ms", slowest, 50);
    const bool linear = withinGoal("worst growth of the time per KiB from 64 to 512 KiB", worstGrowth, 2);
    return goalExitCode(fast && linear);
}
