/*
 * Turns stored records into the cells of one report row. reportRow picks a builder by kind:
 * "fleet" and "report" read the printer configuration, its latest snapshot and its open issues,
 * while "history" and "usage" copy fields of an event or a usage row. Snapshot readings are
 * objects with "value", "availability" and "observedAt", and a missing reading reads as an empty
 * object, so the helpers give empty or "Unavailable" text instead of failing. The readiness and
 * status texts both rank reachability, credentials, error readings and issues.
 */
#include "reports/ReportRows.h"

#include "base/Error.h"
#include "core/CredentialsUnavailable.h"
#include "core/IssueRule.h"
#include "reports/CounterMeasures.h"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace kvel {
namespace {

const QLatin1String valueKey("value");
const QLatin1String availabilityKey("availability");
const QLatin1String observedAtKey("observedAt");
const QLatin1String severityKey("severity");
const QLatin1String messageKey("message");
const QLatin1String errorsKey("errors");
const QLatin1String suppliesKey("supplies");
const QLatin1String countersKey("counters");
const QLatin1String statusKey("status");
const QLatin1String modelKey("model");
const QLatin1String critical("critical");
// Joins the items of cells that hold several supplies, counters, messages or notes.
const QString separator = QStringLiteral("; ");

// Only the exact string "available" counts; a missing reading or any other availability, such as
// "failed", reads as not available.
bool isAvailable(const QJsonObject &reading)
{
    return reading.value(availabilityKey) == QLatin1String("available");
}

QJsonObject member(const QJsonObject &object, QLatin1String key)
{
    return object.value(key).toObject();
}

QJsonValue readingValue(const QJsonObject &snapshot, QLatin1String key)
{
    return member(snapshot, key).value(valueKey);
}

// Only a JSON true counts, so a missing member or the string "true" reads as unreachable.
bool isReachable(const QJsonObject &snapshot)
{
    return snapshot.value(QLatin1String("reachable")) == QJsonValue(true);
}

// The issue lists of the snapshot's error readings that are available.
QList<QJsonArray> availableErrorLists(const QJsonObject &snapshot)
{
    QList<QJsonArray> lists;
    const QJsonObject errors = member(snapshot, errorsKey);
    for (auto it = errors.begin(); it != errors.end(); ++it) {
        const QJsonObject reading = it.value().toObject();
        // An error reading that is not available adds nothing, even when it still holds a list.
        if (isAvailable(reading))
            lists.append(reading.value(valueKey).toArray());
    }
    return lists;
}

bool anyCritical(const QJsonArray &issues)
{
    for (const QJsonValue &issue : issues)
        if (issue.toObject().value(severityKey) == critical)
            return true;
    return false;
}

int supplyType(const QJsonObject &supply)
{
    // Gives -1 for a missing or non-numeric type, a fraction or a magnitude of 1e9 or more, which
    // keeps the int conversion in range: 3.0 gives 3, while 3.5 and "3" give -1.
    const QJsonValue type = supply.value(QLatin1String("type"));
    if (!type.isDouble())
        return -1;
    const double number = type.toDouble();
    return std::trunc(number) == number && std::abs(number) < 1e9 ? int(number) : -1;
}

bool isTonerSupply(const QJsonObject &supply)
{
    static const QRegularExpression tonerOrInk(QStringLiteral("toner|ink"),
                                               QRegularExpression::CaseInsensitiveOption);
    const int type = supplyType(supply);
    // Types 3, 5, 6, 21 and 22 count whatever their description says.
    if (type == 3 || type == 5 || type == 6 || type == 21 || type == 22)
        return true;
    // The description decides only when the type is unusable: "Black Toner" counts, "Waste Toner
    // Box" does not, and a known type outside the list never counts even when its description says
    // ink.
    const QString description = supply.value(QLatin1String("description")).toString();
    return type == -1 && tonerOrInk.match(description).hasMatch()
        && !description.contains(QLatin1String("waste"), Qt::CaseInsensitive);
}

QString supplyTexts(const QJsonObject &snapshot, bool reportKind)
{
    const QJsonObject supplies = member(snapshot, suppliesKey);
    // Only the report kind filters to toner and adds " (stale)" to every item when the supplies
    // reading is not available; the fleet kind lists every supply unmarked.
    const QString marker = reportKind && !isAvailable(supplies) ? QStringLiteral(" (stale)") : QString();
    QStringList texts;
    for (const QJsonValue &value : supplies.value(valueKey).toArray()) {
        const QJsonObject supply = value.toObject();
        if (reportKind && !isTonerSupply(supply))
            continue;
        const QJsonValue percent = supply.value(QLatin1String("percent"));
        // A non-numeric percent gives "Black Toner: Unavailable" instead of "Black Toner: 42%".
        const QString level = percent.isDouble() ? cellText(percent) + QLatin1Char('%') : QStringLiteral("Unavailable");
        texts << supply.value(QLatin1String("description")).toString() + QStringLiteral(": ") + level + marker;
    }
    return texts.join(separator);
}

QString counterTexts(const QJsonObject &snapshot)
{
    QStringList texts;
    for (const QJsonValue &value : readingValue(snapshot, countersKey).toArray()) {
        const QJsonObject counter = value.toObject();
        // A counter with value 12345 and index "1" gives "12345 pages (marker 1)"; the index is
        // read as a string, so a numeric index leaves the marker empty.
        texts << cellText(counter.value(valueKey)) + QStringLiteral(" pages (marker ")
                + counter.value(QLatin1String("index")).toString() + QLatin1Char(')');
    }
    return texts.join(separator);
}

QJsonValue observedAt(const QJsonObject &reading)
{
    return reading.value(observedAtKey);
}

QJsonArray fleetRow(const QJsonObject &config, const QJsonObject &latest, const QJsonArray &issues)
{
    // Ten cells; "Not checked" appears only when there is no snapshot, and the last-seen cell is
    // the observedAt of the model reading.
    return {config.value(QLatin1String("name")),
            config.value(QLatin1String("host")),
            readingValue(latest, modelKey),
            latest.isEmpty() ? QJsonValue(QStringLiteral("Not checked")) : latest.value(QLatin1String("reachable")),
            readingValue(latest, statusKey),
            supplyTexts(latest, false),
            counterTexts(latest),
            latest.value(QLatin1String("attemptedAt")),
            observedAt(member(latest, modelKey)),
            issueSummary(issues)};
}

QJsonArray printerReportRow(const QJsonObject &config, const QJsonObject &latest, const QJsonArray &issues,
                            int lowTonerPercent)
{
    const QJsonObject measures = counterMeasures(latest);
    // The supplies cell is "Unavailable" only when the reading's value is not an array; an array
    // of an unavailable reading is still listed, marked stale.
    const bool suppliesListed = readingValue(latest, suppliesKey).isArray();
    return {config.value(QLatin1String("name")),
            config.value(QLatin1String("host")),
            counterCell(measures, QStringLiteral("color")),
            counterCell(measures, QStringLiteral("mono")),
            counterCell(measures, QStringLiteral("total")),
            suppliesListed ? supplyTexts(latest, true) : QStringLiteral("Unavailable"),
            readinessText(latest, issues),
            statusText(latest, issues, lowTonerPercent),
            issueSummary(issues),
            latest.value(QLatin1String("attemptedAt")),
            observedAt(member(measures, QLatin1String("color"))),
            observedAt(member(measures, QLatin1String("mono"))),
            observedAt(member(measures, QLatin1String("total"))),
            observedAt(member(latest, suppliesKey))};
}

QJsonArray historyRow(const QJsonObject &event)
{
    QJsonArray cells;
    // Seven cells in this fixed order; a missing member gives a null cell, which cellText shows as
    // empty.
    for (const char *key : {"printerId", "source", "message", "severity", "firstSeen", "lastSeen", "resolvedAt"})
        cells.append(event.value(QLatin1String(key)));
    return cells;
}

QJsonArray usageRow(const QJsonObject &row)
{
    QStringList notes;
    for (const QJsonValue &note : row.value(QLatin1String("notes")).toArray())
        notes << note.toString();
    return {row.value(QLatin1String("name")), row.value(QLatin1String("period")), row.value(QLatin1String("unit")),
            row.value(QLatin1String("color")), row.value(QLatin1String("mono")), row.value(QLatin1String("total")),
            notes.join(separator)};
}

} // namespace

