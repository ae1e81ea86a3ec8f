#pragma once

#include <QString>
#include <QWidget>

#include <memory>

namespace kvel {

class IpcClient;

// The "Email notifications" page: switches notifications on or off, edits the
// recipients and the printer events, previews the sample card, sends a test
// e-mail and shows the delivery history with its retry. It shares the collector's
// one e-mail settings record, and its generation, with the SMTP section.
class EmailNotifications : public QWidget {
public:
    EmailNotifications(IpcClient &client, QWidget *parent = nullptr);
    ~EmailNotifications() override;

    // Reads the settings and the newest history page; only while shown, connected
    // and idle.
    void reload();

protected:
    void showEvent(QShowEvent *event) override;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

// The text shown for a delivery state: "accepted" is "Accepted by SMTP", others
// their word with a capital.
QString deliveryStateText(const QString &state);
// The sentence shown for why a delivery failed: the collector records a short class
// word; its own storage failures come as sentences already and are shown as they are.
QString deliveryErrorText(const QString &error);

} // namespace kvel
