#pragma once

#include "base/Result.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringView>

class QIODevice;

#include <functional>

namespace kvel {

// The completion of one local request; called exactly once.
using Reply = std::function<void(Result<QJsonObject>)>;

namespace local {
inline constexpr qint64 maxPayload = 1048576;
inline constexpr qint64 readBufferSize = maxPayload + 4;
inline constexpr qint64 readChunk = 65536;
inline constexpr qint64 maxWriteBacklog = 2097152;
inline constexpr qint64 maxRequestId = 9007199254740991; // 2^53 - 1
inline constexpr int maxEventName = 64;
inline constexpr int defaultTimeoutMs = 30000;
} // namespace local

Error protocolError();

// A 4-byte big-endian length and the compact JSON text of the object.
Result<QByteArray> encodeFrame(const QJsonObject &object);

// The two frames sent for nearly every request, written around one serialisation
// of their params or result: byte for byte what encodeFrame makes of the whole
// frame, without building it. A request refuses what validateRequestFrame would
// refuse after an id of id - 1.
Result<QByteArray> encodeRequestFrame(qint64 id, const QString &method, const QJsonObject &params);
Result<QByteArray> encodeResultFrame(qint64 id, const QJsonObject &result);

// Incremental reader of one connection. The first malformed input poisons it.
class FrameDecoder {
public:
    Result<QJsonArray> feed(const QByteArray &chunk);
    // Feeds the next piece of at most local::readChunk bytes from the device and
    // wipes it afterwards, as the decoder wipes what it collected.
    Result<QJsonArray> readFrom(QIODevice &device);
    void reset();

private:
    Error fail();
    void dropBuffer();

    QByteArray m_buffer;
    quint32 m_expected = 0;
    bool m_failed = false;
};

// "version" equal to the number 1.
bool hasProtocolVersion(const QJsonObject &frame);

// A lower-case ASCII letter, then at most 63 ASCII letters, digits or dots.
bool isMethodName(QStringView name);

// A request frame with exactly version, id, method and params, whose id is an
// integral number above previousId and at most 2^53 - 1. Returns the frame.
Result<QJsonObject> validateRequestFrame(const QJsonObject &frame, qint64 previousId);

} // namespace kvel
