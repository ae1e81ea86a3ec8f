#pragma once

#include <QJsonArray>

namespace kvel {

// The supplies a summary shows when it keeps at most `limit` of them: toners and inks
// (Printer MIB supply types 3, 5, 6 and 21) first, then the others, each group in the
// list's own order. Some printers number their drums and kits before their toners, and
// a summary in plain index order would leave out the supply people look for.
QJsonArray summarySupplies(const QJsonArray &supplies, qsizetype limit);

} // namespace kvel
