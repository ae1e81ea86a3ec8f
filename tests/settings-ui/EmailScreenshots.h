#pragma once

// The e-mail part of the settings window's pictures (settings_screenshots.cpp): the
// real collector sends through aiosmtpd, its notifications fill the history, and the
// preview dialog and the SMTP section get pictures of their own.
#include "settings-ui/MainWindow.h"
#include "tests/support/CollectorProcess.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

namespace kvel::test {

// Switches notifications on for every event, with SMTP on the test server at port,
// polls every printer and sends a test e-mail; waits until every delivery left the
// queue. Empty on success, else what went wrong.
inline QString prepareEmail(CollectorProcess &collector, quint16 port)
{
    const QJsonObject stored = collector.request(QStringLiteral("email.get")).value("result").toObject();
    QJsonArray events;
    for (const char *event : {"unreachable", "low-toner", "paper-jam", "paper-empty", "cover-open", "other-fault", "recovery"})
        events.append(QLatin1String(event));
    const QJsonObject config{
        {"smtp", QJsonObject{{"host", "127.0.0.1"}, {"port", port}, {"security", "starttls"}, {"username", "printers"},
                             {"senderName", "Office printers"}, {"senderEmail", "printers@example.com"}}},
        {"preferences", QJsonObject{{"enabled", true}, {"recipients", QJsonArray{"it-support@example.com"}}, {"events", events}}}};
    const QJsonObject saved = collector.request(
        QStringLiteral("email.save"),
        {{"generation", stored.value("generation")}, {"config", config}, {"passwordAction", "replace"}, {"password", "app-secret"}});
    if (!saved.contains("result"))
        return QStringLiteral("email.save: ") + QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact));
    collector.request(QStringLiteral("printers.refresh"));
    collector.request(QStringLiteral("email.test"));
    const auto settled = [&collector] {
        const QJsonArray rows = collector.request(QStringLiteral("email.history")).value("result").toObject().value("rows").toArray();
        for (const QJsonValue &row : rows) {
            const QString state = row.toObject().value("state").toString();
            if (state == QLatin1String("queued") || state == QLatin1String("sending"))
                return false;
        }
        return rows.size() > 1;
    };
    if (!QTest::qWaitFor(settled, 60000))
        return QStringLiteral("the e-mail deliveries did not settle");
    return {};
}

// The preview dialog of the notification page, and the Settings page scrolled to its
// SMTP section; false when a picture could not be made.
inline bool shootEmailDetails(MainWindow &window, const QString &output)
{
    window.findChild<QPushButton *>(QStringLiteral("nav4"))->click();
    window.findChild<QPushButton *>(QStringLiteral("emailPreview"))->click();
    QDialog *preview = nullptr;
    if (!QTest::qWaitFor([&] { return (preview = window.findChild<QDialog *>(QStringLiteral("emailPreviewDialog"))) != nullptr; },
                         30000))
        return false;
    QTest::qWait(500);
    const bool previewSaved = preview->grab().save(output + QStringLiteral("/7-email-preview.png"));
    preview->close();

    window.findChild<QPushButton *>(QStringLiteral("nav5"))->click();
    QWidget *section = window.findChild<QLineEdit *>(QStringLiteral("smtpHost"))->parentWidget();
    for (QWidget *above = section->parentWidget(); above != nullptr; above = above->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(above)) {
            area->ensureWidgetVisible(section, 0, 0);
            break;
        }
    }
    QTest::qWait(300);
    return previewSaved && window.grab().save(output + QStringLiteral("/8-smtp.png"));
}

} // namespace kvel::test
