/*
 * Asks for a one-row "printers.list" page after the cursor. Any returned item, or any error,
 * answers true. A QPointer on the context skips the answer once that object is destroyed.
 */
#include "settings-ui/PrintersAfter.h"

#include "ipc/IpcClient.h"

#include <QJsonArray>
#include <QPointer>

namespace kvel {

void askPrintersAfter(IpcClient &client, qint64 cursor, QObject *context, std::function<void(bool)> answer)
{
    client.request(QStringLiteral("printers.list"), {{"cursor", cursor}, {"limit", 1}},
                   [guard = QPointer<QObject>(context), answer = std::move(answer)](Result<QJsonObject> reply) {
        if (!guard.isNull())
            answer(isError(reply) || !std::get<QJsonObject>(reply).value(QStringLiteral("items")).toArray().isEmpty());
    });
}

} // namespace kvel
