/*
 * Checks the notification e-mail built by composeMessage: std::get<0> of its result gives the raw
 * message bytes, and isError and errorOf report a refused image or envelope. The tests cut the
 * message into unfolded headers with parse and decode single Base64 parts with partBody, then
 * compare the results against buildCard, encodeWords and fixed expected text. Helpers used in
 * composing (encodeWords, base64Lines, dotStuffed) are also tested directly with data-driven rows.
 * Every message is composed from the same fixed delivery, sender settings and image unless a test
 * changes one field.
 */
#include "email/Message.h"
#include "email/NotificationCard.h"
#include "email/SmtpClient.h"
#include "tests/email/EmailTestData.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::email;

namespace {

// The Date header is built from this fixed UTC time and must read "Mon, 05 Jan 2026 09:30:07
// +0000".
const QDateTime created(QDate(2026, 1, 5), QTime(9, 30, 7), Qt::UTC); // a Monday
// An 8-byte PNG signature followed by arbitrary bytes is accepted as the card image, as the 2 MiB
// row of imageChecks shows.
const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray("card pixels");

Settings senderSettings()
{
    Settings settings = test::enabledEmailSettings({"ops@example.com"});
    settings.senderName = QStringLiteral("Inkrow Collector");
    return settings;
}

Delivery delivery()
{
    Delivery delivery = sampleDelivery(created, QStringLiteral("ops@example.com"));
    delivery.snapshot.insert("sample", false);
    return delivery;
}

// Splits a composed message at its boundary lines into the header block and parts.
struct Parsed {
    // One entry per header; a folded header keeps its folds as CRLF plus the continuation line, so
    // it can be compared with encodeWords output directly.
    QList<QByteArray> headers;
    QByteArray alternative;
    // Every line of the message split at LF, each still ending in its CR.
    QList<QByteArray> lines;
};

Parsed parse(const QByteArray &message)
{
    Parsed parsed;
    parsed.lines = message.split('\n');
    // The header block ends at the first empty line, which appears here as a lone "\r"; chopped(1)
    // strips the CR from every kept line.
    for (const QByteArray &line : parsed.lines) {
        if (line == "\r")
            break;
        // A folded header line continues the one before.
        if (line.startsWith(' '))
            parsed.headers.last() += "\r\n" + line.chopped(1);
        else
            parsed.headers.append(line.chopped(1));
    }
    return parsed;
}

// The decoded body of the part whose Content-Type line starts with type.
QByteArray partBody(const QByteArray &message, const QByteArray &type)
{
    // The body begins after the blank line that follows the part's Content-Type and ends before
    // the next boundary line; fromBase64 skips the CRLFs inside the block.
    const qsizetype start = message.indexOf("Content-Type: " + type);
    const qsizetype body = message.indexOf("\r\n\r\n", start) + 4;
    const qsizetype end = message.indexOf("\r\n--", body);
    return QByteArray::fromBase64(message.mid(body, end - body));
}

} // namespace

