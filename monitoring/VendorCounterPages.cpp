/*
 * Reads a printer's page counts from two sources, an HTML counter page made of headed sections and
 * a JSON document of named usage counters, and turns each into color, mono and total counts. Any
 * shape it does not expect, including counts that do not add up, gives the same unsupported-layout
 * error. Every scan of the page goes through Finder, a search that remembers its last answer. Each
 * scan keeps one Finder per needle and only asks it at positions that never go back, so each pass
 * reads the markup once. The page path runs from a size check, through removing scripts and
 * styles, finding headings and cutting sections, to looking up labelled rows in those sections.
 */
#include "monitoring/VendorCounterPages.h"

#include "monitoring/PrinterMib.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QStringView>

#include <functional>

namespace kvel {

namespace {

// The page markup is the printer's, so it is read with plain forward scans
// rather than backtracking patterns: a hostile page must not stall the one
// thread that serves every printer. Tag names and attributes compare without
// letter case, cell texts exactly.

const Error unsupportedLayout{"unsupported-layout", "Unsupported printer counter response"};
// This is 2^53 - 1, the largest integer a JSON double holds exactly; larger counts are rejected so
// that counts() stores them without rounding.
constexpr qint64 kMaxSafeCount = 9007199254740991;

// A tag name ends at anything but an ASCII letter, digit or underscore, as the
// word boundary of the page patterns has it: "<scriptä>" opens a script.
bool isWordCharAt(QStringView text, qsizetype at)
{
    if (at >= text.size())
        return false;
    const char16_t c = text[at].unicode();
    return c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z')
        || (c >= u'A' && c <= u'Z');
}

// Where a fixed text next occurs at or after a position, optionally only where
// an extra condition holds. It keeps its last answer: asked with positions that
// never go back, it reads the text once in all, which keeps every scan linear.
class Finder {
public:
    using Accept = std::function<bool(qsizetype)>;

    Finder(QStringView text, QStringView needle, Accept accept = {})
        : m_text(text), m_needle(needle), m_accept(std::move(accept))
    {
    }

