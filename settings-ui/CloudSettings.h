#pragma once

#include "base/Error.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace kvel {

class IpcClient;

// The "Cloud sync" page: the collector's cloud state and queue, the daily upload
// window, sign-in with printer mapping and enrolment, and pending setups. Every
// change it sends carries the cloud "generation" it last read; each state it shows
// is announced with stateChanged, from which the window takes that generation for
// the other pages.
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

// An https server address as scheme, host and optional port; empty for anything
// else (another scheme, no host, user information, a path, query or fragment).
QString normalizedServerUrl(const QString &text);

} // namespace kvel
