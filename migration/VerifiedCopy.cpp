#include "migration/VerifiedCopy.h"

#include "base/Result.h"
#include "migration/MigrationSql.h"
#include "migration/StreamDigest.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace kvel {

namespace {

constexpr int PagesPerStep = 64;
constexpr qint64 ChunkBytes = 64 * 1024;

const std::initializer_list<const char *> journalSuffixes = {"-wal", "-shm", "-journal"};
const std::initializer_list<const char *> fileAndJournalSuffixes = {"", "-wal", "-shm", "-journal"};

// Removes what stands at path followed by each suffix; false when something stays.
bool removeNamed(const QString &path, std::initializer_list<const char *> suffixes)
{
    bool removed = true;
    for (const char *suffix : suffixes) {
        const QByteArray name = QFile::encodeName(path) + suffix;
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            removed = false;
    }
    return removed;
}

// A log or journal belongs to the file it was written for: left beside the copy
// that replaces that file (or beside a fresh work file), SQLite would replay it
// into the copy on its first open.
void dropJournalsOf(const QString &replaced)
{
    if (!removeNamed(replaced, journalSuffixes))
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot create migration copy")};
}

// The scratch file the backup writes: no journal and no syncing, since an
// interrupted copy is thrown away, never opened. It takes the source's page size
// from the backup, which a file already in write-ahead-log mode could not do; the
// access layer's settings, WAL included, come when it is opened again to be checked.
Connection openScratchFile(const QString &work)
{
    const QByteArray path = QFile::encodeName(work);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw storageError(SQLITE_CANTOPEN);
    ::close(fd);
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(path.constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection scratch(raw);
    if (opened != SQLITE_OK)
        throw storageError(opened);
    execute(scratch, "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;PRAGMA cache_size=-2048;");
    return scratch;
}

// The checked work file becomes the destination in one rename, once its bytes and
// then the rename itself are on disk: the same atomic install as a file copy,
// without writing the whole database a second time.
void installWorkFile(const QString &work, const QString &destination)
{
    const Error failed{QStringLiteral("disk-full"), QStringLiteral("Cannot commit migration copy")};
    FileDescriptor file(::open(QFile::encodeName(work).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isValid() || ::fsync(file.get()) != 0)
        throw failed;
    file.close();
    if (::rename(QFile::encodeName(work).constData(), QFile::encodeName(destination).constData()) != 0)
        throw failed;
    FileDescriptor folder(::open(QFile::encodeName(QFileInfo(destination).path()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid() || ::fsync(folder.get()) != 0)
        throw failed;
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
    if (!removeNamed(work, fileAndJournalSuffixes))
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot reset interrupted backup")};
    {
        const Connection from = openDatabase(source, true);
        const Connection scratch = openScratchFile(work);
        runBackup(from, scratch);
    }
    {
        const Connection copy = openDatabase(work, false);
        checkIntegrity(copy);
        execute(copy, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    dropJournalsOf(destination);
    installWorkFile(work, destination);
    removeNamed(work, fileAndJournalSuffixes);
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
    dropJournalsOf(destination);
    if (!output.commit())
        failCopy(output, "Cannot commit migration copy");
}

QString hashFile(const QString &path)
{
    unwrap(verifyPrivateFile(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot read migration copy")};
    StreamDigest digest;
    QByteArray chunk(ChunkBytes, Qt::Uninitialized);
    while (!file.atEnd()) {
        const qint64 read = file.read(chunk.data(), ChunkBytes);
        if (read <= 0)
            throw Error{QStringLiteral("migration-io"), QStringLiteral("Cannot hash migration copy")};
        digest.addData(QByteArrayView(chunk.constData(), read));
    }
    return digest.hex();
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
