#pragma once

#include <QByteArray>

#include <optional>

namespace kvel {

// The machine's memory state as the system reports it, with a band in between
// in which the caller keeps its last state.
enum class MemoryState { Low, High, Between };

// Reads /proc/meminfo: low below 5 % of MemTotal available, high above 15 %.
// Empty when the file cannot be read or lacks the two fields.
std::optional<MemoryState> systemMemoryState();

// The same rule over the text of a meminfo file.
std::optional<MemoryState> memoryStateFromMeminfo(const QByteArray &meminfo);

} // namespace kvel
