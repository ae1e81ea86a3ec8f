#pragma once

#include <QStringList>
#include <QTimer>

namespace kvel {

class IpcServer;

// Announces polled printers to the windows as "printer.changed" {"id"} events, a
// quarter second's worth at a time: written together, they wake a window once
// instead of once per printer, whatever page it shows.
class PrinterChangeBatch {
public:
    static constexpr int intervalMs = 250;

    explicit PrinterChangeBatch(IpcServer &server);
    PrinterChangeBatch(const PrinterChangeBatch &) = delete;
    PrinterChangeBatch &operator=(const PrinterChangeBatch &) = delete;

    // A printer polled twice before the batch goes out is announced once.
    void add(const QString &id);
    // Drops what was not announced yet.
    void clear();

private:
    void announce();

    IpcServer &m_server;
    QTimer m_timer;
    QStringList m_ids;
};

} // namespace kvel
