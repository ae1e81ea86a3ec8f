#pragma once

// Standard library only: the launcher compiles this file into a program without Qt.
#include <string>

namespace kvel {

// One command-line argument quoted by the Windows command-line parser's rules:
// always wrapped in double quotes, a run of backslashes doubled only where a quote
// or the end follows it, every double quote escaped.
std::wstring quoteWindowsArgument(const std::wstring &argument);

} // namespace kvel
