#pragma once

#include "settings-ui/EmailNotifications.h"
#include "settings-ui/FocusHold.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

class QCheckBox;
class QImage;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace kvel {

// The page's state, shared by the files that build it: the preferences
// (EmailNotifications.cpp), the preview (EmailPreview.cpp) and the delivery
// history (DeliveryHistory.cpp).
class EmailNotifications::Impl {
public:
    Impl(EmailNotifications *q, IpcClient &client);

    EmailNotifications *q;
    IpcClient &client;
    // Parks the keyboard focus on the page while a request disables its controls.
    FocusHold focus{q};
    // Parks it while a new history page turns Retry off until its delivery is picked again.
    FocusHold retryFocus{q};
    // The last "email.get" or "email.save" reply, whole; every save starts from it.
    QJsonObject last;
    // Moved before every settings, save, preview and action request and on
    // disconnection; a reply carrying an older number is dropped.
    quint64 sequence = 0;
    quint64 historySequence = 0;
    bool loaded = false;
    bool busy = false;
    bool dirty = false;
    // Set while a reply is written into the controls, whose changes are no edits.
    bool applying = false;
    QCheckBox *enableBox = nullptr;
    QList<QCheckBox *> eventBoxes;
    QPlainTextEdit *recipientsEdit = nullptr;
    QLabel *notice = nullptr;
    QLabel *threshold = nullptr;
    QLabel *overflow = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *previewButton = nullptr;
    QPushButton *testButton = nullptr;
    QPushButton *olderButton = nullptr;
    QPushButton *reloadButton = nullptr;
    QPushButton *retryButton = nullptr;
    QTableWidget *historyTable = nullptr;
    // Stands in for the table while the page of deliveries is empty.
    QLabel *historyEmpty = nullptr;
    // The picked delivery's printer, events, recipient and reason in full.
    QLabel *historyDetail = nullptr;
    // The page's scroll area, which brings that line into sight.
    QScrollArea *pageArea = nullptr;
    // The "nextCursor" of the page on display; 0: no older page.
    qint64 nextCursor = 0;
    // The delivery state's notice as last applied: shown again only when it changed,
    // so that a reload never puts an old result back over a newer notice.
    QString shownDelivery;

    // Preferences
    void build();
    void connectSignals();
    void apply(const QJsonObject &reply);
    void updateControls();
    void markEdited();
    void submit();
    // succeeded, when given, runs after a successful reply.
    void action(const QString &method, const QJsonObject &params, const QString &doneText,
                const std::function<void()> &succeeded = {});
    void handleEvent(const QString &event);
    void connectionLost();
    // Marks the page busy for one request and returns the request's number.
    quint64 startBusy();
    // Clears busy and shows the text.
    void finish(const QString &text);

    // Preview and test e-mail
    void showPreview();
    void readPreview(const QString &previewId, qint64 offset, QByteArray received, quint64 sequence);
    void openPreview(const QImage &image);

    // Delivery history
    void buildHistory(QVBoxLayout *layout);
    void loadHistory(qint64 afterRow);
    void showHistory(const QJsonObject &page, qint64 afterRow);
    // The first cell of the delivery the person picked (current and selected), or null.
    const QTableWidgetItem *picked() const;
    void showPicked();
    bool retryableSelected() const;
    void retrySelected();
};

} // namespace kvel
