#include "launcher/Launcher.h"

#include "platform/OwnPath.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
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

// The stop signals that reach the launcher (SIGTERM, SIGINT from Ctrl+C, SIGHUP from a
// closed terminal, SIGQUIT from Ctrl+\) are meant for the collector, which stops in
// order on each; the launcher ends after it, with its code. A signal the launcher was
// started with ignored stays ignored and is not passed on.
sigset_t stopSignalsToForward()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&signals, signalNumber);
    }
    return signals;
}

int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);  // as a shell reports it
    return notStarted;
}

// A launcher started with SIGCHLD ignored (as some supervisors and scripts do) would have
// the kernel reap the collector and never hear of its end. The default action queues
// SIGCHLD while it is blocked and leaves reaping to us; the collector inherits it too.
bool hearChildEnd()
{
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    return ::sigaction(SIGCHLD, &byDefault, nullptr) == 0;
}

// Takes the blocked signals one at a time: a stop signal goes on to the collector, and
// its end gives the exit code. The child is reaped here only, and looked for before
// each signal is passed on, so its id is still its own whenever it is signalled.
int forwardUntilExit(pid_t child, const sigset_t &waited)
{
    for (;;) {
        const int signalNumber = ::sigwaitinfo(&waited, nullptr);
        if (signalNumber < 0 && errno == EINTR)
            continue;
        if (signalNumber < 0)
            return notStarted;
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            return exitCodeOf(status);
        if (ended < 0)
            return notStarted;
        if (signalNumber != SIGCHLD)
            ::kill(child, signalNumber);
    }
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

    // Blocked before the start, so that a stop signal arriving at any moment waits for
    // the loop that passes it on; the collector starts with the mask the launcher got.
    // They stay blocked on return: the launcher ends with the collector's code.
    sigset_t waited = stopSignalsToForward();
    sigaddset(&waited, SIGCHLD);
    sigset_t original;
    ::pthread_sigmask(SIG_BLOCK, &waited, &original);
    if (!hearChildEnd())
        return notStarted;

    // The collector gets the standard streams and no other descriptor of ours.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return notStarted;
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return notStarted;
    }
    pid_t child = 0;
    int failed = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (failed == 0)
        failed = ::posix_spawnattr_setsigmask(&attributes, &original);
    if (failed == 0)
        failed = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (failed == 0)
        failed = ::posix_spawn(&child, collector.c_str(), &actions, &attributes, arguments.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? forwardUntilExit(child, waited) : notStarted;
}

} // namespace kvel
