/*
 * Loads the settings UI library beside the executable and calls its kvelSettingsMain with a
 * rebuilt argv.
 */
#include "service/SettingsWindowEntry.h"

#include "platform/ExecutablePath.h"

#include <QFileInfo>
#include <QLibrary>

#include <cstdio>
#include <vector>

namespace kvel {

int runSettingsWindow(int argc, char **argv)
{
    const QString program = executablePath();
    if (program.isEmpty())
        return 2;
    using Entry = int (*)(int, char **);
    QLibrary library(QFileInfo(program).absolutePath() + QStringLiteral("/libkvel-settings-ui.so"));
    const auto entry = reinterpret_cast<Entry>(library.resolve("kvelSettingsMain"));
    if (entry == nullptr) {
        std::fputs("Native settings module could not load\n", stderr);
        return 2;
    }
    // argv[0] is kept and argv[1] dropped, e.g. prog --settings -x becomes prog -x with count 2,
    // then null-terminated.
    std::vector<char *> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    return entry(int(arguments.size()) - 1, arguments.data());
}

} // namespace kvel
