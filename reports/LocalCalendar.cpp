/*
 * Converts UTC milliseconds to local calendar dates in one zone and back, and parses stored
 * timestamps. localDate keeps the offset it found at one instant until the zone's next transition,
 * so instants fed in ascending order seldom query the zone. startOfDay places local midnight by
 * testing the offsets found well before and after a UTC midnight. parseStoredTime reads the fixed
 * 24-character form by position and hands any other text to QDateTime's ISO parser.
 */
#include "reports/LocalCalendar.h"

#include <QDateTime>

#include <limits>

namespace kvel {
namespace {

constexpr qint64 dayMs = 86400000;
constexpr qint64 julianDayOfEpoch = 2440588;
// Wider than any zone's offset from UTC, so the offsets found this far before and
// after a local midnight are those on either side of a transition near it.
constexpr qint64 transitionSearchMs = 36 * 3600000LL;

// Rounds toward negative infinity for a positive divisor: -1 divided by dayMs truncates to 0 and
// is corrected to -1, so an instant just before the epoch lands on the previous day.
qint64 floorDiv(qint64 value, qint64 divisor)
{
    const qint64 quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

QDate dateOfLocalMs(qint64 localMs)
{
    // Julian day 2440588 is 1970-01-01, so local milliseconds map directly to a day count.
    return QDate::fromJulianDay(julianDayOfEpoch + floorDiv(localMs, dayMs));
}

char16_t unit(QChar c)
{
    return c.unicode();
}

char16_t unit(char c)
{
    return char16_t(uchar(c));
}

template <typename Text>
int digits(const Text &text, int at, int count)
{
    // The first non-digit yields -1, which the range checks of the caller reject for the time
    // fields.
    int value = 0;
    for (int i = at; i < at + count; ++i) {
        const char16_t c = unit(text[i]);
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + int(c - u'0');
    }
    return value;
}

// The canonical stored form only: "yyyy-MM-ddTHH:mm:ss.zzzZ", over UTF-16 or UTF-8 text.
template <typename Text>
std::optional<qint64> parseCanonical(const Text &text)
{
    // Only exact length and separator positions are checked here; the digit fields are validated
    // after they are read.
    if (text.size() != 24 || unit(text[4]) != u'-' || unit(text[7]) != u'-' || unit(text[10]) != u'T'
        || unit(text[13]) != u':' || unit(text[16]) != u':' || unit(text[19]) != u'.' || unit(text[23]) != u'Z')
        return std::nullopt;
    const QDate date(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2));
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    const int milli = digits(text, 20, 3);
    // A second of 60 fails here, and parseStoredTime then tries the general ISO parser.
    if (!date.isValid() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59
        || milli < 0)
        return std::nullopt;
    // For example, "1970-01-02T00:00:01.500Z" gives 1 * 86400000 + 1500 = 86401500.
    return (date.toJulianDay() - julianDayOfEpoch) * dayMs + hour * 3600000LL + minute * 60000LL
        + second * 1000LL + milli;
}

std::optional<qint64> parseAnyIso(const QString &text)
{
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

} // namespace

LocalCalendar::LocalCalendar(const QTimeZone &zone)
    : m_zone(zone)
{
}

QDate LocalCalendar::localDate(qint64 utcMs)
{
    // The defaults in the header (from 1, until 0) make the first call always miss; an instant
    // earlier than the cached start also recomputes.
    if (utcMs < m_validFrom || utcMs >= m_validUntil) {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC);
        // offsetFromUtc gives seconds.
        m_offsetMs = m_zone.offsetFromUtc(at) * 1000;
        m_validFrom = utcMs;
        const QTimeZone::OffsetData next = m_zone.nextTransition(at);
        // With no later transition, the cached offset holds for every later instant.
        m_validUntil = next.atUtc.isValid() ? next.atUtc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
    }
    return dateOfLocalMs(utcMs + m_offsetMs);
}

qint64 LocalCalendar::startOfDay(const QDate &date) const
{
    const auto offsetMsAt = [this](qint64 utcMs) {
        return m_zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC)) * 1000LL;
    };
    // The local midnight read as if it were UTC; subtracting a real offset gives the candidate
    // instant.
    const qint64 midnight = (date.toJulianDay() - julianDayOfEpoch) * dayMs;
    const qint64 before = offsetMsAt(midnight - transitionSearchMs);
    const qint64 after = offsetMsAt(midnight + transitionSearchMs);
    const qint64 withBefore = midnight - before;
    const qint64 withAfter = midnight - after;
    // A candidate holds when the zone's offset at that instant is the one used to compute it.
    const bool beforeHolds = offsetMsAt(withBefore) == before;
    const bool afterHolds = offsetMsAt(withAfter) == after;
    // Neither holds inside a gap: the offset before the transition resolves it.
    return beforeHolds || !afterHolds ? withBefore : withAfter;
}

std::optional<qint64> parseStoredTime(const QString &text)
{
    if (const std::optional<qint64> canonical = parseCanonical(QStringView(text)))
        return canonical;
    return parseAnyIso(text);
}

std::optional<qint64> parseStoredTime(QByteArrayView utf8)
{
    if (const std::optional<qint64> canonical = parseCanonical(utf8))
        return canonical;
    return parseAnyIso(QString::fromUtf8(utf8));
}

} // namespace kvel
