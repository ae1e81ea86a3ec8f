// The sample card of the "Email notifications" page: rendered by the collector,
// read back in chunks and shown in a dialog of its own.
#include "ipc/IpcClient.h"
#include "settings-ui/EmailNotificationsImpl.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/LatestReply.h"
#include "settings-ui/PlainLabel.h"

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kvel {
namespace {

constexpr qint64 maxImageBytes = 2097152;
constexpr qint64 maxChunkBytes = 65536;

QString invalidImage()
{
    return QStringLiteral("Preview image is invalid");
}

// Appends one "email.preview.read" reply asked for at offset and returns its
// "nextOffset", or -1 when the chunk cannot be part of the image: Base64 that is not
// the canonical form of its bytes, more bytes than one chunk or the whole image
// may hold, or a "nextOffset" other than the offset plus the bytes it brought.
qint64 appendChunk(const QJsonObject &chunk, qint64 offset, QByteArray &received)
{
    const QByteArray text = chunk.value(QStringLiteral("data")).toString().toLatin1();
    const auto decoding = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray &bytes = decoding.decoded;
    const qint64 nextOffset = wholeNumber(chunk.value(QStringLiteral("nextOffset")));
    if (!decoding || bytes.toBase64() != text || bytes.size() > maxChunkBytes
        || received.size() + bytes.size() > maxImageBytes || nextOffset <= offset || nextOffset != offset + bytes.size())
        return -1;
    received.append(bytes);
    return nextOffset;
}

} // namespace

void EmailNotifications::Impl::showPreview()
{
    if (busy)
        return;
    const quint64 number = startBusy();
    client.request(QStringLiteral("email.preview"), {}, latestReply(q, sequence, number, [this, number](Result<QJsonObject> reply) {
        if (isError(reply))
            finish(errorOf(reply).message);
        else
            readPreview(std::get<QJsonObject>(reply).value(QStringLiteral("previewId")).toString(), 0, {}, number);
    }));
}

void EmailNotifications::Impl::readPreview(const QString &previewId, qint64 offset, QByteArray received,
                                           quint64 sequence)
{
    client.request(QStringLiteral("email.preview.read"),
                   {{QStringLiteral("previewId"), previewId}, {QStringLiteral("offset"), offset}},
                   latestReply(q, this->sequence, sequence,
                               [this, previewId, offset, received, sequence](Result<QJsonObject> reply) mutable {
        if (isError(reply))
            return finish(errorOf(reply).message);
        const QJsonObject chunk = std::get<QJsonObject>(reply);
        const qint64 nextOffset = appendChunk(chunk, offset, received);
        if (nextOffset < 0)
            return finish(invalidImage());
        if (!chunk.value(QStringLiteral("eof")).toBool())
            return readPreview(previewId, nextOffset, received, sequence);
        busy = false;
        updateControls();
        const QImage image = QImage::fromData(received, "PNG");
        if (image.isNull())
            notice->setText(invalidImage());
        else
            openPreview(image);
    }));
}

void EmailNotifications::Impl::openPreview(const QImage &image)
{
    auto *dialog = new QDialog(q);
    dialog->setObjectName(QStringLiteral("emailPreviewDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Sample email preview"));
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(QStringLiteral("Sample data — this preview does not send email.")));
    auto *picture = new QLabel;
    picture->setObjectName(QStringLiteral("emailPreviewImage"));
    picture->setPixmap(QPixmap::fromImage(image.scaledToWidth(800, Qt::SmoothTransformation)));
    auto *area = new QScrollArea;
    area->setWidget(picture);
    layout->addWidget(area);
    dialog->resize(860, 680);
    dialog->show();
}

} // namespace kvel
