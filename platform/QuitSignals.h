#pragma once

#include <QObject>

#include <memory>

namespace kvel {

// Turns SIGTERM, SIGINT and SIGHUP (the end of the session, Ctrl+C, a closed
// terminal) into a Qt signal on the thread that created the object. The handlers
// only write to a self-pipe; the previous handlers come back when the object goes.
// One instance per process at a time.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool isActive() const;

signals:
    void quitRequested(int signalNumber);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
