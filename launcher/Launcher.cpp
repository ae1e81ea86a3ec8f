#include "launcher/Launcher.h"

#include "platform/OwnPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace kvel {

namespace {

constexpr int notStarted = 2;

constexpr char helpText[] = R"(Usage: kvel-launcher [options]
Starts kvel-collector from this program's folder with --open and the options given,
and exits with its exit code: the collector starts on its data directory and opens
its settings window, or asks the collector already running there to show it.

Options:
  --data-dir <directory>  The collector's data directory (else $KVEL_DATA_DIR, else
                          "Kvel Inkrow Native" in the user's data folder)
  --headless              Run the collector without a tray icon
  --version               Show the version
  -h, --help              Show this help
Other options go to kvel-collector as they are (see kvel-collector --help).
)";

bool isHelpRequest(const char *argument)
{
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

bool isSettingsWindowRequest(const char *argument)
{
    return std::strcmp(argument, "--version") == 0 || std::strncmp(argument, "--smoke-", 8) == 0;
}

int waitForExit(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return notStarted;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);  // as a shell reports it
    return notStarted;
}

} // namespace

std::string collectorMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (isSettingsWindowRequest(argv[i]))
            return "--settings";
    }
    return "--open";
}

std::string collectorBeside(const std::string &programPath)
{
    const std::size_t slash = programPath.rfind('/');
    if (slash == std::string::npos)
        return {};
    return programPath.substr(0, slash + 1) + "kvel-collector";
}

int runLauncher(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (isHelpRequest(argv[i])) {
            std::fputs(helpText, stdout);
            return 0;
        }
    }
    std::string collector = collectorBeside(ownProgramPath());
    if (collector.empty())
        return notStarted;
    std::string mode = collectorMode(argc, argv);
    // Passed on as they came: no shell, no quoting, no search of PATH.
    std::vector<char *> arguments{collector.data(), mode.data()};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);

    // The collector gets the standard streams and no other descriptor of ours.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return notStarted;
    pid_t child = 0;
    int failed = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (failed == 0)
        failed = ::posix_spawn(&child, collector.c_str(), &actions, nullptr, arguments.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? waitForExit(child) : notStarted;
}

} // namespace kvel
