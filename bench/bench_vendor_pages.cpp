// Reading time of Ricoh counter pages: a normal page, and hostile pages at 64 KiB,
// 128 KiB, 256 KiB, 512 KiB (the largest accepted page) and 1 MiB (refused for its
// size), in CPU time of the reading thread. Each round reads every size of a kind
// once, in an order that flips from round to round, and the normal page beside them,
// so each round's figures share the machine's state. Goals, on the medians of those
// per-round figures: linear time (the time per KiB at 512 KiB at most 2x that at
// 64 KiB, where a quadratic reading would be 8x), and no hostile page read at a
// higher cost per KiB than the normal page. Those two hold the reader against
// itself; its own cost is held against a plain reader of the same pages, the least
// any reader does (one regular expression finding the headings and counter cells),
// the two taking turns: goals, median ratio at most 20.5 for the normal page (18 to 19
// unchanged) and at most 10.8 for all the 512 KiB pages together (about 9.6).
// Usage: bench_vendor_pages [rounds]

#include "bench/Goal.h"
#include "bench/PeerRatio.h"
#include "bench/ProcessCpu.h"
#include "bench/Spread.h"
#include "monitoring/VendorCounterPages.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <iterator>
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

// CPU milliseconds of this thread for one reading of page, which must read (the normal
// page) or be refused. CPU time, since on a busy machine a long reading is preempted
// far more often than a short one, which would bend the growth in wall time.
double timeParse(const QString &page, bool mustRead)
{
    const double start = threadCpuMs();
    const auto result = kvel::parseRicohCounterPage(page);
    const double ms = threadCpuMs() - start;
    if (kvel::isError(result) == mustRead) {
        std::fprintf(stderr, "unexpected result\n");
        std::exit(2);
    }
    return ms;
}

// CPU milliseconds of a plain reader finding the page's headings and counter cells.
double timePlainRead(const QString &page)
{
    static const QRegularExpression fields(
        QStringLiteral("<div class=\"standard\">([^<]*)</div>|<td>([^<]*)</td><td>:</td><td>(\\d+)</td>"));
    const double start = threadCpuMs();
    qsizetype found = 0;
    for (auto match = fields.globalMatch(page); match.hasNext(); match.next())
        ++found;
    const double ms = threadCpuMs() - start;
    if (found < 0)
        std::exit(2);
    return ms;
}

// Readings of the normal page per sample, so a sample lasts long enough to time.
constexpr int NormalReadings = 200;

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
    const QString normal = normalPage();
    const double normalKiB = double(normal.size()) / 1024.0;
    const qsizetype sizes[] = {64 * 1024, 128 * 1024, 256 * 1024, kvel::kRicohPageLimit, 1024 * 1024};
    constexpr int sizeCount = int(std::size(sizes));
    constexpr int smallest = 0;
    constexpr int largestAccepted = 3;
    std::printf("normal page %.1f KiB, %d rounds\n\n", normalKiB, rounds);
    std::printf("%-28s %9s %9s %9s %9s %9s %7s %9s  %s\n", "hostile page, median CPU ms", "64 KiB", "128 KiB",
                "256 KiB", "512 KiB", "1 MiB", "growth", "/normal", "min/median/max at 512 KiB");
    double worstGrowth = 0;
    double worstPerKiB = 0;
    std::vector<QString> largestPages;
    std::vector<double> normalTimes;
    for (const auto &kind : kinds) {
        std::vector<QString> pages;
        for (const qsizetype size : sizes)
            pages.push_back(hostile(kind.prefix, kind.unit, size));
        std::vector<std::vector<double>> times(sizeCount);
        std::vector<double> growth;
        std::vector<double> perKiB;
        for (int round = 0; round < rounds; ++round) {
            double ms[sizeCount] = {};
            for (int turn = 0; turn < sizeCount; ++turn) {
                const int i = round % 2 ? sizeCount - 1 - turn : turn;
                ms[i] = timeParse(pages[i], false);
                times[i].push_back(ms[i]);
            }
            const double normalMs = timeParse(normal, true);
            normalTimes.push_back(normalMs);
            // Time per KiB at the largest accepted size: over that at 64 KiB (1 is
            // linear), and over the normal page's.
            growth.push_back((ms[largestAccepted] / 512.0) / (ms[smallest] / 64.0));
            perKiB.push_back((ms[largestAccepted] / 512.0) / (normalMs / normalKiB));
        }
        largestPages.push_back(pages[largestAccepted]);
        std::printf("%-28s", kind.name);
        for (const std::vector<double> &sized : times)
            std::printf(" %9.3f", median(sized));
        std::vector<double> largest = times[largestAccepted];
        std::sort(largest.begin(), largest.end());
        std::printf(" %7.2f %9.2f  %.3f/%.3f/%.3f\n", median(growth), median(perKiB), largest.front(),
                    median(largest), largest.back());
        worstGrowth = std::max(worstGrowth, median(growth));
        worstPerKiB = std::max(worstPerKiB, median(perKiB));
    }
    std::printf("\n");
    printSpread("normal page CPU ms", normalTimes, "");
    // CPU milliseconds for reading each page `times` times.
    const auto readAll = [](const std::vector<QString> &pages, int times,
                            const std::function<double(const QString &)> &read) {
        double ms = 0;
        for (const QString &page : pages)
            for (int i = 0; i < times; ++i)
                ms += read(page);
        return ms;
    };
    const auto readNormal = [](const QString &page) { return timeParse(page, true); };
    const auto readHostile = [](const QString &page) { return timeParse(page, false); };
    PeerRatio normalToPlain;
    normalToPlain.sample(
        rounds, [&] { return readAll({normal}, NormalReadings, readNormal); },
        [&] { return readAll({normal}, NormalReadings, timePlainRead); });
    normalToPlain.print("normal page x200, CPU ms", "plain reader x200, CPU ms", "");
    PeerRatio hostileToPlain;
    hostileToPlain.sample(
        rounds, [&] { return readAll(largestPages, 1, readHostile); },
        [&] { return readAll(largestPages, 1, timePlainRead); });
    hostileToPlain.print("all 512 KiB pages, CPU ms", "plain reader, CPU ms", "");
    const bool linear = withinGoal("worst median growth of the time per KiB from 64 to 512 KiB", worstGrowth, 2);
    const bool cheap = withinGoal("worst median time per KiB at 512 KiB / the normal page's", worstPerKiB, 1);
    const bool leanNormal = withinGoal("median ratio to the plain reader, normal page", normalToPlain.medianRatio(), 20.5);
    const bool leanHostile =
        withinGoal("median ratio to the plain reader, 512 KiB pages", hostileToPlain.medianRatio(), 10.8);
    return goalExitCode(linear && cheap && leanNormal && leanHostile);
}
