#pragma once

#include <QWidget>

#include <memory>

namespace kvel {

class IpcClient;

// The "Email server (SMTP)" section of the Settings page: server, port, security,
// sign-in and sender of the collector's e-mail settings, saved on its own under
// the record's generation. The SMTP password is only ever sent, never read back:
// the collector reports how it is stored.
class SmtpSettings : public QWidget {
public:
    SmtpSettings(IpcClient &client, QWidget *parent = nullptr);
    ~SmtpSettings() override;

    // Reads the settings; only while shown, connected and idle.
    void reload();

protected:
    void showEvent(QShowEvent *event) override;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
