/*
 * Frames local JSON messages as a four-byte big-endian length followed by compact JSON text, and
 * checks request frames. encodeFrame builds one frame. FrameDecoder collects frames from chunks of
 * any size across feed calls, keeping a partial header or body in its buffer between calls. After
 * any failure it refuses all input until reset. validateRequestFrame then checks a decoded
 * object's members and that its id climbs above the previous one.
 */
#include "service/LocalProtocol.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtEndian>

#include <cmath>

namespace kvel {

Error protocolError()
{
    return {QStringLiteral("ipc-protocol"), QStringLiteral("Invalid local protocol frame")};
}

Result<QByteArray> encodeFrame(const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The limit covers the JSON text only; the four header bytes come on top of it.
    if (text.size() > local::maxPayload)
        return protocolError();
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(quint32(text.size()), frame.data());
    frame.append(text);
    return frame;
}

Error FrameDecoder::fail()
{
    m_failed = true;
    m_buffer.clear();
    return protocolError();
}

void FrameDecoder::reset()
{
    m_buffer.clear();
    m_expected = 0;
    m_failed = false;
}

Result<QJsonArray> FrameDecoder::feed(const QByteArray &chunk)
{
    if (m_failed)
        return protocolError();
    // A chunk longer than the largest possible frame fails the decoder before any of it is read.
    if (chunk.size() > local::maxPayload + 4)
        return fail();

    QJsonArray frames;
    qsizetype offset = 0;
    while (offset < chunk.size()) {
        // wanted is 4 while a header is read, and otherwise the body length the header announced.
        // take copies only what completes that part, so one chunk can end a frame and start the
        // next. Example: with nothing buffered, a 10-byte chunk whose header says 3 yields one
        // 3-byte body, and its last 3 bytes wait for a fourth header byte.
        const qsizetype wanted = m_expected == 0 ? 4 : qsizetype(m_expected);
        const qsizetype take = qMin(wanted - m_buffer.size(), chunk.size() - offset);
        m_buffer.append(chunk.constData() + offset, take);
        offset += take;
        if (m_buffer.size() < wanted)
            break;
        if (m_expected == 0) {
            m_expected = qFromBigEndian<quint32>(m_buffer.constData());
            m_buffer.clear();
            // Zero is refused as well, since m_expected == 0 is what marks that a header is still
            // awaited.
            if (m_expected == 0 || m_expected > local::maxPayload)
                return fail();
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(m_buffer, &error);
        m_buffer.clear();
        m_expected = 0;
        // Each body must be a single JSON object; an array or a bare value fails the decoder.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return fail();
        frames.append(document.object());
    }
    return frames;
}

bool hasProtocolVersion(const QJsonObject &frame)
{
    const QJsonValue version = frame.value(QLatin1String("version"));
    // Only the JSON number 1 passes; the string "1" does not.
    return version.isDouble() && version.toDouble() == 1.0;
}

Result<QJsonObject> validateRequestFrame(const QJsonObject &frame, qint64 previousId)
{
    // A method name is 1 to 64 characters: a lowercase letter, then letters, digits and dots.
    static const QRegularExpression methodPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-zA-Z0-9.]{0,63}")));
    // Exactly four members: version is checked here and id, params and method below, so no other
    // key can appear.
    if (frame.size() != 4 || !hasProtocolVersion(frame))
        return protocolError();
    const QJsonValue id = frame.value(QLatin1String("id"));
    if (!id.isDouble())
        return protocolError();
    const double number = id.toDouble();
    // The id must be a finite whole number above previousId and at most maxRequestId. Example:
    // after 7, the ids 7 and 7.5 fail and 8 passes.
    if (!std::isfinite(number) || std::floor(number) != number || number <= double(previousId)
        || number > double(local::maxRequestId))
        return protocolError();
    if (!frame.value(QLatin1String("params")).isObject())
        return protocolError();
    const QJsonValue method = frame.value(QLatin1String("method"));
    if (!method.isString() || !methodPattern.match(method.toString()).hasMatch())
        return protocolError();
    return frame;
}

} // namespace kvel
