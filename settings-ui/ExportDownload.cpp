// Export download: a finished report or backup copied from the collector in
// chunks into an atomic save file, which replaces the chosen file only once the
// size and SHA-256 match the job's.
#include "base/CountedText.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/ReportsPanelImpl.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QSaveFile>

#include <optional>

namespace kvel {
namespace {

// 65536 bytes are 21846 groups of three (the last one short), each written as four characters.
constexpr qsizetype chunkCharacters = 87384;  // Base64 of 65536 bytes

// The Base64 text of one chunk, only in its one canonical form (padded, no line
// breaks); anything else gives nullopt.
std::optional<QByteArray> canonicalBase64(const QString &text)
{
    // Over-long text is refused before anything is decoded.
    if (text.size() > chunkCharacters)
        return std::nullopt;
    const QByteArray encoded = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding the decoded bytes and comparing refuses any form other than the padded, unbroken
    // one, even if it decodes.
    if (!decoded || decoded.decoded.size() > transferChunkBytes || decoded.decoded.toBase64() != encoded)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

void ReportsPanel::Impl::saveExport(const QString &kind)
{
    const bool backup = kind == QLatin1String("backup");
    const QString extension = backup ? QStringLiteral("json") : QStringLiteral("csv");
    const QString path = QFileDialog::getSaveFileName(
        panel, QStringLiteral("Save Inkrow export"), QStringLiteral("inkrow-%1.%2").arg(kind, extension),
        backup ? QStringLiteral("Configuration backup (*.json)") : QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // Only the usage CSV carries the usage filters; the other kinds start with empty parameters.
    start(kind, path, kind == QLatin1String("usage-csv") ? usageFilters() : QJsonObject{});
}

void ReportsPanel::Impl::beginDownload(const QJsonObject &result)
{
    // Lowercase only, matching the lowercase hex that the finished hash is compared with.
    static const QRegularExpression digest(QStringLiteral("^[a-f0-9]{64}$"));
    // With -1 as the fallback, a size that does not read as a whole number falls to the total < 0
    // test below.
    total = wholeNumber(result.value(QStringLiteral("bytes")), -1);
    expectedSha256 = result.value(QStringLiteral("sha256")).toString();
    if (total < 0 || !digest.match(expectedSha256).hasMatch()) {
        fail(QStringLiteral("Invalid export metadata"));
        return;
    }
    saveFile = std::make_unique<QSaveFile>(target);
    // Without a direct-write fallback the chosen file is never written in place; it changes only
    // on commit.
    saveFile->setDirectWriteFallback(false);
    if (!saveFile->open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("Cannot write the selected file"));
        return;
    }
    stage = QStringLiteral("download");
    showProgress(0, total);
    updateControls();
    download();
}

void ReportsPanel::Impl::download()
{
    call(QStringLiteral("reports.read"), {{"jobId", jobId}, {"offset", offset}, {"limit", transferChunkBytes}},
         [this](const QJsonObject &chunk) { receiveChunk(chunk); });
}

void ReportsPanel::Impl::receiveChunk(const QJsonObject &chunk)
{
    const std::optional<QByteArray> bytes = canonicalBase64(chunk.value(QStringLiteral("data")).toString());
    // Only a JSON true ends the transfer; a string or a number does not.
    const bool eof = chunk.value(QStringLiteral("eof")) == QJsonValue(true);
    const qint64 end = offset + (bytes ? bytes->size() : 0);
    // The echoed offset, the next offset and the total must all agree with the local count. A
    // chunk that is neither the last nor carries bytes is refused, since it would request the same
    // offset forever.
    if (!bytes || wholeNumber(chunk.value(QStringLiteral("offset")), -1) != offset
        || wholeNumber(chunk.value(QStringLiteral("nextOffset")), -1) != end
        || wholeNumber(chunk.value(QStringLiteral("total")), -1) != total || end > total
        || (!eof && bytes->isEmpty())) {
        fail(QStringLiteral("Invalid export transfer"));
        return;
    }
    if (!saveFile || saveFile->write(*bytes) != bytes->size()) {
        fail(QStringLiteral("Export write failed"));
        return;
    }
    // Every byte written is hashed, so the check at the end covers exactly what the file received.
    hash.addData(*bytes);
    offset = end;
    showProgress(offset, total);
    statusLabel->setText(QStringLiteral("Downloading %1 of %2")
                             .arg(offset)
                             .arg(countedText(total, QStringLiteral("byte"), QStringLiteral("bytes"))));
    if (!eof) {
        download();
        return;
    }
    // On a mismatch the save file is never committed, so the chosen file stays as it was.
    if (offset != total || QString::fromLatin1(hash.result().toHex()) != expectedSha256) {
        fail(QStringLiteral("Export checksum failed; the existing file was preserved"));
        return;
    }
    if (!saveFile->commit()) {
        fail(QStringLiteral("Export could not be completed"));
        return;
    }
    // The save file is released only after a successful commit.
    saveFile.reset();
    running = false;
    stage = QStringLiteral("done");
    statusLabel->setText(QStringLiteral("Saved ") + QFileInfo(target).fileName());
    updateControls();
}

} // namespace kvel
