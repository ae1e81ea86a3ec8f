#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

// starting-home/compare on a suite of its own: a HOME with the person's product
// folders in it, the record step, one program changing something there, then the
// compare step. Only a program run as a test is run (tests/user-folders.sh) counts;
// the person's own programs, a collector or an e-mail render, do not.
class TestStartingHome : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blamesOnlyTestProcesses_data()
    {
        QTest::addColumn<bool>("asTest");
        QTest::addColumn<QString>("command"); // $0 is the starting HOME
        QTest::addColumn<QString>("blamed");  // the path named, relative to that HOME

        const QString data = QStringLiteral("echo x >\"$0/.local/share/Kvel Inkrow Native/printers.sqlite\"");
        const QString render = QStringLiteral("touch \"$0/.cache/Kvel Inkrow Native/email-renders\"");
        QTest::addRow("person's collector writes its data") << false << data << QString();
        QTest::addRow("person's e-mail render touches the cache") << false << render << QString();
        QTest::addRow("test writes data") << true << data << ".local/share/Kvel Inkrow Native/printers.sqlite";
        QTest::addRow("test touches the cache") << true << render << ".cache/Kvel Inkrow Native/email-renders";
        QTest::addRow("test moves a file into the settings")
            << true << QStringLiteral("echo x >\"$0/a\" && mv \"$0/a\" \"$0/.config/kvel-inkrow-native/a\"")
            << ".config/kvel-inkrow-native/a";
        // What the product's code does: Qt saving a file, in a sanitized program.
        QTest::addRow("test's Qt program saves the settings")
            << true << QStringLiteral("\"$KVEL_SAVING_PROGRAM\" --save \"$0/.config/kvel-inkrow-native/s.json\"")
            << ".config/kvel-inkrow-native/s.json";
        QTest::addRow("test writes another program's cache")
            << true << QStringLiteral("mkdir -p \"$0/.cache/other\" && echo x >\"$0/.cache/other/x\"") << QString();
    }
    void blamesOnlyTestProcesses()
    {
        QFETCH(bool, asTest);
        QFETCH(QString, command);
        QFETCH(QString, blamed);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString users = dir.filePath(QStringLiteral("users"));
        for (const char *folder : {".config/kvel-inkrow-native", ".local/share/Kvel Inkrow Native",
                                   ".cache/Kvel Inkrow Native/email-renders"})
            QVERIFY(QDir().mkpath(home + u'/' + QLatin1String(folder)));
        // A suite of its own, started in that HOME: nothing of this test's own run.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "KVEL_TEST_USER_FOLDERS",
                                     "KVEL_STARTING_HOME_WATCH", "KVEL_STARTING_HOME_WRITES", "LD_PRELOAD"})
            environment.remove(QLatin1String(variable));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("KVEL_SAVING_PROGRAM"), QCoreApplication::applicationFilePath());
        const QString tests = qEnvironmentVariable("KVEL_TEST_SOURCE_DIR") + QStringLiteral("/tests/");
        const auto run = [&](const QStringList &arguments, QByteArray *err = nullptr) {
            QProcess process;
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral("sh"), arguments);
            if (!process.waitForFinished(60000))
                return -1;
            if (err)
                *err = process.readAllStandardError();
            return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        };

        QCOMPARE(run({tests + "starting-home.sh", "record", users}), 0);
        const QStringList change{"-c", command, home};
        QCOMPARE(run(asTest ? QStringList{tests + "user-folders.sh", users + "/tst_writer", "sh"} + change : change), 0);
        QByteArray err;
        QCOMPARE(run({tests + "starting-home.sh", "compare", users}, &err), blamed.isEmpty() ? 0 : 1);
        if (!blamed.isEmpty())
            QVERIFY2(err.contains(QFile::encodeName(home + u'/' + blamed)), err.constData());
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--save") == 0) {
        QSaveFile file(QFile::decodeName(argv[2]));
        return file.open(QIODevice::WriteOnly) && file.write("{}") == 2 && file.commit() ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestStartingHome test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_startinghome.moc"
