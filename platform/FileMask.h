#pragma once

#include <sys/types.h>

#include <optional>

namespace kvel {

// The collector creates its databases, keys and locks for its user alone, but
// what it starts on the user's behalf (the settings window, which saves exports
// where the user chooses) must create files as the user's own mask says.

// Sets the owner-only mask (077) and keeps the mask it replaced the first time.
void restrictFileMask();
// The mask the process had before restrictFileMask; none when it never ran.
std::optional<mode_t> userFileMask();

} // namespace kvel
