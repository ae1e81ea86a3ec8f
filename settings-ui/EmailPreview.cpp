// The sample card of the "Email notifications" page: rendered by the collector,
// read back in chunks and shown in a dialog of its own.
#include "service/ipc/IpcClient.h"
#include "settings-ui/EmailNotificationsImpl.h"
#include "settings-ui/JsonNumber.h"

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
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
    busy = true;
    const quint64 number = ++sequence;
    updateControls();
    QPointer<EmailNotifications> guard(q);
    client.request(QStringLiteral("email.preview"), {}, [guard, number](Result<QJsonObject> reply) {
        if (guard.isNull() || guard->d->sequence != number)
            return;
        if (isError(reply))
            guard->d->finish(errorOf(reply).message);
        else
            guard->d->readPreview(std::get<QJsonObject>(reply).value(QStringLiteral("previewId")).toString(), 0, {},
                                  number);
    });
}

void EmailNotifications::Impl::readPreview(const QString &previewId, qint64 offset, QByteArray received,
                                           quint64 sequence)
{
    QPointer<EmailNotifications> guard(q);
    client.request(QStringLiteral("email.preview.read"),
                   {{QStringLiteral("previewId"), previewId}, {QStringLiteral("offset"), offset}},
                   [guard, previewId, offset, received, sequence](Result<QJsonObject> reply) mutable {
        if (guard.isNull() || guard->d->sequence != sequence)
            return;
        Impl &d = *guard->d;
        if (isError(reply))
            return d.finish(errorOf(reply).message);
        const QJsonObject chunk = std::get<QJsonObject>(reply);
        const qint64 nextOffset = appendChunk(chunk, offset, received);
        if (nextOffset < 0)
            return d.finish(invalidImage());
        if (!chunk.value(QStringLiteral("eof")).toBool())
            return d.readPreview(previewId, nextOffset, received, sequence);
        d.busy = false;
        d.updateControls();
        const QImage image = QImage::fromData(received, "PNG");
        if (image.isNull())
            d.notice->setText(invalidImage());
        else
            d.openPreview(image);
    });
}

void EmailNotifications::Impl::openPreview(const QImage &image)
{
    auto *dialog = new QDialog(q);
    dialog->setObjectName(QStringLiteral("emailPreviewDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Sample email preview"));
    auto *layout = new QVBoxLayout(dialog);
    auto *note = new QLabel(QStringLiteral("Sample data — this preview does not send email."));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    layout->addWidget(note);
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
