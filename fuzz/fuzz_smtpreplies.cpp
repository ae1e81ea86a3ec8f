// libFuzzer target for the SMTP reply reader.
//
// Input: byte 0 picks the piece sizes, the rest is what a server sends. The
// stream is read in one piece and in pieces of 1 to 64 bytes; both readings must
// give the same replies and end malformed alike. Every reply has a code of 200 to
// 599 and text in whole lines, and a malformed reader stays malformed.

#include "email/SmtpReplyReader.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

using namespace kvel::email;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Reading {
    QList<SmtpReply> replies;
    bool malformed = false;
};

// Takes every whole reply the reader holds; false once it is malformed.
bool drain(SmtpReplyReader &reader, Reading &reading)
{
    for (;;) {
        SmtpReply reply;
        switch (reader.next(reply)) {
        case SmtpReplyReader::Status::NeedMore:
            return true;
        case SmtpReplyReader::Status::Malformed:
            reading.malformed = true;
            return false;
        case SmtpReplyReader::Status::Reply:
            check(reply.code >= 200 && reply.code <= 599 && reply.text.endsWith('\n'));
            reading.replies.append(reply);
        }
    }
}

Reading readInPieces(const QByteArray &stream, int step)
{
    SmtpReplyReader reader;
    Reading reading;
    qsizetype offset = 0;
    while (offset < stream.size()) {
        const qsizetype size = 1 + quint8(stream.at(offset)) % step;
        if (reader.append(stream.mid(offset, size)) == SmtpReplyReader::Status::Malformed) {
            reading.malformed = true;
            break;
        }
        offset += size;
        if (!drain(reader, reading))
            break;
    }
    if (reading.malformed) {
        SmtpReply reply;
        check(reader.append("250 OK\r\n") == SmtpReplyReader::Status::Malformed
              && reader.next(reply) == SmtpReplyReader::Status::Malformed);
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int step = 1 + data[0] % 64;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // More than may be pending fails in one piece by itself; the pieces would not.
    if (stream.size() > SmtpReplyReader::maxPending)
        return 0;

    SmtpReplyReader whole;
    Reading all;
    if (whole.append(stream) == SmtpReplyReader::Status::Malformed)
        all.malformed = true;
    else
        drain(whole, all);
    const Reading pieces = readInPieces(stream, step);

    check(all.malformed == pieces.malformed && all.replies.size() == pieces.replies.size());
    for (qsizetype i = 0; i < all.replies.size(); ++i)
        check(all.replies.at(i).code == pieces.replies.at(i).code && all.replies.at(i).text == pieces.replies.at(i).text);
    return 0;
}
