/*
 * Checks the counter readers for two printer formats: an HTML counter page split into headed
 * sections of label, colon and count rows, and a JSON billing document holding a list of named
 * counters. Small builders assemble pages from headings, rows and tables, and describe flattens
 * any result to one string, so errors and counts compare in a single QCOMPARE. The reference
 * namespace states the HTML rules as regular expressions; agreesWithThePatterns feeds the same
 * random and damaged pages to both, so parseRicohCounterPage, findRicohCounter and cleanCellText
 * must match it exactly. The Pantum rows vary one field of a valid document at a time.
 */
#include "monitoring/VendorCounterPages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

using namespace kvel;

namespace {

// The section heading form the parsers look for: a div whose class is standard, with the section
// name as its text.
QString heading(const QString &name)
{
    return QStringLiteral("<div class=\"standard\">%1</div>\n").arg(name);
}

// Four cells per row: a filler image cell, the label, a lone colon and the count, which is the
// cell order find reads from indexes 1 to 3.
QString row(const QString &label, const QString &count)
{
    return QStringLiteral("<tr><td><img src=\"dot.gif\"></td><td>%1</td><td>:</td><td>%2</td></tr>\n")
        .arg(label, count);
}

QString table(const QStringList &rows)
{
    return QStringLiteral("<table>\n") + rows.join(QString()) + QStringLiteral("</table>\n");
}

// Both the Copier and Printer sections use these four rows; each Black & White count goes to mono
// and the other three go to color.
QString colorRows(const QString &full, const QString &single, const QString &two,
                  const QString &blackAndWhite)
{
    return row(QStringLiteral("Full Color"), full) + row(QStringLiteral("Single Color"), single)
        + row(QStringLiteral("Two-color"), two) + row(QStringLiteral("Black & White"), blackAndWhite);
}

QString page(const QStringList &parts)
{
    return QStringLiteral("<html><head><title>Counter</title></head><body>\n")
        + parts.join(QString()) + QStringLiteral("</body></html>\n");
}

// Total 1500 = color (100+50+50 copies, 150+25+25 prints) + black and white
// (400 copies, 500 prints) + fax 200.
const QString totalSection = heading(QStringLiteral("Total"))
    + table({row(QStringLiteral("Total Counter"), QStringLiteral("1500"))});
const QString copierSection = heading(QStringLiteral("Copier"))
    + table({colorRows(QStringLiteral("100"), QStringLiteral("50"), QStringLiteral("50"),
                       QStringLiteral("400"))});
const QString printerSection = heading(QStringLiteral("Printer"))
    + table({colorRows(QStringLiteral("150"), QStringLiteral("25"), QStringLiteral("25"),
                       QStringLiteral("500"))});
// The fax count defaults to 200, which makes the sections add up to the 1500 total; any other
// value breaks the sum.
QString faxSection(const QString &count = QStringLiteral("200"))
{
    return heading(QStringLiteral("Fax")) + table({row(QStringLiteral("Black & White"), count)});
}

// Expected counts as JSON doubles under color, mono and total.
QJsonObject counts(qint64 color, qint64 mono, qint64 total)
{
    return {{QStringLiteral("color"), double(color)},
            {QStringLiteral("mono"), double(mono)},
            {QStringLiteral("total"), double(total)}};
}

// Errors become their code after an error prefix and values become compact JSON text, so two
// results compare as plain strings and a mismatch prints readably.
QString describe(const Result<QJsonObject> &result)
{
    if (isError(result))
        return QStringLiteral("error ") + errorOf(result).code;
    return QString::fromUtf8(QJsonDocument(std::get<0>(result)).toJson(QJsonDocument::Compact));
}

// An empty expected object stands for the single refusal that every page and document failure in
// these tests produces.
QString expected(const QJsonObject &counts)
{
    return counts.isEmpty() ? QStringLiteral("error unsupported-layout")
                            : describe(Result<QJsonObject>(counts));
}

// The page rules written as the backtracking patterns they were first stated
// in: the reference the linear scans must agree with on small pages.
namespace reference {

const auto dotAll =
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;

// Tags are stripped first, then &amp; and then &nbsp; are decoded, so &amp;nbsp; ends up as a
// space while a single pass leaves &amp;amp; as &amp;.
QString clean(QString html)
{
    html.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    html.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    html.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    return html.trimmed();
}

// A missing section, a matching row whose count is not plain digits or is above 2^53-1, and a
// label matched by more than one row all give -1.
qint64 find(const QMap<QString, QString> &sections, const QString &section, const QString &label)
{
    if (!sections.contains(section))
        return -1;
    // A row runs from an opening tr tag to the nearest closing tag but may not cross another
    // opening tr, so an unclosed row is skipped and the next row is read on its own. The word
    // boundary keeps tags such as track from opening a row.
    static const QRegularExpression rowPattern(QStringLiteral("<tr\\b[^>]*>((?:(?!<tr\\b).)*?)</tr>"),
                                               dotAll);
    static const QRegularExpression cellPattern(QStringLiteral("<td\\b[^>]*>(.*?)</td>"), dotAll);
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    qint64 found = -1;
    int matches = 0;
    for (const auto &rowMatch : rowPattern.globalMatch(sections.value(section))) {
        QStringList cells;
        for (const auto &cellMatch : cellPattern.globalMatch(rowMatch.captured(1)))
            cells.append(clean(cellMatch.captured(1)));
        // Rows with fewer than four cells, another label or a separator other than a colon are
        // skipped, not refused; cells after the count are ignored.
        if (cells.size() < 4 || cells[1] != label || cells[2] != QLatin1String(":"))
            continue;
        bool ok = false;
        const qint64 value = cells[3].toLongLong(&ok);
        // Both checks must pass: the pattern admits only plain digits, and the conversion fails
        // for values past 64 bits. A bad count in a matching row refuses at once, even if a good
        // row follows.
        if (!ok || !digits.match(cells[3]).hasMatch() || value > 9007199254740991)
            return -1;
        found = value;
        ++matches;
    }
    // A label seen in more than one row is refused rather than picking one of them.
    return matches == 1 ? found : -1;
}

Result<QJsonObject> parse(const QString &page)
{
    const Error refused{"unsupported-layout", "Unsupported printer counter response"};
    QString text = page;
    // Script and style blocks are cut first, with the closing tag forced to match the opening
    // name, so markup inside them cannot add rows or headings.
    text.remove(QRegularExpression(QStringLiteral("<(script|style)\\b[^>]*>.*?</\\1>"), dotAll));
    static const QRegularExpression headingPattern(
        QStringLiteral("<div\\b[^>]*class=[\"']standard[\"'][^>]*>([^<]*)</div>"), dotAll);
    QList<QRegularExpressionMatch> headings;
    for (const auto &match : headingPattern.globalMatch(text))
        headings.append(match);
    QMap<QString, QString> sections;
    // Each section's text runs from the end of its heading to the start of the next heading, or to
    // the end of the page; a heading name seen twice refuses the whole page.
    for (qsizetype i = 0; i < headings.size(); ++i) {
        const QString name = clean(headings[i].captured(1));
        if (sections.contains(name))
            return refused;
        const qsizetype end = i + 1 < headings.size() ? headings[i + 1].capturedStart() : text.size();
        sections.insert(name, text.mid(headings[i].capturedEnd(), end - headings[i].capturedEnd()));
    }
    QString label = QStringLiteral("Total Counter");
    // With no Total heading and Copier as the first heading, the text before it becomes the Total
    // section and its row label is Total instead of Total Counter. A Total heading keeps the
    // longer label, which is why a plain Total row under it is refused.
    if (!sections.contains(QStringLiteral("Total")) && !headings.isEmpty()
        && clean(headings[0].captured(1)) == QLatin1String("Copier")) {
        sections.insert(QStringLiteral("Total"), text.left(headings[0].capturedStart()));
        label = QStringLiteral("Total");
    }
    const qint64 total = find(sections, QStringLiteral("Total"), label);
    if (total < 0)
        return refused;
    qint64 color = 0, blackAndWhite = 0;
    // All eight Copier and Printer rows must be present; the default page gives color
    // 100+50+50+150+25+25 = 400 and black and white 400+500 = 900.
    for (const char *section : {"Copier", "Printer"}) {
        for (const char *name : {"Full Color", "Single Color", "Two-color", "Black & White"}) {
            const qint64 n = find(sections, QLatin1String(section), QLatin1String(name));
            if (n < 0)
                return refused;
            (QLatin1String(name) == QLatin1String("Black & White") ? blackAndWhite : color) += n;
        }
    }
    const qint64 fax = find(sections, QStringLiteral("Fax"), QStringLiteral("Black & White"));
    // Fax counts as mono, and the three parts must add up to the total exactly: 400 + 900 + 200 =
    // 1500, which gives mono 1100.
    if (fax < 0 || color + blackAndWhite + fax != total)
        return refused;
    return counts(color, blackAndWhite + fax, total);
}

} // namespace reference

// Builds a billing document with the supported flag set and one DomesticName and Count object per
// pair, in list order.
QJsonObject pantum(const QList<QPair<QString, QJsonValue>> &counters)
{
    QJsonArray list;
    for (const auto &[name, count] : counters)
        list.append(QJsonObject{{QStringLiteral("DomesticName"), name}, {QStringLiteral("Count"), count}});
    return {{QStringLiteral("UsageCounterSupported"), true}, {QStringLiteral("UsageCounters"), list}};
}

// Valid counts: color 300+50 = 350, black and white 700+150 = 850, and totals 1000 plus
// totalCopies, which matches 350+850 = 1200 only at the default of 200.
QList<QPair<QString, QJsonValue>> billingCounters(double totalCopies = 200)
{
    return {{QStringLiteral("PRINT_TOTAL_COLOR_IMPRESSION"), 300},
            {QStringLiteral("COPY_TOTAL_COLOR_IMPRESSION"), 50},
            {QStringLiteral("PRINT_TOTAL_BW_IMPRESSION"), 700},
            {QStringLiteral("COPY_TOTAL_BW_IMPRESSION"), 150},
            {QStringLiteral("PRINT_TOTAL_IMPRESSION"), 1000},
            {QStringLiteral("COPY_TOTAL_IMPRESSION"), totalCopies}};
}

} // namespace

