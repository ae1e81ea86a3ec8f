/*
 * Checks that files and folders belong only to the effective user. openPrivateFolder returns a
 * descriptor, so later *at calls work inside the very folder that was checked.
 */
#include "platform/PrivateAccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kvel {

bool isOwnerOnly(const struct stat &status)
{
    return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

bool isPrivateRegularFile(const struct stat &status)
{
    // A second hard link would give the same data another name, possibly in a folder others can
    // reach, so exactly one link is required.
    return S_ISREG(status.st_mode) && isOwnerOnly(status) && status.st_nlink == 1;
}

bool openPrivateFolder(const QString &folder, bool create, FileDescriptor &dir)
{
    const QByteArray native = QFile::encodeName(folder);
    if (create) {
        if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
            return false;
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    dir.reset(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!dir.isValid() || ::fstat(dir.get(), &status) != 0 || status.st_uid != ::geteuid())
        return false;
    if (!create)
        return isOwnerOnly(status);
    return (status.st_mode & 07777) == 0700 || ::fchmod(dir.get(), 0700) == 0;
}

} // namespace kvel
