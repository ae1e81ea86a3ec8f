#pragma once

#include "base/Result.h"
#include "ipc/LocalProtocol.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <utility>

namespace kvel {

// The reply callback of a page's request numbered `number` from `counter`, a
// member of the page: the handler runs only while the page exists and the number
// is still the counter's latest, so a reply to a gone page or to a request that
// was superseded (or cut off by a disconnection) is dropped.
template <typename Handler>
Reply latestReply(QObject *page, const quint64 &counter, quint64 number, Handler handler)
{
    return [guard = QPointer<QObject>(page), counter = &counter, number,
            handler = std::move(handler)](Result<QJsonObject> reply) mutable {
        if (!guard.isNull() && *counter == number)
            handler(std::move(reply));
    };
}

} // namespace kvel
