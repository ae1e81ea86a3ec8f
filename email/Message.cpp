/*
 * Builds the raw Internet message for one delivery, with the two encodings it needs.
 * composeMessage first checks the image and the envelope, then takes title, severity and lines
 * from buildCard to make the plain text, subject and HTML. It then writes the headers and nested
 * MIME parts with fresh UUID boundaries. base64Lines carries every body part, and encodeWords
 * carries the sender name and the subject.
 */
#include "email/Message.h"

#include "base/ReadableText.h"
#include "core/TextCut.h"
#include "email/NotificationCard.h"

#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>
#include <QUuid>

namespace kvel::email {
namespace {

// 2 MiB; larger images are refused as a render failure.
constexpr qsizetype maxImageBytes = 2097152;
constexpr qsizetype base64LineLength = 76;
// 36 bytes encode to 48 Base64 characters; with the 12 characters around them each encoded word is
// 60 characters, inside the 75 that RFC 2047 allows.
constexpr qsizetype encodedWordBytes = 36;
constexpr qsizetype maxSubjectName = 100;
constexpr qsizetype maxAltText = 1024;

const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
const QByteArray crlf("\r\n");

// Anchored, so the whole address must match: no spaces, angle brackets, CR or LF, and exactly one
// at sign.
const QRegularExpression &addressPattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+")));
    return pattern;
}

// Matches what messageIdFor produces: a UUID with hyphens and the collector's dotted domain, in
// angle brackets.
const QRegularExpression &messageIdPattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("<[A-Za-z0-9.-]+@[A-Za-z0-9.-]+>")));
    return pattern;
}

bool isHeaderSafe(const QString &text)
{
    return !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n'));
}

// The alt attribute below is double-quoted, so escaping double quotes keeps the text inside it,
// and escaping angle brackets and ampersands keeps it from being read as markup.
QString htmlEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '<':
            escaped += QLatin1StringView("&lt;");
            break;
        case '>':
            escaped += QLatin1StringView("&gt;");
            break;
        case '&':
            escaped += QLatin1StringView("&amp;");
            break;
        case '"':
            escaped += QLatin1StringView("&quot;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

QByteArray headerLine(const char *name, const QByteArray &value)
{
    return QByteArray(name) + ": " + value + crlf;
}

// One body part under boundary: its header lines, then the body in Base64 lines.
QByteArray base64Part(const QByteArray &boundary, const QByteArray &headers, const QByteArray &body)
{
    return "--" + boundary + crlf + headers + headerLine("Content-Transfer-Encoding", "base64") + crlf
           + base64Lines(body);
}

} // namespace

QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray encoded = data.toBase64();
    QByteArray lines;
    // Reserves two bytes of CRLF per line. For example, 100 bytes encode to 136 characters: a 76-
    // and a 60-character line, 140 bytes in all. Empty data gives an empty result.
    lines.reserve(encoded.size() + (encoded.size() / base64LineLength + 1) * 2);
    for (qsizetype at = 0; at < encoded.size(); at += base64LineLength)
        lines += encoded.mid(at, base64LineLength) + crlf;
    return lines;
}

QByteArray encodeWords(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray words;
    qsizetype at = 0;
    while (at < utf8.size()) {
        const qsizetype remaining = utf8.size() - at;
        // n first takes up to 36 bytes; if the byte after them continues a character, n backs off
        // until the word ends on a character boundary. A two-byte character at bytes 35 and 36 of
        // the word thus moves wholly into the next word.
        qsizetype n = std::min(encodedWordBytes, remaining);
        // A continuation byte (10xxxxxx) starts no character: end the word before it.
        while (n < remaining && (quint8(utf8.at(at + n)) & 0xc0) == 0x80)
            --n;
        // Words after the first are folded onto a continuation line; empty text gives no word at
        // all.
        if (!words.isEmpty())
            words += "\r\n ";
        words += "=?UTF-8?B?" + utf8.mid(at, n).toBase64() + "?=";
        at += n;
    }
    return words;
}

