#pragma once

// A copy of the project as a fresh clone holds it, for the tests that try the
// README's tools on one.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kvel::test {

// The files of a tree that is not a git checkout, relative to root: all but the git
// folder and what .gitignore leaves out (build folders, editor files, caches).
inline void listTree(const QDir &root, const QString &relative, QStringList &names)
{
    const QDir dir(root.filePath(relative));
    for (const QFileInfo &entry : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = entry.fileName();
        const QString path = relative.isEmpty() ? name : relative + u'/' + name;
        if (name == QLatin1String(".git") || name == QLatin1String("__pycache__") || name.endsWith(QLatin1String(".user"))
            || (relative.isEmpty() && entry.isDir() && name.startsWith(QLatin1String("build"))))
            continue;
        if (entry.isDir() && !entry.isSymLink())
            listTree(root, path, names);
        else
            names.append(path);
    }
}

// The names a fresh clone would hold, relative to source. git is told to trust the
// checkout, as root reads a clone of another user.
inline bool listProject(const QString &source, QStringList &names, QString &error)
{
    if (!QFileInfo::exists(source + QStringLiteral("/.git"))) {
        listTree(QDir(source), QString(), names);
        return true;
    }
    QProcess git;
    git.start(QStringLiteral("git"), {"-c", "safe.directory=*", "-C", source, "ls-files", "-z", "--cached", "--others",
                                      "--exclude-standard"});
    if (!git.waitForFinished(60000) || git.exitCode() != 0) {
        error = QStringLiteral("git ls-files failed: ") + QString::fromLocal8Bit(git.readAllStandardError());
        return false;
    }
    for (const QByteArray &name : git.readAllStandardOutput().split('\0'))
        if (!name.isEmpty())
            names.append(QFile::decodeName(name));
    return true;
}

// The project as a fresh clone has it: every file git knows, as it is now in the
// working tree, so uncommitted changes to the tools are tried too.
inline bool copyProject(const QString &source, const QString &target, QString &error)
{
    QStringList names;
    if (!listProject(source, names, error))
        return false;
    for (const QString &name : std::as_const(names)) {
        const QString from = source + u'/' + name;
        if (!QFileInfo(from).isFile())
            continue;  // a file deleted but not yet committed
        const QString to = target + u'/' + name;
        if (!QDir().mkpath(QFileInfo(to).path()) || !QFile::copy(from, to)
            || !QFile::setPermissions(to, QFile::permissions(from))) {
            error = QStringLiteral("cannot copy ") + from;
            return false;
        }
    }
    return true;
}

} // namespace kvel::test
