/*
 * Validates a data directory and its files before use. ensurePrivateDirectory canonicalises the
 * path, rejects links up to the root, creates the last component when asked and requires an
 * owner-only directory. verifyPrivateFile applies the single-link owner-only rule from
 * PrivateAccess. Every failure becomes ownershipError.
 */
#include "platform/PrivateDirectory.h"

#include "platform/PrivateAccess.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace kvel {

namespace {

bool lstatPath(const QString &path, struct stat &info)
{
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// With apply the directory was just made by us: narrow it to the owner first
// (the umask only ever removes bits), then check it like any existing one.
bool applyPrivateAccess(const QString &path, bool apply)
{
    const QByteArray native = QFile::encodeName(path);
    if (apply && ::chmod(native.constData(), 0700) != 0)
        return false;
    struct stat info {};
    return ::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode) && isOwnerOnly(info);
}

// Every directory from here up to the root must be a real directory, not a link.
bool plainUpToRoot(const QString &start)
{
    QString current = start;
    for (;;) {
        struct stat info {};
        if (!lstatPath(current, info) || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
            return false;
        const QString parent = QFileInfo(current).absolutePath();
        // The root's absolutePath is the root itself, which ends the walk.
        if (parent == current)
            return true;
        current = parent;
    }
}

} // namespace

Error ownershipError()
{
    return {QStringLiteral("local-ownership"),
            QStringLiteral("Private collector data or peer ownership could not be verified")};
}

Result<QJsonObject> ensurePrivateDirectory(const QString &dir, bool create)
{
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir) || QFileInfo(dir).isSymLink())
        return ownershipError();

    const QFileInfo cleaned(QDir::cleanPath(dir));
    const QString name = cleaned.fileName();
    // canonicalFilePath is empty when the parent does not exist, and the next check turns that
    // into an error.
    const QString parent = QFileInfo(cleaned.absolutePath()).canonicalFilePath();
    if (name.isEmpty() || parent.isEmpty())
        return ownershipError();
    // A parent of "/" already ends in a slash, so "/data" gives "/" plus "data", not "//data".
    const QString directory = parent.endsWith(u'/') ? parent + name : parent + u'/' + name;

    if (!plainUpToRoot(parent))
        return ownershipError();

    bool created = false;
    struct stat info {};
    // errno still holds lstat's failure here. Only a missing entry may be created, and a
    // permission failure is refused.
    if (!lstatPath(directory, info)) {
        if (errno != ENOENT || !create)
            return ownershipError();
        if (::mkdir(QFile::encodeName(directory).constData(), 0700) != 0)
            return ownershipError();
        created = true;
        // The fresh lstat replaces the empty info, so the type checks below see the new directory.
        if (!lstatPath(directory, info))
            return ownershipError();
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return ownershipError();
    if (!applyPrivateAccess(directory, created))
        return ownershipError();
    return QJsonObject{{QStringLiteral("directory"), directory}};
}

Result<QJsonObject> verifyPrivateFile(const QString &path)
{
    struct stat info {};
    if (!lstatPath(path, info))
        return errno == ENOENT ? Result<QJsonObject>(QJsonObject()) : Result<QJsonObject>(ownershipError());
    if (!isPrivateRegularFile(info))
        return ownershipError();
    return QJsonObject();
}

} // namespace kvel
