#pragma once

namespace kvel {

// "--settings" as the first argument: loads the settings window library from the
// program's own folder and runs its entry with "--settings" taken out of argv.
// Returns its exit code, or 2 when the library or its entry is unavailable.
int runSettingsWindow(int argc, char **argv);

} // namespace kvel
