/*
 * Frames JSON objects as a 4-byte big-endian length followed by compact JSON text of at most
 * local::maxPayload bytes, and reads such frames back. Request and result frames splice one
 * serialisation of params or result into a fixed envelope. FrameDecoder alternates between
 * collecting a header and a body of the announced length, wiping what it buffers, and stays failed
 * until reset. The validators check decoded requests for version, method name and rising ids.
 */
#include "ipc/LocalProtocol.h"

#include "core/SecureBytes.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace kvel {

Error protocolError()
{
    return {QStringLiteral("ipc-protocol"), QStringLiteral("Invalid local protocol frame")};
}

Result<QByteArray> encodeFrame(const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (text.size() > local::maxPayload)
        return protocolError();
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(quint32(text.size()), frame.data());
    frame.append(text);
    return frame;
}

namespace {

// {"id":<id><middle><inner>,"version":1}: the keys in the order compact JSON
// writes them, and the inner object serialised once.
Result<QByteArray> envelope(qint64 id, QByteArrayView middle, const QJsonObject &inner)
{
    static constexpr QByteArrayView head("{\"id\":");
    static constexpr QByteArrayView tail(",\"version\":1}");
    const QByteArray number = QByteArray::number(id);
    const QByteArray body = QJsonDocument(inner).toJson(QJsonDocument::Compact);
    // For id 5 and result {}: 6 + 1 + 10 + 2 + 13 = 32 bytes of text, checked against the same
    // limit as encodeFrame.
    const qsizetype size = head.size() + number.size() + middle.size() + body.size() + tail.size();
    if (size > local::maxPayload)
        return protocolError();
    QByteArray frame(4, Qt::Uninitialized);
    frame.reserve(4 + size);
    qToBigEndian(quint32(size), frame.data());
    frame.append(head).append(number).append(middle).append(body).append(tail);
    return frame;
}

} // namespace

Result<QByteArray> encodeRequestFrame(qint64 id, const QString &method, const QJsonObject &params)
{
    // The range matches what validateRequestFrame accepts; a name that passes isMethodName is
    // plain ASCII, so toLatin1 loses nothing.
    if (id < 1 || id > local::maxRequestId || !isMethodName(method))
        return protocolError();
    // A method name needs no escaping.
    return envelope(id, QByteArray(",\"method\":\"" + method.toLatin1() + "\",\"params\":"), params);
}

Result<QByteArray> encodeResultFrame(qint64 id, const QJsonObject &result)
{
    return envelope(id, ",\"result\":", result);
}

Error FrameDecoder::fail()
{
    m_failed = true;
    dropBuffer();
    return protocolError();
}

// Frames carry credentials (printers.save, the mail password, cloud sign-in): no
// collected payload is left behind in freed memory.
void FrameDecoder::dropBuffer()
{
    wipeBytes(m_buffer);
    m_buffer.clear();
}

void FrameDecoder::reset()
{
    dropBuffer();
    m_expected = 0;
    m_failed = false;
}

Result<QJsonArray> FrameDecoder::feed(const QByteArray &chunk)
{
    if (m_failed)
        return protocolError();
    // A chunk larger than one maximal frame with its header poisons the decoder at once; readFrom
    // never passes more than local::readChunk.
    if (chunk.size() > local::maxPayload + 4)
        return fail();

    QJsonArray frames;
    qsizetype offset = 0;
    while (offset < chunk.size()) {
        // An m_expected of 0 means a header is awaited; a body length of 0 is refused below, so it
        // cannot be confused with that state.
        const qsizetype wanted = m_expected == 0 ? 4 : qsizetype(m_expected);
        const char *piece = nullptr;
        if (m_buffer.isEmpty() && chunk.size() - offset >= wanted) {
            // All of it is in this chunk: read it in place, without copying.
            piece = chunk.constData() + offset;
            offset += wanted;
        } else {
            // Example: expecting a 100-byte body with 60 bytes buffered and 70 left in the chunk,
            // 40 are taken and the other 30 begin the next header.
            const qsizetype take = qMin(wanted - m_buffer.size(), chunk.size() - offset);
            m_buffer.append(chunk.constData() + offset, take);
            offset += take;
            // An incomplete piece stays buffered for the next feed; frames finished earlier in
            // this chunk are still returned.
            if (m_buffer.size() < wanted)
                break;
            piece = m_buffer.constData();
        }
        if (m_expected == 0) {
            m_expected = qFromBigEndian<quint32>(piece);
            dropBuffer();
            // A header of 00 10 00 01 announces 1048577 bytes, one over the limit, and poisons the
            // decoder.
            if (m_expected == 0 || m_expected > local::maxPayload)
                return fail();
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(piece, wanted), &error);
        dropBuffer();
        m_expected = 0;
        // A valid JSON array also fails here, and the error discards any frames already decoded
        // from this chunk.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return fail();
        frames.append(document.object());
    }
    return frames;
}

Result<QJsonArray> FrameDecoder::readFrom(QIODevice &device)
{
    // Reading at most local::readChunk keeps chunks well below feed's limit; the rest stays in the
    // device for later calls.
    QByteArray chunk = device.read(qMin(device.bytesAvailable(), local::readChunk));
    auto frames = feed(chunk);
    wipeBytes(chunk);
    return frames;
}

bool hasProtocolVersion(const QJsonObject &frame)
{
    const QJsonValue version = frame.value(QLatin1String("version"));
    return version.isDouble() && version.toDouble() == 1.0;
}

bool isMethodName(QStringView name)
{
    const auto lower = [](char16_t c) { return c >= u'a' && c <= u'z'; };
    const auto inner = [&lower](QChar c) {
        const char16_t u = c.unicode();
        return lower(u) || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.';
    };
    return !name.isEmpty() && name.size() <= 64 && lower(name.front().unicode())
        && std::all_of(name.begin() + 1, name.end(), inner);
}

Result<QJsonObject> validateRequestFrame(const QJsonObject &frame, qint64 previousId)
{
    if (frame.size() != 4 || !hasProtocolVersion(frame))
        return protocolError();
    const QJsonValue id = frame.value(QLatin1String("id"));
    if (!id.isDouble())
        return protocolError();
    const double number = id.toDouble();
    // After previousId 7, ids 7 and 7.5 fail while 8 and 100 pass; the 2^53 - 1 bound keeps every
    // accepted id exactly representable.
    if (!std::isfinite(number) || std::floor(number) != number || number <= double(previousId)
        || number > double(local::maxRequestId))
        return protocolError();
    if (!frame.value(QLatin1String("params")).isObject())
        return protocolError();
    const QJsonValue method = frame.value(QLatin1String("method"));
    if (!method.isString() || !isMethodName(method.toString()))
        return protocolError();
    return frame;
}

} // namespace kvel
