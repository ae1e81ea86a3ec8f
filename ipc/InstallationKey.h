#pragma once

#include "base/Error.h"
#include "core/SecureBytes.h"

#include <QString>

#include <variant>

namespace kvel {

// The 32-byte key shared by the collector and its local clients, kept as the
// credential "installation-ipc" in dataDir + "/ipc-credentials". Only the
// collector's server passes create, replacing a key it cannot read.
std::variant<SecureBytes, Error> loadInstallationKey(const QString &dataDir, bool create);

} // namespace kvel
