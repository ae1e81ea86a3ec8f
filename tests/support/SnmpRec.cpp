/*
 * Loads a text recording of SNMP variables, one "oid|type|value" per line, where a type ending in
 * 'x' marks a hex-encoded value. Entries are sorted by numeric arcs, so find can binary-search and
 * walkStream can scan each subtree in OID order. Each value is converted to JSON when loaded; one
 * that has no JSON form stays as Undefined. rawPoll answers from the recording: it builds the
 * standard, serial, configured counter and vendor streams into one poll object. withVariable edits
 * recording text directly, keeping its lines in OID order.
 */
#include "tests/support/SnmpRec.h"

#include "monitoring/RawPoll.h"

#include <QFile>
#include <QJsonArray>

#include <algorithm>

namespace kvel::test {

namespace {

// Parts are dotted decimal: an empty or non-numeric part fails, as does a single arc ("1" fails,
// "1.3" passes).
std::optional<QList<quint32>> parseOid(const QString &text)
{
    QList<quint32> arcs;
    for (const QString &part : text.split(QLatin1Char('.'))) {
        bool ok = false;
        const quint32 arc = part.toUInt(&ok, 10);
        if (!ok)
            return std::nullopt;
        arcs.append(arc);
    }
    if (arcs.size() < 2)
        return std::nullopt;
    return arcs;
}

bool hasPrefix(const QList<quint32> &arcs, const QList<quint32> &prefix)
{
    return arcs.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), arcs.begin());
}

// The conversion of the SNMP client's octets mode; undefined for types it refuses and
// for values that do not fit their type (the agent would not send those).
QJsonValue toJson(int type, const QByteArray &bytes)
{
    bool ok = false;
    switch (type) {
    // A signed 32-bit number: "-5" gives -5, while "3000000000" does not fit and gives Undefined.
    case 2: {
        const qint32 number = bytes.toInt(&ok);
        return ok ? QJsonValue(number) : QJsonValue(QJsonValue::Undefined);
    }
    case 4:
        return rawpoll::octetsValue(bytes);
    case 6:
        // An OID value is kept as its text, but only when that text parses as an OID.
        return parseOid(QString::fromLatin1(bytes)) ? QJsonValue(QString::fromLatin1(bytes))
                                                    : QJsonValue(QJsonValue::Undefined);
    case 65:
    case 66:
    case 67: {
        const quint32 number = bytes.toUInt(&ok);
        // Unsigned 32-bit numbers are stored as doubles, which hold them exactly.
        return ok ? QJsonValue(double(number)) : QJsonValue(QJsonValue::Undefined);
    }
    case 70: {
        const quint64 number = bytes.toULongLong(&ok);
        // 9007199254740991 is 2^53-1, the largest integer a double holds exactly; larger 64-bit
        // counters become Undefined.
        return ok && number <= 9007199254740991ULL ? QJsonValue(double(number))
                                                   : QJsonValue(QJsonValue::Undefined);
    }
    default:
        return QJsonValue(QJsonValue::Undefined);
    }
}

} // namespace

QByteArray SnmpRec::withVariable(const QByteArray &text, const QString &oid, const QByteArray &typeAndValue)
{
    // Arc lists compare element by element, so 1.3.6.1.10 sorts after 1.3.6.1.9, unlike in text
    // order.
    const QList<quint32> addedArcs = *parseOid(oid);
    const QByteArray added = oid.toLatin1() + '|' + typeAndValue + '\n';
    QByteArray result;
    bool placed = false;
    // The new line goes before the first line whose OID is greater; an equal OID keeps the old
    // line and adds the new one after it. Comment lines never trigger the insertion, and blank
    // lines are dropped.
    for (const QByteArray &line : text.split('\n')) {
        const auto arcs = parseOid(QString::fromLatin1(line.split('|').first()));
        if (!placed && arcs && addedArcs < *arcs) {
            result += added;
            placed = true;
        }
        if (!line.isEmpty())
            result += line + '\n';
    }
    // When no greater OID exists, the new line goes at the end.
    if (!placed)
        result += added;
    return result;
}

std::optional<SnmpRec> SnmpRec::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1").arg(path);
        return std::nullopt;
    }
    return parse(file.readAll(), error);
}

