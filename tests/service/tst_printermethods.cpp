// The printer, settings and discovery methods of the real collector program, asked
// through its request mode, against recorded printers served by snmpsim on loopback.
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "ipc/IpcClient.h"
#include "platform/SecretProtection.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

using namespace kvel;

namespace {

// Path of the collector executable, fixed at build time through KVEL_COLLECTOR_PATH; initTestCase
// stops the run if the file is missing.
const QString program = QStringLiteral(KVEL_COLLECTOR_PATH);
const QString loopback = QStringLiteral("127.0.0.1");
// The same user is given to the simulator and to v3Credentials, so the keys the collector sends
// match those the agent accepts.
const test::SnmpV3User v3User{"monitor", "SHA", "authpass123", "privpass123"};

// QJsonValue::toObject yields an empty object when "result" is absent or not an object, so an
// error reply compares unequal instead of failing to read.
QJsonObject resultOf(const QJsonObject &line)
{
    return line.value("result").toObject();
}

// Empty when the reply has no error, which is why comparing against QString() asserts that a
// request succeeded.
QString codeOf(const QJsonObject &line)
{
    return line.value("error").toObject().value("code").toString();
}

// Empty when the reply has no error or no message, like codeOf.
QString messageOf(const QJsonObject &line)
{
    return line.value("error").toObject().value("message").toString();
}

// Each test gives its printers distinct ports, because the collector refuses two printers on the
// same host and port; for example id "stored" gets name "Printer stored" and version "2c".
QJsonObject printerConfig(const QString &id, int port, const QString &version = "2c")
{
    return {{"id", id}, {"name", "Printer " + id}, {"host", loopback}, {"port", port}, {"version", version}};
}

// The community text is the recording's file name, which is how the simulator picks which
// recording answers a v2c request, so community("colour-mfp") reads the "colour-mfp" recording.
QJsonObject community(const QString &text)
{
    return {{"version", "2c"}, {"community", text}};
}

// An authPriv set with SHA and AES built from v3User; the refusal table copies it and shortens
// authKey to get a key the collector rejects.
QJsonObject v3Credentials()
{
    return {{"version", "3"},          {"username", v3User.name},  {"securityLevel", "authPriv"},
            {"authProtocol", "sha"},   {"authKey", v3User.authKey}, {"privProtocol", "aes"},
            {"privKey", v3User.privKey}};
}

// The first counter row's value of a latest readings object.
qint64 firstCounter(const QJsonObject &latest)
{
    // Every step of the chain falls back to an empty value, and toInteger(-1) turns a missing
    // counter into -1, so a reading that is absent fails the comparison rather than matching zero.
    return latest.value("counters").toObject().value("value").toArray().first().toObject().value("value").toInteger(-1);
}

// One text member of every supply of a snapshot, in its order.
QStringList supplyTexts(const QJsonObject &snapshot, const char *member = "description")
{
    QStringList texts;
    // A supply without the member contributes an empty string, so the list keeps one entry per
    // supply and stays aligned with the snapshot's order.
    for (const QJsonValue &supply : snapshot.value("supplies").toObject().value("value").toArray())
        texts << supply.toObject().value(QLatin1String(member)).toString();
    return texts;
}

} // namespace

// Each test starts its own collector process on its own data directory, except the refusal table,
// whose rows share one collector and directory.
class TestPrinterMethods : public QObject {
    Q_OBJECT

    test::TempDataDir m_root;
    // Numbers the data directories data-1, data-2 and so on, so no two tests ever write into the
    // same directory.
    int m_dirs = 0;
    // One collector for the whole table of refused requests.
    QString m_refusingDir;
    // Created by the first row of refusedRequestsChangeNothing and kept for the later rows; it
    // lives as long as the test object does.
    std::unique_ptr<test::CollectorProcess> m_refusing;

