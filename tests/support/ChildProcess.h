#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kvel::test {

// Waits while process runs until the file at logPath holds text; false as soon as
// the process ends, or when timeoutMs passes first.
bool waitForLogText(QProcess &process, const QString &logPath, const QByteArray &text, int timeoutMs);

// Starts program with its arguments, behind a command prefix when one is given
// (such as {"ip", "netns", "exec", name}, which runs it inside a network namespace).
void startCommand(QProcess &process, const QStringList &prefix, const QString &program,
                  const QStringList &arguments);

// Asks a running process to end and kills it when it is still there after graceMs.
void stopProcess(QProcess &process, int graceMs);

} // namespace kvel::test