    qsizetype from(qsizetype position)
    {
        // A cached hit stays valid for any position from the last one asked up to the hit, because
        // nothing matches in between; with no hit, no later position can match. For example, asked
        // at 10 and found at 40, asking at 25 returns 40 without a scan.
        if (m_asked >= 0 && position >= m_asked && (m_found < 0 || position <= m_found))
            return m_found;
        m_asked = position;
        m_found = position;
        // Every Finder compares case-insensitively, closing tags such as "</td>" included.
        while ((m_found = m_text.indexOf(m_needle, m_found, Qt::CaseInsensitive)) >= 0) {
            if (!m_accept || m_accept(m_found))
                break;
            // A rejected hit moves on by one character, so overlapping occurrences are still
            // tried.
            ++m_found;
        }
        return m_found;
    }

private:
    QStringView m_text;
    QStringView m_needle;
    Accept m_accept;
    qsizetype m_asked = -1;
    qsizetype m_found = -1;
};

// An opening tag name such as "<tr" that is not the start of a longer name.
Finder tagOpening(QStringView text, QStringView name)
{
    // The check accepts "<tr>" or "<tr class" but rejects "<track".
    return Finder(text, name, [text, length = name.size()](qsizetype at) {
        return !isWordCharAt(text, at + length);
    });
}

bool startsAt(QStringView text, qsizetype at, QStringView what)
{
    return text.sliced(at).startsWith(what, Qt::CaseInsensitive);
}

// Drops every script and style element with its content. An element whose
// closing tag never comes stays, as does everything after it.
QString withoutScriptsAndStyles(QStringView page)
{
    struct Kind {
        Finder opening;
        Finder closing;
        qsizetype openingLength;
        qsizetype closingLength;
    };
    // Each length is that of its needle: 7 and 9 for "<script" and "</script>", 6 and 8 for style.
    // Each start lies past the previous one, so every finder here is asked at rising positions.
    Kind kinds[] = {{tagOpening(page, u"<script"), Finder(page, u"</script>"), 7, 9},
                    {tagOpening(page, u"<style"), Finder(page, u"</style>"), 6, 8}};
    Finder tagEnd(page, u">");
    QString kept;
    qsizetype copied = 0;
    qsizetype position = 0;
    for (;;) {
        Kind *next = nullptr;
        qsizetype start = -1;
        for (Kind &kind : kinds) {
            const qsizetype at = kind.opening.from(position);
            if (at >= 0 && (start < 0 || at < start)) {
                start = at;
                next = &kind;
            }
        }
        if (next == nullptr)
            break;
        const qsizetype end = tagEnd.from(start + next->openingLength);
        // With no '>' left, nothing from here on is removed.
        if (end < 0)
            break;
        const qsizetype closing = next->closing.from(end + 1);
        // Without its closing tag this element stays, and the scan moves just past its start, so a
        // later element of the other kind can still be removed.
        if (closing < 0) {
            position = start + 1;
            continue;
        }
        // Text since the last removal is kept, and the element is dropped from its '<' to the end
        // of its closing tag.
        kept += page.sliced(copied, start - copied);
        copied = closing + next->closingLength;
        position = copied;
    }
    kept += page.sliced(copied);
    return kept;
}

struct Heading {
    qsizetype start;
    qsizetype end;
    QString name;
};

// Section headings: <div ... class="standard" ...>name</div>, in page order.
QList<Heading> sectionHeadings(QStringView page)
{
    // The '?' characters are never compared. The check wants a quote at offsets 6 and 15 with
    // "standard" between them, so class="standard" and class='standard' match but class="standard
    // wide" does not.
    static constexpr QStringView classStandard = u"class=?standard?";
    const auto isQuote = [](QChar c) { return c == u'"' || c == u'\''; };
    Finder opening = tagOpening(page, u"<div");
    Finder tagEnd(page, u">");
    Finder textEnd(page, u"<");
    Finder standardClass(page, u"class=", [page, isQuote](qsizetype at) {
        const qsizetype length = classStandard.size();
        return at + length <= page.size() && isQuote(page[at + 6])
            && page.sliced(at + 7, 8).compare(u"standard", Qt::CaseInsensitive) == 0
            && isQuote(page[at + length - 1]);
    });
    QList<Heading> headings;
    qsizetype position = 0;
    for (;;) {
        const qsizetype start = opening.from(position);
        if (start < 0)
            break;
        const qsizetype end = tagEnd.from(start + 4);
        if (end < 0)
            break;
        const qsizetype attribute = standardClass.from(start + 4);
        // The heading text runs to the next '<', which must start "</div>"; a name that holds
        // markup is not a heading.
        const qsizetype nameEnd = textEnd.from(end + 1);
        if (nameEnd < 0)
            break;
        // An attribute found past this tag's '>' belongs to a later tag, so this div is skipped.
        if (attribute < 0 || attribute > end || !startsAt(page, nameEnd, u"</div>")) {
            position = start + 1;
            continue;
        }
        // The heading ends after the six characters of "</div>", and its section body starts
        // there.
        headings.append({start, nameEnd + 6,
                         cleanCellText(page.sliced(end + 1, nameEnd - end - 1).toString())});
        position = nameEnd + 6;
    }
    return headings;
}

// The first four cells of a row's content: <td ...>text</td>, cleaned.
QStringList firstCells(QStringView row)
{
    Finder opening = tagOpening(row, u"<td");
    Finder tagEnd(row, u">");
    Finder closing(row, u"</td>");
    QStringList cells;
    qsizetype position = 0;
    // Four cells are enough for a counter row: an unused first cell, the label, a ':' and the
    // count.
    while (cells.size() < 4) {
        const qsizetype start = opening.from(position);
        if (start < 0)
            break;
        const qsizetype end = tagEnd.from(start + 3);
        if (end < 0)
            break;
        const qsizetype close = closing.from(end + 1);
        if (close < 0)
            break;
        cells.append(cleanCellText(row.sliced(end + 1, close - end - 1).toString()));
        position = close + 5;
    }
    return cells;
}

// A count cell: decimal digits only, at most 2^53 - 1.
qint64 countOf(const QString &cell)
{
    if (cell.isEmpty())
        return -1;
    for (const QChar c : cell) {
        // Only ASCII digits pass, so a sign, a space or "1,234" gives -1.
        if (c < u'0' || c > u'9')
            return -1;
    }
    bool ok = false;
    const qulonglong count = cell.toULongLong(&ok);
    // A value too big for toULongLong fails the conversion and gives -1 as well.
    return ok && count <= qulonglong(kMaxSafeCount) ? qint64(count) : -1;
}

QJsonObject counts(qint64 color, qint64 mono, qint64 total)
{
    // Every caller keeps each count at most kMaxSafeCount, so the doubles are exact.
    return {{QStringLiteral("color"), double(color)},
            {QStringLiteral("mono"), double(mono)},
            {QStringLiteral("total"), double(total)}};
}

} // namespace

QString cleanCellText(const QString &html)
{
    QString text;
    text.reserve(html.size());
    qsizetype position = 0;
    while (position < html.size()) {
        const qsizetype open = html.indexOf(u'<', position);
        const qsizetype close = open < 0 ? -1 : html.indexOf(u'>', open + 1);
        // A '<' with no later '>' ends the stripping, and the rest, that '<' included, is kept as
        // text.
        if (close < 0)
            break;
        text += QStringView(html).sliced(position, open - position);
        position = close + 1;
    }
    text += QStringView(html).sliced(position);
    // &amp; is decoded first, so "&amp;nbsp;" ends up as a space.
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    return text.trimmed();
}

qint64 findRicohCounter(const QMap<QString, QString> &sections, const QString &section,
                        const QString &label)
{
    const auto found = sections.constFind(section);
    if (found == sections.constEnd())
        return -1;
    const QStringView text(*found);
    // A row ends at its first </tr> and may not hold the start of another row.
    Finder rowStart = tagOpening(text, u"<tr");
    // The two finders share a needle but are asked at different positions. One finder would be
    // sent back from end + 1 to start + 1 and would rescan.
    Finder nestedRow = tagOpening(text, u"<tr");
    Finder tagEnd(text, u">");
    Finder rowEnd(text, u"</tr>");
    qint64 count = -1;
    qsizetype position = 0;
    for (;;) {
        const qsizetype start = rowStart.from(position);
        if (start < 0)
            break;
        const qsizetype end = tagEnd.from(start + 3);
        if (end < 0)
            break;
        const qsizetype close = rowEnd.from(end + 1);
        if (close < 0)
            break;
        const qsizetype nested = nestedRow.from(end + 1);
        // Another '<tr' before this row's '</tr>' means the row does not close before the next one
        // starts. The scan retries just past this start, so the inner row is read instead.
        if (nested >= 0 && nested < close) {
            position = start + 1;
            continue;
        }
        position = close + 5;
        const QStringList cells = firstCells(text.sliced(end + 1, close - end - 1));
        // A matching row reads as <tr><td></td><td>Full Color</td><td>:</td><td>1234</td></tr>,
        // with labels compared after cleaning, so "Black &amp; White" matches.
        if (cells.size() < 4 || cells[1] != label || cells[2] != QLatin1String(":"))
            continue;
        // A second matching row makes the label ambiguous, and it fails even when both counts
        // agree.
        if (count >= 0)
            return -1;  // the label is not unique
        count = countOf(cells[3]);
        if (count < 0)
            return -1;
    }
    return count;
}

Result<QJsonObject> parseRicohCounterPage(const QString &page)
{
    // The size is measured in UTF-8 bytes, before any scan.
    if (page.toUtf8().size() > kRicohPageLimit)
        return unsupportedLayout;
    const QString text = withoutScriptsAndStyles(page);
    const QList<Heading> headings = sectionHeadings(text);

    QMap<QString, QString> sections;
    for (qsizetype i = 0; i < headings.size(); ++i) {
        const Heading &heading = headings[i];
        // Duplicate heading names fail rather than one section winning.
        if (sections.contains(heading.name))
            return unsupportedLayout;
        // A section runs from the end of its heading to the start of the next heading, and the
        // last one runs to the end of the page.
        const qsizetype end = i + 1 < headings.size() ? headings[i + 1].start : text.size();
        sections.insert(heading.name, text.sliced(heading.end, end - heading.end));
    }

    // Some models print the total above the first ("Copier") section, labelled
    // plainly "Total".
    QString totalLabel = QStringLiteral("Total Counter");
    if (!sections.contains(QStringLiteral("Total")) && !headings.isEmpty()
        && headings.first().name == QLatin1String("Copier")) {
        // The text before the first heading becomes the Total section.
        sections.insert(QStringLiteral("Total"), text.first(headings.first().start));
        totalLabel = QStringLiteral("Total");
    }

    const qint64 total = findRicohCounter(sections, QStringLiteral("Total"), totalLabel);
    if (total < 0)
        return unsupportedLayout;
    qint64 color = 0;
    qint64 blackAndWhite = 0;
    // All eight Copier and Printer rows must be present, zero counts included.
    for (const QString &section : {QStringLiteral("Copier"), QStringLiteral("Printer")}) {
        for (const QString &label : {QStringLiteral("Full Color"), QStringLiteral("Single Color"),
                                    QStringLiteral("Two-color"), QStringLiteral("Black & White")}) {
            const qint64 count = findRicohCounter(sections, section, label);
            if (count < 0)
                return unsupportedLayout;
            (label == QLatin1String("Black & White") ? blackAndWhite : color) += count;
        }
    }
    const qint64 fax = findRicohCounter(sections, QStringLiteral("Fax"),
                                        QStringLiteral("Black & White"));
    // Example: Copier 100 color and 200 B&W, Printer 50 and 300, Fax 10 give color 150 and mono
    // 510, so total must be 660. Each count is at most 2^53 - 1, so nine of them cannot overflow
    // qint64.
    if (fax < 0 || color + blackAndWhite + fax != total)
        return unsupportedLayout;
    return counts(color, blackAndWhite + fax, total);
}

Result<QJsonObject> parsePantumBillingCounters(const QJsonObject &document)
{
    // The flag must be the JSON value true; a string "true" or the number 1 fails.
    if (document.value(QLatin1String("UsageCounterSupported")) != QJsonValue(true)
        || !document.value(QLatin1String("UsageCounters")).isArray())
        return unsupportedLayout;
    QHash<QString, qint64> byName;
    for (const QJsonValue &element : document.value(QLatin1String("UsageCounters")).toArray()) {
        const QJsonValue name = element.toObject().value(QLatin1String("DomesticName"));
        const QJsonValue count = element.toObject().value(QLatin1String("Count"));
        // A non-object element reads as an empty object with no string name, so the whole document
        // fails.
        if (!name.isString() || !isSafeCount(count) || byName.contains(name.toString()))
            return unsupportedLayout;
        byName.insert(name.toString(), qint64(count.toDouble()));
    }

    qint64 sums[3] = {};
    const char *const kinds[3] = {"COLOR_IMPRESSION", "BW_IMPRESSION", "IMPRESSION"};
    for (int i = 0; i < 3; ++i) {
        for (const char *prefix : {"PRINT_TOTAL_", "COPY_TOTAL_"}) {
            const auto found = byName.constFind(QLatin1String(prefix) + QLatin1String(kinds[i]));
            if (found == byName.constEnd())
                return unsupportedLayout;
            // Each kind is its print plus its copy counter, and a missing one fails the document.
            sums[i] += *found;
        }
        if (sums[i] > kMaxSafeCount)
            return unsupportedLayout;
    }
    const auto [color, mono, total] = sums;
    // Example: color 10 + 5 = 15, B&W 20 + 30 = 50, so the impression counters must sum to 65.
    if (color + mono != total)
        return unsupportedLayout;
    return counts(color, mono, total);
}

} // namespace kvel
