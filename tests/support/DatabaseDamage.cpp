/*
 * Test helpers for SQLite files. One corrupts an index's root page in place, after finding that
 * page through SQLite's schema table. The other fingerprints a file so a test can show it was not
 * changed.
 */
#include "tests/support/DatabaseDamage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#include <sqlite3.h>

namespace kvel::test {

namespace {

// Root page and page size of the index, read on a connection of its own.
bool locateIndex(const QString &path, const QString &indexName, qint64 &rootPage, qint64 &pageSize)
{
    sqlite3 *connection = nullptr;
    bool found = false;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &connection, SQLITE_OPEN_READONLY, nullptr)
        == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        const QByteArray sql = "SELECT rootpage,(SELECT page_size FROM pragma_page_size()) FROM sqlite_master "
                               "WHERE type='index' AND name='" + indexName.toUtf8() + "'";
        if (sqlite3_prepare_v2(connection, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW) {
            rootPage = sqlite3_column_int64(statement, 0);
            pageSize = sqlite3_column_int64(statement, 1);
            // Page 1 holds the file header and schema, so only a root page above 1 counts as an
            // index page.
            found = rootPage > 1 && pageSize > 0;
        }
        sqlite3_finalize(statement);
    }
    // Also runs when opening failed, since SQLite then still hands back a handle that needs
    // closing.
    sqlite3_close(connection);
    return found;
}

} // namespace

bool damageIndexPage(const QString &path, const QString &indexName, int bytes)
{
    qint64 rootPage = 0;
    qint64 pageSize = 0;
    if (!locateIndex(path, indexName, rootPage, pageSize))
        return false;
    QByteArray noise(bytes, '\0');
    // A fixed seed gives the same damaging bytes on every run.
    QRandomGenerator generator(20260105);
    for (char &byte : noise)
        byte = char(generator.bounded(256));
    QFile file(path);
    // Pages are numbered from 1, so root page 5 with 4096-byte pages starts at byte 16384.
    return file.open(QIODevice::ReadWrite) && file.seek((rootPage - 1) * pageSize)
        && file.write(noise) == noise.size();
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // An unreadable file gives an empty digest.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

} // namespace kvel::test