class TestMessage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void layout()
    {
        const Delivery sample = delivery();
        const QByteArray message = std::get<0>(composeMessage(sample, senderSettings(), png));
        const QList<QByteArray> headers = parse(message).headers;
        // Exactly seven top-level headers, in this order.
        QCOMPARE(headers.size(), 7);
        QCOMPARE(headers[0], "From: " + encodeWords("Inkrow Collector") + " <collector@example.com>");
        QCOMPARE(headers[1], QByteArray("To: <ops@example.com>"));
        QCOMPARE(headers[2], "Subject: " + encodeWords("Inkrow: Warning - Sample office printer"));
        QCOMPARE(headers[3], "Message-ID: " + sample.messageId.toLatin1());
        QCOMPARE(headers[4], QByteArray("Date: Mon, 05 Jan 2026 09:30:07 +0000"));
        QCOMPARE(headers[5], QByteArray("MIME-Version: 1.0"));
        QVERIFY(headers[6].startsWith("Content-Type: multipart/alternative; boundary=\""));
        // The boundary is the quoted value; the related part's boundary must be the same value
        // with "-image" appended.
        const QByteArray a = headers[6].mid(headers[6].indexOf('"') + 1).chopped(1);
        QCOMPARE(a.size(), 36);
        const QByteArray r = a + "-image";

        // The structure line by line, with the Base64 blocks elided.
        QList<QByteArray> skeleton;
        bool inBase64 = false;
        for (const QByteArray &line : message.mid(message.indexOf("\r\n\r\n") + 4).split('\n')) {
            // Lines that are not empty, not boundaries, not header lines and not blank are taken
            // as Base64; a run of them collapses to one "<base64>" entry.
            const bool base64 = !line.isEmpty() && !line.startsWith("--") && !line.contains(':') && line != "\r";
            if (base64 && inBase64)
                continue;
            inBase64 = base64;
            skeleton.append(base64 ? QByteArray("<base64>") : line);
        }
        const QList<QByteArray> expected{
            "--" + a + "\r", "Content-Type: text/plain; charset=UTF-8\r", "Content-Transfer-Encoding: base64\r", "\r",
            "<base64>", "--" + a + "\r", "Content-Type: multipart/related; boundary=\"" + r + "\"\r", "\r",
            "--" + r + "\r", "Content-Type: text/html; charset=UTF-8\r", "Content-Transfer-Encoding: base64\r", "\r",
            "<base64>", "--" + r + "\r", "Content-Type: image/png\r", "Content-ID: <notification-image>\r",
            "Content-Disposition: inline; filename=notification.png\r", "Content-Transfer-Encoding: base64\r", "\r",
            "<base64>", "--" + r + "--\r", "--" + a + "--\r", ""};
        // The expected order is a text/plain part and a multipart/related part holding the HTML
        // and the inline PNG that it references by Content-ID.
        QCOMPARE(skeleton, expected);
        QVERIFY(message.endsWith("--" + a + "--\r\n"));
        QVERIFY(!message.contains("\n.")); // no line starts with a full stop
        // With every CRLF removed no LF may remain, so every line break in the message is CRLF.
        QVERIFY(!QByteArray(message).replace("\r\n", "").contains('\n'));
    }

    void bodies()
    {
        const Delivery sample = delivery();
        const QByteArray message = std::get<0>(composeMessage(sample, senderSettings(), png));
        const QJsonObject card = buildCard(sample);
        // The plain part is the title, the severity, a blank line, then each card line followed by
        // a newline.
        QString plain = "Inkrow \u00b7 Printer notification\nWarning\n\n";
        for (const QJsonValue &line : card["lines"].toArray())
            plain += line.toString() + "\n";
        QCOMPARE(QString::fromUtf8(partBody(message, "text/plain")), plain);
        QCOMPARE(partBody(message, "image/png"), png);
        const QString html = QString::fromUtf8(partBody(message, "text/html"));
        QVERIFY(html.startsWith("<!doctype html><html><body><p>Warning</p><img src=\"cid:notification-image\" alt=\""));
        QVERIFY(html.endsWith("\" style=\"max-width:100%;height:auto\"></body></html>"));
        QVERIFY(html.contains("Sample event: Black toner is low (15% remaining)"));
        for (const QByteArray &line : message.split('\n')) {
            const bool base64 = !line.isEmpty() && !line.startsWith("--") && !line.contains(':') && line != "\r";
            // 77 bytes is 76 Base64 characters plus the CR, the length base64Lines gives for 57
            // input bytes.
            QVERIFY(!base64 || line.size() <= 77);
        }
    }

    void htmlEscapingAndAltTextCut()
    {
        Delivery sample = delivery();
        sample.snapshot.insert("name", "<b>\"Tom & Jerry\"</b>");
        // Card lines are cut at 512, so three conditions reach past 1024 units.
        Event event = sample.conditions.first();
        event.message = QString(400, 'a');
        sample.conditions = {event, event, event};
        sample.conditions[2].message = "M";
        const QString plain = QString::fromUtf8(partBody(std::get<0>(composeMessage(sample, senderSettings(), png)), "text/plain"));
        // An emoji whose two code units sit at 1023 and 1024 of the plain text.
        const qsizetype offset = plain.indexOf("\nM\n") + 1;
        // 1023 - offset x's put the emoji's two surrogate units at plain-text indexes 1023 and
        // 1024.
        sample.conditions[2].message = QString(1023 - offset, 'x') + QString::fromUtf8("\U0001F5A8") + "tail";
        const QByteArray message = std::get<0>(composeMessage(sample, senderSettings(), png));
        const QString html = QString::fromUtf8(partBody(message, "text/html"));
        QVERIFY(html.contains("Printer: &lt;b&gt;&quot;Tom &amp; Jerry&quot;&lt;/b&gt;"));
        const qsizetype altStart = html.indexOf("alt=\"") + 5;
        QString alt = html.mid(altStart, html.indexOf("\" style=") - altStart);
        // Entities are undone so the length below counts characters of the source text, not of the
        // HTML.
        alt.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
        // 1023 units ending in x show that the alt text is cut before the emoji instead of keeping
        // half of its surrogate pair.
        QCOMPARE(alt.size(), 1023);
        QVERIFY(alt.endsWith('x'));
        // No U+FFFD means no lone surrogate reached the UTF-8 encoding.
        QVERIFY(!html.contains(QChar(0xfffd)));
        const QByteArray subject = parse(message).headers[2];
        // The subject holds the name without HTML escaping, since the encoded words carry it as
        // is.
        QCOMPARE(subject, "Subject: " + encodeWords("Inkrow: Warning - <b>\"Tom & Jerry\"</b>"));
    }

    void imageChecks_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<bool>("accepted");
        QByteArray largest = png;
        // 2097152 bytes is 2 MiB; this size is accepted and one byte more is refused.
        largest.resize(2097152, 'x');
        QTest::addRow("2 MiB PNG") << largest << true;
        QTest::addRow("one byte more") << largest + "x" << false;
        QTest::addRow("JPEG") << QByteArray("\xff\xd8\xff\xe0 JFIF data") << false;
        QTest::addRow("empty") << QByteArray() << false;
    }

    void imageChecks()
    {
        QFETCH(QByteArray, image);
        QFETCH(bool, accepted);
        const auto composed = composeMessage(delivery(), senderSettings(), image);
        // A refused image gives the render error rather than a message.
        QCOMPARE(!isError(composed), accepted);
        if (!accepted)
            QCOMPARE(errorOf(composed), (Error{"render", "Notification image is unavailable"}));
    }

    void envelopeChecks_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("senderEmail");
        QTest::addColumn<QString>("messageId");
        const QString id = "<abc@collector.kvel-inkrow.invalid>";
        // Each row breaks one field: CR or LF that would start a new header line, an address
        // without @, a space in the sender, or a Message-ID without angle brackets or with a line
        // feed; all give the same configuration error.
        QTest::addRow("recipient with line feed") << "ops@example.com\nBcc: x@y.z" << "a@example.com" << id;
        QTest::addRow("recipient with carriage return") << "ops@example.com\r" << "a@example.com" << id;
        QTest::addRow("recipient without at") << "ops.example.com" << "a@example.com" << id;
        QTest::addRow("sender with space") << "ops@example.com" << "a b@example.com" << id;
        QTest::addRow("message id without brackets") << "ops@example.com" << "a@example.com" << "abc@host";
        QTest::addRow("message id with line feed") << "ops@example.com" << "a@example.com" << "<a@b>\nX: y";
    }

    void envelopeChecks()
    {
        QFETCH(QString, recipient);
        QFETCH(QString, senderEmail);
        QFETCH(QString, messageId);
        Delivery sample = delivery();
        sample.recipient = recipient;
        sample.messageId = messageId;
        Settings settings = senderSettings();
        settings.senderEmail = senderEmail;
        QCOMPARE(errorOf(composeMessage(sample, settings, png)), (Error{"configuration", "Invalid email envelope"}));
    }

    void encodedWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("wordBytes");
        QTest::addRow("empty") << QString() << QList<int>{};
        QTest::addRow("20 ASCII") << QString(20, 'a') << QList<int>{20};
        // 100 two-byte characters are 200 bytes: five words of 36 bytes and one of 20.
        QTest::addRow("100 two-byte characters") << QString(100, QChar(0xe9)) << QList<int>{36, 36, 36, 36, 36, 20};
        // 35 ASCII bytes, then a three-byte character that would straddle byte 36.
        QTest::addRow("three-byte character at the edge") << QString(35, 'a') + QChar(0x20ac) + "b"
                                                          << QList<int>{35, 4};
        // 34 bytes plus a 4-byte emoji would make 38, so the emoji moves whole into a second word.
        QTest::addRow("emoji at the edge") << QString(34, 'a') + QString::fromUtf8("\U0001F5A8")
                                           << QList<int>{34, 4};
    }

    void encodedWords()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, wordBytes);
        const QByteArray encoded = encodeWords(text);
        if (wordBytes.isEmpty()) {
            QVERIFY(encoded.isEmpty());
            return;
        }
        // Words are separated by CRLF plus a space: every word but the first starts with the
        // space, and every word but the last ends with the CR.
        const QList<QByteArray> words = encoded.split('\n');
        QCOMPARE(words.size(), wordBytes.size());
        QByteArray decoded;
        for (qsizetype i = 0; i < words.size(); ++i) {
            QByteArray word = words[i];
            if (i > 0) {
                QVERIFY(word.startsWith(' '));
                word = word.mid(1);
            }
            if (i < words.size() - 1)
                word.chop(1); // the CR of the fold
            QVERIFY(word.startsWith("=?UTF-8?B?") && word.endsWith("?="));
            const QByteArray bytes = QByteArray::fromBase64(word.mid(10).chopped(2));
            QCOMPARE(bytes.size(), wordBytes[i]);
            // A word that split a character would not survive the round trip through QString
            // unchanged.
            QVERIFY(QString::fromUtf8(bytes).toUtf8() == bytes); // whole characters only
            decoded += bytes;
        }
        QCOMPARE(QString::fromUtf8(decoded), text);
    }

    void subjectNameCut()
    {
        Delivery sample = delivery();
        // A 150-character name is cut to 100 in the subject.
        sample.snapshot.insert("name", QString(150, 'n'));
        QByteArray subject = parse(std::get<0>(composeMessage(sample, senderSettings(), png))).headers[2];
        QCOMPARE(subject, "Subject: " + encodeWords("Inkrow: Warning - " + QString(100, 'n')));
        // 99 n's plus an emoji make 101 UTF-16 units; a cut at 100 would split the pair, so the
        // emoji is dropped and 99 n's remain.
        sample.snapshot.insert("name", QString(99, 'n') + QString::fromUtf8("\U0001F5A8"));
        subject = parse(std::get<0>(composeMessage(sample, senderSettings(), png))).headers[2];
        QCOMPARE(subject, "Subject: " + encodeWords("Inkrow: Warning - " + QString(99, 'n')));
        sample.snapshot.remove("name");
        subject = parse(std::get<0>(composeMessage(sample, senderSettings(), png))).headers[2];
        // Without a name the subject shows "sample".
        QCOMPARE(subject, "Subject: " + encodeWords("Inkrow: Warning - sample"));
    }

    // A printer name read from the network keeps to one line and its own order in the
    // decoded subject, as on the card.
    void readableNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // Each control or line-break unit becomes one space, so CR LF gives two spaces and the
        // trailing LF one.
        QTest::addRow("line breaks") << "Front\r\ndesk\n" << "Front  desk ";
        QTest::addRow("nul and escape") << QString("Front") + QChar(0) + "desk\x1b" << "Front desk ";
        // Bidi overrides, embeddings and isolates become spaces, so the name shows in its stored
        // order.
        QTest::addRow("direction override") << QString("Invoice ") + QChar(0x202E) + "fdp.exe" << "Invoice  fdp.exe";
        QTest::addRow("embeddings and isolates")
            << QString(QChar(0x202A)) + QChar(0x202B) + QChar(0x202C) + QChar(0x202D) + "a" + QChar(0x2066)
                   + QChar(0x2067) + QChar(0x2068) + QChar(0x2069)
            << "    a    ";
        QTest::addRow("delete, next line and separators")
            << QString("Front") + QChar(0x7F) + "desk" + QChar(0x85) + "2" + QChar(0x2028) + "B" + QChar(0x2029)
            << "Front desk 2 B ";
        // The characters in this row are not replaced and pass through unchanged.
        QTest::addRow("other text stays") << QString::fromUtf8("Caf\xc3\xa9 \xe2\x80\x8f\xc2\xb7\xc2\xa0")
                                          << QString::fromUtf8("Caf\xc3\xa9 \xe2\x80\x8f\xc2\xb7\xc2\xa0");
    }

    void readableNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        Delivery sample = delivery();
        sample.snapshot.insert("name", name);
        const QByteArray subject = parse(std::get<0>(composeMessage(sample, senderSettings(), png))).headers[2];
        QCOMPARE(subject, "Subject: " + encodeWords("Inkrow: Warning - " + shown));
        QCOMPARE(buildCard(sample).value("lines").toArray().first().toString(), "Printer: " + shown);
    }

    void emptySenderNameLeavesTwoSpaces()
    {
        Settings settings = senderSettings();
        settings.senderName.clear();
        // The From line is "From:", a space, the encoded name (empty for empty text), a space and
        // the address, so an empty name leaves two spaces.
        QCOMPARE(parse(std::get<0>(composeMessage(delivery(), settings, png))).headers[0],
                 QByteArray("From:  <collector@example.com>"));
    }

    // A later attempt keeps the incident's time and Message-ID, in any locale, with
    // new boundaries.
    void laterAttemptKeepsIdentity()
    {
        const QLocale previous;
        // A German default locale would change day and month names if the Date header were built
        // through the locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        Delivery sample = delivery();
        const QByteArray first = std::get<0>(composeMessage(sample, senderSettings(), png));
        sample.attempt = 4;
        const QByteArray later = std::get<0>(composeMessage(sample, senderSettings(), png));
        // The locale is reset before the checks so a failing QCOMPARE, which returns early, cannot
        // leave it set for later tests.
        QLocale::setDefault(previous);
        // The first six headers match, Message-ID and Date included; only Content-Type differs
        // because the boundary is new on each attempt.
        QCOMPARE(parse(later).headers.mid(0, 6), parse(first).headers.mid(0, 6));
        QCOMPARE(parse(later).headers[4], QByteArray("Date: Mon, 05 Jan 2026 09:30:07 +0000"));
        QVERIFY(parse(later).headers[6] != parse(first).headers[6]);
    }

    void base64LineLengths()
    {
        QCOMPARE(base64Lines(QByteArray()), QByteArray());
        QCOMPARE(base64Lines(QByteArray(57, 'a')), QByteArray(QByteArray(57, 'a').toBase64() + "\r\n"));
        // 58 bytes give a 76-character line for the first 57 bytes and "YQ==" for the last one;
        // the split leaves an empty third piece after the final LF.
        const QList<QByteArray> lines = base64Lines(QByteArray(58, 'a')).split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].size(), 77);
        QCOMPARE(lines[1], QByteArray("YQ==\r"));
    }

    void dotStuffing_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("data");
        // A line starting with a dot gets one more dot; a dot later in a line is left alone; the
        // data always ends with ".\r\n".
        QTest::addRow("leading dots") << QByteArray(".a\r\n..b\r\nc.\r\n") << QByteArray("..a\r\n...b\r\nc.\r\n.\r\n");
        // Bare CR and bare LF each become CRLF, and a CRLF is added when the message does not end
        // with one.
        QTest::addRow("bare CR and LF") << QByteArray("a\rb\nc") << QByteArray("a\r\nb\r\nc\r\n.\r\n");
        QTest::addRow("lone dot line") << QByteArray("a\r\n.\r\nb") << QByteArray("a\r\n..\r\nb\r\n.\r\n");
        // An empty message still gets a CRLF before the terminating dot line.
        QTest::addRow("empty") << QByteArray() << QByteArray("\r\n.\r\n");
        QTest::addRow("blank lines kept") << QByteArray("a\n\n") << QByteArray("a\r\n\r\n.\r\n");
    }

    void dotStuffing()
    {
        QFETCH(QByteArray, message);
        QTEST(dotStuffed(message), "data");
    }
};

QTEST_GUILESS_MAIN(TestMessage)
#include "tst_message.moc"
