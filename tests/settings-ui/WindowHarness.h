#pragma once

#include "settings-ui/CollectorConnection.h"
#include "settings-ui/MainWindow.h"
#include "tests/settings-ui/WindowTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace kvel::test {

// A main window connected to a scripted collector that answers the loads of a
// fresh connection: an empty fleet, cloud generation 0, default settings.
class WindowHarness : public ScriptedConnection {
public:
    WindowHarness()
    {
        collector.reply(QStringLiteral("cloud.state"), {{"generation", 0}, {"status", "disconnected"}});
        collector.reply(QStringLiteral("printers.list"), {{"items", QJsonArray()}, {"cursor", 0}, {"hasMore", false}});
        collector.reply(QStringLiteral("settings.get"), {{"intervalSeconds", 1800}, {"lowTonerPercent", 20}});
        collector.reply(QStringLiteral("runtime.info"), {{"startupSupported", true}, {"notificationsSupported", false}});
    }

    bool open()
    {
        window = std::make_unique<MainWindow>(client);
        window->show();
        return ScriptedConnection::open();
    }

    ~WindowHarness()
    {
        client.close();
        window.reset();
    }

    template <typename T = QWidget>
    T *find(const QString &name) const
    {
        return window->findChild<T *>(name);
    }

    // The push button with this text.
    template <typename T = QAbstractButton>
    T *button(const QString &text) const
    {
        for (T *candidate : window->findChildren<T *>())
            if (candidate->text() == text)
                return candidate;
        return nullptr;
    }

    QString status() const { return window->statusBar()->currentMessage(); }

    // Runs act on the next modal question box once it shows.
    static void whenQuestionShows(std::function<void(QMessageBox *box)> act)
    {
        auto *timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            timer->stop();
            timer->deleteLater();
            act(box);
        });
        timer->start();
    }

    // Answers the next modal question box with the given button once it shows.
    static void answerQuestion(QMessageBox::StandardButton answer, QString *seenText = nullptr,
                               Qt::TextFormat *seenFormat = nullptr,
                               QMessageBox::StandardButton *seenDefault = nullptr)
    {
        whenQuestionShows([answer, seenText, seenFormat, seenDefault](QMessageBox *box) {
            if (seenText != nullptr)
                *seenText = questionText(box);
            if (seenFormat != nullptr)
                *seenFormat = box->textFormat();
            if (seenDefault != nullptr)
                *seenDefault = box->standardButton(box->defaultButton());
            box->button(answer)->click();
        });
    }

    // Presses the key in the next modal question box, where a person's key lands.
    static void pressInQuestion(Qt::Key key, QString *seenText = nullptr)
    {
        whenQuestionShows([key, seenText](QMessageBox *box) {
            if (seenText != nullptr)
                *seenText = questionText(box);
            QTest::keyClick(box->focusWidget() != nullptr ? box->focusWidget() : box, key);
        });
    }

    static QString questionText(const QMessageBox *box) { return box->windowTitle() + QStringLiteral(" | ") + box->text(); }

    std::unique_ptr<MainWindow> window;
};

// The window's child of this type and name; ends the test program when it is missing.
template <typename T>
T *child(const QWidget &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    if (found == nullptr)
        qFatal("no widget %s", name);
    return found;
}

// A shown settings window with a client of its own, connected to the collector on
// dataDir as the settings process connects; the client closes before the window goes.
struct CollectorWindow {
    explicit CollectorWindow(const QString &dataDir)
    {
        window.show();
        connectToCollector(client, window, dataDir);
    }
    ~CollectorWindow() { client.close(); }

    IpcClient client;
    MainWindow window{client};
};

} // namespace kvel::test
