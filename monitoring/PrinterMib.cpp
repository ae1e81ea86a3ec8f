/*
 * Turns the values of an SNMP poll into printer readings: supply levels and percentages, marker
 * life counters, device status text, issues from error-state bits and the alert table, and print
 * counts from the streams that pantumCount reads. Walked values arrive as one JSON object keyed by
 * full dotted OID. tableRows splits each key into a column number and a row index and groups the
 * cells by row. rowIndexLess orders rows and single columns numerically, arc by arc, so every list
 * comes out in row order. valueText turns strings, base64 octet objects and numbers into bounded
 * text. Each issue carries a key made from its row and code, a message, and a severity of critical
 * or warning.
 */
#include "monitoring/PrinterMib.h"

#include "base/PrinterText.h"
#include "core/TextCut.h"
#include "monitoring/RawPoll.h"
#include "monitoring/Reading.h"

#include <QByteArray>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace kvel {

namespace {

// Upper bound on any text valueText returns.
constexpr qsizetype MaxTextLength = 4096;
// isSafeCount refuses counts above this bound.
constexpr double MaxSafeCount = 9007199254740991.0;
// Counts from pantumCount above the 32-bit maximum are refused.
constexpr quint64 MaxPantumCount = 4294967295ULL;

bool isFiniteNumber(const QJsonValue &value)
{
    return value.isDouble() && std::isfinite(value.toDouble());
}

// Missing, non-numeric or infinite values become JSON null, so these output fields hold either a
// number or null.
QJsonValue finiteOrNull(const QJsonValue &value)
{
    return isFiniteNumber(value) ? value : QJsonValue(QJsonValue::Null);
}

bool numberEquals(const QJsonValue &value, double expected)
{
    return value.isDouble() && value.toDouble() == expected;
}

// With 16 significant digits, whole numbers print without a fraction or exponent: 42.0 gives "42",
// but 1e17 gives "1e+17". Alert codes go through this into issue keys.
QString numberText(double number)
{
    return QString::number(number, 'g', 16);
}

// Anything without a string "octets" member yields empty bytes.
QByteArray octetsOf(const QJsonValue &value)
{
    return QByteArray::fromBase64(value.toObject().value(rawpoll::Octets).toString().toLatin1());
}

// The code indexes the table directly. Gaps (0, 10, 12 to 15), codes out of range, fractions and
// non-numbers give "unknown". For example, 7 gives "impressions".
QString markerUnit(const QJsonValue &value)
{
    static constexpr std::array<const char *, 18> names{
        nullptr, "other", "unknown", "ten-thousandths of inches", "micrometers", "characters",
        "lines", "impressions", "sheets", "dot rows", nullptr, "hours", nullptr, nullptr,
        nullptr, nullptr, "feet", "meters"};
    if (!isFiniteNumber(value))
        return QStringLiteral("unknown");
    const double code = value.toDouble();
    if (code < 0 || code >= double(names.size()) || code != std::floor(code) || !names[size_t(code)])
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[size_t(code)]);
}

// Codes 1 to 5 map to texts[code - 1], so 3 gives "Idle". A non-number becomes 0 and falls through
// to "Unknown".
QString statusText(const QJsonValue &value)
{
    static constexpr std::array<const char *, 5> texts{"Other", "Unknown", "Idle", "Printing", "Warm-up"};
    const double code = isFiniteNumber(value) ? value.toDouble() : 0.0;
    if (code != std::floor(code) || code < 1 || code > double(texts.size()))
        return QStringLiteral("Unknown");
    return QString::fromLatin1(texts[size_t(code) - 1]);
}

struct ErrorBit {
    const char *message;
    bool critical;
};

