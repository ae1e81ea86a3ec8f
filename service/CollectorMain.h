#pragma once

namespace kvel {

// The whole of kvel-collector: picks the mode from the command line (settings
// window, version, runtime information, migration, request or server), runs it
// and returns its exit code.
int collectorMain(int argc, char **argv);

} // namespace kvel
