/*
 * Owns one descriptor and adds two helpers: a write loop that finishes short writes, and exclusive
 * creation of a randomly named file inside a directory descriptor.
 */
#include "platform/FileDescriptor.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kvel {

void FileDescriptor::reset(int fd)
{
    // The old descriptor is closed first, so reset never leaks it.
    close();
    m_fd = fd;
}

bool FileDescriptor::close()
{
    if (m_fd < 0)
        return true;
    const int result = ::close(m_fd);
    // The descriptor is given up even when close fails, and is never closed twice.
    m_fd = -1;
    return result == 0;
}

bool writeAll(int fd, const void *data, std::size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, size);
        if (count < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, which stops the loop from spinning forever.
        if (count <= 0)
            return false;
        bytes += count;
        size -= std::size_t(count);
    }
    return true;
}

bool createUniqueFile(int dirFd, const QByteArray &prefix, FileDescriptor &file, QByteArray &name)
{
    // Up to 16 names of the form prefix.hex; O_EXCL makes a name that is taken fail with EEXIST
    // and try again, while any other error stops at once. name keeps the last name tried.
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = prefix + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        file.reset(::openat(dirFd, name.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.isValid())
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace kvel
