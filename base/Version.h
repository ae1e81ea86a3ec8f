#pragma once

namespace kvel {

// What "--version" prints, for the collector and its settings window alike.
inline constexpr char versionText[] = "Kvel Inkrow native 0.1.0 (development)";

} // namespace kvel
