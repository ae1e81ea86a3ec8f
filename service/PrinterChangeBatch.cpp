/*
 * Gathers printer ids and sends each one once as a "printer.changed" event when a single-shot
 * timer fires, 250 ms after the first id of a batch.
 */
#include "service/PrinterChangeBatch.h"

#include "ipc/IpcServer.h"

#include <QJsonObject>

#include <utility>

namespace kvel {

PrinterChangeBatch::PrinterChangeBatch(IpcServer &server)
    : m_server(server)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(intervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { announce(); });
}

void PrinterChangeBatch::add(const QString &id)
{
    if (!m_ids.contains(id))
        m_ids.append(id);
    // Only an idle timer is started, so later adds keep the first deadline and a steady stream of
    // polls cannot postpone the announcement.
    if (!m_timer.isActive())
        m_timer.start();
}

void PrinterChangeBatch::clear()
{
    m_timer.stop();
    m_ids.clear();
}

void PrinterChangeBatch::announce()
{
    for (const QString &id : std::exchange(m_ids, {}))
        m_server.notify(QStringLiteral("printer.changed"), {{QStringLiteral("id"), id}});
}

} // namespace kvel
