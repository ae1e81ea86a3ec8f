#pragma once

#include <QObject>

#include <functional>

namespace kvel {

class IpcClient;

// Whether any printer follows the row id `cursor` (the paging cursor of
// "printers.list"): a full page's "hasMore" holds even when nothing follows it.
// `answer` runs only while `context` exists; a look that failed answers true, so
// the way to the next page stays open.
void askPrintersAfter(IpcClient &client, qint64 cursor, QObject *context, std::function<void(bool)> answer);

} // namespace kvel
