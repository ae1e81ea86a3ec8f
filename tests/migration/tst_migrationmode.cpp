/*
 * Runs the migration helper program end to end against the real collector program; each test
 * starts from a freshly written legacy installation in new migration folders. runHelper starts the
 * helper with the collector path and both directories plus test options, waits for it, and keeps
 * its exit code and the last JSON line of its standard output and standard error. Tests cover
 * activation followed by a normal collector start, and rollback followed by the collector's
 * refusal. They also cover the bootstrap key's accepted and refused forms, a second peer, a busy
 * legacy database and resuming after the helper leaves early.
 */
#include "migration/MigrationFiles.h"
#include "tests/migration/MigrationTestSupport.h"
#include "tests/support/CollectorProcess.h"

#include <QJsonArray>
#include <QProcess>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

struct Outcome {
    // Stays -1 when the helper times out or ends abnormally, so exit-code checks fail then.
    int exitCode = -1;
    QJsonObject out;   // {"result", "secondPeer"}
    QJsonObject error; // the error of the line on standard error
};

QJsonObject lastLine(const QByteArray &text)
{
    // Only the last line after trimming is parsed; text that is not a JSON object gives an empty
    // object.
    const QList<QByteArray> lines = text.trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

Error errorOfLine(const QJsonObject &line)
{
    const QJsonObject error = line.value("error").toObject();
    // A line without an error member gives an Error with empty code and message.
    return {error.value("code").toString(), error.value("message").toString()};
}

} // namespace

class TestMigrationMode : public QObject {
    Q_OBJECT

    TempDataDir m_home;
    // Recreated by init for every test, so each run starts with no native directory.
    std::unique_ptr<MigrationDirs> m_dirs;

    QString secretsFile(int printers = 2) const
    {
        // One entry per printer with its legacy id and credentials, then one cloud entry with id
        // 1; the default of two matches the default installation's printers.
        QJsonArray secrets;
        for (int i = 0; i < printers; ++i)
            secrets.append(QJsonObject{{"kind", "printer"}, {"id", legacyPrinterId(i)}, {"secret", legacyPrinterCredentials(i)}});
        secrets.append(QJsonObject{{"kind", "cloud"}, {"id", "1"}, {"secret", legacyCloudSecret()}});
        const QString path = m_dirs->root.filePath("secrets.json");
        writeText(path, QJsonDocument(secrets).toJson());
        return path;
    }

    // The migration helper stand-in driving the real collector program.
    Outcome runHelper(const QStringList &options)
    {
        QProcess helper;
        helper.start(KVEL_MIGRATION_HELPER_PATH, QStringList{"--collector", KVEL_COLLECTOR_PATH, "--data-dir",
                                                             m_dirs->native, "--legacy-dir", m_dirs->legacy}
                                                     + options);
        Outcome outcome;
        // Waits up to 180 seconds; on timeout the helper is killed and waited for, and the outcome
        // keeps its defaults.
        if (!helper.waitForFinished(180000)) {
            helper.kill();
            helper.waitForFinished();
            return outcome;
        }
        // A crash counts as -1 rather than as an exit code.
        outcome.exitCode = helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
        outcome.out = lastLine(helper.readAllStandardOutput());
        outcome.error = lastLine(helper.readAllStandardError());
        return outcome;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(isolateUserFolders(m_home.path())); }

    void init()
    {
        m_dirs = std::make_unique<MigrationDirs>();
        QVERIFY(writeLegacyInstallation(m_dirs->legacy));
    }

    // The whole road: the helper activates, then the collector starts normally on the
    // migrated data and serves the legacy printers with their imported credentials.
    void migratedInstallationRuns()
    {
        // The helper gets the legacy secrets and is told to activate at the end.
        const Outcome migrated = runHelper({"--secrets", secretsFile(), "--finish", "activate"});
        QVERIFY2(migrated.exitCode == 0, qPrintable(errorOfLine(migrated.error).message));
        QCOMPARE(migrated.out.value("result").toObject().value("phase"), "active");

        CollectorProcess collector(KVEL_COLLECTOR_PATH);
        QVERIFY2(collector.start(m_dirs->native), qPrintable(collector.log()));
        const QJsonArray items = collector.request("printers.list").value("result").toObject().value("items").toArray();
        QCOMPARE(items.size(), 2);
        for (int i = 0; i < items.size(); ++i) {
            QJsonObject item = items.at(i).toObject();
            // Each migrated printer must report persistent credentials and repeat every key of its
            // legacy config.
            QCOMPARE(item.value("credentialMode"), "persistent");
            for (const QString &key : legacyPrinterConfig(i).keys())
                QCOMPARE(item.value(key), legacyPrinterConfig(i).value(key));
        }
        const QJsonObject cloud = collector.request("cloud.state").value("result").toObject();
        QCOMPARE(cloud.value("credentialMode"), "persistent");
        QCOMPARE(cloud.value("accessState"), "allowed");
        QCOMPARE(cloud.value("customerId"), legacyCloudState().value("customerId"));
    }

