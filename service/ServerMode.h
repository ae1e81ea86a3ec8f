#pragma once

#include <QCoreApplication>
#include <QString>

namespace kvel {

struct ServerOptions {
    QString dataDir;
    bool headless = false;
    bool open = false;
};

// The long-running collector: builds the server, stores, clients, service and
// lifecycle in order, writes the ready line, runs the event loop and tears
// everything down in reverse. Throws Error on a failed start.
int runServer(QCoreApplication &application, const ServerOptions &options);

} // namespace kvel
