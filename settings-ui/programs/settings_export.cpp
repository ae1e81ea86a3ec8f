#include "settings-ui/SettingsEntry.h"

// The one symbol the collector resolves when it runs as the settings window.
extern "C" __attribute__((visibility("default"))) int kvelSettingsMain(int argc, char **argv)
{
    return kvel::settingsMain(argc, argv);
}
