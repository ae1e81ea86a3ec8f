/*
 * Holds one chunked Base64 upload in memory. begin opens it with a fresh id and starts its clock,
 * append checks each chunk and adds it at the exact next offset, and consume lends the bytes to
 * one reader. Each path that drops the bytes (begin, consume, cancel and the destructor) goes
 * through wipe, which zeroes them before releasing the buffer.
 */
#include "service/BackupUpload.h"

#include "base/Error.h"
#include "core/SecureBytes.h"
#include "service/RequestRules.h"

#include <QBuffer>
#include <QUuid>

namespace kvel {
namespace {

// 65536 bytes in padded Base64.
constexpr qsizetype maxChunkText = 87384;

Error invalidChunk()
{
    return Error{QStringLiteral("invalid-chunk"), QStringLiteral("Invalid backup upload chunk")};
}

} // namespace

BackupUpload::BackupUpload(qint64 lifetimeMs)
    : m_lifetimeMs(lifetimeMs)
{
}

BackupUpload::~BackupUpload()
{
    wipe();
}

QString BackupUpload::begin()
{
    wipe();
    m_id = QUuid::createUuid().toString(QUuid::Id128);
    // Room for the whole upload up front: appending never moves the bytes and leaves
    // an unwiped copy behind.
    m_bytes.reserve(sizeLimit);
    m_clock.start();
    return m_id;
}

void BackupUpload::check(const QJsonObject &params) const
{
    // An empty m_id means no upload is open, so the check fails after wipe or before begin. The
    // clock runs from begin, so with the default 600000 ms an upload expires ten minutes after it
    // began, however recently chunks came.
    if (m_id.isEmpty() || params.value(QLatin1String("uploadId")) != QJsonValue(m_id)
        || m_clock.elapsed() > m_lifetimeMs)
        throw Error{QStringLiteral("invalid-upload"), QStringLiteral("Backup upload expired or is unavailable")};
}

qint64 BackupUpload::append(const QJsonObject &params)
{
    check(params);
    // A chunk is taken only at the current end. After two 65536-byte chunks the next offset must
    // be 131072, so a repeated or skipped chunk is refused.
    const qint64 offset = readBoundedInteger(params.value(QLatin1String("offset")), 0, sizeLimit);
    const QJsonValue data = params.value(QLatin1String("data"));
    if (!data.isString() || data.toString().size() > maxChunkText || offset != m_bytes.size())
        throw invalidChunk();

    const QString text = data.toString();
    // A character outside Latin-1 becomes '?' in toLatin1, which is not Base64, so decoding
    // aborts.
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Only the one canonical padded spelling of the bytes is taken.
    const bool accepted = decoded && !decoded.decoded.isEmpty() && decoded.decoded.size() <= chunkLimit
        && QString::fromLatin1(decoded.decoded.toBase64()) == text
        && m_bytes.size() + decoded.decoded.size() <= sizeLimit;
    if (accepted)
        m_bytes.append(decoded.decoded.constData(), decoded.decoded.size());
    // The decoded copy is zeroed on both paths, so refused bytes do not stay behind either.
    wipeBytes(decoded.decoded);
    if (!accepted)
        throw Error{QStringLiteral("invalid-chunk"), QStringLiteral("Backup chunk exceeds limits")};
    return m_bytes.size();
}

void BackupUpload::consume(const std::function<void(QIODevice &)> &reader)
{
    struct WipeAtEnd {
        BackupUpload &upload;
        ~WipeAtEnd() { upload.wipe(); }
    } wipeAtEnd{*this};
    // The buffer reads m_bytes in place.
    QBuffer buffer(&m_bytes);
    buffer.open(QIODevice::ReadOnly);
    reader(buffer);
}

void BackupUpload::wipe()
{
    wipeBytes(m_bytes);
    m_bytes = QByteArray();
    m_id.clear();
}

} // namespace kvel