// Indexed by bit position, counted from the most significant bit of the first octet. The critical
// flag picks the severity of the issue.
constexpr std::array<ErrorBit, 15> ErrorBits{{
    {"Low paper", false},
    {"No paper", true},
    {"Low toner", false},
    {"No toner", true},
    {"Door open", true},
    {"Paper jam", true},
    {"Offline", true},
    {"Service requested", true},
    {"Input tray missing", true},
    {"Output tray missing", true},
    {"Marker supply missing", true},
    {"Output nearly full", false},
    {"Output full", true},
    {"Input tray empty", true},
    {"Overdue maintenance", false},
}};

QJsonObject issue(const QString &key, const QString &message, bool critical)
{
    return QJsonObject{{QStringLiteral("key"), key},
                       {QStringLiteral("message"), message},
                       {QStringLiteral("severity"), critical ? QStringLiteral("critical")
                                                             : QStringLiteral("warning")}};
}

// Only ASCII digits count, and an empty part is not a number.
bool isNumber(QStringView part)
{
    return !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Keeps at least one character, so "000" becomes "0".
QStringView withoutLeadingZeros(QStringView digits)
{
    while (digits.size() > 1 && digits.front() == u'0')
        digits = digits.mid(1);
    return digits;
}

// Negative, zero or positive as part a of a row index comes before, with or after b.
int comparePart(QStringView a, QStringView b)
{
    // A numeric part sorts before a non-numeric one.
    const bool numberA = isNumber(a);
    if (numberA != isNumber(b))
        return numberA ? -1 : 1;
    if (numberA) {
        // Sub-identifiers of any length: without leading zeros the shorter is smaller.
        const QStringView digitsA = withoutLeadingZeros(a);
        const QStringView digitsB = withoutLeadingZeros(b);
        // For example, "9" against "10" compares lengths 1 and 2 and gives -1.
        if (digitsA.size() != digitsB.size())
            return digitsA.size() < digitsB.size() ? -1 : 1;
        if (const int order = digitsA.compare(digitsB))
            return order;
    }
    // Non-numeric parts compare as text. Equal numbers written differently also land here, so
    // "007" sorts before "7" and the order stays total.
    return a.compare(b);
}

// The members of one walked column, in the row order of the text after prefixLength
// characters of their names.
std::vector<std::pair<QString, QJsonValue>> columnInRowOrder(const QJsonObject &values, qsizetype prefixLength)
{
    std::vector<std::pair<QString, QJsonValue>> cells;
    // prefixLength includes the dot after the column OID, so each stored name is the bare row
    // index.
    cells.reserve(size_t(values.size()));
    for (auto it = values.begin(); it != values.end(); ++it)
        cells.emplace_back(it.key().mid(prefixLength), it.value());
    // Sorting by rowIndexLess puts "1.10" after "1.9".
    std::sort(cells.begin(), cells.end(), [](const auto &a, const auto &b) { return rowIndexLess(a.first, b.first); });
    return cells;
}

QJsonObject countReading(quint64 count, const QString &attemptedAt)
{
    return QJsonObject{
        {QStringLiteral("value"), QJsonObject{{QStringLiteral("value"), double(count)},
                                              {QStringLiteral("unit"), QStringLiteral("impressions")}}},
        {QStringLiteral("observedAt"), attemptedAt},
        {QStringLiteral("availability"), QStringLiteral("available")}};
}

} // namespace

QString valueText(const QJsonValue &value)
{
    // Booleans, null, arrays and other objects give empty text.
    QString text;
    if (value.isString())
        text = value.toString();
    else if (value.isObject() && value.toObject().value(rawpoll::Octets).isString())
        text = QString::fromUtf8(octetsOf(value));
    else if (value.isDouble())
        text = numberText(value.toDouble());
    return cutText(printerText(text), MaxTextLength);
}

