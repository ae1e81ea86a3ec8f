#pragma once

#include <QByteArray>

namespace kvel::email {

// One whole server reply: its code and its lines' texts, each ending in a line feed.
struct SmtpReply {
    int code = 0;
    QByteArray text;
};

// Reads SMTP replies out of the bytes a server sends: lines "DDD-text" continue a
// reply, "DDD text" ends it, every line ends in CRLF and all lines of one reply share
// their code (200 to 599). Holds at most 64 KiB not yet read and lines of at most
// 4 KiB; anything else is malformed, and a malformed stream stays so.
class SmtpReplyReader {
public:
    enum class Status { Reply, NeedMore, Malformed };

    // Adds received bytes; Malformed when they exceed what may be pending.
    Status append(const QByteArray &bytes);
    // Takes the next whole reply, if one has arrived.
    Status next(SmtpReply &reply);
    // Whether bytes arrived after the last whole reply (a server must not send ahead of
    // a STARTTLS reply).
    bool hasUnreadInput() const { return !m_input.isEmpty(); }
    void clear();

    static constexpr qsizetype maxPending = 65536;
    static constexpr qsizetype maxLine = 4096;

private:
    Status malformed();

    QByteArray m_input;
    SmtpReply m_partial;
    bool m_malformed = false;
};

} // namespace kvel::email
