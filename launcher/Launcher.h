#pragma once

#include <string>

namespace kvel {

// "--settings" when an argument is one that the settings window's own command line
// answers ("--version", or beginning with "--smoke-"), else "--open".
std::string collectorMode(int argc, char **argv);

// kvel-collector in the folder of the given program path; empty without a folder.
std::string collectorBeside(const std::string &programPath);

// kvel-launcher ARGS...: runs kvel-collector from the launcher's own folder with the
// mode and ARGS passed on byte for byte, passes SIGTERM, SIGINT, SIGHUP and SIGQUIT on
// to it, and returns its exit code (128 + the signal number when a signal ended it), or
// 2 when it could not be started. "--help" or "-h" among ARGS prints the launcher's own
// help instead and returns 0.
int runLauncher(int argc, char **argv);

} // namespace kvel
