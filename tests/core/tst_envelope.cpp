/*
 * Checks sealEnvelope and openEnvelope against a separate AES-GCM implementation run as a Python
 * child process. The peer builds its associated data on its own, as a compact JSON array of 1
 * followed by the five identity fields, so a round trip in either direction only works if both
 * sides agree on that data and on the envelope layout: base64 nonce, tag and ciphertext held
 * apart, with the identity fields copied into the envelope. If the peer cannot run, initTestCase
 * skips the whole case. The tampering and input-check tests expect the "invalid-envelope" error.
 */
#include "core/Envelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

using namespace kvel;

namespace {

// An independent AES-GCM peer: Debian's python3-cryptography, building the associated
// data from the identity on its own.
const char *PythonPeer = R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
request = json.load(sys.stdin)
names = ["serverId", "customerId", "collectorId", "keyId", "batchId"]
identity = request["identity"]
aad = json.dumps([1] + [identity[n] for n in names], separators=(",", ":"), ensure_ascii=False).encode()
cipher = AESGCM(bytes.fromhex(request["key"]))
if request["mode"] == "open":
    env = request["envelope"]
    sealed = base64.b64decode(env["ciphertext"]) + base64.b64decode(env["tag"])
    sys.stdout.write(cipher.decrypt(base64.b64decode(env["nonce"]), sealed, aad).decode())
else:
    nonce = os.urandom(12)
    sealed = cipher.encrypt(nonce, request["plaintext"].encode(), aad)
    b64 = lambda b: base64.b64encode(b).decode()
    env = {"version": 1, "nonce": b64(nonce), "tag": b64(sealed[-16:]), "ciphertext": b64(sealed[:-16])}
    env.update({n: identity[n] for n in names})
    sys.stdout.write(json.dumps(env))
)PY";

// The same hex text goes to the peer and is decoded here, so both sides hold the same 32 bytes.
const QByteArray KeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

SecureBytes key()
{
    return SecureBytes(QByteArray::fromHex(KeyHex));
}

QJsonObject identity()
{
    // The slash, accented letter and quotes in customerId make any difference in how the two sides
    // escape text in the associated data show up as a failed tag check.
    return QJsonObject{{"version", 1},           {"serverId", "srv-1"},
                       {"customerId", "Café/Nord \"A\""}, {"collectorId", "col-7"},
                       {"keyId", "key-2024"},    {"batchId", "6f1c2c8e-8f5a-4a53-9d8e-0c2f5b7d9a10"}};
}

QJsonObject payload()
{
    return QJsonObject{{"readings", QJsonArray{QJsonObject{{"printerId", "cloud-1"},
                                                           {"snapshot", QJsonObject{{"reachable", true}}}}}}};
}

// Runs the peer; returns its standard output, or a null array when it failed.
QByteArray runPeer(const QJsonObject &request)
{
    // The request goes in on standard input. Closing the write channel lets json.load see the end
    // of input.
    QProcess peer;
    peer.start("/usr/bin/python3", {"-c", PythonPeer});
    peer.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    peer.closeWriteChannel();
    // A failed start, a timeout after 30 s, a crash or a nonzero exit all give a null array. A
    // rejected tag makes the peer raise an exception and exit nonzero, so it also gives a null
    // array.
    if (!peer.waitForFinished(30000) || peer.exitStatus() != QProcess::NormalExit || peer.exitCode() != 0)
        return QByteArray();
    return peer.readAllStandardOutput();
}

QJsonObject sealed()
{
    const auto result = sealEnvelope(key(), identity(), payload());
    // On error this returns an empty object, so the tests that use it fail on their comparisons
    // instead of crashing.
    return isError(result) ? QJsonObject() : std::get<0>(result);
}

} // namespace

