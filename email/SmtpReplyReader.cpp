/*
 * Splits received bytes into LF-ended lines and joins the lines that share a code into one reply.
 * append only buffers the bytes and checks the pending limit; next takes lines until a final line
 * or until input runs short. A bad line, a size overrun or a change of code marks the reader
 * malformed and drops its buffers until clear.
 */
#include "email/SmtpReplyReader.h"

#include <utility>

namespace kvel::email {
namespace {

bool isDigit(char c, char lowest = '0')
{
    return c >= lowest && c <= '9';
}

bool isReplyLine(const QByteArray &line)
{
    // Six bytes is the shortest line: code, separator, CR and LF.
    return line.size() >= 6 && line.at(line.size() - 2) == '\r' && isDigit(line.at(0), '2') && line.at(0) <= '5'
        && isDigit(line.at(1)) && isDigit(line.at(2)) && (line.at(3) == ' ' || line.at(3) == '-');
}

} // namespace

SmtpReplyReader::Status SmtpReplyReader::malformed()
{
    m_malformed = true;
    m_input.clear();
    m_partial = {};
    return Status::Malformed;
}

SmtpReplyReader::Status SmtpReplyReader::append(const QByteArray &bytes)
{
    if (m_malformed || m_partial.text.size() + m_input.size() + bytes.size() > maxPending)
        return malformed();
    m_input += bytes;
    return Status::NeedMore;
}

SmtpReplyReader::Status SmtpReplyReader::next(SmtpReply &reply)
{
    while (!m_malformed) {
        const qsizetype lineFeed = m_input.indexOf('\n');
        if (lineFeed < 0)
            return m_input.size() > maxLine ? malformed() : Status::NeedMore;
        if (lineFeed > maxLine)
            return malformed();
        const QByteArray line = m_input.left(lineFeed + 1);
        m_input.remove(0, lineFeed + 1);
        if (!isReplyLine(line))
            return malformed();
        const int code = line.left(3).toInt();
        if (m_partial.code != 0 && m_partial.code != code)
            return malformed();
        m_partial.code = code;
        // Example: "250-SIZE 100\r\n" gives code 250 and the text "SIZE 100\n", then waits for
        // more; a space in place of the dash would return the reply.
        m_partial.text += line.mid(4, line.size() - 6).trimmed() + '\n';
        if (line.at(3) == ' ') {
            reply = std::exchange(m_partial, SmtpReply{});
            return Status::Reply;
        }
    }
    return Status::Malformed;
}

void SmtpReplyReader::clear()
{
    m_input.clear();
    m_partial = {};
    m_malformed = false;
}

} // namespace kvel::email
