/*
 * Builds test fixtures that stand in for a legacy collector's data. writeLegacyInstallation
 * creates an owner-only folder, then writePrinters and, when the layout asks for it, writeCloud.
 * Each of these creates a fresh file through createDatabase, loads a schema and fills it inside
 * one transaction using insertRows. The JSON values come from the legacy* builders here and from
 * sampleSnapshot, so tests can check migrated data against the same functions. tableDigests and
 * runLegacySql reach the files on plain SQLite connections, and LegacyProcess holds a database
 * open from a separate Python process, like a collector that is still running.
 */
#include "tests/support/LegacyInstallation.h"

#include "tests/support/SampleSnapshots.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace kvel::test {

namespace {

// The legacy layouts: the same tables as the native store, without its additions.
const char *const printersSchema =
    "CREATE TABLE printers(id TEXT PRIMARY KEY,config TEXT NOT NULL,latest TEXT);"
    "CREATE TABLE snapshots(id INTEGER PRIMARY KEY,printerId TEXT REFERENCES printers(id) ON DELETE CASCADE,"
    "observedAt TEXT NOT NULL,data TEXT NOT NULL);"
    "CREATE INDEX snapshots_time ON snapshots(observedAt);"
    "CREATE TABLE events(id INTEGER PRIMARY KEY,printerId TEXT REFERENCES printers(id) ON DELETE CASCADE,"
    "source TEXT NOT NULL,key TEXT NOT NULL,message TEXT NOT NULL,severity TEXT NOT NULL,"
    "firstSeen TEXT NOT NULL,lastSeen TEXT NOT NULL,resolvedAt TEXT);"
    "CREATE TABLE secrets(id TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE alert_state(id TEXT PRIMARY KEY REFERENCES printers(id) ON DELETE CASCADE,value TEXT NOT NULL);"
    "CREATE TABLE settings(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL);"
    "PRAGMA user_version=1;";

const char *const cloudSchema =
    "CREATE TABLE cloud_state(id INTEGER PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE cloud_secret(id INTEGER PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE cloud_outbox(id TEXT PRIMARY KEY,collector TEXT NOT NULL,created TEXT NOT NULL,"
    "envelope TEXT NOT NULL);"
    "CREATE INDEX cloud_queue ON cloud_outbox(collector,created);"
    "CREATE TABLE cloud_metadata(key TEXT PRIMARY KEY,value TEXT);"
    "CREATE TABLE cloud_pending(id INTEGER PRIMARY KEY,value TEXT);";

// These deleters let unique_ptr close a connection or finalize a statement on every return path,
// including the early failure returns below.
struct Closer {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct Finalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, Closer>;
using Query = std::unique_ptr<sqlite3_stmt, Finalizer>;

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// sqlite3_open_v2 can hand back a connection even when it fails. The handle is therefore wrapped
// before the result is checked, so a failed open still gets closed and the caller receives a null
// Database.
Database openPlain(const QString &path, int flags)
{
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, flags, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK)
        db.reset();
    return db;
}

// sqlite3_exec runs each semicolon-separated statement in sql in turn, which is how a whole schema
// text loads in one call; no error text is collected.
bool exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A new owner-only file on a plain connection with the layout's page size.
Database createDatabase(const QString &path, int pageSize)
{
    // O_EXCL makes this fail if anything already sits at path, and O_NOFOLLOW refuses a symbolic
    // link, so the database is a file this call made, with mode 0600 before the umask applies.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return {};
    ::close(fd);
    Database db = openPlain(path, SQLITE_OPEN_READWRITE);
    // page_size only takes effect before the first table is written, so it must run before the
    // schema; the empty file just created is a valid empty database.
    const QByteArray pragma = "PRAGMA page_size=" + QByteArray::number(pageSize);
    if (!db || !exec(db.get(), pragma.constData()))
        return {};
    return db;
}

// Runs one statement per row of values; a qint64 binds as an integer, anything
// else as text.
bool insertRows(sqlite3 *db, const char *sql, const QList<QVariantList> &rows)
{
    sqlite3_stmt *raw = nullptr;
    // An empty rows list still prepares the statement and returns true without running it.
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return false;
    Query statement(raw);
    for (const QVariantList &row : rows) {
        // Reset lets the one prepared statement run again for the next row; every placeholder the
        // row fills is rebound.
        sqlite3_reset(raw);
        for (int i = 0; i < row.size(); ++i) {
            if (row[i].isNull()) {
                // Placeholders count from 1, hence i + 1. A null QVariant, such as latest when no
                // snapshot was written, stores SQL NULL.
                sqlite3_bind_null(raw, i + 1);
            } else if (row[i].typeId() == QMetaType::LongLong) {
                // Only a qint64 takes this branch; a plain int falls through and is bound as text,
                // so 900 would be stored as the text "900".
                sqlite3_bind_int64(raw, i + 1, row[i].toLongLong());
            } else {
                const QByteArray text = row[i].toByteArray();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, since text is destroyed at the end
                // of this iteration.
                sqlite3_bind_text64(raw, i + 1, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                                    SQLITE_UTF8);
            }
        }
        // A constraint failure, such as a duplicate primary key, returns false here; the Query
        // deleter still finalizes the statement.
        if (sqlite3_step(raw) != SQLITE_DONE)
            return false;
    }
    return true;
}

QString timeAt(int minutes)
{
    // Minute offsets from one fixed UTC instant, as ISO text with milliseconds, so stored times
    // are the same on every run and sort correctly as text; timeAt(90) is an hour and a half after
    // timeAt(0).
    return QDateTime(QDate(2025, 11, 3), QTime(8, 0), Qt::UTC).addSecs(minutes * 60LL).toString(Qt::ISODateWithMs);
}

// Each printer gets snapshotsPerPrinter snapshots half an hour apart, one resolved event, one
// alert-state row and one secret row.
bool writePrinter(sqlite3 *db, int index, const LegacyLayout &layout)
{
    const QString id = legacyPrinterId(index);
    // The padding repeats 'p' snapshotPadding times; at 0 the text is empty and no padding field
    // is added.
    const QString padding(layout.snapshotPadding, u'p');
    QList<QVariantList> snapshots;
    QVariant latest;
    for (int s = 0; s < layout.snapshotsPerPrinter; ++s) {
        // Page counts climb by 17 per snapshot: s = 0, 1 and 2 give 1000, 1017 and 1034.
        QJsonObject snapshot = sampleSnapshot(id, timeAt(s * 30), 1000 + s * 17);
        if (!padding.isEmpty())
            snapshot.insert("padding", padding);
        // latest is left holding the last snapshot's JSON, so the printers row's latest column
        // equals its newest snapshots row; it stays null when snapshotsPerPrinter is 0.
        latest = compact(snapshot);
        snapshots.append({id, timeAt(s * 30), latest});
    }
    // The printers row goes first because the other four tables reference it, and && stops at the
    // first failed insert. The event is first seen at minute 0, last seen at minute 5 and resolved
    // at minute 9.
    return insertRows(db, "INSERT INTO printers VALUES(?,?,?)", {{id, compact(legacyPrinterConfig(index)), latest}})
           && insertRows(db, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)", snapshots)
           && insertRows(db,
                         "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen,resolvedAt) "
                         "VALUES(?,'alerts','paper-jam','Paper jam','warning',?,?,?)",
                         {{id, timeAt(0), timeAt(5), timeAt(9)}})
           && insertRows(db, "INSERT INTO alert_state VALUES(?,?)", {{id, QByteArray("[\"toner-low\"]")}})
           && insertRows(db, "INSERT INTO secrets VALUES(?,?)", {{id, QByteArray("legacy-protected-blob")}});
}

bool writePrinters(const QString &path, const LegacyLayout &layout)
{
    Database db = createDatabase(path, layout.pageSize);
    // Every row goes in under one BEGIN, so even a large layout is written as a single
    // transaction.
    if (!db || !exec(db.get(), printersSchema) || !exec(db.get(), "BEGIN"))
        return false;
    for (int i = 0; i < layout.printers; ++i) {
        if (!writePrinter(db.get(), i, layout))
            return false;
    }
    const QJsonObject settings{{"intervalSeconds", 900}, {"lowTonerPercent", 15}, {"notifications", false}};
    // settings has CHECK(id=1), so it holds at most this one row; with layout.settings false the
    // table stays empty.
    if (layout.settings && !insertRows(db.get(), "INSERT INTO settings VALUES(1,?)", {{compact(settings)}}))
        return false;
    // journal_mode=WAL is set after COMMIT because SQLite cannot switch into WAL inside a
    // transaction. The mode persists in the file after the connection closes.
    return exec(db.get(), "COMMIT") && (!layout.wal || exec(db.get(), "PRAGMA journal_mode=WAL"));
}

bool writeCloud(const QString &path, const LegacyLayout &layout)
{
    Database db = createDatabase(path, layout.pageSize);
    if (!db || !exec(db.get(), cloudSchema) || !exec(db.get(), "BEGIN"))
        return false;
    // An unregistered layout stores only a disabled state and skips the secret and outbox rows
    // below.
    const QJsonObject state = layout.registered ? legacyCloudState() : QJsonObject{{"enabled", false}};
    // The two metadata rows are written for both registered and unregistered layouts.
    bool written = insertRows(db.get(), "INSERT INTO cloud_state VALUES(1,?)", {{compact(state)}})
                   && insertRows(db.get(), "INSERT INTO cloud_metadata VALUES(?,?)",
                                 {{QByteArray("installationId"), QByteArray("5b0c4a52-8d0f-4b7e-9a51-3f1c6e2d7a90")},
                                  {QByteArray("legacyDropped"), QByteArray("3")}});
    // The outbox row's collector matches the collectorId in legacyCloudState.
    if (written && layout.registered)
        written = insertRows(db.get(), "INSERT INTO cloud_secret VALUES(1,?)", {{QByteArray("legacy-protected-secret")}})
                  && insertRows(db.get(), "INSERT INTO cloud_outbox VALUES(?,?,?,?)",
                                {{QByteArray("batch-1"), QByteArray("collector-7"), timeAt(40),
                                  QByteArray("{\"sealed\":\"AAAA\"}")}});
    return written && exec(db.get(), "COMMIT") && (!layout.wal || exec(db.get(), "PRAGMA journal_mode=WAL"));
}

} // namespace

