#include "tests/support/ChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>

namespace kvel::test {

bool waitForLogText(QProcess &process, const QString &logPath, const QByteArray &text, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        QFile log(logPath);
        if (log.open(QIODevice::ReadOnly) && log.readAll().contains(text))
            return true;
        // The pause before the next look; the process's state learns of its end only
        // in a wait like this one (or in an event loop).
        process.waitForFinished(50);
    }
    return false;
}

void startCommand(QProcess &process, const QStringList &prefix, const QString &program,
                  const QStringList &arguments)
{
    if (prefix.isEmpty())
        process.start(program, arguments);
    else
        process.start(prefix.first(), prefix.mid(1) << program << arguments);
}

void stopProcess(QProcess &process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(graceMs);
    }
}

} // namespace kvel::test