Result<QByteArray> composeMessage(const Delivery &delivery, const Settings &settings, const QByteArray &image)
{
    // The image is checked first, so a bad image fails as render even when the envelope is also
    // invalid.
    if (image.size() > maxImageBytes || !image.startsWith(pngSignature))
        return Error{QStringLiteral("render"), QStringLiteral("Notification image is unavailable")};
    // The CR/LF check and the patterns together guard the From, To and Message-ID header values.
    if (!isHeaderSafe(settings.senderEmail) || !isHeaderSafe(delivery.recipient) || !isHeaderSafe(delivery.messageId)
        || !addressPattern().match(settings.senderEmail).hasMatch()
        || !addressPattern().match(delivery.recipient).hasMatch()
        || !messageIdPattern().match(delivery.messageId).hasMatch())
        return Error{QStringLiteral("configuration"), QStringLiteral("Invalid email envelope")};

    const QJsonObject card = buildCard(delivery);
    const QString title = card.value(QStringLiteral("title")).toString();
    const QString severity = card.value(QStringLiteral("severity")).toString();
    QString plain = title + QLatin1Char('\n') + severity + QStringLiteral("\n\n");
    for (const QJsonValue &line : card.value(QStringLiteral("lines")).toArray())
        plain += line.toString() + QLatin1Char('\n');

    const QJsonValue name = delivery.snapshot.value(QStringLiteral("name"));
    // The subject names the printer by the snapshot's name when it is a string, else by printerId,
    // cut to 100 before readableText.
    const QString subject = QStringLiteral("Inkrow: ") + severity + QStringLiteral(" - ")
                            + readableText(cutText(name.isString() ? name.toString() : delivery.printerId,
                                                   maxSubjectName));
    const QString html = QStringLiteral("<!doctype html><html><body><p>") + htmlEscaped(severity)
                         + QStringLiteral("</p><img src=\"cid:notification-image\" alt=\"")
                         + htmlEscaped(cutText(plain, maxAltText))
                         + QStringLiteral("\" style=\"max-width:100%;height:auto\"></body></html>");

    // A fresh UUID per message gives a boundary containing hyphens, which Base64 bodies never
    // contain; the related boundary adds a suffix so the two differ.
    const QByteArray alternative = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    const QByteArray related = alternative + "-image";
    // The C locale keeps day and month names in English whatever the system locale; the time is
    // converted to UTC to match +0000.
    const QByteArray date =
        QLocale::c().toString(delivery.createdAt.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")).toLatin1()
        + " +0000";

    QByteArray message;
    message += headerLine("From", encodeWords(settings.senderName) + " <" + settings.senderEmail.toUtf8() + ">");
    message += headerLine("To", "<" + delivery.recipient.toUtf8() + ">");
    message += headerLine("Subject", encodeWords(subject));
    message += headerLine("Message-ID", delivery.messageId.toLatin1());
    message += headerLine("Date", date);
    message += headerLine("MIME-Version", "1.0");
    message += headerLine("Content-Type", "multipart/alternative; boundary=\"" + alternative + "\"");
    message += crlf;
    // The plain text part comes first and the related part last, so readers that show the last
    // alternative they support prefer the HTML and card image.
    message += base64Part(alternative, headerLine("Content-Type", "text/plain; charset=UTF-8"), plain.toUtf8());
    message += "--" + alternative + crlf;
    message += headerLine("Content-Type", "multipart/related; boundary=\"" + related + "\"");
    message += crlf;
    message += base64Part(related, headerLine("Content-Type", "text/html; charset=UTF-8"), html.toUtf8());
    // The image's Content-ID matches the cid:notification-image source in the HTML.
    message += base64Part(related,
                          headerLine("Content-Type", "image/png") + headerLine("Content-ID", "<notification-image>")
                              + headerLine("Content-Disposition", "inline; filename=notification.png"),
                          image);
    // Closing delimiters end the inner related part before the outer alternative.
    message += "--" + related + "--" + crlf;
    message += "--" + alternative + "--" + crlf;
    return message;
}

} // namespace kvel::email
