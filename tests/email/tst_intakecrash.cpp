// The real collector killed at each write to its database log in turn (strace's fault
// injection) while it records a printer whose toner went from 70 % to 5 %: after any
// kill, the low reading and the incident it calls for are both stored, or neither is.
#include "core/Sqlite.h"
#include "core/StoreSql.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

// Prefix of the recording line that holds the black toner level; writeRecording replaces each
// whole line that starts with it, so only the value after the last bar changes.
const QByteArray levelLine = "1.3.6.1.2.1.43.11.1.1.9.1.1|2|";

// The project's recording (black toner 4200 of 6000) with the given level.
bool writeRecording(const QString &path, int level)
{
    QFile source(testDataDir() + "/snmp/pantum-bm5100.snmprec");
    QFile copy(path);
    if (!source.open(QIODevice::ReadOnly) || !copy.open(QIODevice::WriteOnly))
        return false;
    // A trailing newline in the source leaves an empty last piece after the split; the isEmpty
    // check keeps that piece from becoming an extra blank line in the copy.
    for (QByteArray line : source.readAll().split('\n')) {
        if (line.startsWith(levelLine))
            line = levelLine + QByteArray::number(level);
        if (!line.isEmpty())
            copy.write(line + '\n');
    }
    return true;
}

// The files of a stopped collector's data folder, as a fresh folder of its own.
bool copyDataDir(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    // Hidden is included so dot files are copied, and Subdirectories makes the walk reach nested
    // entries; paths under from are rebuilt under to via relativeFilePath.
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString target = to + '/' + QDir(from).relativeFilePath(entry.filePath());
        // Directories are created and regular files copied; each target then gets its source's
        // permissions so the copy has the same access modes.
        const bool copied = entry.isDir() ? QDir().mkpath(target) : !entry.isFile() || QFile::copy(entry.filePath(), target);
        if (!copied || !QFile::setPermissions(target, entry.permissions()))
            return false;
    }
    // The top folder gets the same owner-only mode that prepareBaseline gives the baseline folder.
    return QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Counts from one data folder; after a kill the two must match for the reading and its incident to
// count as stored together.
struct Stored {
    qint64 lowSnapshots = 0;
    qint64 incidents = 0;
};

// What the database holds, read (and after a crash recovered) by SQLite itself.
Stored storedIn(const QString &dataDir)
{
    const Connection db = openDatabase(dataDir + "/printers.sqlite", false);
    // Only the 300 reading from the low recording matches this pattern (300 of 6000 is 5 %), so
    // the 4200 baseline snapshot is not counted.
    return Stored{queryInt64(db, "SELECT COUNT(*) FROM snapshots WHERE data LIKE '%\"level\":300,%'"),
                  queryInt64(db, "SELECT COUNT(*) FROM email_incidents")};
}

// The server closes when it goes out of scope, so nothing listens on the returned loopback port
// and SMTP connections to it fail.
quint16 closedTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

QJsonObject resultOf(const QJsonObject &line)
{
    return line.value("result").toObject();
}

} // namespace

