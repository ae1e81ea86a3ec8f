#pragma once

#include <QCoreApplication>
#include <QString>

namespace kvel {

// The collector's migration mode: reads the channel key from standard input,
// prepares the migration of legacyDir into nativeDir, opens the migration channel,
// announces it on standard output and serves one helper session; the process ends
// 100 ms after the session. Returns the event loop's exit code; throws Error when the
// channel cannot be announced.
int runMigration(QCoreApplication &application, const QString &legacyDir, const QString &nativeDir);

} // namespace kvel
