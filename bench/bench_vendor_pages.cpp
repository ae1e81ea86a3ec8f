// Reading time of Ricoh counter pages: a normal page and hostile pages of the
// largest accepted size (goal: linear time, a hostile page under 50 ms).
// Usage: bench_vendor_pages [rounds]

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

// prefix, then unit repeated up to the largest accepted page.
QString hostile(const QString &prefix, const QString &unit)
{
    QString page = prefix;
    while (page.size() + unit.size() <= kvel::kRicohPageLimit)
        page += unit;
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    const QString total = heading(QStringLiteral("Total"));
    const struct {
        const char *name;
        QString page;
    } pages[] = {
        {"normal page", normalPage()},
        {"unclosed scripts", hostile({}, QStringLiteral("<script>"))},
        {"unclosed styles and scripts", hostile({}, QStringLiteral("<style a=b><script>x"))},
        {"row starts without '>'", hostile(total, QStringLiteral("<tr "))},
        {"rows never closed", hostile(total, QStringLiteral("<tr><td>a</td>"))},
        {"cells never closed", hostile(total + QStringLiteral("<tr>"), QStringLiteral("<td>x"))},
        {"nested row starts", hostile(total, QStringLiteral("<tr>x<tr x</tr>"))},
        {"heading starts without '>'", hostile({}, QStringLiteral("<div class='standard' "))},
        {"headings never closed", hostile({}, QStringLiteral("<div class=\"standard\">x"))},
        {"tags in cells never closed", hostile(total + QStringLiteral("<tr><td>"), QStringLiteral("<b"))},
    };
    std::printf("%-30s %9s %11s %11s\n", "page", "KiB", "median ms", "max ms");
    int slow = 0;
    for (const auto &[name, page] : pages) {
        std::vector<double> times;
        QElapsedTimer timer;
        for (int i = 0; i < rounds; ++i) {
            timer.start();
            const auto result = kvel::parseRicohCounterPage(page);
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
            if (kvel::isError(result) == (page == pages[0].page))
                return 1;  // the normal page must read, the hostile ones must not
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        slow += median >= 50.0;
        std::printf("%-30s %9.1f %11.3f %11.3f\n", name, double(page.toUtf8().size()) / 1024.0,
                    median, times.back());
    }
    std::printf("%d page(s) at or above 50 ms median\n", slow);
    return slow == 0 ? 0 : 1;
}
