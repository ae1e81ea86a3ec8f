/*
 * Exercises the local IPC layer: length-prefixed JSON frames made by encodeFrame and the shortcut
 * encoders are fed to FrameDecoder in arbitrary chunks, and malformed input must leave the decoder
 * failing until reset. Nonces and keyed proofs are compared with a hand-built HMAC-SHA256 message.
 * Request frames are validated after a round trip through the wire form. The installation key is
 * created, read back and replaced through a credential store under a temporary XDG_CONFIG_HOME.
 * Results are variants read with std::get, errorOf and isError, and each refusal is expected to
 * equal protocolError().
 */
#include "core/CredentialStore.h"
#include "ipc/InstallationKey.h"
#include "ipc/LocalAuth.h"
#include "ipc/LocalProtocol.h"
#include "tests/ipc/RawLocalPeer.h"
#include "tests/support/TestSupport.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>
#include <QtTest>

using namespace kvel;

namespace {

// Builds a frame by hand as a 4-byte big-endian length followed by the untouched payload, so tests
// can send payloads the encoder would refuse; "{\"a\":1}" is 7 bytes and gets the header 00 00 00
// 07.
QByteArray rawFrame(const QByteArray &payload)
{
    QByteArray header(4, Qt::Uninitialized);
    qToBigEndian(quint32(payload.size()), header.data());
    return header + payload;
}

// A bare length header with no payload after it, so lengths such as 0 or oversized values can be
// sent.
QByteArray header(quint32 length)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(length, bytes.data());
    return bytes;
}

// A JSON object whose compact text is exactly size bytes.
QJsonObject objectOfSize(qsizetype size)
{
    // The overhead is the compact text {"p":""}, 8 bytes, and the run of 'x' fills the rest, so
    // size 20 gives 12 x's; each 'x' needs no escaping, and size must be at least the overhead.
    const qsizetype overhead = QJsonDocument(QJsonObject{{"p", ""}}).toJson(QJsonDocument::Compact).size();
    return {{"p", QString(size - overhead, u'x')}};
}

} // namespace

