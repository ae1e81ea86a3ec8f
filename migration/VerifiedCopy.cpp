#include "migration/VerifiedCopy.h"

#include "core/Result.h"
#include "migration/MigrationSql.h"
#include "platform/PrivateDirectory.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

namespace {

constexpr int PagesPerStep = 64;
constexpr qint64 ChunkBytes = 64 * 1024;

const char *const companionSuffixes[] = {"", "-wal", "-shm", "-journal"};

bool pathExists(const QByteArray &path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 || errno != ENOENT;
}

// Removes an interrupted work file together with its journals: a stale "-wal" or
// "-journal" beside a fresh work file would be replayed into it.
void resetWorkFile(const QString &work)
{
    for (const char *suffix : companionSuffixes) {
        const QByteArray path = QFile::encodeName(work) + suffix;
        if (pathExists(path) && ::unlink(path.constData()) != 0)
            throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot reset interrupted backup")};
    }
}

void removeWorkFile(const QString &work)
{
    for (const char *suffix : companionSuffixes)
        ::unlink((QFile::encodeName(work) + suffix).constData());
}

// A database in write-ahead-log mode keeps its page size, and the backup cannot
// change it: the empty work file gets the source's page size before the mode.
Connection openWorkFile(const QString &work, qint64 pageSize)
{
    const QByteArray path = QFile::encodeName(work);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw storageError(SQLITE_CANTOPEN);
    ::close(fd);
    {
        sqlite3 *raw = nullptr;
        const int opened = sqlite3_open_v2(path.constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        Connection shaping(raw);
        if (opened != SQLITE_OK)
            throw storageError(opened);
        const QByteArray pragmas =
            "PRAGMA page_size=" + QByteArray::number(pageSize) + ";PRAGMA journal_mode=WAL;";
        execute(shaping, pragmas.constData());
    }
    return openDatabase(work, false);
}

void runBackup(const Connection &source, const Connection &work)
{
    sqlite3_backup *backup = sqlite3_backup_init(work.get(), "main", source.get(), "main");
    if (!backup)
        throw migrationStorageError(sqlite3_errcode(work.get()));
    int stepped = SQLITE_OK;
    do {
        stepped = sqlite3_backup_step(backup, PagesPerStep);
    } while (stepped == SQLITE_OK);
    const int finished = sqlite3_backup_finish(backup);
    if (finished != SQLITE_OK)
        throw migrationStorageError(finished);
    if (stepped != SQLITE_DONE)
        throw migrationStorageError(stepped);
}

[[noreturn]] void failCopy(QSaveFile &save, const char *message)
{
    save.cancelWriting();
    throw Error{QStringLiteral("disk-full"), QString::fromLatin1(message)};
}

} // namespace

void copyDatabase(const QString &source, const QString &destination)
{
    unwrap(verifyPrivateFile(destination));
    const QString work = destination + QStringLiteral(".partial");
    unwrap(verifyPrivateFile(work));
    resetWorkFile(work);
    {
        Connection from = openDatabase(source, true);
        Connection to = openWorkFile(work, queryInt64(from, "PRAGMA page_size"));
        runBackup(from, to);
        checkIntegrity(to);
        execute(to, "PRAGMA wal_checkpoint(TRUNCATE)");
        to.reset();
    }
    copyFile(work, destination);
    removeWorkFile(work);
}

void copyFile(const QString &source, const QString &destination)
{
    unwrap(verifyPrivateFile(source));
    unwrap(verifyPrivateFile(destination));
    QFile input(source);
    QSaveFile output(destination);
    output.setDirectWriteFallback(false);
    if (!input.open(QIODevice::ReadOnly) || !output.open(QIODevice::WriteOnly)
        || !output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        output.cancelWriting();
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot create migration copy")};
    }
    QByteArray chunk(ChunkBytes, Qt::Uninitialized);
    while (!input.atEnd()) {
        const qint64 read = input.read(chunk.data(), ChunkBytes);
        if (read <= 0 || output.write(chunk.constData(), read) != read)
            failCopy(output, "Cannot finish migration copy");
    }
    if (!output.commit())
        failCopy(output, "Cannot commit migration copy");
}

QString hashFile(const QString &path)
{
    unwrap(verifyPrivateFile(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot read migration copy")};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || !file.atEnd())
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot hash migration copy")};
    return QString::fromLatin1(hash.result().toHex());
}

void checkIntegrity(const Connection &connection)
{
    const Error damaged{QStringLiteral("corrupt-data"), QStringLiteral("Migration database integrity check failed")};
    Statement quick = prepare(connection, "PRAGMA quick_check");
    if (!stepRow(quick) || columnText(quick, 0) != QLatin1String("ok") || stepRow(quick))
        throw damaged;
    Statement references = prepare(connection, "PRAGMA foreign_key_check");
    if (stepRow(references))
        throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Migration database has invalid references")};
}

} // namespace kvel
