#pragma once

// Standard library only: the launcher compiles this file into a program without Qt.
#include <string>

namespace kvel {

// Absolute path of the running program in the file system's bytes: the target of
// /proc/self/exe, so a program started through a symbolic link still gets its own
// folder. Empty when it cannot be read.
std::string ownProgramPath();

} // namespace kvel
