// libFuzzer target for the local protocol reader and the request check.
//
// Input: byte 0 picks the chunk sizes, bytes 1-8 the previous request id, the
// rest is the byte stream a peer sends. The stream is decoded twice, in one
// chunk and in pieces, and both readings must agree; every decoded frame goes
// through validateRequestFrame, and an accepted one must come back unchanged
// through the request encoder, byte for byte what the generic encoder writes.

#include "ipc/LocalProtocol.h"

#include <QJsonValue>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace kvel;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Feeds the stream in pieces of 1 to `step` bytes, the sizes cycling through
// the stream's own bytes. Returns the frames read before any failure.
QJsonArray decodeInPieces(const QByteArray &stream, int step, bool &failed)
{
    FrameDecoder decoder;
    QJsonArray frames;
    failed = false;
    qsizetype offset = 0;
    while (offset < stream.size()) {
        const qsizetype size = 1 + quint8(stream.at(offset)) % step;
        const auto result = decoder.feed(stream.mid(offset, size));
        offset += size;
        if (isError(result)) {
            failed = true;
            // A poisoned decoder stays poisoned.
            check(isError(decoder.feed(QByteArray("\0\0\0\2{}", 6))));
            return frames;
        }
        for (const QJsonValue &frame : std::get<QJsonArray>(result))
            frames.append(frame);
    }
    return frames;
}

void checkRequest(const QJsonObject &frame, qint64 previous)
{
    const auto verdict = validateRequestFrame(frame, previous);
    if (isError(verdict)) {
        check(errorOf(verdict) == protocolError());
        return;
    }
    check(std::get<QJsonObject>(verdict) == frame);
    const qint64 id = qint64(frame.value(QLatin1String("id")).toDouble());
    const QString method = frame.value(QLatin1String("method")).toString();
    const QJsonObject params = frame.value(QLatin1String("params")).toObject();
    check(id > previous && isMethodName(method));

    const auto encoded = encodeRequestFrame(id, method, params);
    const auto generic = encodeFrame({{QStringLiteral("version"), 1}, {QStringLiteral("id"), id},
                                      {QStringLiteral("method"), method}, {QStringLiteral("params"), params}});
    check(isError(encoded) == isError(generic));
    if (isError(encoded))
        return; // params too large to send back in one frame
    check(std::get<QByteArray>(encoded) == std::get<QByteArray>(generic));
    FrameDecoder decoder;
    const auto decoded = decoder.feed(std::get<QByteArray>(encoded));
    check(!isError(decoded) && std::get<QJsonArray>(decoded).size() == 1);
    const QJsonObject again = std::get<QJsonArray>(decoded).first().toObject();
    check(again.size() == 4 && again.value(QLatin1String("id")).toDouble() == double(id)
          && again.value(QLatin1String("method")).toString() == method
          && again.value(QLatin1String("params")).toObject() == params);
    check(!isError(validateRequestFrame(again, id - 1)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    const int step = 1 + data[0] % 64;
    quint64 raw = 0;
    std::memcpy(&raw, data + 1, sizeof raw);
    // Mostly small previous ids, as a real connection has; sometimes any valid one.
    const qint64 previous = qint64(raw % ((data[0] & 0x80) ? quint64(local::maxRequestId) + 1 : 1000));
    const QByteArray stream(reinterpret_cast<const char *>(data + 9), qsizetype(size - 9));

    // One chunk of more than a largest frame fails by itself; the pieces would not.
    if (stream.size() > local::maxPayload + 4)
        return 0;

    FrameDecoder whole;
    const auto all = whole.feed(stream);
    bool failedInPieces = false;
    const QJsonArray pieces = decodeInPieces(stream, step, failedInPieces);

    // The same stream gives the same frames however it is cut; a failure in one
    // chunk drops that chunk's frames, so the pieces then only hold a prefix.
    check(isError(all) == failedInPieces);
    if (isError(all)) {
        check(errorOf(all) == protocolError());
        return 0;
    }
    const QJsonArray frames = std::get<QJsonArray>(all);
    check(frames == pieces);
    for (const QJsonValue &frame : frames) {
        check(frame.isObject());
        checkRequest(frame.toObject(), previous);
    }
    return 0;
}