bool writeLegacyInstallation(const QString &dir, const LegacyLayout &layout)
{
    // The folder is set to owner read, write and search permissions even when mkpath finds it
    // already present.
    if (!QDir().mkpath(dir) || !QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    // printers.sqlite is written first; if that file already exists, createDatabase refuses it and
    // no cloud file is written.
    return writePrinters(dir + "/printers.sqlite", layout)
           && (!layout.cloud || writeCloud(dir + "/cloud.sqlite", layout));
}

bool runLegacySql(const QString &path, const QString &sql)
{
    Database db = openPlain(path, SQLITE_OPEN_READWRITE);
    // The text goes through sqlite3_exec, so it may hold several statements separated by
    // semicolons.
    return db && exec(db.get(), sql.toUtf8().constData());
}

QString sqlTextOfSize(qint64 bytes)
{
    // zeroblob(n) has n zero bytes, hex turns them into 2n '0' digits, and replacing each '00'
    // pair with 'x' leaves n characters: 3 becomes '000000' and then 'xxx'. SQLite builds the text
    // itself, so a large size does not need a large SQL statement.
    return QString("replace(hex(zeroblob(%1)),'00','x')").arg(bytes);
}

QString legacyPrinterId(int index)
{
    return QString("legacy-printer-%1").arg(index + 1);
}

QJsonObject legacyPrinterConfig(int index)
{
    // Odd indexes use v3 and even ones v2c, matching legacyPrinterCredentials for the same index.
    const bool v3 = index % 2 == 1;
    // The host's third part is index / 250 and its last part is index % 250 + 1, so the last part
    // stays within 1 to 250; index 251 gives third part 1 and last part 2. Ids count from 1, so
    // index 0 is legacy-printer-1.
    return QJsonObject{{"id", legacyPrinterId(index)},
                       {"name", QString("Floor %1 printer").arg(index + 1)},
                       {"host", QString("10.20.%1.%2").arg(index / 250).arg(index % 250 + 1)},
                       {"port", 161},
                       {"version", v3 ? "3" : "2c"}};
}

QJsonObject legacyPrinterCredentials(int index)
{
    // Even indexes get a community per printer (index 0 gives office-1); every odd index gets the
    // same v3 user and keys.
    if (index % 2 == 0)
        return QJsonObject{{"version", "2c"}, {"community", QString("office-%1").arg(index + 1)}};
    return QJsonObject{{"version", "3"},           {"username", "monitor"},       {"securityLevel", "authPriv"},
                       {"authProtocol", "sha256"}, {"authKey", "auth-pass-1"},   {"privProtocol", "aes"},
                       {"privKey", "priv-pass-1"}};
}

QJsonObject legacyCloudState()
{
    // The single binding points at printer 0, and its identity joins that printer's host, port and
    // version from legacyPrinterConfig(0) with colons.
    const QJsonObject binding{
        {"localPrinterId", legacyPrinterId(0)}, {"printerId", "cloud-printer-1"}, {"identity", "10.20.0.1:161:2c"}};
    return QJsonObject{{"enabled", true},
                       {"serverUrl", "https://cloud.example.test"},
                       {"customerId", "customer-3"},
                       {"collectorId", "collector-7"},
                       {"serverId", "server-1"},
                       {"keyId", "key-2"},
                       {"queueId", "0f4c9d7e-2b1a-4c3d-8e9f-112233445566"},
                       {"status", "active"},
                       {"accessState", "allowed"},
                       {"bindings", QJsonArray{binding}}};
}

QJsonObject legacyCloudSecret()
{
    const QByteArray key(32, '\x5a');
    // key is 32 copies of one byte, base64 encoded. The collector, customer, server and key ids
    // repeat those in legacyCloudState.
    return QJsonObject{{"collectorId", "collector-7"}, {"customerId", "customer-3"},
                       {"serverId", "server-1"},       {"keyId", "key-2"},
                       {"key", QString::fromLatin1(key.toBase64())}, {"token", "registration-token-1"}};
}

QMap<QString, QByteArray> tableDigests(const QString &path)
{
    QMap<QString, QByteArray> digests;
    // The file is opened read-only; when it cannot be opened or its tables cannot be listed, the
    // map comes back empty.
    Database db = openPlain(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt *listRaw = nullptr;
    if (!db || sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_schema WHERE type='table'", -1, &listRaw,
                                  nullptr) != SQLITE_OK)
        return digests;
    Query list(listRaw);
    while (sqlite3_step(listRaw) == SQLITE_ROW) {
        const QByteArray table = reinterpret_cast<const char *>(sqlite3_column_text(listRaw, 0));
        // Rows are ordered by rowid and the rowid is hashed too, so the digest depends on row
        // identity and order rather than on page layout. A table whose query fails to prepare is
        // left out of the map.
        const QByteArray sql = "SELECT rowid,* FROM \"" + table + "\" ORDER BY rowid";
        sqlite3_stmt *rowsRaw = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.constData(), -1, &rowsRaw, nullptr) != SQLITE_OK)
            continue;
        Query rows(rowsRaw);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        while (sqlite3_step(rowsRaw) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(rowsRaw); ++c) {
                // The type is read before sqlite3_column_blob, which may convert a number to text;
                // hashing the type keeps integer 1 and text '1' apart.
                const int type = sqlite3_column_type(rowsRaw, c);
                const auto *bytes = static_cast<const char *>(sqlite3_column_blob(rowsRaw, c));
                // Each value is hashed as its type, '|', its bytes in hex and ';', with a newline
                // after each row. Hex leaves no '|' or ';' inside a value, so cells cannot run
                // into one another; NULL hashes as its type with no bytes.
                hash.addData(QByteArray::number(type) + '|'
                             + QByteArray(bytes, sqlite3_column_bytes(rowsRaw, c)).toHex() + ';');
            }
            hash.addData(QByteArrayView("\n"));
        }
        digests.insert(QString::fromUtf8(table), hash.result().toHex());
    }
    return digests;
}