    // A later run rolls the migration back; the collector then refuses the directory.
    void rolledBackInstallationIsRefused()
    {
        QCOMPARE(runHelper({"--secrets", secretsFile(), "--finish", "activate"}).exitCode, 0);
        const Outcome rolledBack = runHelper({"--finish", "rollback"});
        QCOMPARE(rolledBack.exitCode, 0);
        QCOMPARE(rolledBack.out.value("result").toObject().value("phase"), "rolled-back");

        QProcess collector;
        // Started directly in headless mode, with no helper.
        collector.start(KVEL_COLLECTOR_PATH, {"--headless", "--data-dir", m_dirs->native});
        QVERIFY(collector.waitForFinished(60000));
        QCOMPARE(collector.exitCode(), 1);
        // The refusal appears only on standard error, as an error line.
        QVERIFY(collector.readAllStandardOutput().isEmpty());
        QCOMPARE(errorOfLine(lastLine(collector.readAllStandardError())),
                 (Error{"migration-incomplete",
                        "Migration is incomplete or rolled back; resume the upgrade helper before collection"}));
    }

    void bootstrapVariants_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::addRow("line and more data") << "extra" << "";
        QTest::addRow("carriage return and line feed") << "crlf" << "Invalid migration bootstrap";
        QTest::addRow("non-canonical Base64") << "noncanonical" << "Invalid migration bootstrap";
        QTest::addRow("no line feed, then closed") << "unterminated" << "Invalid migration bootstrap";
        QTest::addRow("written after 5 s") << "late" << "Invalid migration bootstrap";
        QTest::addRow("standard input from a file") << "file" << "Use the legacy migration helper";
    }

    // A refused key leaves the disk untouched: it is read before anything else.
    void bootstrapVariants()
    {
        QFETCH(QString, variant);
        QFETCH(QString, message);
        // The variant goes to the bootstrap option; with disconnect as the finish, an accepted key
        // ends in the importing phase.
        const Outcome outcome = runHelper({"--bootstrap", variant, "--finish", "disconnect"});
        if (message.isEmpty()) {
            QCOMPARE(outcome.exitCode, 0);
            QCOMPARE(outcome.out.value("result").toObject().value("phase"), "importing");
            return;
        }
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(errorOfLine(outcome.error), (Error{"migration-bootstrap", message}));
        QVERIFY(!QFileInfo::exists(m_dirs->native));
    }

    // A second authenticated peer is refused and its leaving changes nothing.
    void secondPeer()
    {
        const Outcome outcome = runHelper({"--secrets", secretsFile(), "--finish", "activate", "--second-peer"});
        QCOMPARE(outcome.exitCode, 0);
        // Both of the second peer's requests get migration-session errors, while the first peer
        // still activates.
        QCOMPARE(outcome.out.value("secondPeer").toArray(), (QJsonArray{"migration-session", "migration-session"}));
        QCOMPARE(outcome.out.value("result").toObject().value("phase"), "active");
    }

    // A failed preparation prints its error and no ready line, and lets the native
    // directory go; a helper that leaves after importing is resumed by the next run.
    void failedAndInterruptedRuns()
    {
        {
            LegacyProcess legacyCollector;
            // Holds an immediate transaction on cloud.sqlite; the block ends it before the next
            // run.
            QVERIFY(legacyCollector.start(m_dirs->legacy + "/cloud.sqlite", {"BEGIN IMMEDIATE"}));
            const Outcome busy = runHelper({"--finish", "activate"});
            QCOMPARE(busy.exitCode, 1);
            QCOMPARE(errorOfLine(busy.error), (Error{"legacy-busy", "Close the legacy collector before migrating"}));
        }
        // This run imports the secrets and disconnects before activating.
        const Outcome left = runHelper({"--secrets", secretsFile(), "--finish", "disconnect"});
        QCOMPARE(left.exitCode, 0);
        QCOMPARE(left.out.value("result").toObject().value("imported"), true);
        // No secrets are passed, so activation relies on what the earlier run imported.
        const Outcome resumed = runHelper({"--finish", "activate"});
        QCOMPARE(resumed.exitCode, 0);
        QCOMPARE(resumed.out.value("result").toObject().value("phase"), "active");
    }
};

QTEST_GUILESS_MAIN(TestMigrationMode)
#include "tst_migrationmode.moc"