class TestVendorCounterPages : public QObject {
    Q_OBJECT

private slots:
    void ricohPage_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QJsonObject>("result");
        // Each row is one whole page; accepted pages must give counts(400, 1100, 1500), and
        // refused ones are marked by the empty object.
        const QJsonObject good = counts(400, 1100, 1500);
        const QJsonObject refused;

        QTest::addRow("all sections") << page({totalSection, copierSection, printerSection, faxSection()})
                                      << good;
        // Fax at 150 makes mono 400+500+150 = 1050, and 400 + 1050 = 1450 no longer equals the
        // 1500 total.
        QTest::addRow("sums differ") << page({totalSection, copierSection, printerSection,
                                              faxSection(QStringLiteral("150"))})
                                     << refused;
        // With no Total heading and Copier first, the table before it supplies the total under its
        // plain Total label.
        QTest::addRow("total above a first copier section")
            << page({table({row(QStringLiteral("Total"), QStringLiteral("1500"))}), copierSection,
                     printerSection, faxSection()})
            << good;
        QTest::addRow("total section with a plain total row")
            << page({heading(QStringLiteral("Total")),
                     table({row(QStringLiteral("Total"), QStringLiteral("1500"))}), copierSection,
                     printerSection, faxSection()})
            << refused;
        // The same page with Printer as the first heading gets no Total section at all, so it is
        // refused.
        QTest::addRow("total above a first printer section")
            << page({table({row(QStringLiteral("Total"), QStringLiteral("1500"))}), printerSection,
                     copierSection, faxSection()})
            << refused;
        // A second Copier heading is refused outright even though its counts are the same.
        QTest::addRow("section twice")
            << page({totalSection, copierSection, printerSection, copierSection, faxSection()})
            << refused;
        // The extra table has no heading, so it falls inside the Printer section and gives Full
        // Color two rows there.
        QTest::addRow("row twice")
            << page({totalSection, copierSection, printerSection,
                     table({row(QStringLiteral("Full Color"), QStringLiteral("0"))}), faxSection()})
            << refused;
        QString oneSidedTwoColor = printerSection;
        oneSidedTwoColor.remove(row(QStringLiteral("Two-color"), QStringLiteral("25")));
        QTest::addRow("two-color in one section only")
            << page({totalSection, copierSection, oneSidedTwoColor, faxSection()}) << refused;
        QTest::addRow("no fax section")
            << page({totalSection, copierSection, printerSection}) << refused;
        QTest::addRow("no headings") << page({table({row(QStringLiteral("Total Counter"),
                                                         QStringLiteral("0"))})})
                                     << refused;
        QTest::addRow("not a page") << QStringLiteral("{\"error\": \"login required\"}") << refused;

