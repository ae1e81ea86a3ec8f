#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

// Decoders of the Printer MIB (RFC 3805), the Host Resources MIB (RFC 2790) printer
// tables and the Pantum private counters. Each takes the "values" object of one stream
// of a raw poll (dotted OID -> number, OID string or {"octets": Base64}) and is a pure
// function: unexpected value types give null members, "unknown" or a dropped row.
namespace kvel {

// The printer's own order of row indexes: part by part, numbers as numbers, so row
// 1.2 comes before 1.10 and before 1.2.1. Parts that are not numbers follow the
// numbers and compare as text; "01" and "1" stay two rows.
bool rowIndexLess(QStringView a, QStringView b);

// A walked table: (row index text, column number -> value) in row index order.
using TableRow = std::pair<QString, QMap<int, QJsonValue>>;
using TableRows = std::vector<TableRow>;

// Printable text of a value (string, octets as UTF-8, number as %.16g), cleaned by
// printerText and cut to 4096 characters.
QString valueText(const QJsonValue &value);

// A whole, finite number from 0 to 2^53 - 1.
bool isSafeCount(const QJsonValue &value);

TableRows tableRows(const QJsonObject &values, const QString &prefix);

QJsonArray decodeSupplies(const QJsonObject &values);
QJsonArray decodeMarkerCounters(const QJsonObject &values);
QString decodePrinterStatus(const QJsonObject &values);
// Every value must be an {"octets": Base64} object (decodeReadings checks that first).
QJsonArray decodeErrorBits(const QJsonObject &values);
// idleFilter drops the empty code-0 warnings that an idle Pantum BM5220ADW always lists.
QJsonArray decodeAlertTable(const QJsonObject &values, bool idleFilter);

// Pantum private counters; streams is the raw poll's "streams" object.
std::optional<quint64> pantumCount(const QJsonObject &streams, const QString &suffix);
std::optional<quint64> pantumTotal(const QJsonObject &streams, const QString &totalSuffix,
                                   const QString &firstPart, const QString &secondPart,
                                   const QString &kind, QString &source);
// Sets "color", "mono" and "total" of printCounts and countSources.
void pantumPrintCounts(const QJsonObject &streams, const QString &attemptedAt,
                       QJsonObject &printCounts, QJsonObject &countSources);

} // namespace kvel
