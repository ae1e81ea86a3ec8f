#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace kvel {

// SHA-256 over data fed piece by piece, through OpenSSL: the migration digests whole
// databases, where its hardware-assisted hash is several times faster than Qt's.
class StreamDigest {
public:
    StreamDigest();
    ~StreamDigest();
    StreamDigest(const StreamDigest &) = delete;
    StreamDigest &operator=(const StreamDigest &) = delete;

    void addData(QByteArrayView bytes);
    // 64 lower-case hexadecimal characters; ends the digest.
    QString hex();

private:
    struct Context;
    std::unique_ptr<Context> d;
};

} // namespace kvel