class TestEnvelope : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Seals a trivial "{}" as a probe, so a missing interpreter or library skips the tests
        // instead of failing them.
        if (runPeer({{"mode", "seal"}, {"key", QString(KeyHex)}, {"identity", identity()}, {"plaintext", "{}"}}).isNull())
            QSKIP("python3-cryptography is not available");
    }

    void sealedHereOpensInThePeer()
    {
        const QJsonObject envelope = sealed();
        QCOMPARE(envelope["batchId"], identity()["batchId"]);
        QCOMPARE(envelope["customerId"], identity()["customerId"]);
        // The envelope can serve as the identity because sealing copied the five identity names
        // into it.
        const QByteArray opened =
            runPeer({{"mode", "open"}, {"key", QString(KeyHex)}, {"identity", envelope}, {"envelope", envelope}});
        QCOMPARE(QJsonDocument::fromJson(opened).object(), payload());

        // Changing collectorId in both places changes the peer's associated data, so the peer's
        // decrypt rejects the tag and runPeer gives null.
        QJsonObject otherCollector = envelope;
        otherCollector["collectorId"] = "col-8";
        QVERIFY(runPeer({{"mode", "open"}, {"key", QString(KeyHex)}, {"identity", otherCollector},
                         {"envelope", otherCollector}})
                    .isNull());
    }

    void sealedByThePeerOpensHere()
    {
        const QByteArray text = runPeer({{"mode", "seal"},
                                         {"key", QString(KeyHex)},
                                         {"identity", identity()},
                                         {"plaintext", QString(QJsonDocument(payload()).toJson(QJsonDocument::Compact))}});
        const QJsonObject envelope = QJsonDocument::fromJson(text).object();
        const auto opened = openEnvelope(key(), envelope);
        QVERIFY(!isError(opened));
        QCOMPARE(std::get<0>(opened), payload());
    }

    void tamperedEnvelopesDoNotOpen_data()
    {
        QTest::addColumn<QJsonObject>("envelope");
        QTest::addColumn<QByteArray>("keyBytes");
        const QJsonObject good = sealed();
        const QByteArray goodKey = QByteArray::fromHex(KeyHex);
        const auto changed = [&](const QString &member, const QJsonValue &value) {
            QJsonObject envelope = good;
            envelope[member] = value;
            return envelope;
        };
        QByteArray ciphertext = QByteArray::fromBase64(good["ciphertext"].toString().toLatin1());
        // Flips the lowest bit of the fourth ciphertext byte. The compact payload JSON is far
        // longer than four bytes, so the index exists.
        ciphertext[3] = char(ciphertext[3] ^ 0x01);
        QString unpadded = good["tag"].toString();
        // A 16-byte tag is 24 base64 characters ending in "=="; with the padding removed, 22
        // characters are left, and opening must reject them.
        unpadded.remove('=');
        QTest::addRow("flipped ciphertext byte") << changed("ciphertext", QString(ciphertext.toBase64())) << goodKey;
        QTest::addRow("changed collectorId") << changed("collectorId", "col-8") << goodKey;
        QTest::addRow("changed batchId") << changed("batchId", "other") << goodKey;
        QTest::addRow("version 2") << changed("version", 2) << goodKey;
        // Nonces of 11 and 13 bytes sit one on each side of the 12 bytes that the peer uses.
        QTest::addRow("11-byte nonce") << changed("nonce", QString(QByteArray(11, 'n').toBase64())) << goodKey;
        QTest::addRow("13-byte nonce") << changed("nonce", QString(QByteArray(13, 'n').toBase64())) << goodKey;
        QTest::addRow("tag without padding") << changed("tag", unpadded) << goodKey;
        // The first key has the wrong length; the second has the right length but different bytes.
        QTest::addRow("31-byte key") << good << goodKey.left(31);
        QTest::addRow("other key") << good << QByteArray(32, 'k');
    }
    void tamperedEnvelopesDoNotOpen()
    {
        QFETCH(QJsonObject, envelope);
        QFETCH(QByteArray, keyBytes);
        // All nine rows expect one identical code and message.
        QCOMPARE(errorOf(openEnvelope(SecureBytes(keyBytes), envelope)),
                 (Error{"invalid-envelope", "Invalid encrypted payload or identity"}));
    }

    void sealingChecksItsInputs()
    {
        const QJsonObject first = sealed();
        const QJsonObject second = sealed();
        // Two seals of the same input differ, so each call draws a fresh nonce.
        QVERIFY(first["nonce"] != second["nonce"]);
        QVERIFY(first["ciphertext"] != second["ciphertext"]);

        // {"p":"…"} is 8 bytes of JSON around the text: 8,388,609 bytes in all.
        const QJsonObject tooBig{{"p", QString(8 * 1024 * 1024 - 7, 'x')}};
        // The serialized payload is one byte past 8,388,608.
        QCOMPARE(errorOf(sealEnvelope(key(), identity(), tooBig)).code, QString("invalid-envelope"));
        QJsonObject noKeyId = identity();
        // An empty keyId is refused, just as a key of the wrong length is below.
        noKeyId["keyId"] = "";
        QCOMPARE(errorOf(sealEnvelope(key(), noKeyId, payload())).code, QString("invalid-envelope"));
        QCOMPARE(errorOf(sealEnvelope(SecureBytes(QByteArray(31, 'k')), identity(), payload())).code,
                 QString("invalid-envelope"));
    }
};

QTEST_GUILESS_MAIN(TestEnvelope)
#include "tst_envelope.moc"
