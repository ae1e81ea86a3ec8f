#pragma once

#include <QByteArrayView>
#include <QDate>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace kvel {

// Local dates of UTC instants in one time zone, for readings that arrive in time
// order: the offset found for one instant is kept until the zone's next transition,
// so a long run of readings asks the zone once per transition instead of per reading.
class LocalCalendar {
public:
    explicit LocalCalendar(const QTimeZone &zone);

    QDate localDate(qint64 utcMs);
    // The instant at which the local day begins. A midnight that does not exist
    // (clocks moved forward over it) is resolved with the offset in force before the
    // transition; a midnight that occurs twice is its first occurrence.
    qint64 startOfDay(const QDate &date) const;

private:
    QTimeZone m_zone;
    qint64 m_validFrom = 1;
    qint64 m_validUntil = 0;
    int m_offsetMs = 0;
};

// Milliseconds since the epoch of a stored time: the canonical form
// "yyyy-MM-ddTHH:mm:ss.zzzZ" read directly, any other ISO 8601 form through QDateTime.
std::optional<qint64> parseStoredTime(const QString &text);
std::optional<qint64> parseStoredTime(QByteArrayView utf8);

} // namespace kvel
