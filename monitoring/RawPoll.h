#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>

#include <array>

// The raw result of the SNMP phase of one full poll, as the SNMP worker hands it to
// decodeReadings:
//   {"config": object, "attemptedAt": string, "reachable": bool, "limit": bool,
//    "streams": {name: {"values": {dotted OID: value}, "complete": bool, "unsupported": bool}}}
// A value is a JSON number, a dotted OID string, or {"octets": Base64} for every OCTET STRING.
// An absent stream reads as one without values that is neither complete nor unsupported.
namespace kvel::rawpoll {

// Top-level keys.
inline constexpr QLatin1String Config{"config"};
inline constexpr QLatin1String AttemptedAt{"attemptedAt"};
inline constexpr QLatin1String Reachable{"reachable"};
inline constexpr QLatin1String Limit{"limit"};
inline constexpr QLatin1String Streams{"streams"};

// Keys of one stream entry, and of an OCTET STRING value.
inline constexpr QLatin1String Values{"values"};
inline constexpr QLatin1String Complete{"complete"};
inline constexpr QLatin1String Unsupported{"unsupported"};
inline constexpr QLatin1String Octets{"octets"};

// Standard stream names and the OIDs they read.
inline constexpr QLatin1String ModelStream{"model"};
inline constexpr QLatin1String SuppliesStream{"supplies"};
inline constexpr QLatin1String CountersStream{"counters"};
inline constexpr QLatin1String StatusStream{"status"};
inline constexpr QLatin1String BitsStream{"bits"};
inline constexpr QLatin1String AlertsStream{"alerts"};
inline constexpr QLatin1String SerialStream{"serial"};

inline constexpr QLatin1String SysDescrOid{"1.3.6.1.2.1.1.1.0"};
inline constexpr QLatin1String SuppliesOid{"1.3.6.1.2.1.43.11.1.1"};
inline constexpr QLatin1String MarkerOid{"1.3.6.1.2.1.43.10.2.1"};
inline constexpr QLatin1String PrinterStatusOid{"1.3.6.1.2.1.25.3.5.1.1"};
inline constexpr QLatin1String ErrorStateOid{"1.3.6.1.2.1.25.3.5.1.2"};
inline constexpr QLatin1String AlertOid{"1.3.6.1.2.1.43.18.1.1"};
inline constexpr QLatin1String SerialOid{"1.3.6.1.2.1.43.5.1.1.17.1"};

struct StandardStream {
    QLatin1String name;
    QLatin1String rootOid;
    bool scalar;
};

// Every full poll reads these six streams; a failed one is reported in the diagnostics.
inline constexpr std::array<StandardStream, 6> StandardStreams{{
    {ModelStream, SysDescrOid, true},
    {SuppliesStream, SuppliesOid, false},
    {CountersStream, MarkerOid, false},
    {StatusStream, PrinterStatusOid, false},
    {BitsStream, ErrorStateOid, false},
    {AlertsStream, AlertOid, false},
}};

// Read by every full poll as well, but many printers lack it: its failure alone is no
// sign of a poll gone wrong.
inline constexpr StandardStream SerialNumberStream{SerialStream, SerialOid, true};

// "mapped:" + label: the scalar that config "counterOids" names under that label
// ("color", "mono", "total"); only for labels with a non-empty OID.
inline constexpr QLatin1String MappedPrefix{"mapped:"};
inline constexpr std::array<QLatin1String, 3> CountLabels{
    QLatin1String("color"), QLatin1String("mono"), QLatin1String("total")};

// "pantum:" + suffix: the Pantum private scalar PantumOidPrefix + suffix; only for
// printers read by "pantum-snmp".
inline constexpr QLatin1String PantumPrefix{"pantum:"};
inline constexpr QLatin1String PantumOidPrefix{"1.3.6.1.4.1.40093.10.3."};
inline constexpr std::array<QLatin1String, 6> PantumSuffixes{
    QLatin1String("1.2"), QLatin1String("3.1"), QLatin1String("1.3"),
    QLatin1String("3.2"), QLatin1String("1.4"), QLatin1String("3.3")};

inline QString mappedStream(const QString &label) { return MappedPrefix + label; }
inline QString pantumStream(const QString &suffix) { return PantumPrefix + suffix; }
inline QString pantumOid(const QString &suffix) { return PantumOidPrefix + suffix; }

// One stream entry.
inline QJsonObject streamEntry(const QJsonObject &values, bool complete, bool unsupported)
{
    return QJsonObject{{Values, values}, {Complete, complete}, {Unsupported, unsupported}};
}

// The JSON form of an OCTET STRING value.
inline QJsonValue octetsValue(const QByteArray &bytes)
{
    return QJsonObject{{Octets, QString::fromLatin1(bytes.toBase64())}};
}

} // namespace kvel::rawpoll
