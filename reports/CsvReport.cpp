/*
 * Writes the fleet, report, history and usage CSV reports to a device line by line. writeReport
 * writes the header for the kind, then streams rows from either the usage scan or the database
 * inside one transaction. Each line goes through LineWriter, which checks for cancellation before
 * every line and counts rows and bytes. encodeCsvLine quotes every cell and prefixes text a
 * spreadsheet would read as a formula.
 */
#include "reports/CsvReport.h"

#include "core/IssueRule.h"
#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "reports/ReportRows.h"
#include "reports/Usage.h"

#include <QIODevice>
#include <QRegularExpression>

#include <sqlite3.h>

#include <limits>

namespace kvel {
namespace {

// Used when the settings give no usable low toner percent, and for history rows.
constexpr int defaultLowTonerPercent = 20;

Error invalidKind()
{
    return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid report kind")};
}

// Streams lines into the device, counting rows and bytes; the cancel check runs
// before every line.
class LineWriter {
public:
    LineWriter(QIODevice &device, const CancelCheck &cancelled)
        : m_device(device)
        , m_cancelled(cancelled)
    {
    }

    // Thrown as a cancelled error, which resultOf in writeReport returns as the result.
    void checkCancelled() const
    {
        if (isCancelled(m_cancelled))
            throw Error{QStringLiteral("cancelled"), QStringLiteral("Export cancelled")};
    }

    // The header line counts toward bytes but not toward rows.
    void header(const QString &kind) { write(reportHeader(kind)); }

    void row(const QJsonArray &cells)
    {
        write(cells);
        ++m_rows;
    }

    QJsonObject result() const { return {{QStringLiteral("rows"), m_rows}, {QStringLiteral("bytes"), m_bytes}}; }

private:
    void write(const QJsonArray &cells)
    {
        checkCancelled();
        const QByteArray line = encodeCsvLine(cells);
        // A short write fails the export, and lines already written stay on the device.
        if (m_device.write(line) != line.size())
            throw Error{QStringLiteral("write-failed"), QStringLiteral("Export could not be written")};
        m_bytes += line.size();
    }