QString cellText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QString();
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        // Qt's own formatting: the C library's follows the user's locale (12,5 under de_DE).
        return QString::number(value.toDouble(), 'g', 16);
    // Arrays and objects.
    default:
        return QStringLiteral("0");
    }
}

QJsonObject counterMeasures(const QJsonObject &snapshot)
{
    // The three measures come from deriveCounterMeasures; each is turned to JSON for counterCell
    // and the observedAt cells.
    const auto [color, mono, total] = deriveCounterMeasures(CounterReadings::fromSnapshot(snapshot));
    return {{QStringLiteral("color"), color.toJson()},
            {QStringLiteral("mono"), mono.toJson()},
            {QStringLiteral("total"), total.toJson()}};
}

QString counterCell(const QJsonObject &measures, const QString &name)
{
    const QJsonObject measure = measures.value(name).toObject();
    const QJsonValue value = measure.value(valueKey);
    // A measure without a value object, including a missing measure name, shows as "Unavailable".
    if (!value.isObject())
        return QStringLiteral("Unavailable");
    // A value {"value": 1200} whose availability is anything but "available" gives "1200 pages
    // (stale)".
    return cellText(value.toObject().value(valueKey)) + QStringLiteral(" pages")
        + (isAvailable(measure) ? QString() : QStringLiteral(" (stale)"));
}

