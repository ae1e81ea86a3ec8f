#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kvel::test {

// What a legacy installation holds; the defaults make a small valid one with one
// SNMP v2c and one v3 printer and a cloud registration.
struct LegacyLayout {
    int printers = 2;
    int snapshotsPerPrinter = 2;
    int snapshotPadding = 0;  // bytes added to each stored snapshot, for large installations
    bool cloud = true;        // cloud.sqlite present
    bool registered = true;   // its cloud state carries a registration identity
    bool settings = true;     // a settings row in printers.sqlite
    int pageSize = 4096;
    bool wal = false;         // the files stay in write-ahead-log journal mode
};

// Writes a legacy installation into dir (created owner-only) the way the legacy
// collector left it: printers.sqlite with user_version 1, cloud.sqlite with
// user_version 0 and an installation id, owner-only files. False on any failure.
bool writeLegacyInstallation(const QString &dir, const LegacyLayout &layout = {});

// Runs SQL on a database file through a plain SQLite connection, without the
// collector's limits (so a test can plant values or objects it would refuse).
bool runLegacySql(const QString &path, const QString &sql);

// An SQL expression for a text of exactly bytes 'x' characters.
QString sqlTextOfSize(qint64 bytes);

// The legacy printers and the secrets the migration helper would import for them.
QString legacyPrinterId(int index);
QJsonObject legacyPrinterConfig(int index);
QJsonObject legacyPrinterCredentials(int index);
QJsonObject legacyCloudState();
QJsonObject legacyCloudSecret();

// {table: digest} of every table of a database file, read row by row on a plain
// connection: legacy data is compared by content, never by file bytes.
QMap<QString, QByteArray> tableDigests(const QString &path);

// Another process with a database open, as a running legacy collector: runs the
// statements (for example "BEGIN IMMEDIATE") and keeps its connection until the
// object goes.
class LegacyProcess {
public:
    LegacyProcess() = default;
    ~LegacyProcess();
    LegacyProcess(const LegacyProcess &) = delete;
    LegacyProcess &operator=(const LegacyProcess &) = delete;

    // True once the statements ran.
    bool start(const QString &path, const QStringList &statements);
    void stop();

private:
    QProcess m_process;
};

} // namespace kvel::test
