// The pending backup upload of the collector: chunk rules, limits, expiry and wiping.
#include "base/Error.h"
#include "service/BackupUpload.h"

#include <QIODevice>
#include <QtTest>

using namespace kvel;

namespace {

// Builds the parameter object that append and check read; chunks_data passes an empty uploadId,
// which chunks() replaces with the id from begin().
QJsonObject chunk(const QString &uploadId, qint64 offset, const QJsonValue &data)
{
    return {{"uploadId", uploadId}, {"offset", offset}, {"data", data}};
}

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Returns the Error the call throws, or a default Error when it returns normally, so accepted rows
// compare against Error{} built from two empty strings.
Error refusal(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &error) {
        return error;
    }
    return {};
}

// Hands consume a callback that reads the whole device, so the test sees exactly the bytes the
// upload assembled.
QByteArray consumed(BackupUpload &upload)
{
    QByteArray bytes;
    upload.consume([&](QIODevice &device) { bytes = device.readAll(); });
    return bytes;
}

} // namespace

class TestBackupUpload : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The text limit is the base64 length of the largest chunk: 65536 bytes encode to 21846 groups
    // of 4, or 87384 characters. 87385 characters is refused as invalid before decoding. 65537
    // bytes still encode to 87384 characters, so that row gets past the text check and fails on
    // the decoded size instead.
    void chunks_data()
    {
        QTest::addColumn<QJsonObject>("params"); // "uploadId" is filled in
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");

        const QString invalid = "Invalid backup upload chunk";
        const QString limits = "Backup chunk exceeds limits";
        QTest::addRow("one chunk") << chunk({}, 0, base64("{}")) << QString() << QString();
        QTest::addRow("largest chunk") << chunk({}, 0, base64(QByteArray(65536, 'a'))) << QString() << QString();
        QTest::addRow("one byte too many") << chunk({}, 0, base64(QByteArray(65537, 'a'))) << "invalid-chunk" << limits;
        QTest::addRow("text too long") << chunk({}, 0, QString(87385, 'A')) << "invalid-chunk" << invalid;
        // Offset 3 is refused because an offset must equal the number of bytes already held, which
        // is 0 for a new upload.
        QTest::addRow("wrong offset") << chunk({}, 3, base64("abc")) << "invalid-chunk" << invalid;
        QTest::addRow("no data") << QJsonObject{{"offset", 0}} << "invalid-chunk" << invalid;
        QTest::addRow("data not text") << chunk({}, 0, 12) << "invalid-chunk" << invalid;
        // This row and the decoding rows below expect bad or empty base64 under the limits
        // message: only the standard alphabet with padding and no line breaks is accepted.
        QTest::addRow("empty data") << chunk({}, 0, "") << "invalid-chunk" << limits;
        QTest::addRow("url-safe alphabet") << chunk({}, 0, base64("\xfb\xff").replace('+', '-').replace('/', '_'))
                                           << "invalid-chunk" << limits;
        QTest::addRow("missing padding") << chunk({}, 0, "YWI") << "invalid-chunk" << limits;
        QTest::addRow("stray bits") << chunk({}, 0, "YWJ=") << "invalid-chunk" << limits;
        QTest::addRow("line break") << chunk({}, 0, "YWJj\nZGVm") << "invalid-chunk" << limits;
        // A negative or fractional offset fails as general input rather than as a chunk error, so
        // it carries a different code and message.
        QTest::addRow("negative offset") << chunk({}, -1, base64("a")) << "invalid-input" << "Invalid page or generation";
        QTest::addRow("fractional offset") << QJsonObject{{"offset", 0.5}, {"data", base64("a")}} << "invalid-input"
                                           << "Invalid page or generation";
    }

    // A refused chunk changes nothing: the same upload takes the right chunk next.
    void chunks()
    {
        QFETCH(QJsonObject, params);
        QFETCH(QString, code);
        QFETCH(QString, message);
        BackupUpload upload;
        const QString id = upload.begin();
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());
        params.insert("uploadId", id);
        const Error error = refusal([&] { upload.append(params); });
        QCOMPARE(error, (Error{code, message}));
        if (!code.isEmpty()) {
            // append returns the total bytes held, here 2 for the two-byte text, which shows the
            // refused chunk left nothing behind.
            QCOMPARE(upload.append(chunk(id, 0, base64("{}"))), 2);
            QCOMPARE(consumed(upload), QByteArray("{}"));
        }
    }

    // Sixteen chunks of 65536 bytes reach 1048576 bytes, and each append returns the running total
    // (i+1)*65536. One more byte is refused, and the stored total stays at exactly 1048576.
    void sizeLimit()
    {
        BackupUpload upload;
        const QString id = upload.begin();
        const QByteArray piece(65536, 'z');
        for (int i = 0; i < 16; ++i)
            QCOMPARE(upload.append(chunk(id, qint64(i) * 65536, base64(piece))), qint64(i + 1) * 65536);
        QCOMPARE(refusal([&] { upload.append(chunk(id, 1048576, base64("z"))); }),
                 (Error{"invalid-chunk", "Backup chunk exceeds limits"}));
        QCOMPARE(consumed(upload).size(), 1048576);
    }

    void uploadIds()
    {
        BackupUpload upload;
        const Error unavailable{"invalid-upload", "Backup upload expired or is unavailable"};
        // Before any begin(), every id is refused, including an empty one.
        QCOMPARE(refusal([&] { upload.append(chunk("", 0, base64("a"))); }), unavailable);
        const QString first = upload.begin();
        // Ids are compared exactly, so the upper-cased form of a lowercase hex id is refused.
        QCOMPARE(refusal([&] { upload.append(chunk(first.toUpper(), 0, base64("a"))); }), unavailable);
        upload.append(chunk(first, 0, base64("a")));
        // A second begin() replaces the open upload, so the first id becomes unavailable and its
        // byte is dropped.
        const QString second = upload.begin();
        QVERIFY(second != first);
        QCOMPARE(refusal([&] { upload.check({{"uploadId", first}}); }), unavailable);
        QCOMPARE(upload.append(chunk(second, 0, base64("b"))), 1); // the old bytes went with the old id

        // Used once: the preview wipes it whatever happens.
        QCOMPARE(refusal([&] { upload.consume([](QIODevice &) { throw Error{"invalid-backup", "x"}; }); }),
                 (Error{"invalid-backup", "x"}));
        // After consume's callback throws, the error passes through unchanged and the upload is
        // already gone.
        QCOMPARE(refusal([&] { upload.check({{"uploadId", second}}); }), unavailable);
        upload.wipe(); // also with nothing open
    }

    void expiry()
    {
        // The upload built with 200 has to expire within the 10-second poll. After that, even the
        // correct next offset 1 is refused, while a new begin() starts again from a total of 1.
        BackupUpload upload(200);
        const QString id = upload.begin();
        upload.append(chunk(id, 0, base64("a")));
        const Error unavailable{"invalid-upload", "Backup upload expired or is unavailable"};
        QVERIFY(QTest::qWaitFor([&] { return refusal([&] { upload.check({{"uploadId", id}}); }) == unavailable; }, 10000));
        QCOMPARE(refusal([&] { upload.append(chunk(id, 1, base64("b"))); }), unavailable);
        QCOMPARE(upload.append(chunk(upload.begin(), 0, base64("c"))), 1);
    }
};

QTEST_GUILESS_MAIN(TestBackupUpload)
#include "tst_backupupload.moc"
