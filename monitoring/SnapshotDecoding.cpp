/*
 * Decodes one raw poll into the snapshot object. streamReading turns each stream entry into a
 * reading that is available, failed or unsupported, and decodeReadings gathers the model, serial,
 * supplies, counters, status, error bits and alerts. Print counts are built in layers. Every label
 * starts unsupported; a failed counter stream makes them all failed; a single marker may then fill
 * total and mono; a failed model stream makes them all failed again; the Pantum reader and any
 * configured counter OIDs then overwrite labels, in that order. The model, status and error bits
 * decide whether alerts are filtered while idle, and counterProfileId gives stable text for the
 * counter source.
 */
#include "monitoring/SnapshotDecoding.h"

#include "monitoring/PrinterMib.h"
#include "monitoring/RawPoll.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace kvel {

namespace {

// These availability values go into every reading made here; isAvailable and isFailed compare
// against the same words written as literals.
const QString Available = QStringLiteral("available");
const QString Failed = QStringLiteral("failed");
const QString Unsupported = QStringLiteral("unsupported");

// A missing availability field reads as an empty string, so such a reading is neither available
// nor failed.
bool isAvailable(const QJsonObject &reading)
{
    return reading.value(QLatin1String("availability")).toString() == QLatin1String("available");
}

bool isFailed(const QJsonObject &reading)
{
    return reading.value(QLatin1String("availability")).toString() == QLatin1String("failed");
}

// The BM5220ADW lists empty code-0 warnings while idle; its model text is an IEEE 1284
// device ID, so the fields are matched at the start or after a ";".
bool isPantumBm5220(const QString &model)
{
    // The field must also end with ";". For example, "MFG:Pantum;MDL:BM5220ADW;" becomes
    // ";MFG:Pantum;MDL:BM5220ADW;" and matches, while a model name followed by more letters does
    // not.
    const QString id = QLatin1Char(';') + model;
    return id.contains(QLatin1String(";MFG:Pantum;"), Qt::CaseInsensitive)
        && (id.contains(QLatin1String(";MDL:BM5220ADW;"), Qt::CaseInsensitive)
            || id.contains(QLatin1String(";MDL:BM5220ADW series;"), Qt::CaseInsensitive));
}

// The error state is an OCTET STRING; anything else means the answer cannot be trusted.
QJsonObject checkedBitsEntry(QJsonObject entry)
{
    // If any value's Octets field is missing or is not a string, the whole entry is marked
    // incomplete, so streamReading reports the bits as failed and never decodes them.
    const QJsonObject values = entry.value(rawpoll::Values).toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!it.value().toObject().value(rawpoll::Octets).isString()) {
            entry.insert(rawpoll::Complete, false);
            break;
        }
    }
    return entry;
}

// One print count read from the OID that the printer's configuration names.
QJsonObject mappedCount(const QJsonObject &streams, const QJsonObject &counterOids,
                        const QString &label, const QString &oid, const QString &attemptedAt)
{
    QJsonObject group = streams.value(rawpoll::mappedStream(label)).toObject();
    const QJsonObject values = group.value(rawpoll::Values).toObject();
    // Cases: values {1.2.3: 42} with oid 1.2.3 give 42. Values holding only 1.2.4 give an
    // undefined count beside non-empty values, so the group is marked incomplete and reads as
    // failed. Empty values stay complete and read as unsupported.
    const QJsonValue count = values.value(oid);
    // A wrong type, or an answer for some other OID, is no count of this label.
    if ((!count.isUndefined() && !isSafeCount(count)) || (count.isUndefined() && !values.isEmpty()))
        group.insert(rawpoll::Complete, false);
    // When the configuration has no unit, unit is JSON null, so the reading always carries both
    // keys.
    const QJsonValue unit = counterOids.contains(QLatin1String("unit"))
        ? counterOids.value(QLatin1String("unit"))
        : QJsonValue(QJsonValue::Null);
    // allowEmpty is false, so a group the printer answered with nothing reads as unsupported.
    return streamReading(
        group, attemptedAt,
        [&](const QJsonObject &) {
            return QJsonObject{{QStringLiteral("value"), count}, {QStringLiteral("unit"), unit}};
        },
        false);
}

