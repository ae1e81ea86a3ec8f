#include "migration/MigrationBootstrap.h"

#include "base/Error.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <openssl/crypto.h>

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>

namespace kvel {

namespace {

constexpr int LineBytes = 45;
constexpr int KeyBytes = 32;
constexpr int PollMs = 10;

// Bytes waiting in the pipe, without taking them; -1 when the writer has gone and
// nothing is left, or the pipe cannot be asked.
int availableBytes(int fd, int waitMs)
{
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0)
        return -1;
    if (available > 0)
        return available;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, waitMs);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready > 0 && (waiting.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // A closed writer shows as a hang-up; what it wrote before is still readable.
        if (::ioctl(fd, FIONREAD, &available) != 0 || available == 0)
            return -1;
    }
    return available;
}

} // namespace

SecureBytes readMigrationBootstrap(int fd, int timeoutMs)
{
    struct stat input {};
    if (::fstat(fd, &input) != 0 || !S_ISFIFO(input.st_mode))
        throw Error{QStringLiteral("migration-bootstrap"), QStringLiteral("Use the legacy migration helper")};

    char line[LineBytes] = {};
    int collected = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    while (collected < LineBytes) {
        const qint64 left = timeoutMs - elapsed.elapsed();
        if (left <= 0)
            break;
        const int available = availableBytes(fd, int(std::min<qint64>(PollMs, left)));
        if (available < 0)
            break;
        if (available == 0)
            continue;
        const ssize_t count = ::read(fd, line + collected, size_t(std::min(available, LineBytes - collected)));
        if (count <= 0)
            break;
        collected += int(count);
    }

    // Encoding the key again must give the very text: stray characters, other padding
    // and non-zero unused bits are all refused.
    const QByteArray text = QByteArray::fromRawData(line, LineBytes - 1);
    QByteArray decoded = QByteArray::fromBase64(text);
    QByteArray encoded = decoded.toBase64();
    const bool accepted =
        collected == LineBytes && line[LineBytes - 1] == '\n' && decoded.size() == KeyBytes && encoded == text;
    SecureBytes key;
    if (accepted)
        key = SecureBytes(decoded);
    OPENSSL_cleanse(line, sizeof line);
    wipeBytes(decoded);
    wipeBytes(encoded);
    if (!accepted)
        throw Error{QStringLiteral("migration-bootstrap"), QStringLiteral("Invalid migration bootstrap")};
    return key;
}

} // namespace kvel