bool rowIndexLess(QStringView a, QStringView b)
{
    // Compares one dot-separated part at a time. For "1.2" against "1.10", the first parts are
    // equal and then "2" against "10" gives -1, so the result is true.
    for (;;) {
        const qsizetype endA = a.indexOf(u'.');
        const qsizetype endB = b.indexOf(u'.');
        if (const int order = comparePart(endA < 0 ? a : a.first(endA), endB < 0 ? b : b.first(endB)))
            return order < 0;
        // Equal so far: the index with fewer parts comes first.
        if (endA < 0 || endB < 0)
            return endA < 0 && endB >= 0;
        a = a.sliced(endA + 1);
        b = b.sliced(endB + 1);
    }
}

// Accepts only non-negative whole numbers up to MaxSafeCount, so 2.5 and -1 are refused.
bool isSafeCount(const QJsonValue &value)
{
    if (!isFiniteNumber(value))
        return false;
    const double number = value.toDouble();
    return number >= 0 && number <= MaxSafeCount && number == std::floor(number);
}

TableRows tableRows(const QJsonObject &values, const QString &prefix)
{
    QHash<QString, QMap<int, QJsonValue>> byIndex;
    const QString start = prefix + QLatin1Char('.');
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString name = it.key();
        if (!name.startsWith(start))
            continue;
        // A key "P.9.1.1" under prefix P gives column 9 and row index "1.1".
        const QStringList parts = name.mid(start.size()).split(QLatin1Char('.'));
        // Names carrying only a column and no row index are skipped.
        if (parts.size() < 2)
            continue;
        bool ok = false;
        int column = parts.first().toInt(&ok, 10);
        // A non-numeric column is filed as column 0.
        if (!ok)
            column = 0;
        // QMap::insert replaces, so a column repeated within one row keeps a single value.
        byIndex[parts.mid(1).join(QLatin1Char('.'))].insert(column, it.value());
    }
    // Ordered once per row rather than on every cell's insertion.
    TableRows rows;
    rows.reserve(size_t(byIndex.size()));
    for (auto row = byIndex.begin(); row != byIndex.end(); ++row)
        rows.emplace_back(row.key(), std::move(row.value()));
    std::sort(rows.begin(), rows.end(), [](const TableRow &a, const TableRow &b) { return rowIndexLess(a.first, b.first); });
    return rows;
}

QJsonArray decodeSupplies(const QJsonObject &values)
{
    QJsonArray supplies;
    for (const auto &[index, columns] : tableRows(values, rawpoll::SuppliesOid)) {
        // Column 6 gives the description. Without one, the row index is used, as in "Supply 1.1".
        QString description = valueText(columns.value(6));
        if (description.isEmpty())
            description = QStringLiteral("Supply ") + index;
        // Column 9 is the level and column 8 the capacity. Each becomes null unless it is a finite
        // number.
        const QJsonValue level = finiteOrNull(columns.value(9));
        const QJsonValue capacity = finiteOrNull(columns.value(8));
        QJsonValue percent(QJsonValue::Null);
        // Negative levels and capacities are the MIB's special values, never a share.
        if (level.isDouble() && capacity.isDouble()) {
            const double l = level.toDouble();
            const double c = capacity.toDouble();
            // Rounds half up: level 30 of 120 gives 25, and 1 of 3 gives 33. A level above
            // capacity, or a capacity of 0, leaves null.
            if (l >= 0 && c > 0 && l <= c)
                percent = std::floor(l / c * 100 + 0.5);
        }
        supplies.append(QJsonObject{{QStringLiteral("index"), index},
                                    {QStringLiteral("description"), description},
                                    {QStringLiteral("type"), finiteOrNull(columns.value(5))},
                                    {QStringLiteral("level"), level},
                                    {QStringLiteral("capacity"), capacity},
                                    {QStringLiteral("percent"), percent}});
    }
    return supplies;
}