LegacyProcess::~LegacyProcess()
{
    // Stopping the helper here closes its connection, so any locks it holds are released when the
    // object goes.
    stop();
}

bool LegacyProcess::start(const QString &path, const QStringList &statements)
{
    // timeout=0 makes the helper fail at once instead of waiting on a lock, and
    // isolation_level=None sends each statement as written, so a BEGIN stays open. After printing
    // 'ready' it blocks reading stdin, keeping the connection until stdin closes.
    static const char *script = "import sqlite3, sys\n"
                                "c = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
                                "for s in sys.argv[2:]:\n"
                                "    c.execute(s).fetchall()\n"
                                "print('ready', flush=True)\n"
                                "sys.stdin.read()\n";
    m_process.start("/usr/bin/python3", QStringList{"-c", script, path} + statements);
    // The helper gets up to 10 s to start, then up to 20 s per wait for a line. A statement that
    // raises ends the script before 'ready', so either the wait fails or the line differs, and
    // start returns false.
    if (!m_process.waitForStarted(10000))
        return false;
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(20000))
            return false;
    }
    return m_process.readLine().trimmed() == "ready";
}

void LegacyProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Closing stdin ends the script's read, so it exits normally; it is killed only when it has
    // not ended within 10 s.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

} // namespace kvel::test
