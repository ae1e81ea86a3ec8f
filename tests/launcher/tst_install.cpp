/*
 * Installs the build tree with cmake into a temporary prefix whose path contains blanks, then
 * checks the installed layout and runs the installed programs from there. initTestCase must run
 * first. It isolates the user folders, sets m_prefix and m_programDir, and runs the install. Every
 * later slot reads those paths and the shared temporary root. runProgram runs a program with
 * standard output and error merged, and returns its exit code with that output.
 */
#include "platform/LoginStart.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

using kvel::LoginStart;
using kvel::test::CollectorProcess;
using kvel::test::TempDataDir;

namespace {

// Output and exit code of a program that is expected to end by itself.
struct Finished {
    int exitCode = -1;
    QByteArray output;
};

Finished runProgram(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Finished finished;
    // Waits up to two minutes. On timeout the process is killed and reaped, and the result keeps
    // exitCode -1 and empty output.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return finished;
    }
    finished.output = process.readAll();
    // Only a normal exit records the code, so a crashed program reads as -1 and fails any
    // comparison with 0.
    if (process.exitStatus() == QProcess::NormalExit)
        finished.exitCode = process.exitCode();
    return finished;
}

} // namespace

// This build tree installed into a fresh prefix, and the installed programs run from there.
class TestInstall : public QObject {
    Q_OBJECT

private:
    TempDataDir m_root;
    QString m_prefix;
    QString m_programDir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(kvel::test::isolateUserFolders(m_root.filePath(QStringLiteral("user"))));
        // The canonical root lets the link checks below compare canonical paths by plain string
        // equality. The blanks check that install and start paths are quoted.
        m_prefix = QFileInfo(m_root.path()).canonicalFilePath() + QStringLiteral("/prefix with blanks");
        m_programDir = m_prefix + QStringLiteral("/libexec/kvel-inkrow-native");
        const Finished install = runProgram(QStringLiteral(KVEL_CMAKE_COMMAND),
                                            {QStringLiteral("--install"), QStringLiteral(KVEL_BUILD_DIR),
                                             QStringLiteral("--prefix"), m_prefix});
        // The install output is shown as the failure message, so a failed install explains itself.
        QVERIFY2(install.exitCode == 0, install.output.constData());
    }

    void programsLieTogether()
    {
        for (const char *name : {"kvel-collector", "kvel-email-render", "kvel-launcher", "libkvel-settings-ui.so"}) {
            const QFileInfo installed(m_programDir + QLatin1Char('/') + QLatin1String(name));
            QVERIFY2(installed.isFile() && !installed.isSymLink(), name);
            // The shared library passes on its suffix alone; every other installed file needs the
            // owner execute bit.
            QVERIFY2(installed.permissions().testFlag(QFileDevice::ExeOwner) || installed.suffix() == "so", name);
        }
        for (const char *name : {"kvel-collector", "kvel-launcher"}) {
            const QFileInfo link(m_prefix + QStringLiteral("/bin/") + QLatin1String(name));
            QVERIFY2(link.isSymLink(), name);
            // Resolving the link must land on the real file in the program directory, not on
            // another copy.
            QCOMPARE(link.canonicalFilePath(), m_programDir + QLatin1Char('/') + QLatin1String(name));
        }
    }

    void launcherStartsTheInstalledCollector()
    {
        // The collector answers through the settings library beside it.
        const Finished version = runProgram(m_prefix + QStringLiteral("/bin/kvel-launcher"), {QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.output, QByteArray("Kvel Inkrow native 0.1.0 (development)\n"));
    }

    void rendererDrawsACard()
    {
        const QString input = m_root.filePath(QStringLiteral("card.json"));
        QFile card(input);
        QVERIFY(card.open(QIODevice::WriteOnly));
        card.write(R"({"title":"Inkrow · Printer notification","severity":"Warning","lines":["Printer: Office"]})");
        card.close();
        const QString output = m_root.filePath(QStringLiteral("card.png"));
        QCOMPARE(runProgram(m_programDir + QStringLiteral("/kvel-email-render"), {input, output}).exitCode, 0);
        QFile png(output);
        QVERIFY(png.open(QIODevice::ReadOnly));
        // Compares the first eight bytes with the fixed PNG signature.
        QVERIFY(png.readAll().startsWith("\x89PNG\r\n\x1a\n"));
    }

    void loginEntryPointsAtTheInstalledCollector()
    {
        const QString dataDir = m_root.filePath(QStringLiteral("data"));
        CollectorProcess collector(m_prefix + QStringLiteral("/bin/kvel-collector"));
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        const QJsonObject settings{{"intervalSeconds", 300}, {"lowTonerPercent", 10}, {"startAtLogin", true}};
        const QJsonObject saved = collector.request(QStringLiteral("settings.save"), {{"generation", 0}, {"settings", settings}});
        QVERIFY2(saved.contains("result"), QJsonDocument(saved).toJson().constData());

        // The expected entry is built from the canonical data directory and the collector in the
        // program directory, not the bin link. So the Exec line must name the resolved program.
        const LoginStart expected(QFileInfo(dataDir).canonicalFilePath(), m_programDir + QStringLiteral("/kvel-collector"));
        QFile entry(expected.filePath());
        QVERIFY2(entry.open(QIODevice::ReadOnly), qPrintable(expected.filePath()));
        // The newlines on both sides make this match a whole Exec line, not a prefix or part of a
        // longer one.
        QVERIFY(entry.readAll().contains("\nExec=" + expected.command().toUtf8() + "\n"));
        collector.stop();
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
