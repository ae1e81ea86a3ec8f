/*
 * Tests the sample-image preview of the e-mail notification page against a scripted collector,
 * with no real server involved. PreviewPage wires a ScriptedEmailService to the base's collector,
 * answers the history request, and lets each test decide how "email.preview.read" answers.
 * pngOfSize and servedChunk build real PNG files of an exact size and serve them in 64 KiB slices,
 * so chunk boundaries can be hit exactly. Each test gets a fresh harness from init(), calls open()
 * before clicking, and then checks the button, notice, dialog and recorded request parameters.
 */
#include "settings-ui/EmailNotifications.h"
#include "tests/settings-ui/EmailTestSupport.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <functional>

using namespace kvel;

namespace {

using Chunk = std::function<QJsonObject(qint64 offset)>;

// Bitwise checksum for PNG chunks, computed over the chunk type and data. The mask (0u - (crc &
// 1u)) is all ones when the low bit is set and zero otherwise, so the XOR happens only for odd
// values.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A valid PNG file of exactly size bytes: a small picture padded with a private
// ancillary chunk, which decoders skip.
QByteArray pngOfSize(qint64 size)
{
    QImage image(400, 240, QImage::Format_RGB32);
    image.fill(QColor("#3a6ea5"));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The IEND chunk has no data, so it is exactly 12 bytes (length, type, CRC) and starts 12
    // bytes before the end.
    const qint64 end = png.size() - 12; // the IEND chunk
    // The new chunk costs 12 framing bytes plus its data, so the result is png.size() + 12 +
    // padding == size. A request smaller than the plain picture plus 12 trips the assert.
    const qint64 padding = size - png.size() - 12;
    Q_ASSERT(padding >= 0);
    QByteArray chunk = QByteArray("kvPd") + QByteArray(padding, 'x');
    QByteArray framed(4, '\0');
    // The length field counts only the data bytes, not the type or the CRC.
    qToBigEndian(quint32(padding), framed.data());
    framed += chunk;
    QByteArray crc(4, '\0');
    // The CRC covers the type and the data, which is exactly what chunk holds.
    qToBigEndian(crc32(chunk), crc.data());
    framed += crc;
    // The padding goes just before IEND, so IEND stays the last chunk.
    return png.left(end) + framed + png.mid(end);
}

// "email.preview.read" as the collector serves a held image.
QJsonObject servedChunk(const QByteArray &image, qint64 offset)
{
    // At most 64 KiB per reply. For a 65537-byte image this gives reads at 0 and 65536, and the
    // second read returns one byte.
    const QByteArray part = image.mid(offset, 65536);
    const qint64 next = offset + part.size();
    // eof is true as soon as the slice reaches the end. A 65536-byte image therefore ends on its
    // first read, with no empty second read.
    return {{"data", QString::fromLatin1(part.toBase64())}, {"nextOffset", next}, {"eof", next == image.size()}};
}

// Test harness: the collector and client come from the ScriptedConnection base, and the page is
// built only in open() so each test can script replies first.
struct PreviewPage : test::ScriptedConnection {
    PreviewPage()
        : service(collector)
    {
        // The page asks for history while loading, so it must get an answer before open() can see
        // the page ready.
        collector.respond("email.history", [](const QJsonObject &params) { return test::historyPage(params, 0); });
        collector.reply("email.preview", {{"previewId", "6f1c2a9e-preview"}, {"bytes", 1}});
    }
    // The client is closed before the page is destroyed. Both happen while the base's members
    // still exist, because a base outlives the derived destructor body.
    ~PreviewPage()
    {
        client.close();
        page.reset();
    }

    // Ready means the connection opened and the Save button became enabled within 10 s. Because of
    // &&, the wait is skipped if opening fails.
    bool open()
    {
        page = std::make_unique<EmailNotifications>(client);
        page->show();
        return ScriptedConnection::open()
               && QTest::qWaitFor([this] { return page->findChild<QPushButton *>("emailSave")->isEnabled(); }, 10000);
    }
    void serve(const Chunk &chunk)
    {
        // Each read is answered by the test's Chunk, using the offset the page sent.
        collector.respond("email.preview.read",
                          [chunk](const QJsonObject &params) -> Result<QJsonObject> {
            return chunk(params.value("offset").toInteger());
        });
    }
    QPushButton *preview() const { return page->findChild<QPushButton *>("emailPreview"); }
    QString notice() const { return page->findChild<QLabel *>("emailNotice")->text(); }
    QDialog *dialog() const { return page->findChild<QDialog *>("emailPreviewDialog"); }
    // Offsets of every read in order. Any read that names another preview id makes the result
    // empty, so a comparison with the expected offsets fails.
    QList<qint64> offsetsRead() const
    {
        QList<qint64> offsets;
        for (const QJsonObject &params : collector.paramsOf("email.preview.read")) {
            if (params.value("previewId") != QJsonValue("6f1c2a9e-preview"))
                return {};
            offsets.append(params.value("offset").toInteger());
        }
        return offsets;
    }
    // The page is idle again: its own controls are back.
    bool idle() const { return page->findChild<QCheckBox *>("emailEnabled")->isEnabled(); }

