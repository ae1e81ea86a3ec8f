#include "settings-ui/WindowApplication.h"

#include <cstdio>
#include <cstdlib>

namespace kvel {
namespace {

constexpr int windowFailure = 2;

// Qt reports a display it cannot open as a fatal message and then aborts. Nothing
// is open yet that needs an orderly end, so the process leaves at once with a line
// a person can act on. Qt's own warnings on the way there are dropped.
void leaveWithoutDisplay(QtMsgType type, const QMessageLogContext &, const QString &)
{
    if (type != QtFatalMsg)
        return;
    std::fputs("Native settings window could not start: no display could be opened\n", stderr);
    std::_Exit(windowFailure);
}

} // namespace

std::unique_ptr<QApplication> makeWindowApplication(int &argc, char **argv)
{
    const QtMessageHandler previous = qInstallMessageHandler(leaveWithoutDisplay);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    return application;
}

} // namespace kvel
