#pragma once

#include <QString>

namespace kvel {

// Absolute path of the running program (the link behind /proc/self/exe).
QString executablePath();

} // namespace kvel
