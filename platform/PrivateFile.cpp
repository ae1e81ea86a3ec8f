#include "platform/PrivateFile.h"

#include "platform/PrivateAccess.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

bool writePrivateFile(const QString &filePath, QByteArrayView data)
{
    const QFileInfo info(filePath);
    FileDescriptor dir;
    return openPrivateFolder(info.absolutePath(), true, dir)
        && replaceFileAt(dir.get(), QFile::encodeName(info.fileName()), data);
}

bool replaceFileAt(int dirFd, const QByteArray &name, QByteArrayView data)
{
    // Only a regular file is replaced: a rename over a FIFO or a device node (think of root
    // writing to /dev/null) would swap it for a file, and a link is never written through.
    struct stat target {};
    if (::fstatat(dirFd, name.constData(), &target, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISREG(target.st_mode)
                                                                              : errno != ENOENT)
        return false;

    FileDescriptor file;
    QByteArray temporary;
    if (!createUniqueFile(dirFd, "." + name, file, temporary))
        return false;
    const bool written = ::fchmod(file.get(), 0600) == 0
        && writeAll(file.get(), data.data(), data.size()) && ::fsync(file.get()) == 0
        && file.close();
    // A rename replaces whatever is at the name, a link planted meanwhile included,
    // and never writes through it.
    if (!written || ::renameat(dirFd, temporary.constData(), dirFd, name.constData()) != 0) {
        ::unlinkat(dirFd, temporary.constData(), 0);
        return false;
    }
    // The rename itself has to survive a power cut, or an old marker could come back.
    ::fsync(dirFd);
    return true;
}

std::optional<QByteArray> readBoundedFile(const QString &filePath, qsizetype maxBytes)
{
    // Non-blocking so that a FIFO planted under the name cannot stall the caller.
    FileDescriptor file(::open(QFile::encodeName(filePath).constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.isValid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_size > maxBytes)
        return std::nullopt;
    // One byte more than expected tells a file that grew after fstat.
    QByteArray bytes(qsizetype(status.st_size) + 1, Qt::Uninitialized);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + total, size_t(bytes.size() - total));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        total += count;
    }
    if (total > maxBytes)
        return std::nullopt;
    bytes.truncate(total);
    return bytes;
}

} // namespace kvel