        // Upper-case tags with attributes, a heading class in single quotes, line breaks inside
        // tags, bold label markup and the &amp; and &nbsp; entities must all read the same as the
        // plain page.
        QString marked = page({totalSection, copierSection, printerSection, faxSection()});
        marked.replace(QStringLiteral("<td>Black & White</td>"),
                       QStringLiteral("<td><b>Black &amp;&nbsp;White</b>&nbsp;</td>"));
        marked.replace(QStringLiteral("<td>:</td>"), QStringLiteral("<TD class=\"sep\"> : </TD>"));
        marked.replace(QStringLiteral("<tr>"), QStringLiteral("<TR\n class=\"line\">"));
        marked.replace(QStringLiteral("<div class=\"standard\">"),
                       QStringLiteral("<DIV id=\"s\" CLASS='standard' style=\"x\">"));
        QTest::addRow("markup, entities and letter case in tags") << marked << good;

        // Header rows use th cells and the short row has only three cells, so neither counts. The
        // script holds a fake Full Color row and the style a fake Fax heading, which would give a
        // duplicate row or heading if they were not removed first.
        const QString noise =
            QStringLiteral("<table><tr><th>Item</th><th>Count</th></tr>"
                           "<tr><td></td><td>Full Color</td><td>:</td></tr></table>"
                           "<script type=\"text/javascript\">var t = '<tr><td></td><td>Full Color</td>"
                           "<td>:</td><td>7</td></tr>';</script>"
                           "<STYLE>.x { content: '<div class=\"standard\">Fax</div>' }</style>");
        QTest::addRow("header rows, short rows, scripts and styles")
            << page({totalSection, copierSection, printerSection + noise, faxSection()}) << good;
        // Only ASCII letters and digits continue a tag name.
        const QString accented = QString::fromUtf8(
            "<scripté>var t = '<tr><td></td><td>Full Color</td><td>:</td><td>7</td></tr>';</script>");
        QTest::addRow("script tag name followed by a non-ASCII letter")
            << page({totalSection, copierSection, printerSection + accented, faxSection()}) << good;