    QString freshDataDir()
    {
        const QString dir = m_root.filePath(QString("data-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        // Leaves the directory readable, writable and enterable by its owner only, with no rights
        // for group or others.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }

    // Polls a printer until its latest readings come from an answered poll.
    static QJsonObject polledSnapshot(const test::CollectorProcess &collector, const QString &id)
    {
        // Keeps the last reply, so on timeout the caller gets a snapshot whose "reachable" is
        // false or missing and its own checks fail there.
        QJsonObject snapshot;
        (void)QTest::qWaitFor(
            [&] {
                // Each try sends a new printers.get; an error reply yields an empty snapshot,
                // which counts as not yet reachable.
                snapshot = resultOf(collector.request("printers.get", {{"id", id}})).value("snapshot").toObject();
                return snapshot.value("reachable").toBool();
            },
            30000);
        return snapshot;
    }

    // Everything a refused request must leave alone: the stored printers with their
    // credential references, the settings and the secret files.
    static QByteArray storedState(const QString &dataDir)
    {
        // Opens the collector's database file directly, beside the running process, to read what
        // it has stored.
        Repository repository(dataDir + "/printers.sqlite");
        QJsonArray printers = std::get<0>(repository.printers(0, 1000));
        for (qsizetype i = 0; i < printers.size(); ++i) {
            QJsonObject config = printers.at(i).toObject();
            // Adding each printer's credential reference means a changed or dropped link to a
            // secret shows up as a difference, not only changes to the config.
            config.insert("reference", std::get<0>(repository.credentialReference(config.value("id").toString())));
            printers.replace(i, config);
        }
        // Secret file names are listed sorted by name, so the order in which the files were
        // written cannot make two equal states differ.
        const QStringList secrets = QDir(dataDir + "/credentials").entryList(QDir::Files, QDir::Name);
        // Compact JSON gives one byte string per state, so a before and after pair can be compared
        // whole.
        return QJsonDocument(QJsonObject{{"printers", printers},
                                         {"settings", std::get<0>(repository.settings())},
                                         {"secrets", QJsonArray::fromStringList(secrets)}})
            .toJson(QJsonDocument::Compact);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Done first, before any test starts a collector, so the master key folder and the
        // autostart folder used later sit under the temporary root.
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
        QVERIFY(QFile::exists(program));
    }

    // Printers saved over v2c and v3 are polled and read back as the agents recorded
    // them; renaming keeps the credentials, removing takes the printer's secret only.
    void fleetOverRecordedPrinters()
    {
        test::SnmpSim agent;
        // One port serves two recordings: v2c requests with community "colour-mfp" reach the
        // first, and the v3 user reaches "alerting-laser".
        QVERIFY2(agent.start({test::recordingPath("colour-mfp")}, {v3User}, test::recordingPath("alerting-laser")),
                 qPrintable(agent.log()));
        const QString dataDir = freshDataDir();
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));

        const QJsonObject savedMfp = collector.request(
            "printers.save",
            {{"generation", 0}, {"config", printerConfig("colour-mfp", agent.port())}, {"credentials", community("colour-mfp")}});
        // The first save happens at generation 0, and its secret is kept across restarts, which
        // the reply reports as "persistent".
        QCOMPARE(resultOf(savedMfp), (QJsonObject{{"credentialMode", "persistent"}, {"id", "colour-mfp"}}));
        // The v3 agent listens on the same port: the same host and port is taken.
        const QJsonObject duplicate = collector.request(
            "printers.save",
            {{"generation", 0}, {"config", printerConfig("laser", agent.port(), "3")}, {"credentials", v3Credentials()}});
        QCOMPARE(codeOf(duplicate), QString("duplicate-printer"));
        QJsonObject laserConfig = printerConfig("laser", agent.port(), "3");
        // "localhost" is accepted as a different host for the same agent, so the duplicate check
        // compares host text rather than the address it resolves to.
        laserConfig.insert("host", "localhost");
        QCOMPARE(codeOf(collector.request("printers.save", {{"generation", 0}, {"config", laserConfig},
                                                            {"credentials", v3Credentials()}})),
                 QString());

        // A refresh only queues a poll; polledSnapshot then waits for one that the agent answered.
        for (const char *id : {"colour-mfp", "laser"})
            QCOMPARE(resultOf(collector.request("printers.refresh", {{"id", id}})), QJsonObject({{"queued", true}}));
        const QJsonObject mfp = polledSnapshot(collector, "colour-mfp");
        // The model, first counter and toner names are the values the recordings hold.
        QCOMPARE(mfp.value("model").toObject().value("value").toString(), QString("SHARP MX-3071"));
        QCOMPARE(firstCounter(mfp), 86420);
        QVERIFY2(supplyTexts(mfp).contains("Cyan Toner MX-61GTCA"), qPrintable(supplyTexts(mfp).join(',')));
        const QJsonObject laser = polledSnapshot(collector, "laser");
        // Only the leading part of the recorded model text is checked.
        QVERIFY(laser.value("model").toObject().value("value").toString().startsWith("Samsung SL-M4580FX"));
        QCOMPARE(firstCounter(laser), 31277);
        bool found65 = false;
        for (const QJsonValue &supply : laser.value("supplies").toObject().value("value").toArray())
            found65 = found65 || supply.toObject().value("percent").toInt() == 65;
        // The alerting recording has at least one supply at 65 percent; any supply may carry it.
        QVERIFY(found65);

        // A few more polls keep one open event per printer condition in the history.
        for (int round = 0; round < 2; ++round) {
            // attemptedAt changes with each poll, so waiting for a new value ensures each round
            // adds one finished poll before the history is read.
            const QString before = laser.value("attemptedAt").toString();
            collector.request("printers.refresh", {{"id", "laser"}});
            QVERIFY(QTest::qWaitFor([&] {
                return resultOf(collector.request("printers.get", {{"id", "laser"}}))
                           .value("snapshot").toObject().value("attemptedAt").toString() != before;
            }, 30000));
        }
        const QJsonArray rows = resultOf(collector.request("printers.history", {{"id", "laser"}})).value("rows").toArray();
        QVERIFY(!rows.isEmpty());
        QSet<QString> keys;
        for (const QJsonValue &row : rows) {
            QCOMPARE(row.toObject().value("printerId").toString(), QString("laser"));
            keys.insert(row.toObject().value("key").toString());
        }
        // Equal sizes mean no key repeats: a condition seen on several polls stays one open event
        // rather than one row per poll.
        QCOMPARE(keys.size(), rows.size());
        // A page of one row must hand back a nextCursor for the rest.
        const QJsonObject firstPage = resultOf(collector.request("printers.history", {{"id", "laser"}, {"limit", 1}}));
        QCOMPARE(firstPage.value("rows").toArray().size(), 1);
        const QJsonObject nextPage = resultOf(collector.request(
            "printers.history", {{"id", "laser"}, {"limit", 50}, {"cursor", firstPage.value("nextCursor")}}));
        // Resuming at that cursor with limit 50 returns every remaining row; with 4 rows in all
        // this is 1 then 3, which holds while the history has at most 51 rows.
        QCOMPARE(nextPage.value("rows").toArray().size(), rows.size() - 1);

        // The list holds both printers with their summaries.
        const QJsonArray items = resultOf(collector.request("printers.list")).value("items").toArray();
        QCOMPARE(items.size(), 2);
        // The first item is the printer saved first, carrying the model from its poll; the second
        // is the v3 printer with its stored credentials.
        QCOMPARE(items.at(0).toObject().value("snapshot").toObject().value("model").toObject().value("value"),
                 QJsonValue("SHARP MX-3071"));
        QCOMPARE(items.at(1).toObject().value("credentialMode"), QJsonValue("persistent"));

        const QString laserSecret = [&] {
            Repository repository(dataDir + "/printers.sqlite");
            // Read from the database before removal, since removing the printer also drops this
            // reference.
            return std::get<0>(repository.credentialReference("laser"));
        }();
        // The collector names printer secrets with the "printer_" prefix rather than the bare id,
        // which foreignSecretsSurvive relies on.
        QVERIFY(laserSecret.startsWith("printer_"));

        // Renaming keeps the credentials; the renamed printer is still polled with them.
        const QJsonObject renamed =
            collector.request("printers.rename", {{"generation", 0}, {"id", "laser"}, {"name", "Front desk"}});
        // "unchanged" in the reply means the rename did not touch credentials, while printers.get
        // still reports the stored mode "persistent".
        QCOMPARE(resultOf(renamed), (QJsonObject{{"credentialMode", "unchanged"}, {"id", "laser"}}));
        const QJsonObject got = resultOf(collector.request("printers.get", {{"id", "laser"}}));
        QCOMPARE(got.value("config").toObject().value("name"), QJsonValue("Front desk"));
        QCOMPARE(got.value("credentialMode"), QJsonValue("persistent"));

        // Removing takes the printer's secret and no other.
        CredentialStore secrets(dataDir + "/credentials");
        QVERIFY(!isError(secrets.read(laserSecret)));
        const QJsonObject removed = collector.request("printers.remove", {{"generation", 0}, {"id", "laser"}});
        // "credentialCleanupPending" false means the secret was already deleted when the reply
        // came back, which the read below confirms.
        QCOMPARE(resultOf(removed), (QJsonObject{{"removed", true}, {"credentialCleanupPending", false}}));
        QCOMPARE(codeOf(collector.request("printers.get", {{"id", "laser"}})), QString("not-found"));
        QVERIFY(isError(secrets.read(laserSecret)));
        Repository repository(dataDir + "/printers.sqlite");
        // The other printer's secret is still readable through its own reference.
        QVERIFY(!isError(secrets.read(std::get<0>(repository.credentialReference("colour-mfp")))));
    }

    // A colour MFP that numbers its black toners after its drums and kits: the list's
    // summary keeps them, the printer's own readings stay in index order, and its
    // serial number is read.
    void printerWithTonersNumberedLast()
    {
        test::SnmpSim agent;
        // This recording is loaded from the test data folder by path, and its file name is also
        // the community the printer is saved with.
        QVERIFY2(agent.start({test::testDataDir() + "/snmp/colour-mfp-black-last.snmprec"}), qPrintable(agent.log()));
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(freshDataDir()), qPrintable(collector.log()));
        QCOMPARE(codeOf(collector.request("printers.save", {{"generation", 0},
                                                            {"config", printerConfig("mfp", agent.port())},
                                                            {"credentials", community("colour-mfp-black-last")}})),
                 QString());
        collector.request("printers.refresh", {{"id", "mfp"}});
        const QJsonObject snapshot = polledSnapshot(collector, "mfp");
        // The printer's own readings run in numeric index order, so 1.8 comes before 1.30.
        QCOMPARE(supplyTexts(snapshot, "index"),
                 (QStringList{"1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.30", "1.31"}));
        QCOMPARE(snapshot.value("serial").toObject().value("value"), QJsonValue("KV5200-0042"));

        const QJsonArray items = resultOf(collector.request("printers.list")).value("items").toArray();
        QCOMPARE(items.size(), 1);
        // The list's summary holds eight of the ten supplies: it moves 1.30 and 1.31 up after 1.3,
        // keeps 1.4 to 1.6, and leaves 1.7 and 1.8 out.
        QCOMPARE(supplyTexts(items.first().toObject().value("snapshot").toObject(), "index"),
                 (QStringList{"1.1", "1.2", "1.3", "1.30", "1.31", "1.4", "1.5", "1.6"}));
    }