QJsonArray decodeMarkerCounters(const QJsonObject &values)
{
    QJsonArray counters;
    for (const auto &[index, columns] : tableRows(values, rawpoll::MarkerOid)) {
        const QJsonValue lifeCount = columns.value(4);
        // The life count comes from column 4. A row without a safe count is left out entirely, not
        // reported as null.
        if (!isSafeCount(lifeCount))
            continue;
        QJsonObject counter{{QStringLiteral("index"), index},
                            {QStringLiteral("value"), lifeCount},
                            {QStringLiteral("unit"), markerUnit(columns.value(3))}};
        // The colorant counts from columns 6 and 7 are added only when they are finite numbers.
        if (isFiniteNumber(columns.value(6)))
            counter.insert(QStringLiteral("processColorants"), columns.value(6));
        if (isFiniteNumber(columns.value(7)))
            counter.insert(QStringLiteral("spotColorants"), columns.value(7));
        counters.append(counter);
    }
    return counters;
}

QString decodePrinterStatus(const QJsonObject &values)
{
    QStringList texts;
    // One text per device in row order, so codes 3 and 4 give "Idle, Printing". No values give an
    // empty string.
    for (const auto &[device, code] : columnInRowOrder(values, QLatin1String(rawpoll::PrinterStatusOid).size() + 1))
        texts.append(statusText(code));
    return texts.join(QStringLiteral(", "));
}

QJsonArray decodeErrorBits(const QJsonObject &values)
{
    QJsonArray issues;
    for (const auto &[row, state] : columnInRowOrder(values, QLatin1String(rawpoll::ErrorStateOid).size() + 1)) {
        // The state must be an octets object. A plain string decodes to no bytes and raises
        // nothing.
        const QByteArray octets = octetsOf(state);
        for (int bit = 0; bit < int(ErrorBits.size()); ++bit) {
            // A state of one octet only checks bits 0 to 7. Bits past the 15th are never read.
            if (bit / 8 >= octets.size())
                break;
            // Octets 0x05 0x00 set bits 5 and 7, which raise "Paper jam" and "Service requested"
            // with keys such as "bits:1:5".
            if (quint8(octets[bit / 8]) & (0x80 >> (bit % 8))) {
                issues.append(issue(QStringLiteral("bits:%1:%2").arg(row).arg(bit),
                                    QString::fromLatin1(ErrorBits[size_t(bit)].message),
                                    ErrorBits[size_t(bit)].critical));
            }
        }
    }
    return issues;
}

QJsonArray decodeAlertTable(const QJsonObject &values, bool idleFilter)
{
    QJsonArray issues;
    for (const auto &[index, columns] : tableRows(values, rawpoll::AlertOid)) {
        // Column 2 is the severity, column 7 the code and column 8 the description.
        const QJsonValue severityLevel = columns.value(2);
        const QJsonValue alertCode = columns.value(7);
        const QJsonValue descriptionValue = columns.value(8);
        const QString description = valueText(descriptionValue);
        // With idleFilter set, a row with code 0, severity 4 or 5, and a present description that
        // trims to empty or "0" is dropped.
        if (idleFilter && numberEquals(alertCode, 0)
            && (numberEquals(severityLevel, 4) || numberEquals(severityLevel, 5))
            && (descriptionValue.isString() || descriptionValue.isObject())) {
            const QString trimmed = description.trimmed();
            if (trimmed.isEmpty() || trimmed == QLatin1String("0"))
                continue;
        }
        // The code goes into the key as numberText output, so 12.0 becomes "12". A non-number
        // becomes "unknown".
        const QString code = isFiniteNumber(alertCode) ? numberText(alertCode.toDouble())
                                                       : QStringLiteral("unknown");
        QString message = description;
        if (message.isEmpty()) {
            // Without a description the message names the code, for example "Printer alert 12", or
            // the row index when the code is unknown.
            message = QStringLiteral("Printer alert ")
                + (code == QLatin1String("unknown") ? index : code);
        }
        // Only severity 3 is critical. Every other level, missing ones included, becomes a
        // warning.
        issues.append(issue(QStringLiteral("alert:") + index + QLatin1Char(':') + code, message,
                            numberEquals(severityLevel, 3)));
    }
    return issues;
}

