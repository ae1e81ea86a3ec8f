// The portable configuration backup: export, preview, paging and restore against real
// printers.sqlite files.
#include "core/Records.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StoredJson.h"
#include "reports/ConfigurationBackup.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QtTest>

#include <optional>

using namespace kvel;

namespace {

QJsonObject printer(const QString &id, const QString &host, int port = 161, const QString &name = {})
{
    return {{"id", id}, {"name", name.isEmpty() ? "Printer " + id : name}, {"host", host}, {"port", port},
            {"version", "2c"}};
}

// The interval of 300 lets roundTrip see that settings arrived. restoreRules instead expects 1800
// when preferences are off.
const QJsonObject someSettings{{"intervalSeconds", 300}, {"lowTonerPercent", 15}};

// Builds a backup document whose defaults make it valid, so each refused case changes a single
// field. Version and format are QJsonValue so that wrong types such as the text "1" can be passed.
QByteArray document(const QJsonArray &printers, const QJsonValue &settings = someSettings,
                    const QJsonValue &version = 1, const QJsonValue &format = "kvel-inkrow")
{
    QJsonObject backup{{"format", format}, {"version", version}, {"printers", printers}};
    // An undefined settings value leaves the key out entirely, which is how the "no settings" case
    // is built.
    if (!settings.isUndefined())
        backup.insert("settings", settings);
    // Compact output keeps the byte count predictable, so the size cases can pad to an exact
    // total.
    return QJsonDocument(backup).toJson(QJsonDocument::Compact);
}

// The bytes are taken by value because QBuffer needs a non-const array. The buffer lives only
// until preview returns, so preview must read all it needs at once.
Result<Json> previewOf(ConfigurationBackup &backup, QByteArray bytes)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return backup.preview(buffer);
}

// The restore's answer, once it came.
Result<Json> restoreOf(ConfigurationBackup &backup, const Json &params)
{
    // restore answers through a callback that may come on a later turn of the event loop. The
    // optional stays empty until then, and qWaitFor keeps the loop running for up to 30 seconds.
    std::optional<Result<Json>> outcome;
    backup.restore(params, [&](Result<Json> result) { outcome = std::move(result); });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 30000))
        return Error{"test", "no answer"};
    return *outcome;
}

// Writes the export into memory and fails the test if exportTo returns an error. When asked, it
// also hands back the summary that exportTo returned.
QByteArray exported(ConfigurationBackup &backup, Json *result = nullptr)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const Json written = test::expectValue(backup.exportTo(buffer));
    if (result)
        *result = written;
    return buffer.data();
}

// Stores printers through a second connection in one transaction: quicker than a
// thousand saves.
void storeMany(const QString &path, int count)
{
    // The second connection sees the tables the Repository already created. A single BEGIN
    // IMMEDIATE to COMMIT span wraps all the inserts.
    Connection connection = openDatabase(path, false);
    execute(connection, "BEGIN IMMEDIATE");
    for (int i = 0; i < count; ++i) {
        Statement insert = prepare(connection, "INSERT INTO printers(id,config) VALUES(?,?)");
        const QString id = QString("p%1").arg(i);
        bindValue(insert, 1, id);
        bindValue(insert, 2, compactJson(printer(id, QString("10.%1.%2.1").arg(i / 250).arg(i % 250))));
        step(insert);
    }
    execute(connection, "COMMIT");
}

// Lists up to 50 stored printers as "host:port", in the order the repository returns them. The
// comparisons below depend on that order.
QStringList storedHosts(Repository &repository)
{
    QStringList hosts;
    for (const QJsonValue &value : test::expectValue(repository.printers(0, 50)))
        hosts << value.toObject().value("host").toString() + ":" + QString::number(value.toObject().value("port").toInt());
    return hosts;
}

} // namespace