    // Declared before page, so it is built first and destroyed after the page.
    test::ScriptedEmailService service;
    std::unique_ptr<EmailNotifications> page;
};

} // namespace

class TestEmailPreview : public QObject {
    Q_OBJECT

    std::unique_ptr<PreviewPage> h;

private Q_SLOTS:
    // The colour scheme is fixed before each page is created. Each data row gets a new harness, so
    // scripted replies never carry over between rows.
    void init()
    {
        qputenv("KVEL_COLOR_SCHEME", "light");
        h = std::make_unique<PreviewPage>();
    }
    void cleanup() { h.reset(); }

    void chunks_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<qint64>>("offsets");
        // Rows sit on both sides of the 64 KiB read size: exactly one full chunk needs one read,
        // and one byte more needs a second read at 65536.
        QTest::newRow("small") << qint64(5000) << QList<qint64>{0};
        QTest::newRow("one full chunk") << qint64(65536) << QList<qint64>{0};
        QTest::newRow("one byte more") << qint64(65537) << QList<qint64>{0, 65536};
    }

    // The image is read chunk after chunk and shown, 800 pixels wide, in a dialog
    // that does not block the window.
    void chunks()
    {
        QFETCH(qint64, size);
        QFETCH(QList<qint64>, offsets);
        const QByteArray image = pngOfSize(size);
        // A wrong size would move the chunk boundary the row is meant to test.
        QCOMPARE(image.size(), size);
        h->serve([image](qint64 offset) { return servedChunk(image, offset); });
        QVERIFY(h->open());

        h->preview()->click();
        // The button is disabled while the preview is running.
        QVERIFY(!h->preview()->isEnabled());
        QTRY_VERIFY(h->dialog() != nullptr);
        QCOMPARE(h->offsetsRead(), offsets);
        // The preview is requested once, with empty parameters.
        QCOMPARE(h->collector.paramsOf("email.preview"), QList<QJsonObject>{QJsonObject()});
        QCOMPARE(h->dialog()->windowTitle(), QStringLiteral("Sample email preview"));
        QVERIFY(!h->dialog()->isModal());
        const QPixmap shown = h->dialog()->findChild<QLabel *>("emailPreviewImage")->pixmap();
        // The picture is 400×240, so the 800-pixel width doubles it and keeps the ratio, which
        // gives 480.
        QCOMPARE(shown.width(), 800);
        QCOMPARE(shown.height(), 480);
        // When the dialog appears, the page is usable again and shows no notice.
        QVERIFY(h->preview()->isEnabled());
        QCOMPARE(h->notice(), QString());

        h->dialog()->close();
        QTRY_VERIFY(h->dialog() == nullptr); // deleted when closed
    }

    void invalidImage_data()
    {
        QTest::addColumn<Chunk>("chunk");
        // Builds a raw reply whose data is passed through as text without encoding, so malformed
        // Base64 can be served.
        const auto reply = [](const QByteArray &data, qint64 next, bool eof) {
            return QJsonObject{{"data", QString::fromLatin1(data)}, {"nextOffset", next}, {"eof", eof}};
        };
        const QByteArray png = pngOfSize(5000);
        // Ends at once with no bytes at all.
        QTest::newRow("empty image") << Chunk([reply](qint64) { return reply("", 0, true); });
        QTest::newRow("no progress") << Chunk([reply, png](qint64 offset) {
            // The second read returns no data and does not advance, so a page that kept reading
            // would never finish.
            return offset == 0 ? reply(png.left(100).toBase64(), 100, false) : reply("", offset, false);
        });
        // The data decodes to 5000 bytes, but nextOffset says 5001 or 4999, so the offset and the
        // data disagree.
        QTest::newRow("offset past the data") << Chunk([reply, png](qint64) { return reply(png.toBase64(), 5001, true); });
        QTest::newRow("offset short of the data")
            << Chunk([reply, png](qint64) { return reply(png.toBase64(), 4999, true); });
        // A whole picture in Base64 that is not the canonical form of its bytes.
        const QByteArray text = png.toBase64(); // 5000 bytes: one "=" of padding
        // Without a '+' or '/', the Base64url row would serve unchanged text.
        QVERIFY(text.contains('+') || text.contains('/'));
        const auto whole = [reply](const QByteArray &data) {
            return Chunk([reply, data](qint64) { return reply(data, 5000, true); });
        };
        const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        QByteArray padBits = text;
        // In the last group, 2 bytes fill 16 of the 18 bits held by three characters, so the two
        // low bits of the character before '=' must be zero. Setting bit 0 keeps the decoded bytes
        // but makes the text non-canonical.
        padBits[padBits.size() - 2] = alphabet.at(alphabet.indexOf(padBits.at(padBits.size() - 2)) | 1);
        // Drops the single '='.
        QTest::newRow("padding missing") << whole(text.chopped(1));
        QTest::newRow("padding bits set") << whole(padBits);
        // A break after 76 characters is allowed in MIME-style Base64, but not in this reply.
        QTest::newRow("line break") << whole(text.left(76) + "\n" + text.mid(76));
        QTest::newRow("not Base64") << whole(text.left(76) + "*" + text.mid(76));
        QTest::newRow("Base64url") << whole(QByteArray(text).replace('+', '-').replace('/', '_'));
        // A single reply carrying one byte more than the 64 KiB chunk size.
        QTest::newRow("chunk over 64 KiB")
            << Chunk([reply](qint64) { return reply(QByteArray(65537, 'x').toBase64(), 65537, true); });
        // Never reaches eof and always advances by 64 KiB, so only a size limit can stop the
        // reads.
        QTest::newRow("over 2 MiB") << Chunk([reply](qint64 offset) {
            return reply(QByteArray(65536, 'x').toBase64(), offset + 65536, false);
        });
        // Base64 is valid and the offsets match, but the bytes are not a PNG.
        QTest::newRow("not a PNG") << Chunk([reply](qint64) { return reply(QByteArray(3000, '\0').toBase64(), 3000, true); });
        // The first 2000 bytes of a valid PNG, marked as the end.
        QTest::newRow("truncated PNG") << Chunk([reply, png](qint64) { return reply(png.left(2000).toBase64(), 2000, true); });
    }

    // A chunk that cannot belong to the image ends the preview at once.
    void invalidImage()
    {
        QFETCH(Chunk, chunk);
        h->serve(chunk);
        QVERIFY(h->open());
        h->preview()->click();
        // Every row must end with the same notice, whichever check rejects it.
        QTRY_COMPARE(h->notice(), QStringLiteral("Preview image is invalid"));
        QVERIFY(h->idle());
        QVERIFY(h->preview()->isEnabled());
        QVERIFY(h->dialog() == nullptr);
        // 32 full chunks make 2 MiB, and one more read shows the overflow, so a page that keeps
        // reading fails here.
        QVERIFY(h->collector.paramsOf("email.preview.read").size() <= 33); // 2 MiB in 64 KiB chunks, then one more
    }

    void errors_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // The message is what must appear in the notice, word for word. The first two rows fail
        // the request that starts the preview, and the last two fail the first chunk read.
        QTest::newRow("render busy") << "email.preview" << "render-busy" << "A notification image is already being generated";
        QTest::newRow("renderer missing") << "email.preview" << "render" << "Notification renderer unavailable";
        QTest::newRow("expired") << "email.preview.read" << "preview-expired" << "Preview expired; generate it again";
        QTest::newRow("offset") << "email.preview.read" << "invalid-input" << "Invalid preview offset";
    }

    void errors()
    {
        QFETCH(QString, method);
        QFETCH(QString, code);
        QFETCH(QString, message);
        // Every request to the chosen method fails with this code and message. When only the read
        // fails, the "email.preview" reply from the constructor still succeeds.
        h->collector.fail(method, Error{code, message});
        QVERIFY(h->open());
        h->preview()->click();
        QTRY_COMPARE(h->notice(), message);
        QVERIFY(h->idle());
        QVERIFY(h->preview()->isEnabled());
    }

    // One preview at a time: a second click while it runs sends nothing.
    void oneAtATime()
    {
        // The first request stays unanswered, so the second click happens while the preview is
        // still running.
        h->collector.hold("email.preview");
        QVERIFY(h->open());
        h->preview()->click();
        h->preview()->click();
        QVERIFY(h->collector.waitForRequests("email.preview", 1));
        // The request count is checked only after requestBarrier succeeds.
        QVERIFY(test::requestBarrier(h->collector, h->client));
        QCOMPARE(h->collector.paramsOf("email.preview").size(), 1);
    }

    // A lost connection ends the read: the image so far is dropped and the page is
    // idle, without a dialog.
    void disconnectionDuringRead()
    {
        // 70000 bytes needs a second read. Holding the first read keeps the transfer in progress
        // when the connection closes.
        const QByteArray image = pngOfSize(70000);
        h->serve([image](qint64 offset) { return servedChunk(image, offset); });
        h->collector.hold("email.preview.read");
        QVERIFY(h->open());
        h->preview()->click();
        QVERIFY(h->collector.waitForRequests("email.preview.read", 1));
        QSignalSpy lost(&h->client, &IpcClient::disconnected);
        h->collector.close();
        QTRY_COMPARE(lost.count(), 1);
        QVERIFY(h->idle());
        // After the disconnection the page's own controls are back, but the preview button stays
        // disabled.
        QVERIFY(!h->preview()->isEnabled());
        // Gives a late dialog time to appear before checking that none did.
        QTest::qWait(50);
        QVERIFY(h->dialog() == nullptr);
    }
};

// Runs init() and cleanup() around every data row of every test slot.
QTEST_MAIN(TestEmailPreview)
#include "tst_emailpreview.moc"
