#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace kvel::test {

// Waits while process runs until the file at logPath holds text; false when the
// process ends or timeoutMs passes first.
bool waitForLogText(const QProcess &process, const QString &logPath, const QByteArray &text, int timeoutMs);

// Asks a running process to end and kills it when it is still there after graceMs.
void stopProcess(QProcess &process, int graceMs);

} // namespace kvel::test
