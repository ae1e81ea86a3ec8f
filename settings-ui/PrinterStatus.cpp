/*
 * Turns a printer row, either a "printers.list" item or a "printers.get" result reshaped by
 * printerRow(), into a status word and a colour, and picks supply colours and formats reading
 * times. statusText() and statusColour() test the same cases in the same order: paused by the
 * server, credentials needed, no reading, unreachable, then the reported status. A word and its
 * colour therefore come from the same case, up to the last step. Every colour passes through
 * themedColour.
 */
#include "settings-ui/PrinterStatus.h"

#include "base/ReadableText.h"
#include "core/CredentialsUnavailable.h"
#include "settings-ui/Theme.h"

#include <QDateTime>
#include <QJsonObject>
#include <QLocale>
#include <QTimeZone>

namespace kvel {
namespace {

bool pausedByServer(const Json &printer)
{
    const QJsonValue canPoll = printer.value(QStringLiteral("canPoll"));
    // Only an explicit false pauses. A missing or null canPoll does not.
    return canPoll.isBool() && !canPoll.toBool();
}

// A list row of a printer that was never polled carries a summary without a
// time; it is no reading, as the empty snapshot of "printers.get" is not.
bool hasReading(const QJsonObject &snapshot)
{
    const QJsonValue attempted = snapshot.value(QStringLiteral("attemptedAt"));
    // An empty snapshot, or one whose attemptedAt is missing or null, has no reading.
    return !snapshot.isEmpty() && !attempted.isUndefined() && !attempted.isNull();
}

} // namespace

bool needsCredentials(const Json &printer)
{
    // Either the row's credential mode or the snapshot's own flag is enough.
    return printer.value(QStringLiteral("credentialMode")) == QJsonValue(QStringLiteral("unavailable"))
           || credentialsWereUnavailable(printer.value(QStringLiteral("snapshot")).toObject());
}

Json printerRow(const Json &details)
{
    QJsonObject row = details.value(QStringLiteral("config")).toObject();
    // These keys are laid over the config fields. A key missing from the details is inserted as
    // undefined, which QJsonObject drops, so the row simply lacks it.
    for (const char *key : {"snapshot", "canPoll", "credentialMode"})
        row.insert(QLatin1String(key), details.value(QLatin1String(key)));
    return row;
}

QString statusText(const Json &printer)
{
    if (pausedByServer(printer))
        return QStringLiteral("Paused by server");
    if (needsCredentials(printer))
        return QStringLiteral("Credentials needed");
    const QJsonObject snapshot = printer.value(QStringLiteral("snapshot")).toObject();
    if (!hasReading(snapshot))
        return QStringLiteral("Awaiting reading");
    // A missing or null "reachable" counts as offline.
    if (snapshot.value(QStringLiteral("reachable")) != QJsonValue(true))
        return QStringLiteral("Offline · last known");
    const QJsonObject status = snapshot.value(QStringLiteral("status")).toObject();
    const QString availability = status.value(QStringLiteral("availability")).toString();
    if (availability == QLatin1String("unsupported"))
        return QStringLiteral("Status unavailable");
    const QJsonValue value = status.value(QStringLiteral("value"));
    QString text = value.isString() ? readableText(value.toString()) : QStringLiteral("Unknown");
    // Only the first character is raised, so "idle" becomes "Idle". An empty result stays empty.
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    if (availability == QLatin1String("failed"))
        text += QStringLiteral(" · stale");
    return text;
}

QColor statusColour(const Json &printer)
{
    const QJsonObject snapshot = printer.value(QStringLiteral("snapshot")).toObject();
    if (pausedByServer(printer))
        return themedColour("#596574");
    if (needsCredentials(printer))
        return themedColour("#91590c");
    if (!hasReading(snapshot))
        return themedColour("#596574");
    if (snapshot.value(QStringLiteral("reachable")) != QJsonValue(true))
        return themedColour("#a53c32");
    const QJsonObject status = snapshot.value(QStringLiteral("status")).toObject();
    // Any availability other than "available" is grey, including "failed", which statusText()
    // still words with " · stale".
    if (status.value(QStringLiteral("availability")).toString() != QLatin1String("available"))
        return themedColour("#596574");
    const QString word = status.value(QStringLiteral("value")).toString().toLower();
    // The match is a case-insensitive substring test, so "Printing page 2" is green and "Warming
    // up" falls through to amber.
    if (word.contains(QLatin1String("idle")) || word.contains(QLatin1String("ready"))
        || word.contains(QLatin1String("printing")))
        return themedColour("#17664b");
    return themedColour("#91590c");
}

QColor supplyColour(const Json &supply)
{
    const QString description = supply.value(QStringLiteral("description")).toString().toLower();
    // The first match wins in the order cyan, magenta, yellow, and anything else gets the dark
    // colour. "Cyan toner" is cyan.
    if (description.contains(QLatin1String("cyan")))
        return themedColour("#00899f");
    if (description.contains(QLatin1String("magenta")))
        return themedColour("#ad427d");
    if (description.contains(QLatin1String("yellow")))
        return themedColour("#b48b13");
    return themedColour("#3e4b5c");
}

QString formatTime(const QString &isoTime, const QString &timeZone)
{
    const QDateTime instant = QDateTime::fromString(isoTime, Qt::ISODateWithMs);
    // An empty or non-ISO string reads "Not yet recorded".
    if (!instant.isValid())
        return QStringLiteral("Not yet recorded");
    // An empty or unknown zone name falls back to the system zone.
    QTimeZone zone = timeZone.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(timeZone.toUtf8());
    if (!zone.isValid())
        zone = QTimeZone::systemTimeZone();
    const QDateTime local = instant.toTimeZone(zone);
    // Day, month and 12-hour time in the current locale, followed by the zone's abbreviation at
    // that instant.
    return QLocale().toString(local, QStringLiteral("d MMM, h:mm AP")) + QLatin1Char(' ')
           + zone.abbreviation(local);
}

} // namespace kvel
