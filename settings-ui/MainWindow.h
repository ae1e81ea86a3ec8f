#pragma once

#include <QMainWindow>

#include <memory>

namespace kvel {

class IpcClient;

// The settings window: sidebar, page header, six pages and a status bar, kept in
// step with one connection to the collector. The client outlives the window.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(IpcClient &client, QWidget *parent = nullptr);
    ~MainWindow() override;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
