#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kvel {

// The pure rules that turn stored records into the cells of one report row. Nothing
// here touches a database, a file or a clock.

// The cells of one data row of kind "fleet", "report", "history" or "usage". record is
// the printer configuration, the stored event or the usage row of the kind; latest
// and issues (open actionable events, newest first) are read by "fleet" and "report".
// Any other kind throws "invalid-input" / "Invalid report kind".
QJsonArray reportRow(const QString &kind, const QJsonObject &record, const QJsonObject &latest,
                     const QJsonArray &issues, int lowTonerPercent);

// Text of one cell: empty for null, strings as they are, "true"/"false", and any other
// value as a number in printf's "%.16g" form with a full stop whatever the locale
// (arrays and objects read as 0).
QString cellText(const QJsonValue &value);

// {"color", "mono", "total"} of a snapshot, each {"value", "availability", "observedAt"}
// whose "value", when set, is {"value": page count, "unit"}.
QJsonObject counterMeasures(const QJsonObject &snapshot);

// "<count> pages", with " (stale)" when the measure is not available; else "Unavailable".
QString counterCell(const QJsonObject &measures, const QString &measure);

// The messages of the actionable issues, joined with "; ".
QString issueSummary(const QJsonArray &issues);

QString readinessText(const QJsonObject &latest, const QJsonArray &issues);
QString statusText(const QJsonObject &latest, const QJsonArray &issues, int lowTonerPercent);

} // namespace kvel