    // A printer found by detection is added once; the same detection cannot be used
    // again, and one made for another cloud generation is refused.
    void detectionThenAdd()
    {
        test::SnmpSim agent;
        QVERIFY2(agent.start({test::recordingPath("colour-mfp")}), qPrintable(agent.log()));
        const QString dataDir = freshDataDir();
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        // The printer "office" is saved first, so the detection below is tied to it through
        // "printerId".
        QVERIFY(!collector.request("printers.save", {{"generation", 0},
                                                     {"config", printerConfig("office", agent.port())},
                                                     {"credentials", community("colour-mfp")}})
                     .contains("error"));

        const QJsonObject detectRequest{{"generation", 0},
                                        {"host", loopback},
                                        {"printerId", "office"},
                                        {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}};
        const QJsonObject detectAnswer = collector.request("printers.detect", detectRequest);
        const QJsonObject detection = resultOf(detectAnswer);
        QVERIFY2(!detectAnswer.contains("error"), QJsonDocument(detectAnswer).toJson().constData());
        QCOMPARE(detection.value("model"), QJsonValue("SHARP MX-3071"));
        // The detection id is the token that printers.addDetected takes in place of a config and
        // credentials.
        const QString detectionId = detection.value("detectionId").toString();
        QVERIFY(!detectionId.isEmpty());

        const QJsonObject added = collector.request(
            "printers.addDetected", {{"generation", 0}, {"host", loopback}, {"detectionId", detectionId}, {"name", "  Sharp  "}});
        QCOMPARE(resultOf(added), (QJsonObject{{"credentialMode", "persistent"}, {"id", "office"}}));
        const QJsonObject config =
            resultOf(collector.request("printers.get", {{"id", "office"}})).value("config").toObject();
        QCOMPARE(config.value("name"), QJsonValue("Sharp"));
        // A printer added from a detection is marked as set up automatically and keeps the
        // detected model text.
        QCOMPARE(config.value("automaticSetup"), QJsonValue(true));
        QCOMPARE(config.value("detectedModel"), QJsonValue("SHARP MX-3071"));
        // Renaming a printer set up automatically keeps its stored credentials.
        const QJsonObject renamed =
            collector.request("printers.rename", {{"generation", 0}, {"id", "office"}, {"name", "Copier"}});
        QCOMPARE(resultOf(renamed), (QJsonObject{{"credentialMode", "unchanged"}, {"id", "office"}}));

        // Taken before the two refused adds and compared after them, so neither may change
        // printers, settings or secrets.
        const QString before = storedState(dataDir);
        const QJsonObject again = collector.request(
            "printers.addDetected", {{"generation", 0}, {"host", loopback}, {"detectionId", detectionId}});
        // The first add used up the detection, so the same id now answers "detection-expired".
        QCOMPARE(codeOf(again), QString("detection-expired"));

        QJsonObject otherRequest = detectRequest;
        // Only the requestId changes, which makes this a new detection for the same printer and
        // host.
        otherRequest.insert("requestId", QUuid::createUuid().toString(QUuid::WithoutBraces));
        const QString otherId =
            resultOf(collector.request("printers.detect", otherRequest)).value("detectionId").toString();
        QVERIFY(!otherId.isEmpty());
        const QJsonObject otherHost = collector.request(
            "printers.addDetected", {{"generation", 0}, {"host", "127.0.0.2"}, {"detectionId", otherId}});
        QCOMPARE(codeOf(otherHost), QString("stale-detection"));
        // Compared as strings so a failure prints both states readably.
        QCOMPARE(QString(storedState(dataDir)), before);
    }