std::optional<quint64> pantumCount(const QJsonObject &streams, const QString &suffix)
{
    const QJsonObject entry = streams.value(rawpoll::pantumStream(suffix)).toObject();
    // A stream that did not complete, or that is marked unsupported, gives no count.
    if (!entry.value(rawpoll::Complete).toBool(false) || entry.value(rawpoll::Unsupported).toBool(false))
        return std::nullopt;
    const QJsonValue value = entry.value(rawpoll::Values).toObject().value(rawpoll::pantumOid(suffix));
    // A count must be whole, non-negative and within 32 bits.
    if (!isSafeCount(value) || value.toDouble() > double(MaxPantumCount))
        return std::nullopt;
    return quint64(value.toDouble());
}

std::optional<quint64> pantumTotal(const QJsonObject &streams, const QString &totalSuffix,
                                   const QString &firstPart, const QString &secondPart,
                                   const QString &kind, QString &source)
{
    if (const auto total = pantumCount(streams, totalSuffix))
        return total;
    const QJsonObject entry = streams.value(rawpoll::pantumStream(totalSuffix)).toObject();
    // Only a printer without the total may have it summed; a total that failed to read
    // must not be replaced by its parts.
    if (!entry.value(rawpoll::Unsupported).toBool(false))
        return std::nullopt;
    // Appended before the parts are read, so the text records the fallback even when a part is
    // missing. When both totals fall back, the text ends with ":print-components:copy-components".
    source += QLatin1Char(':') + kind + QStringLiteral("-components");
    const auto first = pantumCount(streams, firstPart);
    const auto second = pantumCount(streams, secondPart);
    if (!first || !second)
        return std::nullopt;
    // Each part is at most 32 bits, so their sum cannot overflow quint64.
    return *first + *second;
}

void pantumPrintCounts(const QJsonObject &streams, const QString &attemptedAt,
                       QJsonObject &printCounts, QJsonObject &countSources)
{
    struct Kind {
        QLatin1String label, printSuffix, copySuffix;
    };
    // Color adds print 1.3 and copy 3.2; mono adds print 1.4 and copy 3.3.
    for (const Kind &kind : {Kind{QLatin1String("color"), QLatin1String("1.3"), QLatin1String("3.2")},
                             Kind{QLatin1String("mono"), QLatin1String("1.4"), QLatin1String("3.3")}}) {
        // The source is recorded even when the reading fails.
        countSources.insert(kind.label, QStringLiteral("pantum:print+copy:") + kind.label);
        const auto print = pantumCount(streams, kind.printSuffix);
        const auto copy = pantumCount(streams, kind.copySuffix);
        // If either count is missing, the reading is an empty one marked "failed" rather than a
        // partial sum.
        printCounts.insert(kind.label, print && copy ? countReading(*print + *copy, attemptedAt)
                                                     : emptyReading(QStringLiteral("failed")));
    }
    // Both pantumTotal calls share this source text, so a fallback taken by either one shows up in
    // the recorded total source.
    QString source = QStringLiteral("pantum:print+copy:total");
    // The print total is 1.2 or else 1.3 plus 1.4; the copy total is 3.1 or else 3.2 plus 3.3.
    const auto print = pantumTotal(streams, QStringLiteral("1.2"), QStringLiteral("1.3"),
                                   QStringLiteral("1.4"), QStringLiteral("print"), source);
    const auto copy = pantumTotal(streams, QStringLiteral("3.1"), QStringLiteral("3.2"),
                                  QStringLiteral("3.3"), QStringLiteral("copy"), source);
    countSources.insert(QStringLiteral("total"), source);
    printCounts.insert(QStringLiteral("total"),
                       print && copy ? countReading(*print + *copy, attemptedAt) : emptyReading(QStringLiteral("failed")));
}

} // namespace kvel