    QIODevice &m_device;
    // Held by reference, so the source's CancelCheck must outlive the writer.
    const CancelCheck &m_cancelled;
    qint64 m_rows = 0;
    qint64 m_bytes = 0;
};

QJsonValue nullableText(const Statement &statement, int column)
{
    // An SQL NULL, such as an open event's resolvedAt, becomes JSON null rather than empty text.
    if (sqlite3_column_type(statement.get(), column) == SQLITE_NULL)
        return QJsonValue::Null;
    return columnText(statement, column);
}

int lowTonerPercent(const Connection &connection)
{
    Statement statement = prepare(connection, "SELECT value FROM settings WHERE id=1");
    // Without a settings row the default of 20 is used.
    if (!step(statement))
        return defaultLowTonerPercent;
    const qint64 percent = parseStoredObject(columnBytes(statement, 0))
                               .value(QLatin1String("lowTonerPercent"))
                               .toInteger(defaultLowTonerPercent);
    // A missing member, or a value outside the int range, also falls back to 20.
    return percent >= std::numeric_limits<int>::min() && percent <= std::numeric_limits<int>::max()
        ? int(percent)
        : defaultLowTonerPercent;
}

// Open actionable events of one printer, newest first.
QJsonArray openIssues(const Connection &connection, const QJsonObject &config, const LineWriter &writer)
{
    Statement statement = prepare(
        connection, "SELECT message,severity FROM events WHERE printerId=? AND resolvedAt IS NULL ORDER BY id DESC");
    bindValue(statement, 1, config.value(QLatin1String("id")).toString());
    QJsonArray issues;
    while (step(statement)) {
        // Checked for each event as well, so a printer with many events does not hold up a cancel.
        writer.checkCancelled();
        const QJsonObject issue{{QStringLiteral("message"), columnText(statement, 0)},
                                {QStringLiteral("severity"), columnText(statement, 1)}};
        if (isActionableIssue(issue))
            issues.append(issue);
    }
    return issues;
}

void writePrinterRows(const Connection &connection, const QString &kind, LineWriter &writer)
{
    const int threshold = lowTonerPercent(connection);
    Statement printers = prepare(connection, "SELECT config,latest FROM printers ORDER BY rowid");
    while (step(printers)) {
        writer.checkCancelled();
        const QJsonObject config = parseStoredObject(columnBytes(printers, 0));
        // A printer with a NULL latest gets an empty object.
        const QJsonObject latest = sqlite3_column_type(printers.get(), 1) == SQLITE_NULL
            ? QJsonObject()
            : parseStoredObject(columnBytes(printers, 1));
        writer.row(reportRow(kind, config, latest, openIssues(connection, config, writer), threshold));
    }
}

void writeHistoryRows(const Connection &connection, LineWriter &writer)
{
    static const char *const names[] = {"printerId", "source", "message", "severity",
                                        "firstSeen", "lastSeen", "resolvedAt"};
    // Grouped by printer, with the newest event first within each group.
    Statement events = prepare(connection, "SELECT printerId,source,message,severity,firstSeen,lastSeen,resolvedAt "
                                           "FROM events ORDER BY printerId,id DESC");
    while (step(events)) {
        writer.checkCancelled();
        QJsonObject event;
        // The seven names are in the same order as the selected columns.
        for (int column = 0; column < 7; ++column)
            event.insert(QLatin1String(names[column]), nullableText(events, column));
        if (isActionableIssue(event))
            writer.row(reportRow(QStringLiteral("history"), event, {}, {}, defaultLowTonerPercent));
    }
}

} // namespace

QJsonArray reportHeader(const QString &kind)
{
    if (kind == QLatin1String("fleet"))
        return {"Name", "Address", "Model", "SNMP reachable", "Status", "Supplies", "Lifetime counters",
                "Last attempt", "Model observed", "Issues"};
    if (kind == QLatin1String("report"))
        return {"Name", "Address", "Color counter", "B&W counter", "Total counter", "Toner levels",
                "Ready to print", "Status", "Errors", "Last checked", "Color observed", "B&W observed",
                "Total observed", "Supplies observed"};
    if (kind == QLatin1String("history"))
        return {"Printer ID", "Source", "Message", "Severity", "First seen", "Last seen", "Resolved"};
    if (kind == QLatin1String("usage"))
        return {"Printer", "Period", "Unit", "Color", "B&W", "Total", "Coverage notes"};
    // An unknown kind throws here, and because the header is the first line, nothing has been
    // written yet.
    throw invalidKind();
}

QByteArray encodeCsvLine(const QJsonArray &cells)
{
    // Text a spreadsheet would read as a formula (or after white space it skips).
    static const QRegularExpression formula(QStringLiteral("^\\s*[=+@-]|^[\\t\\r\\n]"));
    QString line;
    for (qsizetype i = 0; i < cells.size(); ++i) {
        QString text = cellText(cells.at(i));
        // For example, "=SUM(A1)" becomes "'=SUM(A1)", and "  +1" and "-5" get the same
        // apostrophe.
        if (formula.match(text).hasMatch())
            text.prepend(QLatin1Char('\''));
        // Quotes are doubled and every cell is quoted, so commas and line breaks stay inside their
        // cell.
        text.replace(QLatin1Char('"'), QLatin1String("\"\""));
        if (i > 0)
            line += QLatin1Char(',');
        line += QLatin1Char('"') + text + QLatin1Char('"');
    }
    // Each line ends with CRLF and is encoded as UTF-8.
    line += QLatin1String("\r\n");
    return line.toUtf8();
}

Result<QJsonObject> writeReport(const ReportSource &source, const QString &kind, const QJsonObject &filters,
                                QIODevice &device)
{
    return resultOf(reportStorageError(), [&] {
        LineWriter writer(device, source.cancelled);
        writer.header(kind);
        if (kind == QLatin1String("usage")) {
            Usage usage(source.databasePath, source.cancelled, source.workFolder);
            writer.checkCancelled();
            usage.scan(filters, [&](const QJsonObject &row) { writer.row(reportRow(kind, row, {}, {}, 0)); });
        } else {
            Connection connection = openDatabase(source.databasePath, true);
            interruptWhenCancelled(connection, source.cancelled);
            // One transaction, so every query of the report reads the same stored state.
            execute(connection, "BEGIN");
            if (kind == QLatin1String("history"))
                writeHistoryRows(connection, writer);
            else
                writePrinterRows(connection, kind, writer);
            execute(connection, "COMMIT");
        }
        // A cancel that arrives after the last line still fails the export.
        writer.checkCancelled();
        return writer.result();
    });
}

} // namespace kvel
