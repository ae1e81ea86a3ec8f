#pragma once

#include "settings-ui/FocusHold.h"
#include "settings-ui/ReportsPanel.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QFile;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSaveFile;
class QTableWidget;

namespace kvel {

// Files cross the channel in pieces of at most this many bytes.
inline constexpr qint64 transferChunkBytes = 65536;

// The page's state, shared by the files that build it: the job runner
// (ReportsPanel.cpp), usage by period (UsageReport.cpp), the export download
// (ExportDownload.cpp) and the backup import (BackupImport.cpp).
class ReportsPanel::Impl {
public:
    Impl(ReportsPanel *panel, IpcClient &client);
    ~Impl();

    ReportsPanel *panel;
    IpcClient &client;
    // A job disables the button that started it; the focus waits on the page.
    FocusHold focus{panel};
    qint64 generation = -1;
    qint64 uploadGeneration = -1;
    qint64 offset = 0;
    qint64 total = 0;
    quint64 sequence = 0;
    bool running = false;
    bool requestInFlight = false;
    QString jobId;
    QString stage;
    QString target;
    QString expectedSha256;
    QString nextCursor;
    QString uploadId;
    QString previewId;
    std::unique_ptr<QSaveFile> saveFile;
    std::unique_ptr<QFile> uploadFile;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    QTimer pollTimer;
    int namesOffset = 0;
    // The review's names fill more than one page: "Next backup names" has others
    // to show (after the last page, the first again).
    bool namesPaged = false;
    QList<QPushButton *> actionButtons;

    QDateEdit *fromDate = nullptr;
    QDateEdit *toDate = nullptr;
    QComboBox *groupBox = nullptr;
    QLineEdit *timezoneEdit = nullptr;
    QTableWidget *usageTable = nullptr;
    QPushButton *nextRowsButton = nullptr;
    QPlainTextEdit *backupText = nullptr;
    QPushButton *nextNamesButton = nullptr;
    QCheckBox *restorePreferences = nullptr;
    QPushButton *restoreButton = nullptr;
    QPushButton *chooseBackupButton = nullptr;
    QLabel *statusLabel = nullptr;
    QProgressBar *progressBar = nullptr;
    QPushButton *cancelButton = nullptr;

    // Job runner
    void build();
    void call(const QString &method, const QJsonObject &params, std::function<void(const QJsonObject &)> done);
    void start(const QString &kind, const QString &file, const QJsonObject &filters);
    void poll();
    void applyState(const QJsonObject &state);
    void handleNotification(const QString &event, const QJsonObject &params);
    void reset();
    void fail(const QString &message);
    void updateControls();
    void showProgress(qint64 done, qint64 all);
    void setGeneration(qint64 generation);

    // Usage by period
    QJsonObject usageFilters() const;
    void showUsage(const QJsonObject &firstPage);
    bool showUsagePage(const QJsonObject &page);
    void nextRows();

    // Export download
    void saveExport(const QString &kind);
    void beginDownload(const QJsonObject &result);
    void download();
    void receiveChunk(const QJsonObject &chunk);

    // Backup import
    void chooseBackup();
    void importFile(const QString &path);
    void uploadNext();
    void showBackupPreview(const QJsonObject &preview);
    void nextNames();
    void showBackupNames(const QJsonObject &page);
    void restore();
};

} // namespace kvel
