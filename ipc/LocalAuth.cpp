/*
 * Implements the shared-key handshake of local connections: random 32-byte keys and nonces, a
 * strict decoder for their 44-character Base64 text, and HMAC-SHA256 proofs. A proof binds the
 * key, a role and both nonces, so the client's proof and the server's proof differ for the same
 * pair of nonces. verifyProof recomputes the expected proof and compares raw bytes in constant
 * time.
 */
#include "ipc/LocalAuth.h"

#include "ipc/LocalProtocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kvel {

namespace {

// Mixed into every proof; every program that speaks the local protocol uses it.
constexpr char protocolLabel[] = "kvel-inkrow-local-ipc1";
// Every proof covers the label's bytes, so changing the label changes every proof, and peers still
// using the old label fail to authenticate.
static_assert(sizeof(protocolLabel) - 1 == 22);

constexpr int nonceBytes = 32;
// 32 bytes are ten 3-byte groups plus two bytes, which padded Base64 writes as 11 groups of 4
// characters, the last ending in one "=".
constexpr int nonceTextLength = 44;

} // namespace

Result<SecureBytes> makeRandomKey()
{
    SecureBytes bytes;
    bytes.resize(nonceBytes);
    // RAND_bytes reports success only with 1; any other result gives an error rather than a partly
    // random key.
    if (RAND_bytes(bytes.data(), nonceBytes) != 1)
        return Error{QStringLiteral("random"), QStringLiteral("Cannot initialize local authentication")};
    return bytes;
}

Result<QString> makeNonce()
{
    auto bytes = makeRandomKey();
    if (isError(bytes))
        return errorOf(bytes);
    return QString::fromLatin1(QByteArray::fromRawData(std::get<SecureBytes>(bytes).constChar(), nonceBytes).toBase64());
}

QByteArray decodeNonce(const QString &text)
{
    if (text.size() != nonceTextLength)
        return {};
    const QByteArray encoded = text.toLatin1();
    // The round trip refuses stray characters, missing padding and spare bits in
    // the last character, so each value has exactly one accepted text.
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != nonceBytes || decoded.decoded.toBase64() != encoded)
        return {};
    return decoded.decoded;
}

Result<QString> computeProof(const SecureBytes &key, const QString &role, const QString &serverNonce,
                             const QString &clientNonce)
{
    const QByteArray server = decodeNonce(serverNonce);
    const QByteArray client = decodeNonce(clientNonce);
    if (key.size() != nonceBytes || (role != QLatin1String("client") && role != QLatin1String("server"))
        || server.isEmpty() || client.isEmpty())
        return protocolError();

    // Both role names are six letters, so the message is always 22 + 6 + 1 + 32 + 32 = 93 bytes:
    // label, role, slash and the raw nonce bytes.
    const QByteArray message = QByteArray(protocolLabel) + role.toLatin1() + '/' + server + client;
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLength = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()), mac,
                   sizeof(mac), &macLength)
        || macLength != nonceBytes)
        return Error{QStringLiteral("authentication"), QStringLiteral("Local authentication failed")};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(mac), nonceBytes).toBase64());
}

bool verifyProof(const SecureBytes &key, const QString &role, const QString &serverNonce,
                 const QString &clientNonce, const QString &proof)
{
    const QByteArray received = decodeNonce(proof);
    if (received.isEmpty())
        return false;
    const auto expected = computeProof(key, role, serverNonce, clientNonce);
    if (isError(expected))
        return false;
    // The proofs are compared as decoded bytes, and CRYPTO_memcmp takes the same time wherever
    // they differ.
    const QByteArray wanted = decodeNonce(std::get<QString>(expected));
    return wanted.size() == nonceBytes && CRYPTO_memcmp(received.constData(), wanted.constData(), nonceBytes) == 0;
}

} // namespace kvel
