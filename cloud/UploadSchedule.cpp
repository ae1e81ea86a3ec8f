/*
 * Checks and evaluates the weekly upload window. validateSchedule turns a stored schedule into a
 * normalised copy, nextSyncTime picks a random moment inside the window of the next allowed day,
 * and inUploadWindow tells whether a moment lies inside the window. Each day's wall times become
 * instants through wallTimeInZone, which searches for the UTC instant whose local clock shows the
 * wanted time, so every day gets its own daylight-saving offset. A start or end that the zone
 * skips yields "clock-transition". nextSyncTime validates the schedule itself, while
 * inUploadWindow expects a schedule that validateSchedule has already accepted.
 */
#include "cloud/UploadSchedule.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTime>

#include <cmath>

namespace kvel {
namespace {

// Longer names are refused before any zone lookup is tried.
constexpr int maxTimezoneLength = 100;
// The search looks at offsets 0 (or 1) through 14 from the base day, so at most 15 days; that span
// holds every weekday at least twice.
constexpr int lastSearchDay = 14;
// A fixed offset settles on the second pass: one correction, then a zero delta. Further passes
// cover an offset that changes between guesses near a transition.
constexpr int wallTimePasses = 4;

Error scheduleError(const char *message)
{
    return Error{QStringLiteral("invalid-schedule"), QString::fromLatin1(message)};
}

// Exactly two digits each, from 00:00 to 23:59, so the zero-padded texts sort as the times do and
// can be compared as strings.
bool isMinuteOfDay(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("([01][0-9]|2[0-3]):[0-5][0-9]")));
    return pattern.match(text).hasMatch();
}

// Qt reads a zone name as a path below the zone folder; a name that climbs out of it
// (or starts at the root) is no zone name, whatever file it reaches.
bool isZoneName(const QString &name)
{
    // An empty part rejects a leading or trailing slash and doubled slashes; "." and ".." reject
    // names that walk the folder.
    for (const QStringView part : QStringView(name).split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return QTimeZone(name.toUtf8()).isValid();
}

QTimeZone zoneOf(const QJsonObject &schedule)
{
    return QTimeZone(schedule.value(QStringLiteral("timezone")).toString().toUtf8());
}

// JSON numbers arrive as doubles: 3.0 passes, while 3.5, 0, 8 and the string "3" do not.
bool isWeekday(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double day = value.toDouble();
    return day >= 1 && day <= 7 && day == std::floor(day);
}

// Without a weekdays member every day is allowed; listed values are matched against ISO dayOfWeek,
// which runs from 1 for Monday to 7 for Sunday.
bool allowsDay(const QJsonObject &schedule, const QDate &day)
{
    if (!schedule.contains(QStringLiteral("weekdays")))
        return true;
    for (const QJsonValue &weekday : schedule.value(QStringLiteral("weekdays")).toArray()) {
        if (weekday.toDouble() == day.dayOfWeek())
            return true;
    }
    return false;
}

} // namespace

Result<QJsonObject> validateSchedule(const QJsonObject &schedule)
{
    const QString start = schedule.value(QStringLiteral("start")).toString();
    const QString end = schedule.value(QStringLiteral("end")).toString();
    const QString timezone = schedule.value(QStringLiteral("timezone")).toString();
    // The pattern check comes first, so the text comparison orders times correctly. An equal start
    // and end is refused, and a window can never cross midnight.
    if (!isMinuteOfDay(start) || !isMinuteOfDay(end) || !(start < end))
        return scheduleError("Choose a start time before the end time");
    if (timezone.isEmpty() || timezone.size() > maxTimezoneLength || !isZoneName(timezone))
        return scheduleError("Choose a valid timezone");

    QJsonObject normalised{{QStringLiteral("start"), start},
                           {QStringLiteral("end"), end},
                           {QStringLiteral("timezone"), timezone}};
    if (schedule.contains(QStringLiteral("weekdays"))) {
        const QJsonValue value = schedule.value(QStringLiteral("weekdays"));
        if (!value.isArray() || value.toArray().isEmpty())
            return scheduleError("Choose upload weekdays");
        // Indexed by day number 1..7, with slot 0 unused; a repeat such as [1, 1] is refused
        // rather than collapsed.
        bool seen[8] = {};
        for (const QJsonValue &day : value.toArray()) {
            if (!isWeekday(day) || seen[day.toInt()])
                return scheduleError("Choose distinct upload weekdays");
            seen[day.toInt()] = true;
        }
        // The array is kept as given once every element has passed; input members other than these
        // and revision are dropped.
        normalised.insert(QStringLiteral("weekdays"), value);
    }
    // revision is copied without any check of its type.
    if (schedule.contains(QStringLiteral("revision")))
        normalised.insert(QStringLiteral("revision"), schedule.value(QStringLiteral("revision")));
    return normalised;
}

