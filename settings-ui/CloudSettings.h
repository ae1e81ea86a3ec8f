#pragma once

#include "core/Error.h"

#include <QWidget>

#include <memory>

namespace kvel {

class IpcClient;

// The "Cloud sync" page. It reads the collector's cloud state, whose "generation"
// every change of printers and preferences carries, and reloads it on
// "cloud.changed".
class CloudSettings : public QWidget {
    Q_OBJECT

public:
    CloudSettings(IpcClient &client, QWidget *parent = nullptr);
    ~CloudSettings() override;

    // Reads the cloud state; stateChanged follows when it arrives.
    void reload();

Q_SIGNALS:
    void stateChanged(const kvel::Json &state);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
