#pragma once

#include "base/Result.h"
#include "reports/ReportSource.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class QIODevice;

namespace kvel {

// Writes one complete CSV report of kind "fleet", "report", "history" or "usage" into
// device, read from one consistent state of printers.sqlite; filters carry the usage
// parameters. {"rows": data lines, "bytes": all bytes written}, or the Error; a failed
// report leaves what it wrote in the device for the caller to discard.
Result<QJsonObject> writeReport(const ReportSource &source, const QString &kind, const QJsonObject &filters,
                                QIODevice &device);

// The header cells of a kind; any other kind throws "invalid-input" / "Invalid report kind".
QJsonArray reportHeader(const QString &kind);

// One CSV line in UTF-8: every cell quoted, quotes doubled, text that a spreadsheet
// would run as a formula guarded by a leading apostrophe, CRLF at the end.
QByteArray encodeCsvLine(const QJsonArray &cells);

} // namespace kvel