class TestLocalProtocol : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framesSplitAndJoinedAcrossChunks()
    {
        QByteArray stream;
        for (int i = 1; i <= 3; ++i)
            stream += std::get<QByteArray>(encodeFrame({{"n", i}}));
        // Each frame is a 4-byte header plus 7 bytes of {"n":i}, so cutting 5 bytes from the end
        // leaves frames 1 and 2 whole and only 6 bytes of frame 3, which the decoder must buffer.
        const qsizetype cut = stream.size() - 5;

        FrameDecoder decoder;
        const auto first = decoder.feed(stream.left(cut));
        QCOMPARE(std::get<QJsonArray>(first), (QJsonArray{QJsonObject{{"n", 1}}, QJsonObject{{"n", 2}}}));
        // The rest of the third frame, one byte at a time.
        for (qsizetype i = cut; i < stream.size() - 1; ++i)
            QVERIFY(std::get<QJsonArray>(decoder.feed(stream.mid(i, 1))).isEmpty());
        // Only the final byte completes the third frame.
        QCOMPARE(std::get<QJsonArray>(decoder.feed(stream.right(1))), (QJsonArray{QJsonObject{{"n", 3}}}));
    }

    void largestFrameRoundTrips()
    {
        const QJsonObject largest = objectOfSize(local::maxPayload);
        const auto encoded = encodeFrame(largest);
        // A payload of exactly maxPayload encodes to that size plus the 4-byte header.
        QCOMPARE(std::get<QByteArray>(encoded).size(), local::maxPayload + 4);
        FrameDecoder decoder;
        QCOMPARE(std::get<QJsonArray>(decoder.feed(std::get<QByteArray>(encoded))), QJsonArray{largest});

        // One byte more is refused by the encoder itself, before any decoder sees it.
        const auto tooLarge = encodeFrame(objectOfSize(local::maxPayload + 1));
        QCOMPARE(errorOf(tooLarge), protocolError());
    }

    void malformedInputPoisonsTheDecoder_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        const QByteArray good = rawFrame("{\"a\":1}");
        QTest::addRow("length 0") << header(0);
        QTest::addRow("length 1048577") << header(1048577);
        QTest::addRow("array payload") << rawFrame("[1,2]");
        QTest::addRow("object followed by garbage") << rawFrame("{\"a\":1}x");
        QTest::addRow("not JSON") << rawFrame("hello");
        // The bad frame precedes the good one in the same chunk, so the good one must not be
        // delivered.
        QTest::addRow("good frame after a bad one") << rawFrame("[]") + good;
        QTest::addRow("chunk larger than one whole frame") << QByteArray(local::maxPayload + 5, 'x');
    }

    void malformedInputPoisonsTheDecoder()
    {
        QFETCH(QByteArray, chunk);
        FrameDecoder decoder;
        // Every row must fail on its first feed with protocolError.
        QCOMPARE(errorOf(decoder.feed(chunk)), protocolError());
        // From then on only failure, even for a good frame.
        QVERIFY(isError(decoder.feed(rawFrame("{}"))));
        // reset clears the failed state, after which a good frame decodes again.
        decoder.reset();
        QCOMPARE(std::get<QJsonArray>(decoder.feed(rawFrame("{}"))).size(), 1);
    }

    void noncesAreCanonicalBase64Of32Bytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        // 32 bytes encode to 44 base64 characters ending in one '=', since 32 is ten 3-byte groups
        // plus 2 bytes.
        const QString good = QString::fromLatin1(QByteArray(32, '\x5a').toBase64());
        QTest::addRow("canonical") << good << true;
        QTest::addRow("43 characters") << good.left(43) << false;
        QTest::addRow("45 characters") << good + "=" << false;
        // Replacing the '=' with 'A' keeps 44 characters but drops the padding.
        QTest::addRow("padding missing") << good.left(43) + "A" << false;
        // "Wg=" and "Wh=" decode to the same last byte; only the first is canonical.
        QString spare = good;
        // Character 42 is the last one before '=' and carries two unused low bits; adding one
        // changes only those bits, so the decoded bytes stay the same while the text stops being
        // canonical.
        spare[42] = QChar(QChar::fromLatin1(char(good.at(42).toLatin1() + 1)));
        QTest::addRow("spare bits in the last character") << spare << false;
        QString stray = good;
        stray[10] = u'*';
        QTest::addRow("stray character") << stray << false;
    }

    void noncesAreCanonicalBase64Of32Bytes()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        // A rejected text decodes to an empty array, so the size alone tells the two cases apart.
        QCOMPARE(decodeNonce(text).size(), accepted ? 32 : 0);
        const QString other = std::get<QString>(makeNonce());
        // computeProof must refuse exactly the texts decodeNonce refuses, with a fresh valid nonce
        // on the other side.
        QCOMPARE(isError(computeProof(test::testKey(), "client", text, other)), !accepted);
    }

    void proofsBindKeyRoleAndBothNonces()
    {
        const SecureBytes key = test::testKey();
        const QString server = std::get<QString>(makeNonce());
        const QString client = std::get<QString>(makeNonce());
        QCOMPARE(server.size(), 44);
        QVERIFY(server != client);
        const QString proof = std::get<QString>(computeProof(key, "client", server, client));

        // The wire form any other client must be able to compute.
        const QByteArray message = QByteArray("kvel-inkrow-local-ipc1") + "client/" + decodeNonce(server)
            + decodeNonce(client);
        QCOMPARE(proof, QString::fromLatin1(QMessageAuthenticationCode::hash(message, key.toByteArray(),
                                                                            QCryptographicHash::Sha256)
                                                .toBase64()));

        QVERIFY(verifyProof(key, "client", server, client, proof));
        // Changing the role, swapping the nonce order or using another key must each make
        // verification fail.
        QVERIFY(!verifyProof(key, "server", server, client, proof));
        QVERIFY(!verifyProof(key, "client", client, server, proof));
        QVERIFY(!verifyProof(test::testKey('j'), "client", server, client, proof));
        QString tampered = proof;
        // Swaps one character for a different base64 letter, so the decoded proof differs.
        tampered[5] = tampered[5] == u'A' ? u'B' : u'A';
        QVERIFY(!verifyProof(key, "client", server, client, tampered));
        // A 31-byte key is refused, as is a role outside those accepted, such as "admin".
        QCOMPARE(errorOf(computeProof(SecureBytes(QByteArray(31, 'k')), "client", server, client)), protocolError());
        QCOMPARE(errorOf(computeProof(key, "admin", server, client)), protocolError());
    }

    void requestFrameChecks_data()
    {
        QTest::addColumn<QJsonObject>("frame");
        QTest::addColumn<qint64>("previous");
        QTest::addColumn<bool>("accepted");
        // Starts from a valid request frame with id 5 and method "printers.list", then sets one
        // key, or removes it when the value is Undefined.
        const auto with = [](const QString &key, const QJsonValue &value) {
            QJsonObject frame = test::requestFrame(5, "printers.list");
            if (value.isUndefined())
                frame.remove(key);
            else
                frame.insert(key, value);
            return frame;
        };
        // The previous id is 4, so 5 is strictly greater and accepted.
        QTest::addRow("plain") << with("id", 5) << qint64(4) << true;
        QTest::addRow("id 1.5") << with("id", 1.5) << qint64(0) << false;
        QTest::addRow("id as text") << with("id", "5") << qint64(0) << false;
        // Ids must rise strictly; repeating the previous one is refused, and 0 is refused even as
        // a first id.
        QTest::addRow("id equal to the previous") << with("id", 5) << qint64(5) << false;
        QTest::addRow("id 0 first") << with("id", 0) << qint64(0) << false;
        // 2^53 - 1 is the largest integer a double holds exactly and is accepted; 2^53 is refused.
        QTest::addRow("id 2^53 - 1") << with("id", qint64(9007199254740991)) << qint64(0) << true;
        QTest::addRow("id 2^53") << with("id", qint64(9007199254740992)) << qint64(0) << false;
        QTest::addRow("version 2") << with("version", 2) << qint64(0) << false;
        QTest::addRow("extra key") << with("extra", true) << qint64(0) << false;
        QTest::addRow("params missing") << with("params", QJsonValue::Undefined) << qint64(0) << false;
        QTest::addRow("params an array") << with("params", QJsonArray()) << qint64(0) << false;
        // The method may be 64 characters but not 65.
        QTest::addRow("method of 64") << with("method", "m" + QString(63, u'a')) << qint64(0) << true;
        QTest::addRow("method of 65") << with("method", "m" + QString(64, u'a')) << qint64(0) << false;
        QTest::addRow("method upper case first") << with("method", "Printers.list") << qint64(0) << false;
        QTest::addRow("method digit first") << with("method", "1printers") << qint64(0) << false;
        QTest::addRow("method with final line feed") << with("method", "printers\n") << qint64(0) << false;
        QTest::addRow("method with slash") << with("method", "printers/list") << qint64(0) << false;
    }

    void requestFrameChecks()
    {
        QFETCH(QJsonObject, frame);
        QFETCH(qint64, previous);
        QFETCH(bool, accepted);
        // Through the wire form, as the server sees it.
        FrameDecoder decoder;
        // Encoding and decoding first gives the validator the JSON number types the server would
        // see, not the ones built in memory.
        const QJsonObject received =
            std::get<QJsonArray>(decoder.feed(std::get<QByteArray>(encodeFrame(frame)))).first().toObject();
        const auto verdict = validateRequestFrame(received, previous);
        QCOMPARE(!isError(verdict), accepted);
        if (!accepted)
            QCOMPARE(errorOf(verdict), protocolError());
    }

    void shortcutEncodersMatchTheGenericOne_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QJsonObject>("inner");
        QTest::addRow("empty") << qint64(1) << QJsonObject();
        QTest::addRow("largest id") << local::maxRequestId << QJsonObject{{"a", 1}};
        // Covers a quote in a key, a tab, a control byte, non-ASCII text and a character outside
        // the Basic Multilingual Plane, all of which must be written exactly as encodeFrame writes
        // them.
        QTest::addRow("text needing escapes") << qint64(12) << QJsonObject{{"z\"", "tab\t \u00e9 \U0001F5A8 \\ \x01"}};
        QTest::addRow("nested and numbers") << qint64(99)
            << QJsonObject{{"list", QJsonArray{1.5, -2, true, QJsonValue::Null}}, {"o", QJsonObject{{"k", 1e300}}}};
    }

    void shortcutEncodersMatchTheGenericOne()
    {
        QFETCH(qint64, id);
        QFETCH(QJsonObject, inner);
        // The shortcut encoders must give byte-identical output to encodeFrame on the equivalent
        // object, including key order and escaping.
        QCOMPARE(std::get<QByteArray>(encodeRequestFrame(id, "printers.get", inner)),
                 std::get<QByteArray>(encodeFrame({{"version", 1}, {"id", id}, {"method", "printers.get"}, {"params", inner}})));
        QCOMPARE(std::get<QByteArray>(encodeResultFrame(id, inner)),
                 std::get<QByteArray>(encodeFrame({{"version", 1}, {"id", id}, {"result", inner}})));
    }

    void shortcutEncodersRefuseWhatTheChecksRefuse()
    {
        // Id 0, one past maxRequestId and a method containing a quote are refused, as
        // validateRequestFrame would refuse them.
        QCOMPARE(errorOf(encodeRequestFrame(0, "printers.get", {})), protocolError());
        QCOMPARE(errorOf(encodeRequestFrame(local::maxRequestId + 1, "printers.get", {})), protocolError());
        QCOMPARE(errorOf(encodeRequestFrame(1, "printers\"get", {})), protocolError());
        const QJsonObject large = objectOfSize(local::maxPayload);
        // An inner object already of maxPayload size pushes the whole frame over the limit.
        QCOMPARE(errorOf(encodeRequestFrame(1, "printers.get", large)), protocolError());
        QCOMPARE(errorOf(encodeResultFrame(1, large)), protocolError());
        // The largest result that still fits in a frame.
        const qsizetype envelope = std::get<QByteArray>(encodeResultFrame(1, {})).size() - 4 - 2;
        QCOMPARE(std::get<QByteArray>(encodeResultFrame(1, objectOfSize(local::maxPayload - envelope))).size(),
                 local::maxPayload + 4);
    }

    void installationKeyIsCreatedOnceAndReadBack()
    {
        test::TempDataDir config;
        test::TempDataDir data;
        // Redirects the XDG config directory to a temporary one, which later steps delete or
        // block.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        const auto unreadable = Error{"secure-store-unavailable", "Inkrow cannot access its secure local connection key"};

        // With nothing stored and creation off, loading fails with the unreadable error.
        const auto missing = loadInstallationKey(data.path(), false);
        QCOMPARE(std::get<Error>(missing), unreadable);
        // With creation on, a 32-byte key is made; later loads return the same bytes, with or
        // without creation.
        const auto created = loadInstallationKey(data.path(), true);
        QCOMPARE(std::get<SecureBytes>(created).size(), size_t(32));
        QCOMPARE(std::get<SecureBytes>(loadInstallationKey(data.path(), false)), std::get<SecureBytes>(created));
        QCOMPARE(std::get<SecureBytes>(loadInstallationKey(data.path(), true)), std::get<SecureBytes>(created));

        // A stored value of the wrong length is refused, and replaced only by the server.
        CredentialStore store(data.filePath("ipc-credentials"));
        // Overwrites the key with a 16-byte value, which the store reports as kept persistently.
        QCOMPARE(std::get<QString>(store.store("installation-ipc", SecureBytes(QByteArray(16, 's')))), "persistent");
        QCOMPARE(std::get<Error>(loadInstallationKey(data.path(), false)),
                 (Error{"secure-store-unavailable", "Invalid secure local connection key"}));

        // A key that cannot be decrypted any more is replaced by a new one.
        QVERIFY(QDir(config.path()).removeRecursively());
        QCOMPARE(std::get<Error>(loadInstallationKey(data.path(), false)), unreadable);
        const auto replaced = loadInstallationKey(data.path(), true);
        QCOMPARE(std::get<SecureBytes>(replaced).size(), size_t(32));
        QVERIFY(!(std::get<SecureBytes>(replaced) == std::get<SecureBytes>(created)));

        // Secure storage that cannot keep it persistently refuses to create one.
        QVERIFY(QDir(config.path()).removeRecursively());
        // A plain file at the config path stops the directory from being created, so the key
        // cannot be kept persistently and creation is refused for a fresh data path.
        QFile blocker(config.path());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QCOMPARE(std::get<Error>(loadInstallationKey(data.filePath("other"), true)),
                 (Error{"secure-store-unavailable", "Unlock secure storage before starting Inkrow"}));
        // Removes the blocker and restores the environment for later tests.
        QFile::remove(config.path());
        qunsetenv("XDG_CONFIG_HOME");
    }
};

// Runs every private slot without a GUI application.
QTEST_GUILESS_MAIN(TestLocalProtocol)
#include "tst_localprotocol.moc"
