#pragma once

#include <QWidget>

#include <memory>

namespace kvel {

class IpcClient;

// The "Reports & backup" page: usage by period, CSV exports and the portable
// configuration backup. The collector runs the jobs; the page follows them,
// shows usage rows, copies finished files to where the user chose and uploads a
// backup for review and import. Work it started on the collector never
// outlives it.
class ReportsPanel : public QWidget {
    Q_OBJECT

public:
    ReportsPanel(IpcClient &client, QWidget *parent = nullptr);
    ~ReportsPanel() override;

    // The cloud state's generation, -1 while unknown: every action is off then.
    void setGeneration(qint64 generation);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
