#include "settings-ui/WindowApplication.h"

#include <QList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kvel {
namespace {

constexpr int windowFailure = 2;

struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};

// Qt's messages while the application object is built, and where they would
// have gone; the handler is a plain function, and only the thread that builds
// the application logs then.
QList<HeldMessage> heldMessages;
QtMessageHandler previousHandler = nullptr;

// A fatal message is passed on as critical: ending the process stays ours.
void passOn(const HeldMessage &message)
{
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
    previousHandler(message.type == QtFatalMsg ? QtCriticalMsg : message.type, context, message.text);
}

// The platform plugins' own words for a display they could not reach.
bool saysNoDisplay(const HeldMessage &message)
{
    return message.text.contains(QLatin1String("could not connect to display"))       // xcb
           || message.text.contains(QLatin1String("Failed to create wl_display"));     // wayland
}

// Qt reports a platform it cannot start as a fatal message and then aborts.
// Nothing is open yet that needs an orderly end, so the process leaves at once
// with the window's failure code: one line a person can act on where no display
// could be opened, else Qt's own reason.
void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    heldMessages.append({type, QByteArray(context.category), text});
    if (type != QtFatalMsg)
        return;
    if (std::any_of(heldMessages.cbegin(), heldMessages.cend(), saysNoDisplay)) {
        std::fputs("Native settings window could not start: no display could be opened\n", stderr);
    } else {
        std::fputs("Native settings window could not start:\n", stderr);
        std::fflush(stderr);
        std::for_each(heldMessages.cbegin(), heldMessages.cend(), passOn);
    }
    std::_Exit(windowFailure);
}

} // namespace

std::unique_ptr<QApplication> makeWindowApplication(int &argc, char **argv)
{
    previousHandler = qInstallMessageHandler(holdMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
    // The window started after all: what Qt said on the way goes out as usual.
    const QList<HeldMessage> said = std::exchange(heldMessages, {});
    std::for_each(said.cbegin(), said.cend(), passOn);
    return application;
}

} // namespace kvel