    // Pages of at most 50 printers by row id; a full page says there may be more.
    void listPagesByRowId()
    {
        const QString dataDir = freshDataDir();
        {
            // Printers are written straight into the database and the repository closes at the end
            // of the block, before the collector opens the file.
            Repository repository(dataDir + "/printers.sqlite");
            for (int i = 0; i < 53; ++i)
                QVERIFY(!isError(repository.savePrinter(printerConfig(QString("p%1").arg(i), 1000 + i), QString())));
        }
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));

        QStringList seen;
        QList<qint64> rowIds;
        // Cursor 0 starts at the beginning; each page's returned cursor is passed to the next
        // request.
        qint64 cursor = 0;
        QList<int> pageSizes;
        for (bool more = true; more;) {
            const QJsonObject page = resultOf(collector.request("printers.list", {{"cursor", cursor}}));
            const QJsonArray items = page.value("items").toArray();
            pageSizes << int(items.size());
            for (const QJsonValue &item : items) {
                seen << item.toObject().value("id").toString();
                rowIds << item.toObject().value("rowId").toInteger();
                const QJsonObject summary = item.toObject().value("snapshot").toObject();
                for (const char *key : {"model", "status", "supplies"})
                    QVERIFY(summary.value(key).isObject());
                // Saved without a credential reference, so every printer's credential mode reads
                // "unavailable".
                QCOMPARE(item.toObject().value("credentialMode"), QJsonValue("unavailable"));
            }
            more = page.value("hasMore").toBool();
            cursor = page.value("cursor").toInteger();
        }
        // Without a limit a page holds 50 printers, so 53 printers arrive as 50 then 3.
        QCOMPARE(pageSizes, QList<int>({50, 3}));
        QCOMPARE(seen.size(), 53);
        QCOMPARE(seen.first(), QString("p0"));
        QCOMPARE(seen.last(), QString("p52"));

        // A page that ends exactly at the last printer still says "hasMore"; the next is empty.
        const QJsonObject exact = resultOf(collector.request("printers.list", {{"cursor", rowIds.at(49)}, {"limit", 3}}));
        QCOMPARE(exact.value("hasMore"), QJsonValue(true));
        const QJsonObject empty =
            resultOf(collector.request("printers.list", {{"cursor", exact.value("cursor")}, {"limit", 3}}));
        // The empty page returns the cursor it was given, so a caller resuming from it does not
        // move backwards.
        QCOMPARE(empty, (QJsonObject{{"items", QJsonArray()}, {"cursor", exact.value("cursor")}, {"hasMore", false}}));
    }

    // A secret whose name looks like a printer id belongs to someone else: saving a
    // new printer with that id, or removing an id that is not stored, keeps it.
    void foreignSecretsSurvive()
    {
        const QString dataDir = freshDataDir();
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        CredentialStore secrets(dataDir + "/credentials");
        // Two secrets are written directly under names that are also valid printer ids; the store
        // reports them as persistent.
        for (const char *name : {"cloud_registration", "support_identity_key"})
            QCOMPARE(std::get<0>(secrets.store(name, SecureBytes(QByteArray("keep me")))), QString("persistent"));

        // A new printer takes one of those names as its id; no agent listens on 1161, which this
        // test does not need.
        const QJsonObject saved = collector.request("printers.save", {{"generation", 0},
                                                                      {"config", printerConfig("cloud_registration", 1161)},
                                                                      {"credentials", community("public")}});
        QCOMPARE(codeOf(saved), QString());
        // Removing an id that was never stored still answers "removed": true.
        const QJsonObject removed =
            collector.request("printers.remove", {{"generation", 0}, {"id", "support_identity_key"}});
        QCOMPARE(resultOf(removed).value("removed"), QJsonValue(true));

        for (const char *name : {"cloud_registration", "support_identity_key"}) {
            const auto secret = secrets.read(name);
            QVERIFY2(!isError(secret), qPrintable(name));
            // Both secrets keep their content, so neither the save nor the remove wrote or deleted
            // under the bare id.
            QCOMPARE(std::get<0>(secret).toByteArray(), QByteArray("keep me"));
        }
    }

    // With the master key unfit, credentials are held for the session only; a printer
    // set up automatically is refused then and leaves no secret behind.
    void savesWhileProtectedStorageIsLocked()
    {
        const QString dataDir = freshDataDir();
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        // The window's key is read while the protected storage still works.
        IpcClient window;
        QVERIFY(test::openCollectorWindow(window, dataDir));
        // Sends one request through the window and waits up to 10 seconds; a missing reply becomes
        // a "no-reply" error, so the checks below fail instead of waiting forever.
        const auto ask = [&window](const QString &method, const QJsonObject &params) {
            std::optional<Result<QJsonObject>> reply;
            window.request(method, params, [&reply](Result<QJsonObject> result) { reply = std::move(result); });
            (void)QTest::qWaitFor([&] { return reply.has_value(); }, 10000);
            return reply.value_or(Error{"no-reply", "no reply"});
        };

        // The master key lives under the default key folder, which initTestCase placed under the
        // temporary root.
        const QString masterKey = defaultMasterKeyFolder() + "/master.key";
        QVERIFY(QFile::exists(masterKey));
        // A key others may read is not used.
        QVERIFY(QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        // Puts the owner-only rights back when the test ends, including an early return from a
        // failed check, so later tests find a usable key again.
        const auto restoreKey = qScopeGuard([&] { QFile::setPermissions(masterKey, QFile::ReadOwner | QFile::WriteOwner); });

        const auto manual = ask("printers.save", {{"generation", 0},
                                                  {"config", printerConfig("manual", 1161)},
                                                  {"credentials", community("public")}});
        // The manual printer is still saved, but its secret is kept for this session only.
        QCOMPARE(manual, (Result<QJsonObject>(QJsonObject{{"credentialMode", "session"}, {"id", "manual"}})));
        QCOMPARE(std::get<0>(ask("printers.get", {{"id", "manual"}})).value("credentialMode"), QJsonValue("session"));

        // Marker files present before the refused save, including the manual printer's, so any
        // marker that appears later belongs to the refused save.
        const QStringList markersBefore = QDir(dataDir + "/credentials").entryList({"*.mode"}, QDir::Files);
        QJsonObject automatic = printerConfig("automatic", 1162);
        // These members make the config a printer set up automatically, which the collector
        // refuses to save without protected storage.
        automatic.insert("automaticSetup", true);
        automatic.insert("profileId", "generic");
        automatic.insert("profileRevision", 1);
        automatic.insert("detectedModel", "Office printer");
        const auto refused =
            ask("printers.save", {{"generation", 0}, {"config", automatic}, {"credentials", community("public")}});
        QVERIFY(isError(refused));
        QCOMPARE(errorOf(refused),
                 (Error{"credentials-unavailable", "Printer settings could not be saved securely. Try again after "
                                                   "unlocking your computer's protected storage."}));
        // The refused printer was not stored at all.
        QCOMPARE(errorOf(ask("printers.get", {{"id", "automatic"}})).code, QString("not-found"));
        // The refused secret is marked removed; only the manual printer's is held.
        int held = 0;
        const QDir credentials(dataDir + "/credentials");
        for (const QString &marker : credentials.entryList({"*.mode"}, QDir::Files)) {
            QFile file(credentials.filePath(marker));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray word = file.readAll();
            // A marker holds one word; "session" counts as a held secret.
            held += word == "session" ? 1 : 0;
            if (!markersBefore.contains(marker))
                QCOMPARE(word, QByteArray("deleted"));
        }
        // Only the manual printer's marker reads "session"; the refused save's new marker has to
        // read "deleted".
        QCOMPARE(held, 1);
    }

    // "startAtLogin" is applied to the login entry before the settings are stored; a
    // login entry that cannot be written stores nothing.
    void loginStartFollowsSavedSettings()
    {
        const QString dataDir = freshDataDir();
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        // The autostart folder under XDG_CONFIG_HOME, as the XDG autostart convention defines it.
        const QString autostart = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart";
        // Starts with no autostart folder, so the entries counted below come from this test only.
        QDir(autostart).removeRecursively();
        const auto entries = [&] { return QDir(autostart).entryList({"KvelInkrowNative-*.desktop"}, QDir::Files); };
        // "off" leaves startAtLogin out entirely, which is how settings.get reports it back below.
        const QJsonObject off{{"intervalSeconds", 300}, {"lowTonerPercent", 10}};
        QJsonObject on = off;
        on.insert("startAtLogin", true);

        // A plain file at the folder's path keeps the collector from creating the folder, so
        // writing the login entry fails.
        QFile blocker(autostart);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QJsonObject blocked = collector.request("settings.save", {{"generation", 0}, {"settings", on}});
        QCOMPARE(codeOf(blocked), QString("startup"));
        // Nothing was stored, so startAtLogin is still absent from the settings.
        QVERIFY(resultOf(collector.request("settings.get")).value("startAtLogin").isUndefined());
        QVERIFY(blocker.remove());

        // The saved settings come back unchanged, and exactly one login entry appears.
        QCOMPARE(resultOf(collector.request("settings.save", {{"generation", 0}, {"settings", on}})), on);
        QCOMPARE(entries().size(), 1);
        QFile entry(autostart + "/" + entries().first());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // The entry names the canonical path of the data directory, encoded as a file name.
        QVERIFY(entry.readAll().contains(QFile::encodeName(QFileInfo(dataDir).canonicalFilePath())));
        QCOMPARE(resultOf(collector.request("settings.save", {{"generation", 0}, {"settings", off}})), off);
        // Saving with startAtLogin left out removes the entry again.
        QVERIFY(entries().isEmpty());
        QCOMPARE(resultOf(collector.request("settings.get")), off);
    }

    // Saved settings come back validated; every open window hears of each change,
    // and of a printer whether it is new, renamed, changed or removed.
    void changesReachOpenWindows()
    {
        const QString dataDir = freshDataDir();
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        IpcClient window;
        // The spy is attached before the window opens so that no early notification is missed.
        QSignalSpy events(&window, &IpcClient::notification);
        QVERIFY(test::openCollectorWindow(window, dataDir));

        const QJsonObject settings{{"intervalSeconds", 120}, {"lowTonerPercent", 10}, {"notifications", false}};
        QCOMPARE(resultOf(collector.request("settings.save", {{"generation", 0}, {"settings", settings}})), settings);
        QCOMPARE(resultOf(collector.request("settings.get")), settings);
        QCOMPARE(resultOf(collector.request("printers.save", {{"generation", 0},
                                                              {"config", printerConfig("desk", 1161)},
                                                              {"credentials", community("public")}}))
                     .value("id"),
                 QJsonValue("desk"));
        // Settings changed first, then the printer, in that order, and the new printer's payload
        // marks it as added.
        QTRY_VERIFY(events.size() >= 2);
        QCOMPARE(events.at(0).at(0).toString(), QString("settings.changed"));
        QCOMPARE(events.at(1).at(0).toString(), QString("printer.changed"));
        const QJsonObject added{{"id", "desk"}, {"added", true}};
        QCOMPARE(events.at(1).at(1).value<Json>(), added);

        QVERIFY(resultOf(collector.request("printers.rename", {{"generation", 0}, {"id", "desk"}, {"name", "Desk"}}))
                    .contains("id"));
        QVERIFY(resultOf(collector.request("printers.remove", {{"generation", 0}, {"id", "desk"}})).value("removed").toBool());
        // Polls of the unanswered printer may announce it meanwhile, as plain changes.
        const QJsonObject removed{{"id", "desk"}, {"removed", true}};
        QList<QJsonObject> printerEvents;
        // The list is rebuilt on each try because events keeps growing while the removal is being
        // announced.
        QTRY_VERIFY([&] {
            printerEvents.clear();
            for (const QList<QVariant> &event : events)
                if (event.at(0).toString() == QLatin1String("printer.changed"))
                    printerEvents.append(event.at(1).value<Json>());
            return printerEvents.contains(removed);
        }());
        QCOMPARE(printerEvents.count(added), 1);
        QCOMPARE(printerEvents.count(QJsonObject{{"id", "desk"}, {"renamed", true}}), 1);
        QCOMPARE(printerEvents.count(removed), 1);
        // Apart from one added, one renamed and one removed event, every other printer event is a
        // plain change with only the id.
        QCOMPARE(printerEvents.count(QJsonObject{{"id", "desk"}}) + 3, printerEvents.size());
    }

    void refusedRequestsChangeNothing_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");

        // Messages shared by several rows; a row with no message checks its code only.
        const QString page = "Invalid page or generation";
        const QString stale = "Cloud connection changed. Refresh settings before retrying.";
        const QString badValue = "Invalid settings or credentials";
        // The config of the printer the table's collector stores, on port 161, so rows can target
        // an existing printer.
        const QJsonObject v2 = printerConfig("stored", 161);
        QJsonObject badPort = v2;
        // 70000 is above the largest TCP or UDP port, 65535.
        badPort.insert("port", 70000);
        QJsonObject otherVersion = v2;
        // Same printer with version "1", a version for which no credentials are stored.
        otherVersion.insert("version", "1");
        QJsonObject weakV3 = v3Credentials();
        // An auth key too short for the collector to accept.
        weakV3.insert("authKey", "short");
        const auto row = [](const char *name, const QString &method, const QJsonObject &params, const QString &code,
                            const QString &message = {}) {
            QTest::newRow(name) << method << params << code << message;
        };

        // A limit of 0 has its own message, while 51, 2.5 and null all get the shared page
        // message.
        row("list limit 0", "printers.list", {{"limit", 0}}, "invalid-input", "Invalid page size");
        row("list limit 51", "printers.list", {{"limit", 51}}, "invalid-input", page);
        row("list limit 2.5", "printers.list", {{"limit", 2.5}}, "invalid-input", page);
        row("list limit null", "printers.list", {{"limit", QJsonValue::Null}}, "invalid-input", page);
        // The cursor must be a JSON number; the text "1" is refused.
        row("list cursor text", "printers.list", {{"cursor", "1"}}, "invalid-input", page);
        row("list cursor negative", "printers.list", {{"cursor", -1}}, "invalid-input", page);
        row("get unknown", "printers.get", {{"id", "nobody"}}, "not-found", "Printer was removed");
        // An id must be text; the number 5 is refused.
        row("get id number", "printers.get", {{"id", 5}}, "invalid-input", badValue);
        row("history limit 51", "printers.history", {{"id", "stored"}, {"limit", 51}}, "invalid-input", page);
        // An id containing a space is refused.
        row("history bad id", "printers.history", {{"id", "a b"}}, "invalid-input", badValue);
        // Leaving out the generation counts as stale, not as invalid input.
        row("save without generation", "printers.save", {{"config", v2}, {"credentials", community("x")}},
            "stale-generation", stale);
        // The collector is at generation 0, so generation 1 is stale.
        row("save old generation", "printers.save", {{"generation", 1}, {"config", v2}}, "stale-generation", stale);
        // A generation that is fractional or negative is invalid input rather than stale.
        row("save fractional generation", "printers.save", {{"generation", 0.5}, {"config", v2}}, "invalid-input", page);
        row("save negative generation", "printers.save", {{"generation", -1}, {"config", v2}}, "invalid-input", page);
        row("save port out of range", "printers.save", {{"generation", 0}, {"config", badPort}}, "invalid-input",
            "Invalid port");
        row("save config not object", "printers.save", {{"generation", 0}, {"config", "stored"}}, "invalid-input");
        // A new id on the same host and port 161 as the stored printer.
        row("save duplicate host and port", "printers.save",
            {{"generation", 0}, {"config", printerConfig("second", 161)}, {"credentials", community("x")}},
            "duplicate-printer", "A printer already uses this host and port");
        row("save new without credentials", "printers.save", {{"generation", 0}, {"config", printerConfig("new", 162)}},
            "credentials-required", "Enter credentials for the selected SNMP version");
        // Changing the stored printer's version requires credentials for the new version.
        row("save other version without credentials", "printers.save", {{"generation", 0}, {"config", otherVersion}},
            "credentials-required", "Enter credentials for the selected SNMP version");
        row("save weak v3 credentials", "printers.save",
            {{"generation", 0}, {"config", printerConfig("new", 162, "3")}, {"credentials", weakV3}}, "invalid-input",
            badValue);
        // v3 credentials for a config that says "2c" are refused.
        row("save credentials of other version", "printers.save",
            {{"generation", 0}, {"config", v2}, {"credentials", v3Credentials()}}, "invalid-input", badValue);
        row("rename unknown", "printers.rename", {{"generation", 0}, {"id", "nobody"}, {"name", "x"}}, "not-found",
            "Printer was removed");
        row("rename to blank", "printers.rename", {{"generation", 0}, {"id", "stored"}, {"name", "  "}}, "invalid-input");
        row("rename without name", "printers.rename", {{"generation", 0}, {"id", "stored"}}, "invalid-input");
        row("rename stale", "printers.rename", {{"generation", 3}, {"id", "stored"}, {"name", "x"}}, "stale-generation");
        // No generation given, so the remove is stale.
        row("remove stale", "printers.remove", {{"id", "stored"}}, "stale-generation", stale);
        row("remove bad id", "printers.remove", {{"generation", 0}, {"id", ""}}, "invalid-input", badValue);
        row("refresh bad id", "printers.refresh", {{"id", "not/valid"}}, "invalid-input", badValue);
        row("refresh unknown", "printers.refresh", {{"id", "nobody"}}, "not-found", "Printer was removed");
        // No generation given; the requestId here keeps the braces of QUuid::toString.
        row("detect stale", "printers.detect", {{"host", loopback}, {"requestId", QUuid::createUuid().toString()}},
            "stale-generation", stale);
        // The nil UUID is refused, like the text "1234" in the next row.
        row("cancel nil request", "printers.cancelDetection", {{"requestId", QUuid().toString(QUuid::WithoutBraces)}},
            "invalid-input", "Invalid detection request");
        row("cancel not a uuid", "printers.cancelDetection", {{"requestId", "1234"}}, "invalid-input",
            "Invalid detection request");
        // A well-formed detection id that the collector never issued.
        row("add unknown detection", "printers.addDetected",
            {{"generation", 0}, {"host", loopback}, {"detectionId", "0123456789abcdef0123456789abcdef"}},
            "detection-expired");
        row("add detection stale", "printers.addDetected", {{"generation", 2}, {"host", loopback}}, "stale-generation");
        // A setting that asks for "webEnabled" is refused with "dashboard-unavailable".
        row("settings dashboard", "settings.save",
            {{"generation", 0}, {"settings", QJsonObject{{"intervalSeconds", 60}, {"lowTonerPercent", 5}, {"webEnabled", true}}}},
            "dashboard-unavailable", "LAN dashboard integration is not enabled in this development build");
        // An interval of 5 seconds is too short to be accepted.
        row("settings interval too short", "settings.save",
            {{"generation", 0}, {"settings", QJsonObject{{"intervalSeconds", 5}, {"lowTonerPercent", 5}}}},
            "invalid-input", badValue);
        row("settings stale", "settings.save",
            {{"settings", QJsonObject{{"intervalSeconds", 60}, {"lowTonerPercent", 5}}}}, "stale-generation", stale);
        // Discovery is refused for a subnet outside private address ranges.
        row("discovery public subnet", "discovery.start", {{"generation", 0}, {"cidr", "8.8.8.0/24"}}, "invalid-subnet");
        // No generation given, so the scan is stale.
        row("discovery stale", "discovery.start", {{"cidr", "192.168.1.0/8"}}, "stale-generation", stale);
    }

    // Each refused request answers with its error and leaves the stored printers,
    // settings and secrets exactly as they were.
    void refusedRequestsChangeNothing()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(QString, code);
        QFETCH(QString, message);

        // References to the members, so setup done by the first row stays in place for every later
        // row.
        QString &dataDir = m_refusingDir;
        std::unique_ptr<test::CollectorProcess> &collector = m_refusing;
        if (!collector) {
            dataDir = freshDataDir();
            {
                Repository repository(dataDir + "/printers.sqlite");
                // Settings are written before the collector starts, so they are part of the state
                // each row must leave alone.
                QVERIFY(!isError(repository.saveSettings({{"intervalSeconds", 900}, {"lowTonerPercent", 15}})));
            }
            collector = std::make_unique<test::CollectorProcess>(program);
            QVERIFY2(collector->start(dataDir), qPrintable(collector->log()));
            // The printer "stored" on port 161 that rows such as the duplicate host and port row
            // rely on.
            QVERIFY(!collector->request("printers.save", {{"generation", 0},
                                                          {"config", printerConfig("stored", 161)},
                                                          {"credentials", community("public")}})
                         .contains("error"));
        }
        // Captured before each row so one row cannot hide the effects of another.
        const QByteArray before = storedState(dataDir);
        const QJsonObject answer = collector->request(method, params);
        QCOMPARE(codeOf(answer), code);
        if (!message.isEmpty())
            QCOMPARE(messageOf(answer), message);
        // Compared as strings so a failure prints both states readably.
        QCOMPARE(QString(storedState(dataDir)), QString(before));
    }

    // The scan state and cancel answer without a scan; nothing is ever sent here.
    void discoveryWithoutScan()
    {
        const QString dataDir = freshDataDir();
        test::CollectorProcess collector(program);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        const QJsonObject state = resultOf(collector.request("discovery.state"));
        // Without a scan the state says not running, and cancel answers an empty result rather
        // than an error.
        QCOMPARE(state.value("running"), QJsonValue(false));
        QCOMPARE(resultOf(collector.request("discovery.cancel")), QJsonObject());
    }
};

// Runs the tests without a GUI application object, unlike the batch test's QTEST_MAIN.
QTEST_GUILESS_MAIN(TestPrinterMethods)
#include "tst_printermethods.moc"
