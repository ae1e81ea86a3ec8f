#pragma once

#include <QApplication>

#include <memory>

namespace kvel {

// The window process's application object. Where Qt cannot start its platform
// the process ends inside this call with exit code 2, the window's failure code,
// instead of Qt's abort: on standard error one line where no display could be
// opened, else Qt's own messages.
std::unique_ptr<QApplication> makeWindowApplication(int &argc, char **argv);

} // namespace kvel
