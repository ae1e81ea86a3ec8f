#pragma once

#include <QWidget>

#include <memory>

namespace kvel {

class IpcClient;

// The "Discover printers" page: scans a private IPv4 subnet on the collector,
// polls its progress once a second, lists what it found and opens the printer
// editor for a found printer. A scan never outlives the page.
class DiscoveryPanel : public QWidget {
    Q_OBJECT

public:
    DiscoveryPanel(IpcClient &client, QWidget *parent = nullptr);
    ~DiscoveryPanel() override;

    // -1 while the cloud generation is unknown: no scan can start.
    void setGeneration(long long generation);

Q_SIGNALS:
    void printerAdded();

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