// Fixed-point search: move the guess by how far its wall time misses the target.
// A skipped wall time makes the guess jump back and forth across the gap.
Result<qint64> wallTimeInZone(const QDate &day, const QString &hhmm, const QTimeZone &zone)
{
    // The wanted wall time is read as if it were UTC, so it can be compared in the same units with
    // the wall time the zone shows for a guess.
    const qint64 target =
        QDateTime(day, QTime::fromString(hhmm, QStringLiteral("HH:mm")), Qt::UTC).toMSecsSinceEpoch();
    qint64 guess = target;
    for (int pass = 0; pass < wallTimePasses; ++pass) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(guess, zone);
        const qint64 wall = QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
        // Example in a zone at UTC+8: target 10:00 first reads as 18:00, so delta is -8 h and the
        // guess becomes 02:00 UTC; the next pass reads 10:00, delta is 0, and that guess is
        // returned.
        const qint64 delta = target - wall;
        guess += delta;
        if (delta == 0)
            return guess;
    }
    // The delta never reached zero, so that wall time does not occur on that day.
    return Error{QStringLiteral("clock-transition"),
                 QStringLiteral("Schedule falls in a timezone clock transition; choose a different window")};
}

Result<QDateTime> nextSyncTime(const QDateTime &now, const QJsonObject &schedule,
                               const std::optional<QDateTime> &after, double random)
{
    auto validated = validateSchedule(schedule);
    if (isError(validated))
        return errorOf(validated);
    const QJsonObject s = std::get<0>(std::move(validated));
    if (!now.isValid() || !std::isfinite(random) || random < 0 || random >= 1)
        return scheduleError("Invalid scheduling time or random source");

    const QTimeZone zone = zoneOf(s);
    const bool hasAfter = after && after->isValid();
    // Counting starts from the later of now and after, so a due time already in the future is
    // never pulled earlier.
    const QDateTime base = hasAfter && *after > now ? *after : now;
    const QDate baseDay = base.toTimeZone(zone).date();
    // The base day is skipped when after already falls on it in the schedule's zone, which allows
    // at most one scheduled sync per local day.
    const int first = hasAfter && after->toTimeZone(zone).date() == baseDay ? 1 : 0;
    const QString start = s.value(QStringLiteral("start")).toString();
    const QString end = s.value(QStringLiteral("end")).toString();

    for (int i = first; i <= lastSearchDay; ++i) {
        const QDate day = baseDay.addDays(i);
        if (!allowsDay(s, day))
            continue;
        // A transition on any allowed day ends the whole search with that error instead of moving
        // on to the next day.
        const auto startMs = wallTimeInZone(day, start, zone);
        const auto endMs = wallTimeInZone(day, end, zone);
        if (isError(startMs))
            return errorOf(startMs);
        if (isError(endMs))
            return errorOf(endMs);
        const qint64 from = std::get<0>(startMs);
        // random scales the window's length: a 10:00–17:00 window with random 0.5 gives 13:30.
        // Because random < 1, the result stays before the end.
        const qint64 candidate = from + qint64(std::floor(double(std::get<0>(endMs) - from) * random));
        // On the base day the chosen point may already have passed; in that case the next allowed
        // day is tried with the same random.
        if (candidate > base.toMSecsSinceEpoch())
            return QDateTime::fromMSecsSinceEpoch(candidate, Qt::UTC);
    }
    return scheduleError("Unable to schedule next sync");
}

bool inUploadWindow(const QDateTime &now, const QJsonObject &schedule)
{
    const QDateTime local = now.toTimeZone(zoneOf(schedule));
    // Compared as HH:mm text, the end minute itself lies outside, so 17:00 is out of a 10:00–17:00
    // window.
    const QString hhmm = local.time().toString(QStringLiteral("HH:mm"));
    return allowsDay(schedule, local.date()) && hhmm >= schedule.value(QStringLiteral("start")).toString()
        && hhmm < schedule.value(QStringLiteral("end")).toString();
}

} // namespace kvel