        // Each é is one QString character but two UTF-8 bytes. Adding (limit - bytes)/2 + 1 of
        // them to the ASCII page pushes its UTF-8 size past the limit while the character count
        // stays within it, so the limit is measured in bytes.
        const QString full = page({totalSection, copierSection, printerSection, faxSection()});
        // Two bytes per character: short enough as text, too long as UTF-8.
        const QString wide = full + QString((kRicohPageLimit - full.toUtf8().size()) / 2 + 1, QChar(0xe9));
        QVERIFY(wide.size() <= kRicohPageLimit);
        QTest::addRow("over the limit only in UTF-8 bytes") << wide << refused;
        // Padding with spaces to exactly the limit in bytes is still accepted, so the limit is
        // inclusive.
        QTest::addRow("exactly at the limit")
            << full + QString(kRicohPageLimit - full.toUtf8().size(), u' ') << good;
    }

    void ricohPage()
    {
        QFETCH(QString, page);
        QFETCH(QJsonObject, result);
        QCOMPARE(describe(parseRicohCounterPage(page)), expected(result));
    }

    void ricohCounter_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<qint64>("count");
        // Only the Printer section holds these rows, so the same lookup in Copier gives -1 for
        // every row.
        const QString label = QStringLiteral("Full Color");
        QTest::addRow("plain") << row(label, QStringLiteral("42")) << qint64(42);
        // Leading zeros are allowed and 2^53-1 is the largest count; anything above it, anything
        // past 64 bits and any non-digit character give -1.
        QTest::addRow("leading zeros") << row(label, QStringLiteral("007")) << qint64(7);
        QTest::addRow("largest") << row(label, QStringLiteral("9007199254740991"))
                                 << qint64(9007199254740991);
        QTest::addRow("above the largest") << row(label, QStringLiteral("9007199254740992")) << qint64(-1);
        QTest::addRow("beyond 64 bits") << row(label, QStringLiteral("99999999999999999999")) << qint64(-1);
        QTest::addRow("thousands separator") << row(label, QStringLiteral("1,500")) << qint64(-1);
        QTest::addRow("sign") << row(label, QStringLiteral("+5")) << qint64(-1);
        QTest::addRow("word after") << row(label, QStringLiteral("5 pages")) << qint64(-1);
        QTest::addRow("empty") << row(label, QString()) << qint64(-1);
        // A bad count in a matching row refuses at once even when a valid row for the same label
        // follows.
        QTest::addRow("bad row before a good one")
            << row(label, QStringLiteral("x")) + row(label, QStringLiteral("5")) << qint64(-1);
        // Labels match exactly and with letter case, so the British spelling and the lower-case
        // row are ignored, along with the bad count in one of them.
        QTest::addRow("other labels around")
            << row(QStringLiteral("Full Colour"), QStringLiteral("x")) + row(label, QStringLiteral("5"))
                   + row(QStringLiteral("full color"), QStringLiteral("9"))
            << qint64(5);
        QTest::addRow("extra cells") << QStringLiteral(
            "<tr><td>1</td><td>Full Color</td><td>:</td><td>8</td><td>pages</td></tr>") << qint64(8);
        // The unclosed first row cannot run over the next row's opening tag, so only the complete
        // second row is read.
        QTest::addRow("unclosed row holds the next row")
            << QStringLiteral("<tr><td></td><td>Full Color</td><td>:</td><td>3</td>") + row(label, QStringLiteral("5"))
            << qint64(5);
        // track merely begins with tr, so it opens no row and the closing tag alone finds nothing.
        QTest::addRow("row start inside a longer tag name")
            << QStringLiteral("<track><td></td><td>Full Color</td><td>:</td><td>3</td></tr>") << qint64(-1);
    }

    void ricohCounter()
    {
        QFETCH(QString, section);
        QFETCH(qint64, count);
        const QMap<QString, QString> sections{{QStringLiteral("Printer"), section}};
        QCOMPARE(findRicohCounter(sections, QStringLiteral("Printer"), QStringLiteral("Full Color")), count);
        QCOMPARE(findRicohCounter(sections, QStringLiteral("Copier"), QStringLiteral("Full Color")), -1);
    }

    void cellText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        QTest::addRow("tags") << QStringLiteral("<b>Full</b> <i class=\"a\">Color</i>") << QStringLiteral("Full Color");
        QTest::addRow("entities") << QStringLiteral("&nbsp;A &amp; B&nbsp;") << QStringLiteral("A & B");
        // &amp; is replaced before &nbsp; and each only once: &amp;nbsp; becomes &nbsp; and then a
        // space that is trimmed away, while &amp;amp; becomes &amp; and stays.
        QTest::addRow("decoded once, in order") << QStringLiteral("&amp;nbsp;&amp;amp;") << QStringLiteral("&amp;");
        // Only the lower-case &amp; and &nbsp; are decoded; other entities and other letter cases
        // stay as written.
        QTest::addRow("other entities kept") << QStringLiteral("&lt;5&gt; &AMP;") << QStringLiteral("&lt;5&gt; &AMP;");
        // A < with no closing > is not a tag and is kept.
        QTest::addRow("unclosed tag kept") << QStringLiteral("a <b c") << QStringLiteral("a <b c");
        QTest::addRow("tag across lines") << QStringLiteral("<span\n>x</span\n>") << QStringLiteral("x");
        QTest::addRow("white space") << QStringLiteral("\n\t :\r\n") << QStringLiteral(":");
    }

    void cellText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(cleanCellText(html), text);
    }

    // The scans must read every page exactly as the patterns do: pages made of
    // shuffled markup pieces, and well-formed pages with pieces dropped in.
    void agreesWithThePatterns()
    {
        // The pieces include near misses for each rule: tag names that only begin with tr, td or
        // script, an attribute holding >, unclosed tags, both quote styles on the heading class,
        // and non-ASCII letters right after a tag name.
        const QStringList pieces{
            QStringLiteral("<tr>"), QStringLiteral("<TR class=a>"), QStringLiteral("</tr>"),
            QStringLiteral("<tr"), QStringLiteral("<track>"), QStringLiteral("<td>"),
            QStringLiteral("<td x='>'>"), QStringLiteral("</td>"), QStringLiteral("</TD>"),
            QStringLiteral("<tdx>"), QStringLiteral(":"), QStringLiteral("Full Color"),
            QStringLiteral("Black &amp; White"), QStringLiteral("Total"), QStringLiteral("12"),
            QStringLiteral("<div class=\"standard\">"), QStringLiteral("<div class='standard"),
            QStringLiteral("<div>"), QStringLiteral("</div>"), QStringLiteral("Copier"),
            QStringLiteral("Printer"), QStringLiteral("Fax"), QStringLiteral("<script>"),
            QStringLiteral("</script>"), QStringLiteral("<style a>"), QStringLiteral("</STYLE>"),
            QStringLiteral("<scripts>"), QStringLiteral(">"), QStringLiteral("<"), QStringLiteral(" "),
            QStringLiteral("\n"), QStringLiteral("&nbsp;"), QString::fromUtf8("<tré>"),
            QString::fromUtf8("<tdé>"), QString::fromUtf8("<scriptя>")};
        const QString wellFormed = page({totalSection, copierSection, printerSection, faxSection()});
        // A fixed seed makes all 3000 rounds repeat exactly when a comparison fails.
        QRandomGenerator random(20240611);
        for (int round = 0; round < 3000; ++round) {
            QString text;
            // Even rounds build a page from 1 to 59 random pieces; odd rounds drop 1 to 3 pieces
            // at random places into the well-formed page.
            if (round % 2 == 0) {
                const int count = random.bounded(1, 60);
                for (int i = 0; i < count; ++i)
                    text += pieces[random.bounded(pieces.size())];
            } else {
                text = wellFormed;
                const int count = random.bounded(1, 4);
                for (int i = 0; i < count; ++i)
                    text.insert(random.bounded(text.size() + 1), pieces[random.bounded(pieces.size())]);
            }
            QCOMPARE(describe(parseRicohCounterPage(text)), describe(reference::parse(text)));
            // The whole text serves as one section, so the row scan is compared on the raw pieces
            // and not only on what section splitting leaves.
            const QMap<QString, QString> sections{{QStringLiteral("s"), text}};
            for (const char *label : {"Full Color", "Total"}) {
                QCOMPARE(findRicohCounter(sections, QStringLiteral("s"), QLatin1String(label)),
                         reference::find(sections, QStringLiteral("s"), QLatin1String(label)));
            }
            QCOMPARE(cleanCellText(text), reference::clean(text));
        }
    }

    void pantumCounters_data()
    {
        QTest::addColumn<QJsonObject>("document");
        QTest::addColumn<QJsonObject>("result");
        const QJsonObject refused;
        // Valid documents give color 350, mono 850 and total 1200; every row except the
        // unknown-name one changes a single thing and must be refused.
        QTest::addRow("print and copy added") << pantum(billingCounters()) << counts(350, 850, 1200);
        QTest::addRow("sums differ") << pantum(billingCounters(199)) << refused;
        auto extra = billingCounters();
        extra.append({QStringLiteral("SCAN_TOTAL_IMPRESSION"), 5});
        QTest::addRow("unknown name ignored") << pantum(extra) << counts(350, 850, 1200);
        // An unknown name given once is ignored, but twice is refused, so duplicates are checked
        // for every name, not just the six billing counters.
        auto repeated = billingCounters();
        repeated.append({QStringLiteral("SCAN_TOTAL_IMPRESSION"), 5});
        repeated.append({QStringLiteral("SCAN_TOTAL_IMPRESSION"), 5});
        QTest::addRow("repeated unknown name") << pantum(repeated) << refused;
        auto fraction = billingCounters();
        // Index 0 is the color print count; a count must be a non-negative whole JSON number, not
        // a fraction, a negative value or text.
        fraction[0].second = 1.5;
        QTest::addRow("fractional count") << pantum(fraction) << refused;
        auto negative = billingCounters();
        negative[0].second = -1;
        QTest::addRow("negative count") << pantum(negative) << refused;
        auto text = billingCounters();
        text[0].second = QStringLiteral("300");
        QTest::addRow("count as text") << pantum(text) << refused;
        auto missing = billingCounters();
        // Index 3 is the black-and-white copy count.
        missing.removeAt(3);
        QTest::addRow("missing name") << pantum(missing) << refused;
        auto huge = billingCounters();
        // Indexes 4 and 5 are the two totals: 9007199254740991 + 1 = 2^53, one past the largest
        // count allowed.
        huge[4].second = 9007199254740991.0;
        huge[5].second = 1;
        QTest::addRow("sum above the largest count") << pantum(huge) << refused;

        // A single non-object entry in an otherwise valid list refuses the whole document.
        QJsonObject notObject = pantum(billingCounters());
        QJsonArray list = notObject.value(QStringLiteral("UsageCounters")).toArray();
        list.append(42);
        notObject.insert(QStringLiteral("UsageCounters"), list);
        QTest::addRow("element not an object") << notObject << refused;
        // Inserting an undefined value removes the key from the object, which yields the
        // flag-missing row; the flag must be the boolean true.
        for (const auto &[name, flag] : {std::pair{"flag false", QJsonValue(false)},
                                         std::pair{"flag as text", QJsonValue(QStringLiteral("true"))},
                                         std::pair{"flag missing", QJsonValue(QJsonValue::Undefined)}}) {
            QJsonObject document = pantum(billingCounters());
            document.insert(QStringLiteral("UsageCounterSupported"), flag);
            QTest::addRow("%s", name) << document << refused;
        }
        // The counter list must be a JSON array; an object in its place is refused, and an empty
        // document has neither the flag nor the list.
        QJsonObject asObject = pantum(billingCounters());
        asObject.insert(QStringLiteral("UsageCounters"), QJsonObject{});
        QTest::addRow("counters as an object") << asObject << refused;
        QTest::addRow("empty document") << QJsonObject{} << refused;
    }

    void pantumCounters()
    {
        QFETCH(QJsonObject, document);
        QFETCH(QJsonObject, result);
        QCOMPARE(describe(parsePantumBillingCounters(document)), expected(result));
    }
};

QTEST_GUILESS_MAIN(TestVendorCounterPages)
#include "tst_vendorcounterpages.moc"