class TestConfigurationBackup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected export is exact to the byte: key order, an empty printer list, the validated
    // default settings and a trailing newline.
    void exportEmptyFleet()
    {
        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        ConfigurationBackup backup(repository);
        Json result;
        const QByteArray bytes = exported(backup, &result);
        const QByteArray settings = compactJson(test::expectValue(validateSettings(test::expectValue(repository.settings()))));
        QCOMPARE(bytes, R"({"format":"kvel-inkrow","version":1,"printers":[],"settings":)" + settings + "}\n");
        // The summary reports the printer count and the size of what was written.
        QCOMPARE(result, (Json{{"printers", 0}, {"bytes", bytes.size()}}));
    }

    // A thousand printers are the most an export accepts. One more is refused, and a device that
    // cannot be written to is also refused.
    void exportLimits()
    {
        test::TempDataDir dir;
        const QString path = dir.filePath("printers.sqlite");
        Repository repository(path);
        storeMany(path, 1000);
        ConfigurationBackup backup(repository);
        Json result;
        const QByteArray thousand = exported(backup, &result);
        QCOMPARE(result.value("printers").toInt(), 1000);
        QVERIFY(thousand.endsWith("}\n"));

        // The thousand-and-first printer is saved through the repository, so the export sees 1001
        // rows.
        test::expectValue(repository.savePrinter(printer("one-more", "10.200.0.1"), {}));
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QCOMPARE(errorOf(backup.exportTo(buffer)),
                 (Error{"size-limit", "Portable backups support up to 1,000 printers"}));

        QBuffer readOnly;
        readOnly.open(QIODevice::ReadOnly);
        // QBuffer itself warns when written while read-only. ignoreMessage keeps that expected
        // warning from failing the test.
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): ReadOnly device");
        QCOMPARE(errorOf(backup.exportTo(readOnly)), (Error{"write-failed", "Configuration backup could not be written"}));
    }

    // Printers and settings move to another collector, credentials never do.
    void roundTrip()
    {
        test::TempDataDir dir;
        Repository source(dir.filePath("source.sqlite"));
        test::expectValue(source.savePrinter(printer("office", "192.168.1.20"), "printer_secret_ref"));
        test::expectValue(source.savePrinter(printer("lab", "2001:db8::20", 9161), {}));
        test::expectValue(source.savePrinter(printer("hall", "Printer-Hall.lan"), {}));
        test::expectValue(source.saveSettings(someSettings));
        ConfigurationBackup exporter(source);
        const QByteArray bytes = exported(exporter);
        // The credential reference given to savePrinter must not reach the exported bytes.
        QVERIFY(!bytes.contains("printer_secret_ref"));
        QVERIFY(!bytes.contains("credential"));

        Repository target(dir.filePath("target.sqlite"));
        ConfigurationBackup importer(target);
        const Json preview = test::expectValue(previewOf(importer, bytes));
        const QString previewId = preview.value("previewId").toString();
        // A preview id is 32 hex digits, a colon, then 64 hex digits.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}:[0-9a-f]{64}$").match(previewId).hasMatch());
        // mid(33) skips the 32 digits and the colon, so the second half must equal the reported
        // SHA-256.
        QCOMPARE(previewId.mid(33), preview.value("sha256").toString());
        QCOMPARE(preview.value("count").toInt(), 3);
        QCOMPARE(preview.value("shown").toInt(), 3);
        QCOMPARE(preview.value("credentialsIncluded"), QJsonValue(false));
        // Each listed name is the printer name, a middle dot, then the host.
        QCOMPARE(preview.value("names").toArray().first().toString(), QString::fromUtf8("Printer office · 192.168.1.20"));

        const Json restored = test::expectValue(restoreOf(importer, {{"previewId", previewId}, {"preferences", true}}));
        QCOMPARE(restored, (Json{{"added", 3}, {"skipped", 0}}));
        // Hosts come back as written, with their port. The compressed IPv6 form and the capital
        // letters of the host name are kept.
        QCOMPARE(storedHosts(target), (QStringList{"192.168.1.20:161", "2001:db8::20:9161", "Printer-Hall.lan:161"}));
        for (const QJsonValue &stored : test::expectValue(target.printers(0, 50))) {
            const QString id = stored.toObject().value("id").toString();
            // Restored printers get fresh 32-digit hex ids instead of the ids in the document.
            QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());
            QCOMPARE(test::expectValue(target.credentialReference(id)), id); // no reference of its own
        }
        QCOMPARE(test::expectValue(target.settings()).value("intervalSeconds").toInt(), 300);

        // The review is used up.
        QCOMPARE(errorOf(restoreOf(importer, {{"previewId", previewId}, {"preferences", true}})),
                 (Error{"invalid-preview", "Choose and review a backup first"}));
    }

    // An empty code marks a document that must be accepted. An empty message means only the code
    // is checked.
    void refusedDocuments_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");

        const QJsonArray one{printer("a", "10.0.0.1")};
        const QByteArray valid = document(one);
        // Trailing spaces are valid JSON whitespace, so this document is exactly 1048576 bytes and
        // still parses. The next case, one byte longer, is refused.
        QTest::addRow("exactly 1 MiB") << valid + QByteArray(1048576 - valid.size(), ' ') << QString() << QString();
        QTest::addRow("1 MiB and a byte") << valid + QByteArray(1048577 - valid.size(), ' ') << "size-limit"
                                          << "Backup exceeds 1 MiB";
        QTest::addRow("empty") << QByteArray() << "corrupt-data" << "Invalid stored record";
        QTest::addRow("array") << QByteArray("[]") << "corrupt-data" << "Invalid stored record";
        // A version of 1.0 is accepted as the number 1, while the text "1" below is refused.
        QTest::addRow("version 1.0") << QByteArray(R"({"format":"kvel-inkrow","version":1.0,"printers":[],)"
                                                   R"("settings":{"intervalSeconds":60,"lowTonerPercent":10}})")
                                     << QString() << QString();
        QTest::addRow("version as text") << document(one, someSettings, "1") << "invalid-backup" << "Unsupported backup format";
        QTest::addRow("version 2") << document(one, someSettings, 2) << "invalid-backup" << "Unsupported backup format";
        QTest::addRow("format in capitals") << document(one, someSettings, 1, "Kvel-Inkrow") << "invalid-backup"
                                            << "Unsupported backup format";
        QTest::addRow("no printer list") << QByteArray(R"({"format":"kvel-inkrow","version":1,"settings":{}})")
                                         << "invalid-backup" << "Unsupported backup format";
        QJsonArray many;
        // Adding 1 to the remainder avoids a last octet of 0: i = 250 gives 10.1.1.1.
        for (int i = 0; i < 1001; ++i)
            many.append(printer(QString("p%1").arg(i), QString("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1)));
        QTest::addRow("1001 printers") << document(many) << "invalid-backup" << "Unsupported backup format";
        QTest::addRow("no settings") << document(one, QJsonValue::Undefined) << "invalid-input"
                                     << "Invalid settings or credentials";
        // A three-part address is refused as a bad printer.
        QTest::addRow("bad printer") << document({printer("a", "10.0.0")}) << "invalid-input" << "";
        const QString duplicate = "Duplicate printer in backup";
        // Duplicates are found after normalising IPv6 spelling and letter case. The full form here
        // equals 2001:db8::1.
        QTest::addRow("IPv6 short and full") << document({printer("a", "2001:db8::1"), printer("b", "2001:0db8:0:0:0:0:0:1")})
                                             << "duplicate-printer" << duplicate;
        QTest::addRow("IPv6 letter case") << document({printer("a", "fe80::abcd"), printer("b", "FE80::ABCD")})
                                          << "duplicate-printer" << duplicate;
        QTest::addRow("host name letter case") << document({printer("a", "printer.lan"), printer("b", "PRINTER.lan")})
                                               << "duplicate-printer" << duplicate;
        // The port counts toward identity, so the same host on 162 is not a duplicate.
        QTest::addRow("same host, other port") << document({printer("a", "printer.lan"), printer("b", "printer.lan", 162)})
                                               << QString() << QString();
    }

    // A refused document leaves nothing to restore: the earlier review is gone too.
    void refusedDocuments()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, code);
        QFETCH(QString, message);
        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        ConfigurationBackup backup(repository);
        // A valid review is made first, to show that a later refusal also discards it.
        const QString earlier =
            test::expectValue(previewOf(backup, document({printer("x", "10.9.9.9")}))).value("previewId").toString();

        const Result<Json> preview = previewOf(backup, bytes);
        // Accepted documents end the case here; only refusals go on to check the earlier review.
        if (code.isEmpty()) {
            QVERIFY(!isError(preview));
            return;
        }
        QVERIFY(isError(preview));
        QCOMPARE(errorOf(preview).code, code);
        if (!message.isEmpty())
            QCOMPARE(errorOf(preview).message, message);
        // After a refusal, both restore and page reject the earlier id.
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", earlier}, {"preferences", false}})).message,
                 QString("Choose and review a backup first"));
        QCOMPARE(errorOf(backup.page(earlier, 0)).code, QString("invalid-preview"));
    }

    void pages()
    {
        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        ConfigurationBackup backup(repository);
        QJsonArray printers;
        // Sixty printers make two pages of 50 and 10.
        for (int i = 0; i < 60; ++i)
            printers.append(printer(QString("p%1").arg(i), QString("10.0.0.%1").arg(i + 1)));
        const Json preview = test::expectValue(previewOf(backup, document(printers)));
        QCOMPARE(preview.value("shown").toInt(), 50);
        const QString id = preview.value("previewId").toString();

        const Json first = test::expectValue(backup.page(id, 0));
        QCOMPARE(first.value("names").toArray().size(), 50);
        QCOMPARE(first.value("nextOffset").toInt(), 50);
        QCOMPARE(first.value("count").toInt(), 60);
        // The page starting at offset 50 holds the last 10 names. A nextOffset of 0 marks that
        // nothing follows.
        const Json last = test::expectValue(backup.page(id, 50));
        QCOMPARE(last.value("names").toArray().size(), 10);
        QCOMPARE(last.value("names").toArray().last().toString(), QString::fromUtf8("Printer p59 · 10.0.0.60"));
        QCOMPARE(last.value("nextOffset").toInt(), 0);
        // An offset equal to the count gives an empty page, while 61, past the count, is refused.
        const Json end = test::expectValue(backup.page(id, 60));
        QCOMPARE(end.value("names").toArray().size(), 0);
        QCOMPARE(end.value("nextOffset").toInt(), 0);
        const Error unavailable{"invalid-preview", "Backup preview is unavailable"};
        QCOMPARE(errorOf(backup.page(id, 61)), unavailable);
        // The random half of the id alone, without its hash, is not accepted.
        QCOMPARE(errorOf(backup.page(id.left(32), 0)), unavailable);
    }

    void restoreRules()
    {
        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        test::expectValue(repository.savePrinter(printer("stored", "2001:db8::1"), {}));
        bool refuse = true;
        QStringList guarded;
        // The guard sees each printer config before it is stored. While refuse is true, it turns
        // down the restore.
        ConfigurationBackup backup(repository, [&](const Json &config) -> Result<Json> {
            guarded << config.value("id").toString();
            if (refuse)
                return Error{"printer-changed", "Selected printer connection changed"};
            return Json{};
        });
        // Printer "a" is the long form of the stored 2001:db8::1, so the restore skips it as
        // already present.
        const QString id = test::expectValue(previewOf(backup, document({printer("a", "2001:0DB8:0:0:0:0:0:1"),
                                                                          printer("b", "10.0.0.2")})))
                               .value("previewId")
                               .toString();

        const Error choose{"invalid-preview", "Choose and review a backup first"};
        // A missing preferences flag, the string "true" and a truncated id are all refused alike:
        // preferences must be a JSON boolean.
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", id}})), choose);
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", id}, {"preferences", "true"}})), choose);
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", id.left(40)}, {"preferences", true}})), choose);

        // The guard's refusal stores nothing and keeps the review for another try.
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", id}, {"preferences", true}})),
                 (Error{"printer-changed", "Selected printer connection changed"}));
        // The repository still holds only the printer it had before.
        QCOMPARE(storedHosts(repository), QStringList{"2001:db8::1:161"});
        refuse = false;
        QCOMPARE(test::expectValue(restoreOf(backup, {{"previewId", id}, {"preferences", false}})),
                 (Json{{"added", 1}, {"skipped", 1}}));
        QCOMPARE(storedHosts(repository), (QStringList{"2001:db8::1:161", "10.0.0.2:161"}));
        // With preferences false, the settings stay the repository's own instead of the document's
        // 300.
        QCOMPARE(test::expectValue(repository.settings()).value("intervalSeconds").toInt(), 1800);
        // The guard saw new ids, never the document's own.
        QCOMPARE(guarded.size(), 2);
        for (const QString &guardedId : guarded)
            QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(guardedId).hasMatch());
    }

    // The checks go on in steps of the event loop; a printer stored meanwhile on a
    // backup printer's address is found again by the import, in its transaction.
    void restoreGoesOnInSteps()
    {
        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        // A zero-interval timer counts event-loop turns, and each guard call records the count it
        // saw.
        int turns = 0;
        QTimer turn;
        QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
        turn.start(0);
        QList<int> turnsSeen;
        // A guard that takes a while, as one on a slow disk would: 200 of them
        // outlast many steps.
        ConfigurationBackup backup(repository, [&](const Json &) -> Result<Json> {
            turnsSeen << turns;
            QElapsedTimer busy;
            busy.start();
            // The busy wait lasts 200000 nanoseconds, or 0.2 ms, per printer.
            while (busy.nsecsElapsed() < 200000) {
            }
            return Json{};
        });
        QJsonArray printers;
        for (int i = 0; i < 200; ++i)
            printers.append(printer(QString("n%1").arg(i), QString("10.3.0.%1").arg(i + 1)));
        const QString id = test::expectValue(previewOf(backup, document(printers))).value("previewId").toString();

        std::optional<Result<Json>> outcome;
        backup.restore({{"previewId", id}, {"preferences", false}}, [&](Result<Json> result) { outcome = result; });
        // restore returns before answering, since its checks run on later turns.
        QVERIFY(!outcome);
        // Waiting for the first guard call makes sure the restore has started before the next
        // checks.
        QVERIFY(QTest::qWaitFor([&] { return !turnsSeen.isEmpty(); }, 30000));
        // The review is the running restore's; a new one waits for it to end.
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", id}, {"preferences", false}})),
                 (Error{"invalid-preview", "Choose and review a backup first"}));
        // Previewing is still allowed during a restore, but restoring another preview is refused
        // as busy.
        const QString other =
            test::expectValue(previewOf(backup, document({printer("o", "10.4.0.1")}))).value("previewId").toString();
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", other}, {"preferences", false}})),
                 (Error{"busy", "A backup restore is already running"}));
        // Meanwhile a printer is stored on the address of one already checked.
        test::expectValue(repository.savePrinter(printer("meanwhile", "10.3.0.1"), {}));

        QVERIFY(QTest::qWaitFor([&] { return outcome.has_value(); }, 30000));
        // The import leaves that one out as the restore's own check would have.
        QVERIFY(!isError(*outcome));
        // n0 is skipped in the final import, and the other 199 are added.
        QCOMPARE(std::get<Json>(*outcome), (Json{{"added", 199}, {"skipped", 1}}));
        // A higher turn count at the last guard call than at the first shows that the checks
        // spread over several turns.
        QVERIFY(turnsSeen.last() > turnsSeen.first());
        // The 199 added printers plus "meanwhile" give 200 address keys.
        QCOMPARE(test::expectValue(repository.addressKeys()).size(), 200);
        // The first stored printer is "meanwhile", not a restored one.
        QCOMPARE(test::expectValue(repository.printers(0, 1)).first()["id"], QJsonValue("meanwhile"));
        // The new review came while the restore ran.
        QCOMPARE(test::expectValue(restoreOf(backup, {{"previewId", other}, {"preferences", false}})),
                 (Json{{"added", 1}, {"skipped", 0}}));
        // The finished restore has used up its review.
        QCOMPARE(errorOf(restoreOf(backup, {{"previewId", id}, {"preferences", false}})).message,
                 QString("Choose and review a backup first"));
    }

    void destroyedDuringRestore()
    {
        test::TempDataDir dir;
        Repository repository(dir.filePath("printers.sqlite"));
        auto backup = std::make_unique<ConfigurationBackup>(repository);
        const QString id = test::expectValue(previewOf(*backup, document({printer("a", "10.0.0.1")})))
                               .value("previewId")
                               .toString();
        std::optional<Result<Json>> outcome;
        // The restore is left pending, with no answer yet.
        backup->restore({{"previewId", id}, {"preferences", true}}, [&](Result<Json> result) { outcome = result; });
        // Destroying the backup answers the pending restore at once with "stopped", before any
        // further event-loop turn.
        backup.reset();
        QVERIFY(outcome);
        QCOMPARE(errorOf(*outcome), (Error{"stopped", "Collector stopped"}));
        // Running the loop once more lets any queued step run, and still nothing is stored.
        QCoreApplication::processEvents();
        QCOMPARE(storedHosts(repository), QStringList());
    }
};

// The tests need a QCoreApplication event loop for timers, qWaitFor and the stepped restore, but
// no GUI.
QTEST_GUILESS_MAIN(TestConfigurationBackup)
#include "tst_configurationbackup.moc"
