#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QJsonObject>
#include <QString>

#include <cstdio>

namespace kvel {

// One compact JSON line, {"result": value} or {"error": {"code", "message"}},
// flushed at once. Returns 1 for an error, 0 for a value.
int writeResultLine(const Result<QJsonObject> &result, FILE *stream);

// The parameters of a local request: all of input up to its end, at most 1 MiB,
// white space only standing for {}. Throws Error "input".
QJsonObject readRequestParameters(QIODevice &input);

// Sends one request to the collector of dataDir on a private event loop and prints
// its outcome as a result line on standard output. The key moves into the client.
// Returns 0 when a result was printed, 1 otherwise; throws Error when the
// connection cannot even be attempted.
int localRequest(QCoreApplication &application, const QString &dataDir, const QString &method,
                 const QJsonObject &params, SecureBytes key);

// "--request": checks the data directory and its key, then reads the parameters
// from standard input and sends the request. Throws Error.
int runRequestMode(QCoreApplication &application, const QString &dataDir, const QString &method);

} // namespace kvel