std::optional<SnmpRec> SnmpRec::parse(const QByteArray &text, QString *error)
{
    SnmpRec rec;
    int lineNumber = 0;
    for (const QByteArray &rawLine : text.split('\n')) {
        ++lineNumber;
        // Trimming also drops a trailing carriage return, so CRLF files parse.
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype first = line.indexOf('|');
        // The value is everything after the second '|', so it may itself contain '|'.
        const qsizetype second = first < 0 ? -1 : line.indexOf('|', first + 1);
        QByteArray type = second < 0 ? QByteArray() : line.mid(first + 1, second - first - 1);
        // Type "4x" with value "0a0b" gives tag 4 and the two bytes 0x0a and 0x0b.
        const bool hex = type.endsWith('x');
        if (hex)
            type.chop(1);
        bool typeOk = false;
        const int tag = type.toInt(&typeOk);
        const QString oid = QString::fromLatin1(line.left(first));
        const auto arcs = parseOid(oid);
        if (second < 0 || !typeOk || !arcs) {
            if (error)
                *error = QStringLiteral("malformed line %1").arg(lineNumber);
            return std::nullopt;
        }
        QByteArray value = line.mid(second + 1);
        if (hex)
            value = QByteArray::fromHex(value);
        // Unconvertible values are kept as entries, so find sees them and the streams can report a
        // failure.
        rec.m_entries.push_back(Entry{*arcs, oid, toJson(tag, value)});
    }
    // stable_sort keeps file order among duplicate OIDs, so lower_bound finds the first one
    // recorded.
    std::stable_sort(rec.m_entries.begin(), rec.m_entries.end(),
                     [](const Entry &a, const Entry &b) { return a.arcs < b.arcs; });
    return rec;
}

const SnmpRec::Entry *SnmpRec::find(const QString &oid) const
{
    const auto arcs = parseOid(oid);
    if (!arcs)
        return nullptr;
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), *arcs,
                                     [](const Entry &entry, const QList<quint32> &key) { return entry.arcs < key; });
    // A match requires exactly equal arcs; a longer OID under this one does not count.
    return it != m_entries.end() && it->arcs == *arcs ? &*it : nullptr;
}

QJsonValue SnmpRec::value(const QString &oid) const
{
    const Entry *entry = find(oid);
    // Here a missing variable and an unconvertible one both give Undefined; scalarStream tells
    // them apart.
    return entry ? entry->value : QJsonValue(QJsonValue::Undefined);
}

// A GET: a missing variable is unsupported, a value without JSON form fails the stream.
QJsonObject SnmpRec::scalarStream(const QString &oid) const
{
    const Entry *entry = find(oid);
    if (!entry)
        return rawpoll::streamEntry({}, false, true);
    if (entry->value.isUndefined())
        return rawpoll::streamEntry({}, false, false);
    // The value is keyed by the OID text as the caller passed it.
    return rawpoll::streamEntry({{oid, entry->value}}, true, false);
}

// A walk: every variable under the root in OID order, cut short (incomplete) by the
// first value that has no JSON form.
QJsonObject SnmpRec::walkStream(const QString &root) const
{
    const QList<quint32> rootArcs = *parseOid(root);
    QJsonObject values;
    for (const Entry &entry : m_entries) {
        if (!hasPrefix(entry.arcs, rootArcs))
            continue;
        // The stream keeps the values gathered before the failing entry.
        if (entry.value.isUndefined())
            return rawpoll::streamEntry(values, false, false);
        // Keys use the recording's own OID text.
        values.insert(entry.oid, entry.value);
    }
    return rawpoll::streamEntry(values, true, false);
}

QJsonObject SnmpRec::rawPoll(const QJsonObject &config, const QString &attemptedAt) const
{
    QJsonObject streams;
    // Scalar standard streams read a single variable; the others walk their subtree.
    for (const rawpoll::StandardStream &stream : rawpoll::StandardStreams)
        streams.insert(stream.name, stream.scalar ? scalarStream(stream.rootOid) : walkStream(stream.rootOid));
    streams.insert(rawpoll::SerialStream, scalarStream(rawpoll::SerialOid));
    // Counter streams appear only for labels whose OID is set and non-empty in the config's
    // counterOids.
    const QJsonObject counterOids = config.value(QLatin1String("counterOids")).toObject();
    for (const QLatin1String label : rawpoll::CountLabels) {
        const QString oid = counterOids.value(label).toString();
        if (!oid.isEmpty())
            streams.insert(rawpoll::mappedStream(label), scalarStream(oid));
    }
    // Vendor streams are added only when the reader profile's readerId matches exactly.
    if (config.value(QLatin1String("readerProfile")).toObject().value(QLatin1String("readerId")).toString()
        == QLatin1String("pantum-snmp")) {
        for (const QLatin1String suffix : rawpoll::PantumSuffixes)
            streams.insert(rawpoll::pantumStream(suffix), scalarStream(rawpoll::pantumOid(suffix)));
    }
    // A poll from a recording always reports the printer as reachable and no limit reached.
    return QJsonObject{{rawpoll::Config, config},
                       {rawpoll::AttemptedAt, attemptedAt},
                       {rawpoll::Reachable, true},
                       {rawpoll::Limit, false},
                       {rawpoll::Streams, streams}};
}

} // namespace kvel::test
