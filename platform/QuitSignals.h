#pragma once

#include <QObject>

#include <memory>

namespace kvel {

// Turns SIGTERM, SIGINT, SIGHUP and SIGQUIT (the end of the session, Ctrl+C, a
// closed terminal, Ctrl+\) into a Qt signal on the thread that created the object:
// each asks for the orderly stop, which also ends the settings window the program
// opened (a core image would leave it running on its own; SIGKILL remains for a
// program that hangs). A signal the program was started with ignored stays ignored,
// as nohup and a shell's background jobs expect. The handlers only write to a
// self-pipe, read once the event loop runs; the previous handlers come back when the
// object goes, unless the program has set others since (see ignoreQuitSignals).
// One instance per process at a time.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool isActive() const;
    // Whether a quit signal came since the object was made, also while no event
    // loop ran to report it (the report follows once one runs).
    bool arrived() const;

signals:
    void quitRequested(int signalNumber);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// For a program on its way out: from here to its end the quit signals do nothing, so
// that a further request cannot end it half-way through closing what it holds.
void ignoreQuitSignals();

} // namespace kvel
