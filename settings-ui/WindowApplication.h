#pragma once

#include <QApplication>

#include <memory>

namespace kvel {

// The window process's application object. Where no display can be opened the
// process ends inside this call with one line on standard error and exit code 2,
// the window's failure code, instead of Qt's abort.
std::unique_ptr<QApplication> makeWindowApplication(int &argc, char **argv);

} // namespace kvel