// A single marker is the whole printer's counter.
void singleMarkerCounts(const QJsonObject &counters, QJsonObject &printCounts,
                        QJsonObject &countSources)
{
    const QJsonArray rows = counters.value(QLatin1String("value")).toArray();
    // Only an available counter table with exactly one row is used; zero or several markers leave
    // the counts untouched.
    if (!isAvailable(counters) || rows.size() != 1)
        return;
    const QJsonObject row = rows.first().toObject();
    // The sources are recorded before the unit check. A single marker that counts in some other
    // unit is still named as the source, while the counts keep their earlier values.
    const QString source = QStringLiteral("marker:") + row.value(QLatin1String("index")).toString();
    countSources.insert(QStringLiteral("mono"), source);
    countSources.insert(QStringLiteral("total"), source);
    const QString unit = row.value(QLatin1String("unit")).toString();
    if (unit != QLatin1String("impressions") && unit != QLatin1String("sheets"))
        return;
    // The total keeps the counter reading's availability and observedAt, with its value replaced
    // by the row's value and unit.
    QJsonObject total = counters;
    total.insert(QStringLiteral("value"),
                 QJsonObject{{QStringLiteral("value"), row.value(QLatin1String("value"))},
                             {QStringLiteral("unit"), unit}});
    printCounts.insert(QStringLiteral("total"), total);
    const QJsonValue process = row.value(QLatin1String("processColorants"));
    const QJsonValue spot = row.value(QLatin1String("spotColorants"));
    // Example: processColorants 1 with spotColorants 0 sets mono equal to total; processColorants
    // 4 sets total only.
    if (process.isDouble() && process.toDouble() == 1 && spot.isDouble() && spot.toDouble() == 0)
        printCounts.insert(QStringLiteral("mono"), total);
}

// The printer's own serial number; a blank one is no answer.
QJsonObject serialReading(const QJsonObject &entry, const QString &attemptedAt)
{
    const QString serial = valueText(entry.value(rawpoll::Values).toObject().value(rawpoll::SerialOid)).trimmed();
    QJsonObject complete = entry;
    // Emptying the values makes streamReading report unsupported for a blank serial. An entry that
    // is incomplete or marked unsupported is still caught first by those checks.
    if (serial.isEmpty())
        complete.insert(rawpoll::Values, QJsonObject());
    return streamReading(complete, attemptedAt, [&serial](const QJsonObject &) { return serial; }, false);
}

QJsonArray diagnosticsOf(const QJsonObject &raw, const QJsonObject &streams)
{
    QJsonArray diagnostics;
    // The limit message is added whether or not the printer was reachable.
    if (raw.value(rawpoll::Limit).toBool(false))
        diagnostics.append(QStringLiteral("SNMP response limit exceeded; some readings are incomplete."));
    // When reachable, one message is added if any standard stream is incomplete, however many are.
    // When unreachable, only the reachability message is added.
    if (raw.value(rawpoll::Reachable).toBool(false)) {
        for (const rawpoll::StandardStream &stream : rawpoll::StandardStreams) {
            if (!streams.value(stream.name).toObject().value(rawpoll::Complete).toBool(false)) {
                diagnostics.append(QStringLiteral("Some SNMP reads failed; earlier readings may be stale."));
                break;
            }
        }
    } else {
        diagnostics.append(QStringLiteral(
            "Unreachable through SNMP. Check address, network access, SNMP enablement and credentials."));
    }
    return diagnostics;
}

} // namespace

QJsonObject streamReading(const QJsonObject &entry, const QString &attemptedAt,
                          const std::function<QJsonValue(const QJsonObject &)> &decode,
                          bool allowEmpty)
{
    // The checks run in this order, so an unsupported mark wins over an incomplete one, and decode
    // only ever sees a complete entry.
    if (entry.value(rawpoll::Unsupported).toBool(false))
        return emptyReading(Unsupported);
    if (!entry.value(rawpoll::Complete).toBool(false))
        return emptyReading(Failed);
    const QJsonObject values = entry.value(rawpoll::Values).toObject();
    // allowEmpty lets an empty answer count as available, with whatever decode makes of no values.
    if (values.isEmpty() && !allowEmpty)
        return emptyReading(Unsupported);
    return QJsonObject{{QStringLiteral("value"), decode(values)},
                       {QStringLiteral("observedAt"), attemptedAt},
                       {QStringLiteral("availability"), Available}};
}

