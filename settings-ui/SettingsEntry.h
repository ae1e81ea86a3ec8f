#pragma once

namespace kvel {

// The whole life of a settings window process: options, the connection to the
// collector of the data directory, the window and the event loop. Returns the
// process's exit code.
int settingsMain(int argc, char **argv);

} // namespace kvel
