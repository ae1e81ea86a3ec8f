#pragma once

#include "base/Result.h"

#include <QString>

namespace kvel {

// The one canonical form of a printer host wherever hosts are compared: trimmed, an IP
// address in its canonical lower-case text, a host name in lower case. A zone suffix
// ("%") is refused. Errors have the code "invalid-profile".
Result<QString> normalizePrinterHost(const QString &host);

} // namespace kvel
