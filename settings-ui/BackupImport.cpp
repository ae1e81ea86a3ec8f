// Backup import: a backup file uploaded in chunks for the collector's review,
// its printer names paged, then imported. Every step carries the generation the
// page had when the upload began, so an import never crosses a cloud change.
#include "base/CountedText.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/ReportsPanelImpl.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace kvel {
namespace {

// Checked on the file size before upload and again on the running byte total, which catches a file
// that grew after opening.
constexpr qint64 maxBackupBytes = 1048576;
// A preview counting more printers than this is marked paged, with its next page starting at this
// offset.
constexpr qint64 namesPerPage = 50;

// One name per line; a value that is not an array gives an empty string.
QString joinedNames(const QJsonValue &names)
{
    QStringList lines;
    for (const QJsonValue &name : names.toArray())
        lines.append(name.toString());
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// A cancelled dialog gives an empty path, and nothing happens.
void ReportsPanel::Impl::chooseBackup()
{
    const QString path = QFileDialog::getOpenFileName(panel, QStringLiteral("Import configuration"), QString(),
                                                      QStringLiteral("Configuration backup (*.json)"));
    if (!path.isEmpty())
        importFile(path);
}

// Resets the panel, opens the file, then asks backup.begin for an upload id before any chunk is
// sent.
void ReportsPanel::Impl::importFile(const QString &path)
{
    // Ignored while any step is in flight, so only one upload runs at a time.
    if (running)
        return;
    reset();
    previewId.clear();
    backupText->clear();
    // Only a plain file: opening a pipe or a device would wait on its writer.
    uploadFile = std::make_unique<QFile>(path);
    // The size test refuses files over 1048576 bytes; a file of exactly that size passes.
    if (!QFileInfo(path).isFile() || !uploadFile->open(QIODevice::ReadOnly) || uploadFile->size() > maxBackupBytes) {
        fail(QStringLiteral("Choose a readable configuration backup of at most 1 MiB"));
        return;
    }
    focus.hold();
    running = true;
    stage = QStringLiteral("upload");
    // A snapshot of the page's generation. Begin, preview and restore all send this copy, not the
    // live value.
    uploadGeneration = generation;
    offset = 0;
    updateControls();
    statusLabel->setText(QStringLiteral("Reviewing configuration backup…"));
    call(QStringLiteral("backup.begin"), {{"generation", uploadGeneration}}, [this](const QJsonObject &upload) {
        uploadId = upload.value(QStringLiteral("uploadId")).toString();
        if (uploadId.isEmpty()) {
            fail(QStringLiteral("Invalid upload response"));
            return;
        }
        // Chunks go one at a time: each read waits for the previous acknowledgement.
        uploadNext();
    });
}

// Sends the next chunk or, at end of file, asks for the preview; each acknowledgement calls it
// again, so chunks go strictly in order.
void ReportsPanel::Impl::uploadNext()
{
    // No file is held after the last chunk, so a repeated call returns here.
    if (!uploadFile)
        return;
    showProgress(offset, uploadFile->size());
    if (uploadFile->atEnd()) {
        // Closed before the preview request, so any later uploadNext returns early.
        uploadFile.reset();
        call(QStringLiteral("backup.preview"), {{"generation", uploadGeneration}, {"uploadId", uploadId}},
             [this](const QJsonObject &preview) { showBackupPreview(preview); });
        return;
    }
    const QByteArray piece = uploadFile->read(transferChunkBytes);
    // An empty read before atEnd means a read error; the total test catches a file that has passed
    // 1 MiB since opening.
    if (piece.isEmpty() || offset + piece.size() > maxBackupBytes) {
        fail(QStringLiteral("Backup read failed or file exceeds 1 MiB"));
        return;
    }
    const qint64 end = offset + piece.size();
    // Bytes go as Base64 text with their start offset; e.g. the first chunk has offset 0, and its
    // acknowledgement must equal its byte count.
    const QJsonObject params{{"uploadId", uploadId}, {"offset", offset}, {"data", QString::fromLatin1(piece.toBase64())}};
    call(QStringLiteral("backup.chunk"), params, [this, end](const QJsonObject &acknowledged) {
        // A missing or different offset, read as -1, ends the upload rather than leave a gap or
        // overlap.
        if (wholeNumber(acknowledged.value(QStringLiteral("offset")), -1) != end) {
            fail(QStringLiteral("Invalid backup upload acknowledgement"));
            return;
        }
        offset = end;
        uploadNext();
    });
}

void ReportsPanel::Impl::showBackupPreview(const QJsonObject &preview)
{
    uploadId.clear();  // the collector released the upload with its review
    previewId = preview.value(QStringLiteral("previewId")).toString();
    // count is every printer in the backup; names holds only those shown, which may be fewer.
    const qint64 count = wholeNumber(preview.value(QStringLiteral("count")));
    const QJsonValue names = preview.value(QStringLiteral("names"));
    backupText->setPlainText(QStringLiteral("Review %1 (%2 shown):\n")
                                 .arg(countedText(count, QStringLiteral("printer"), QStringLiteral("printers")),
                                      countedText(names.toArray().size(), QStringLiteral("name"),
                                                  QStringLiteral("names")))
                             + joinedNames(names));
    // Worked case: count 120 marks the list paged with the next page at 50; count 50 leaves it
    // unpaged at 0.
    namesPaged = count > namesPerPage;
    namesOffset = namesPaged ? int(namesPerPage) : 0;
    // The upload is over; the panel now waits for the user to page the names or import.
    running = false;
    stage = QStringLiteral("preview");
    statusLabel->setText(QStringLiteral("Review the backup before importing."));
    updateControls();
}

// Asks for the names from namesOffset on; the reply sets the offset for the following request.
void ReportsPanel::Impl::nextNames()
{
    call(QStringLiteral("backup.page"), {{"previewId", previewId}, {"offset", namesOffset}},
         [this](const QJsonObject &page) { showBackupNames(page); });
}

void ReportsPanel::Impl::showBackupNames(const QJsonObject &page)
{
    const qint64 first = wholeNumber(page.value(QStringLiteral("offset")));
    const QJsonValue names = page.value(QStringLiteral("names"));
    // The shown range is 1-based, e.g. offset 50 with 50 names reads 51–100.
    backupText->setPlainText(QStringLiteral("Backup names %1–%2 of %3:\n")
                                 .arg(first + 1)
                                 .arg(first + names.toArray().size())
                                 .arg(wholeNumber(page.value(QStringLiteral("count"))))
                             + joinedNames(names));
    // The collector decides where the next page starts; the panel keeps no count of its own.
    namesOffset = int(wholeNumber(page.value(QStringLiteral("nextOffset"))));
}

// Needs a reviewed preview and no step in flight; otherwise it does nothing.
void ReportsPanel::Impl::restore()
{
    if (previewId.isEmpty() || running)
        return;
    // Once imported, the review is gone and its button off; the next backup is chosen above.
    focus.hold(chooseBackupButton);
    running = true;
    updateControls();
    // preferences follows the checkbox at the moment of import, not at upload.
    const QJsonObject params{
        {"generation", uploadGeneration}, {"previewId", previewId}, {"preferences", restorePreferences->isChecked()}};
    call(QStringLiteral("backup.restore"), params, [this](const QJsonObject &restored) {
        running = false;
        // The preview is spent once imported; clearing it blocks a second restore.
        previewId.clear();
        backupText->clear();
        // added picks the closing hint: one printer, several, or none when zero.
        const qint64 added = wholeNumber(restored.value(QStringLiteral("added")));
        QString text = QStringLiteral("Imported %1; skipped %2.")
                           .arg(countedText(added, QStringLiteral("printer"), QStringLiteral("printers")),
                                countedText(wholeNumber(restored.value(QStringLiteral("skipped"))),
                                            QStringLiteral("existing address"), QStringLiteral("existing addresses")));
        // No page has a credentials field: the detection finds them, so say the way there.
        if (added == 1)
            text += QStringLiteral(" Enter credentials for the imported printer: on Printers, select it and choose Edit, "
                                   "then Detect printer and Save changes.");
        else if (added > 1)
            text += QStringLiteral(" Enter credentials for the imported printers: on Printers, select each one and "
                                   "choose Edit, then Detect printer and Save changes.");
        statusLabel->setText(text);
        updateControls();
    });
}

} // namespace kvel