QString issueSummary(const QJsonArray &issues)
{
    QStringList messages;
    for (const QJsonValue &value : issues) {
        const QJsonObject issue = value.toObject();
        // Only issues that isActionableIssue accepts are listed, in the order given.
        if (isActionableIssue(issue))
            messages << issue.value(messageKey).toString();
    }
    return messages.join(separator);
}

QString readinessText(const QJsonObject &latest, const QJsonArray &issues)
{
    // A poll without credentials never asked the printer: nobody knows whether it answers.
    if (latest.isEmpty() || credentialsWereUnavailable(latest))
        return QStringLiteral("Unavailable");
    if (!isReachable(latest))
        return QStringLiteral("Unreachable");
    // A critical entry in an available error reading outranks everything after it and gives "Not
    // ready".
    for (const QJsonArray &list : availableErrorLists(latest))
        if (anyCritical(list))
            return QStringLiteral("Not ready");
    // A critical issue that no available error reading confirms leaves readiness unknown instead
    // of letting the status reading claim the printer is ready.
    if (anyCritical(issues))
        return QStringLiteral("Unavailable");
    const QJsonObject status = member(latest, statusKey);
    if (!isAvailable(status))
        return QStringLiteral("Unavailable");
    const QJsonValue state = status.value(valueKey);
    if (state == QLatin1String("Printing"))
        return QStringLiteral("Printing");
    if (state == QLatin1String("Warm-up"))
        return QStringLiteral("Warming up");
    // Idle alone is not enough: the "bits" error reading must be available and no error reading
    // may have failed, else "Unavailable".
    if (state == QLatin1String("Idle")) {
        const QJsonObject errors = member(latest, errorsKey);
        bool anyFailed = false;
        for (auto it = errors.begin(); it != errors.end(); ++it)
            anyFailed = anyFailed || it.value().toObject().value(availabilityKey) == QLatin1String("failed");
        if (isAvailable(errors.value(QLatin1String("bits")).toObject()) && !anyFailed)
            return QStringLiteral("Ready");
    }
    return QStringLiteral("Unavailable");
}

QString statusText(const QJsonObject &latest, const QJsonArray &issues, int lowTonerPercent)
{
    if (latest.isEmpty())
        return QStringLiteral("Awaiting first check");
    if (credentialsWereUnavailable(latest))
        return QStringLiteral("Credentials needed");
    if (!isReachable(latest))
        return QStringLiteral("Offline");

    // Issues come first, then the entries of available error readings; every one of them is
    // checked with the same actionable test.
    const QList<QJsonArray> errorLists = availableErrorLists(latest);
    QList<QJsonObject> candidates;
    for (const QJsonValue &issue : issues)
        candidates.append(issue.toObject());
    for (const QJsonArray &list : errorLists)
        for (const QJsonValue &entry : list)
            candidates.append(entry.toObject());

    bool warning = false;
    for (const QJsonObject &candidate : candidates) {
        if (!isActionableIssue(candidate))
            continue;
        // The first actionable critical candidate ends the search with "Error", even after
        // warnings have been seen.
        if (candidate.value(severityKey) == critical)
            return QStringLiteral("Error");
        warning = true;
    }
    const QJsonObject supplies = member(latest, suppliesKey);
    // Low toner is checked only when the supplies reading is available and no warning was found;
    // only types 3 and 21 count, and equality is low: with lowTonerPercent 15, 15% warns and 16%
    // does not.
    if (!warning && isAvailable(supplies)) {
        for (const QJsonValue &value : supplies.value(valueKey).toArray()) {
            const QJsonObject supply = value.toObject();
            const int type = supplyType(supply);
            const QJsonValue percent = supply.value(QLatin1String("percent"));
            if ((type == 3 || type == 21) && percent.isDouble() && percent.toDouble() <= lowTonerPercent)
                warning = true;
        }
    }
    if (warning)
        return QStringLiteral("Warning");
    // Sleep is looked for only after errors and warnings, so a sleeping printer that is low on
    // toner shows "Warning".
    for (const QJsonArray &list : errorLists)
        for (const QJsonValue &entry : list)
            if (isSleepState(entry.toObject()))
                return QStringLiteral("Sleeping");
    // A readiness of "Not ready" or "Unavailable" ends as "Unknown" here.
    const QString readiness = readinessText(latest, issues);
    if (readiness == QLatin1String("Ready") || readiness == QLatin1String("Printing")
        || readiness == QLatin1String("Warming up"))
        return readiness;
    return QStringLiteral("Unknown");
}

QJsonArray reportRow(const QString &kind, const QJsonObject &record, const QJsonObject &latest,
                     const QJsonArray &issues, int lowTonerPercent)
{
    if (kind == QLatin1String("fleet"))
        return fleetRow(record, latest, issues);
    if (kind == QLatin1String("report"))
        return printerReportRow(record, latest, issues, lowTonerPercent);
    if (kind == QLatin1String("history"))
        return historyRow(record);
    if (kind == QLatin1String("usage"))
        return usageRow(record);
    throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid report kind")};
}

} // namespace kvel