QString jsonQuoted(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // The text is wrapped in a one-element array, serialised, and the brackets cut off. For
    // example, a"b becomes ["a\"b"], and the result is "a\"b".
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString counterProfileId(const QJsonObject &config)
{
    const QJsonObject counterOids = config.value(QLatin1String("counterOids")).toObject();
    QStringList parts;
    // Keys are written in a fixed order and only when present, so the same set-up always gives the
    // same text.
    for (const char *key : {"unit", "color", "mono", "total"}) {
        const QString name = QString::fromLatin1(key);
        if (counterOids.contains(name))
            parts.append(jsonQuoted(name) + QLatin1Char(':') + jsonQuoted(counterOids.value(name).toString()));
    }
    // Example: host Printer.Local, port 161 and counterOids {total: 1.2.3} give
    // ["printer.local",161,{"total":"1.2.3"}]. A missing port gives 0.
    const QString canonical = QLatin1Char('[')
        + jsonQuoted(config.value(QLatin1String("host")).toString().toLower()) + QLatin1Char(',')
        + QString::number(config.value(QLatin1String("port")).toInteger(0)) + QStringLiteral(",{")
        + parts.join(QLatin1Char(',')) + QStringLiteral("}]");
    const QString readingProfile = config.value(QLatin1String("readingProfile")).toString();
    if (readingProfile.isEmpty())
        return canonical;
    // With a reading profile, the canonical text and the profile are hashed together, giving
    // "auto:" followed by 64 hex digits, so a change to either changes the id.
    const QByteArray digest = QCryptographicHash::hash((canonical + QLatin1Char('|') + readingProfile).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QStringLiteral("auto:") + QString::fromLatin1(digest.toHex());
}

Result<QJsonObject> decodeReadings(const QJsonObject &raw)
{
    const QJsonObject config = raw.value(rawpoll::Config).toObject();
    const QString attemptedAt = raw.value(rawpoll::AttemptedAt).toString();
    const QJsonObject streams = raw.value(rawpoll::Streams).toObject();
    // A missing stream gives an empty object with no Complete flag, which streamReading reports as
    // failed.
    const auto stream = [&](QLatin1String name) { return streams.value(name).toObject(); };

    QJsonObject snapshot{{QStringLiteral("printerId"), config.value(QLatin1String("id"))},
                         {QStringLiteral("attemptedAt"), attemptedAt},
                         {QStringLiteral("reachable"), raw.value(rawpoll::Reachable).toBool(false)},
                         {QStringLiteral("counterProfile"), counterProfileId(config)}};

    const QJsonObject model = streamReading(
        stream(rawpoll::ModelStream), attemptedAt,
        [](const QJsonObject &values) { return valueText(values.value(rawpoll::SysDescrOid)); }, false);
    const QJsonObject supplies = streamReading(stream(rawpoll::SuppliesStream), attemptedAt, decodeSupplies, false);
    const QJsonObject counters =
        streamReading(stream(rawpoll::CountersStream), attemptedAt, decodeMarkerCounters, false);
    const QJsonObject status = streamReading(stream(rawpoll::StatusStream), attemptedAt, decodePrinterStatus, false);
    const QJsonObject bits =
        streamReading(checkedBitsEntry(stream(rawpoll::BitsStream)), attemptedAt, decodeErrorBits, false);

    // Filtering only applies when all three readings are available and show a BM5220 model, an
    // Idle status and an empty error-bit list; any failed or unsupported one turns it off.
    const bool idleFilter = isAvailable(model) && isPantumBm5220(model.value(QLatin1String("value")).toString())
        && isAvailable(status) && status.value(QLatin1String("value")).toString() == QLatin1String("Idle")
        && isAvailable(bits) && bits.value(QLatin1String("value")).toArray().isEmpty();
    // allowEmpty is true here, so an alert table with no rows is an available reading rather than
    // unsupported.
    const QJsonObject alerts = streamReading(
        stream(rawpoll::AlertsStream), attemptedAt,
        [idleFilter](const QJsonObject &values) { return decodeAlertTable(values, idleFilter); }, true);

    QJsonObject printCounts;
    QJsonObject countSources;
    const auto setAll = [&](const QString &availability) {
        for (const QLatin1String label : rawpoll::CountLabels)
            printCounts.insert(label, emptyReading(availability));
    };
    // Later steps overwrite earlier ones label by label, so the last step that touches a label
    // decides its reading.
    setAll(Unsupported);
    if (isFailed(counters))
        setAll(Failed);
    // This runs before the model check, so a failed model stream overwrites counts taken from a
    // single marker, while their countSources stay.
    singleMarkerCounts(counters, printCounts, countSources);
    if (isFailed(model))
        setAll(Failed);
    const QJsonObject readerProfile = config.value(QLatin1String("readerProfile")).toObject();
    if (readerProfile.value(QLatin1String("readerId")).toString() == QLatin1String("pantum-snmp"))
        pantumPrintCounts(streams, attemptedAt, printCounts, countSources);
    const QJsonObject counterOids = config.value(QLatin1String("counterOids")).toObject();
    // Configured OIDs are applied last and overwrite both the count and the source for their
    // label; an empty or missing OID leaves the label alone.
    for (const QLatin1String label : rawpoll::CountLabels) {
        const QString oid = counterOids.value(label).toString();
        if (oid.isEmpty())
            continue;
        countSources.insert(label, QStringLiteral("oid:") + oid);
        printCounts.insert(label, mappedCount(streams, counterOids, label, oid, attemptedAt));
    }

    snapshot.insert(QStringLiteral("model"), model);
    snapshot.insert(QStringLiteral("serial"), serialReading(stream(rawpoll::SerialStream), attemptedAt));
    snapshot.insert(QStringLiteral("supplies"), supplies);
    snapshot.insert(QStringLiteral("counters"), counters);
    snapshot.insert(QStringLiteral("status"), status);
    snapshot.insert(QStringLiteral("errors"), QJsonObject{{QStringLiteral("bits"), bits},
                                                          {QStringLiteral("alerts"), alerts}});
    snapshot.insert(QStringLiteral("printCounts"), printCounts);
    snapshot.insert(QStringLiteral("countSources"), countSources);
    snapshot.insert(QStringLiteral("diagnostics"), diagnosticsOf(raw, streams));
    return snapshot;
}

} // namespace kvel
