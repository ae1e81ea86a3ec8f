#pragma once

#include <QDialog>
#include <QJsonObject>

#include <memory>

namespace kvel {

class IpcClient;

// Adds a printer from a detection, or renames or re-addresses a stored one. An
// empty "id" in printer means add mode ("host" and "name" may be prefilled).
// Never blocks: openers call open() and listen to saved().
class PrinterEditor : public QDialog {
    Q_OBJECT

public:
    // A detection is used within detectionLifetimeMs, as long as the collector keeps it.
    PrinterEditor(IpcClient &client, long long generation, QJsonObject printer, QWidget *parent = nullptr,
                  int detectionLifetimeMs = 300000);
    ~PrinterEditor() override;

Q_SIGNALS:
    void saved(const QString &id);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

// The availability word shown for one reading group of a detection.
QString readingAvailability(const QJsonObject &readings, const QString &key);

} // namespace kvel