class TestIntakeCrash : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The two recordings differ only in toner level: 4200 for the baseline (70 %) and 300 for the
    // killed runs (5 %).
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace is not installed");
        QVERIFY(m_root.isValid());
        QVERIFY(isolateUserFolders(m_root.filePath("user")));
        QVERIFY(QDir().mkpath(m_root.filePath("full")) && QDir().mkpath(m_root.filePath("low")));
        QVERIFY(writeRecording(m_root.filePath("full/office.snmprec"), 4200));
        QVERIFY(writeRecording(m_root.filePath("low/office.snmprec"), 300));
    }

    void lowReadingAndItsIncidentCommitTogether()
    {
        SnmpSim agent;
        const QString baseline = m_root.filePath("baseline");
        prepareBaseline(agent, baseline);
        if (QTest::currentTestFailed())
            return;
        // The stored printer points at this port, so the agent is restarted on the same port with
        // the low recording.
        const quint16 port = agent.port();
        agent.stop();
        agent.setPort(port);
        QVERIFY2(agent.start({m_root.filePath("low/office.snmprec")}), qPrintable(agent.log()));

        // The collector polls its printer as it starts; write N to the log kills it.
        for (int write = 1;; ++write) {
            const QString dataDir = m_root.filePath(QString("killed-at-%1").arg(write));
            QVERIFY(copyDataDir(baseline, dataDir));
            CollectorProcess collector(QStringLiteral(KVEL_COLLECTOR_PATH));
            // -P limits tracing to the WAL file and trace=pwrite64 to its writes; inject with
            // when=N sends SIGKILL at exactly the Nth such write, and -o /dev/null with -qq
            // discard strace's own output.
            collector.setCommandPrefix({"strace", "-f", "-qq", "-o", "/dev/null", "-P", dataDir + "/printers.sqlite-wal",
                                        "-e", "trace=pwrite64", "-e",
                                        QString("inject=pwrite64:signal=SIGKILL:when=%1").arg(write)});
            collector.start(dataDir);
            // Waits up to 90 s until the process has died (processId 0) or an incident has been
            // stored.
            QTRY_VERIFY2_WITH_TIMEOUT(collector.processId() == 0 || storedIn(dataDir).incidents > 0,
                                      qPrintable(collector.log()), 90000);
            // A process still alive here was not killed before the incident was stored.
            const bool completed = collector.processId() != 0;
            collector.stop();

            const Stored stored = storedIn(dataDir);
            QVERIFY2(stored.lowSnapshots == stored.incidents,
                     qPrintable(QString("killed at write %1: %2 low readings, %3 incidents")
                                    .arg(write)
                                    .arg(stored.lowSnapshots)
                                    .arg(stored.incidents)));
            QVERIFY(stored.incidents <= 1);
            // Once N is larger than the number of WAL writes a run needs, no kill fires and the
            // run completes, so the loop ends at the first N that runs cleanly.
            if (completed) {
                qInfo("the run went through after %d killed runs", write - 1);
                QCOMPARE(stored.incidents, 1);
                QVERIFY(write > 1); // at least one run was killed on the way
                break;
            }
            // Killed runs' folders are removed so they do not pile up; the completed run's folder
            // is left because the loop breaks before this line.
            QDir(dataDir).removeRecursively();
        }
    }

private:
    // A stopped collector's data folder: e-mail on for low toner, and the printer
    // polled once at 70 %.
    void prepareBaseline(SnmpSim &agent, const QString &dataDir)
    {
        // The full recording gives the baseline reading of 4200 of 6000.
        QVERIFY2(agent.start({m_root.filePath("full/office.snmprec")}), qPrintable(agent.log()));
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        CollectorProcess collector(QStringLiteral(KVEL_COLLECTOR_PATH));
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));

        // SMTP points at a port with no listener, so an incident stays in the database rather than
        // leading to a sent mail.
        const QJsonObject config{
            {"smtp", QJsonObject{{"host", "127.0.0.1"}, {"port", closedTcpPort()}, {"security", "starttls"},
                                 {"senderEmail", "collector@example.com"}}},
            {"preferences", QJsonObject{{"enabled", true}, {"recipients", QJsonArray{"ops@example.com"}},
                                        {"events", QJsonArray{"low-toner"}}}}};
        // The save takes the current generation (0 for a new folder) and must answer with
        // generation 1.
        const QJsonObject saved = collector.request("email.save", {{"generation", 0}, {"config", config}});
        QVERIFY2(resultOf(saved).value("generation").toInteger() == 1, qPrintable(QJsonDocument(saved).toJson()));

        // The generation is read back instead of assumed, so printers.save passes the value the
        // collector now holds.
        const qint64 generation = resultOf(collector.request("runtime.info")).value("generation").toInteger();
        const QJsonObject added = collector.request(
            "printers.save",
            {{"generation", generation},
             {"config", QJsonObject{{"id", "office"}, {"name", "Office printer"}, {"host", "127.0.0.1"},
                                    {"port", agent.port()}, {"version", "2c"}}},
             {"credentials", QJsonObject{{"version", "2c"}, {"community", "office"}}}});
        QVERIFY2(!added.contains("error"), qPrintable(QJsonDocument(added).toJson()));
        collector.request("printers.refresh", {{"id", "office"}});
        // A snapshot with attemptedAt shows that at least one poll of the printer has finished.
        QTRY_VERIFY_WITH_TIMEOUT(resultOf(collector.request("printers.get", {{"id", "office"}}))
                                         .value("snapshot")
                                         .toObject()
                                         .contains("attemptedAt"),
                                 60000);
        collector.stop();
        // At 70 % no low-toner incident may exist yet, so any incident in a killed run comes from
        // the 5 % reading.
        QCOMPARE(storedIn(dataDir).incidents, 0);
    }

    TempDataDir m_root;
};

QTEST_GUILESS_MAIN(TestIntakeCrash)
#include "tst_intakecrash.moc"
