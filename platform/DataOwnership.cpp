/*
 * Takes the exclusive hold on a data directory. It makes sure the directory exists and is private,
 * opens collector.lock in it without following a link, and checks that the lock is a regular file
 * with one link. It then takes a non-blocking exclusive flock and keeps the descriptor until the
 * object is destroyed.
 */
#include "platform/DataOwnership.h"

#include "platform/PrivateDirectory.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

namespace {

Error anotherOwner()
{
    return {QStringLiteral("already-running"), QStringLiteral("Another collector owns this data")};
}

} // namespace

DataOwnership::~DataOwnership()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

Result<QJsonObject> DataOwnership::acquire(const QString &dir)
{
    // An object that already holds a directory refuses a second acquire, even for the same
    // directory.
    if (m_lock >= 0)
        return Error{QStringLiteral("already-running"), QStringLiteral("Collector data is already owned")};

    auto ensured = ensurePrivateDirectory(dir, true);
    if (isError(ensured))
        return ensured;
    const QString directory = std::get<QJsonObject>(ensured).value(QStringLiteral("directory")).toString();

    // Close-on-exec: a child process must never inherit the hold.
    const QByteArray lockPath = QFile::encodeName(directory + QStringLiteral("/collector.lock"));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          0600);
    if (fd < 0)
        return errno == ELOOP ? ownershipError() : anotherOwner();

    struct stat info {};
    // A link count other than one rejects a lock file that is hard-linked elsewhere.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        return ownershipError();
    }
    // flock, not fcntl: record locks are per process and vanish when any
    // descriptor of the file is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // With LOCK_NB, a hold kept by another descriptor fails at once instead of waiting.
        return anotherOwner();
    }
    m_lock = fd;
    m_directory = directory;
    return QJsonObject{{QStringLiteral("directory"), directory}};
}

} // namespace kvel
