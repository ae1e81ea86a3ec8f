/*
 * Parses CSV bytes with Python's csv module in a python3 child process: the bytes go to its stdin,
 * and the rows come back as JSON and are turned into lists of strings. strict=True makes malformed
 * quoting raise an error. A raised error, a start taking over 30 s, a run taking over 60 s, or
 * output that is not a JSON array all give nullopt. Empty input gives an empty list.
 */
#include "tests/support/PythonCsv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace kvel::test {

std::optional<QList<QStringList>> readCsvWithPython(const QByteArray &bytes)
{
    static const char *const script = "import csv, io, json, sys\n"
                                      "text = io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')\n"
                                      "json.dump(list(csv.reader(text, strict=True)), sys.stdout)\n";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script)});
    if (!python.waitForStarted(30000))
        return std::nullopt;
    python.write(bytes);
    python.closeWriteChannel();
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(python.readAllStandardOutput());
    if (!document.isArray())
        return std::nullopt;
    QList<QStringList> rows;
    for (const QJsonValue &row : document.array()) {
        QStringList cells;
        for (const QJsonValue &cell : row.toArray())
            cells << cell.toString();
        rows << cells;
    }
    return rows;
}

} // namespace kvel::test
