/*
 * Tests how recorded printer snapshots pass through the forwarding journal in printers.sqlite into
 * the sealed cloud outbox in cloud.sqlite. They also test how age and byte budgets trim both
 * stores. Each test gets fresh database files from init(), records snapshots through Repository,
 * then checks results through forward(), nextJournal(), the stats calls and direct SQL on the
 * files. One test relaunches this executable in a helper mode so that a forward can be killed
 * partway through. The helper mode runs before any test object exists.
 */
#include "core/CloudStore.h"
#include "core/Envelope.h"
#include "core/Repository.h"
#include "core/Sqlite.h"
#include "core/StorageBudget.h"
#include "tests/support/DatabaseNumber.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#include <cstdio>

using namespace kvel;
using namespace kvel::test;

namespace {

const SecureBytes &key()
{
    // One fixed 32-byte key serves every seal and open, so an envelope queued by forward() or
    // enqueue() can be opened again later with the same key.
    static const SecureBytes bytes(QByteArray(32, '\x5a'));
    return bytes;
}

QJsonObject registration(const QString &queueId = "q1")
{
    // A valid registration for queue "q1" by default. The invalid cases each change one member of
    // it, and the journal identity is expected to equal its identity plus a batchId.
    return QJsonObject{{"queueId", queueId},
                       {"serverPrinterId", "cloud-printer-9"},
                       {"identity", QJsonObject{{"version", 1}, {"serverId", "srv"}, {"customerId", "cust"},
                                                {"collectorId", "col"}, {"keyId", "key-1"}}},
                       {"ignored", "anything"}};
}

QString at(int minute)
{
    // Builds a UTC timestamp with milliseconds at the given minute of one fixed hour, padded to
    // two digits: at(5) ends in "10:05:00.000Z".
    return QString("2024-05-01T10:%1:00.000Z").arg(minute, 2, 10, QChar('0'));
}

QDateTime time(const QString &text)
{
    // Parses text with an offset or a Z suffix and milliseconds; at() output parses as UTC.
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QJsonObject dropped(int outbox, int journal)
{
    // The object StorageBudget::enforce() is expected to return: how many outbox envelopes and
    // journal rows it dropped.
    return QJsonObject{{"outboxDropped", outbox}, {"journalDropped", journal}};
}

// Helper mode: one forward over the data folder given, from a separate process. It
// opens both stores, says "ready" and forwards once a line arrives on its input.
int forwardChild(const QString &dir)
{
    Repository repository(dir + "/printers.sqlite");
    CloudStore cloudStore(dir + "/cloud.sqlite");
    // Both stores are opened before "ready" is printed, so the parent takes its write lock only
    // after the child's own setup is done.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // A short line such as "go\n" fits this buffer; only the arrival of a line matters, not its
    // text.
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 2;
    // Exit codes: 2 if input closes before any line arrives, 1 if the forward fails, 0 otherwise.
    return isError(repository.forward(cloudStore, key(), "q1")) ? 1 : 0;
}

} // namespace

// Each test slot runs between init() and cleanup(), so every test sees new, empty database files
// holding only printer p1.
class TestForwarding : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_printers = m_dir->filePath("printers.sqlite");
        m_cloud = m_dir->filePath("cloud.sqlite");
        m_repository = std::make_unique<Repository>(m_printers);
        m_cloudStore = std::make_unique<CloudStore>(m_cloud);
        // Saves printer p1 so that every test's snapshots for "p1" have a printer to belong to.
        expectValue(m_repository->savePrinter(samplePrinter("p1", "10.0.0.1"), {}));
    }
    void cleanup()
    {
        // Closes both stores; the temporary directory stays until the next init() replaces it or
        // the object is destroyed.
        m_repository.reset();
        m_cloudStore.reset();
    }

    void recordingWritesTheJournalRow()
    {
        // A snapshot recorded with an empty registration is stored but puts nothing in the
        // journal.
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(0)), {}));
        QCOMPARE(expectValue(m_repository->nextJournal()), QJsonObject());

        // Uses a +08:00 offset: 18:01+08:00 is 10:01Z, so the journal's created time must come out
        // as at(1), converted to UTC with milliseconds.
        QJsonObject snapshot = sampleSnapshot("p1", "2024-05-01T18:01:00+08:00");
        snapshot["diagnostics"] = QJsonArray{"Some SNMP reads failed; earlier readings may be stale."};
        snapshot["serial"] = availableReading("KV5200-0042", snapshot["attemptedAt"].toString());
        const QJsonObject recorded = expectValue(m_repository->recordSnapshot(snapshot, registration()));
        const QJsonObject entry = expectValue(m_repository->nextJournal());
        QCOMPARE(entry["queueId"].toString(), QString("q1"));
        QCOMPARE(entry["created"].toString(), at(1));
        QJsonObject identity = registration()["identity"].toObject();
        // The journal identity is the registration identity with the row's batchId added, and that
        // batchId must parse as a UUID.
        identity["batchId"] = entry["batchId"];
        QCOMPARE(entry["identity"].toObject(), identity);
        QVERIFY(!QUuid::fromString(entry["batchId"].toString()).isNull());

        // The queued payload is the recorded snapshot with printerId replaced by the
        // registration's serverPrinterId and diagnostics emptied. It is wrapped as the single
        // reading under the same printerId.
        QJsonObject forwarded = recorded;
        forwarded["printerId"] = "cloud-printer-9";
        forwarded["diagnostics"] = QJsonArray();
        forwarded.remove("serial"); // the printer's serial number stays with the collector
        const QJsonObject reading{{"printerId", "cloud-printer-9"}, {"snapshot", forwarded}};
        QCOMPARE(entry["payload"].toObject(), QJsonObject({{"readings", QJsonArray{reading}}}));
    }

    void invalidRegistrationsRecordNothing_data()
    {
        QTest::addColumn<QJsonObject>("registration");
        // Copies the valid registration and sets one identity member, so each row breaks exactly
        // one rule.
        const auto withIdentity = [](const QString &member, const QJsonValue &value) {
            QJsonObject changed = registration();
            QJsonObject identity = changed["identity"].toObject();
            identity[member] = value;
            changed["identity"] = identity;
            return changed;
        };
        QJsonObject noServerPrinter = registration();
        noServerPrinter["serverPrinterId"] = "";
        QTest::addRow("version 2") << withIdentity("version", 2);
        QTest::addRow("empty keyId") << withIdentity("keyId", "");
        // A 201-character keyId must be rejected.
        QTest::addRow("keyId of 201") << withIdentity("keyId", QString(201, 'k'));
        QTest::addRow("numeric serverId") << withIdentity("serverId", 5);
        QTest::addRow("empty serverPrinterId") << noServerPrinter;
    }
    void invalidRegistrationsRecordNothing()
    {
        QFETCH(QJsonObject, registration);
        QCOMPARE(errorOf(m_repository->recordSnapshot(sampleSnapshot("p1", at(0)), registration)),
                 (Error{"invalid-input", "Invalid forwarding registration"}));
        // A rejected registration stores neither the snapshot nor a journal row, so latest("p1")
        // stays empty too.
        QCOMPARE(queryNumber(m_printers, "SELECT COUNT(*) FROM snapshots"), 0);
        QCOMPARE(queryNumber(m_printers, "SELECT COUNT(*) FROM forwarding_journal"), 0);
        QCOMPARE(expectValue(m_repository->latest("p1")), QJsonObject());
    }

    void forwardQuarantinesOtherQueuesAndQueuesOnce()
    {
        // Forwarding with an empty journal reports nothing.
        QCOMPARE(expectValue(m_repository->forward(*m_cloudStore, key(), "q1")), QJsonObject());
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(0)), registration("q0")));
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(1)), registration()));
        // The q0 row is the oldest. Forwarding for q1 must quarantine it and return its batchId
        // rather than queue it.
        const QString stale = expectValue(m_repository->nextJournal())["batchId"].toString();
        QCOMPARE(expectValue(m_repository->forward(*m_cloudStore, key(), "q1")),
                 QJsonObject({{"status", "quarantined"}, {"batchId", stale}}));

        const QJsonObject entry = expectValue(m_repository->nextJournal());
        QVERIFY(entry["batchId"].toString() != stale);
        // The next forward queues the q1 row under that row's own batchId.
        QCOMPARE(expectValue(m_repository->forward(*m_cloudStore, key(), "q1")),
                 QJsonObject({{"status", "queued"}, {"batchId", entry["batchId"]}}));
        const OutboxEntry queued = expectValue(m_cloudStore->nextOutbox("q1"));
        QCOMPARE(queued.batchId, entry["batchId"].toString());
        // Opening the queued envelope with the same key must give back exactly the journal
        // payload.
        QCOMPARE(expectValue(openEnvelope(key(), QJsonDocument::fromJson(queued.envelope).object())),
                 entry["payload"].toObject());
        // With the journal empty again, forward reports nothing. The stats keep one quarantined
        // row and none pending.
        QCOMPARE(expectValue(m_repository->forward(*m_cloudStore, key(), "q1")), QJsonObject());
        QCOMPARE(expectValue(m_repository->journalStats())["quarantined"].toInteger(), 1);
        QCOMPARE(expectValue(m_repository->journalStats())["pending"].toInteger(), 0);
    }

    void anAlreadyQueuedBatchIsVerified_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("error");
        // An empty change seals the same identity and payload the journal holds; the other rows
        // alter one of them and name the expected conflict message.
        QTest::addRow("same batch") << "" << "";
        QTest::addRow("other key id") << "keyId" << "Queued registration differs";
        QTest::addRow("other payload") << "payload" << "Queued payload differs";
    }
    void anAlreadyQueuedBatchIsVerified()
    {
        QFETCH(QString, change);
        QFETCH(QString, error);
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(0)), registration()));
        const QJsonObject entry = expectValue(m_repository->nextJournal());
        QJsonObject identity = entry["identity"].toObject();
        QJsonObject payload = entry["payload"].toObject();
        if (change == "keyId")
            identity["keyId"] = "key-2";
        if (change == "payload")
            payload["readings"] = QJsonArray();
        // Puts an envelope for the journal row's batchId into the outbox before forward runs, as
        // if an earlier forward had already queued it.
        expectValue(m_cloudStore->enqueue(expectValue(sealEnvelope(key(), identity, payload)), at(0), "q1"));

        const auto result = m_repository->forward(*m_cloudStore, key(), "q1");
        if (error.isEmpty()) {
            // An identical envelope counts as already queued: the journal row is removed and
            // forward reports "queued".
            QCOMPARE(expectValue(Result<QJsonObject>(result))["status"].toString(), QString("queued"));
            QCOMPARE(expectValue(m_repository->nextJournal()), QJsonObject());
        } else {
            // A differing envelope is a batch-conflict error, and the journal row must stay
            // exactly as it was.
            QCOMPARE(errorOf(result), (Error{"batch-conflict", error}));
            QCOMPARE(expectValue(m_repository->nextJournal()), entry);
        }
        // Either way the outbox still holds one envelope; no second copy is added.
        QCOMPARE(expectValue(m_cloudStore->stats())["pending"].toInteger(), 1);
    }

    // The forward is killed after the outbox commit, while the journal delete waits
    // for a lock this test holds; the next forward must not queue the batch again.
    void aForwardKilledBetweenTheTwoCommitsQueuesOnce()
    {
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(0)), registration()));
        const QString batchId = expectValue(m_repository->nextJournal())["batchId"].toString();
        QProcess child;
        // Runs this executable in helper mode on the same data folder.
        child.start(QCoreApplication::applicationFilePath(), {"--forward-child", m_dir->path()});
        QVERIFY(child.waitForReadyRead(10000));
        QCOMPARE(child.readLine(), QByteArray("ready\n"));
        // BEGIN IMMEDIATE takes the write lock on printers.sqlite, so the child can commit to
        // cloud.sqlite but cannot commit its journal delete.
        Connection blocker = openDatabase(m_printers, false);
        execute(blocker, "BEGIN IMMEDIATE");
        child.write("go\n");
        QVERIFY(child.waitForBytesWritten(10000));
        const QDeadlineTimer deadline(20000);
        // Polls every 5 ms for up to 20 s until the child's outbox commit is visible.
        while (expectValue(m_cloudStore->stats())["pending"].toInteger() == 0 && !deadline.hasExpired())
            QThread::msleep(5);
        // The child must still be running, which means it is stuck on the journal lock. Killing it
        // then leaves the outbox written and the journal row in place.
        QVERIFY(child.state() == QProcess::Running);
        child.kill();
        QVERIFY(child.waitForFinished());
        // Releases the lock only after the child is gone.
        execute(blocker, "ROLLBACK");

        QCOMPARE(expectValue(m_repository->nextJournal())["batchId"].toString(), batchId);
        QCOMPARE(expectValue(m_cloudStore->nextOutbox("q1")).batchId, batchId);
        // The batch is both in the journal and in the outbox. Forward must settle it as "queued"
        // and still leave one envelope.
        QCOMPARE(expectValue(m_repository->forward(*m_cloudStore, key(), "q1"))["status"].toString(), QString("queued"));
        QCOMPARE(expectValue(m_cloudStore->stats())["pending"].toInteger(), 1);
        QCOMPARE(expectValue(m_repository->journalStats())["pending"].toInteger(), 0);
    }

    void trimJournalByAgeAndSize()
    {
        // At 10:00Z, the first row below is 1 ms older than seven days and the second is exactly
        // seven days old.
        const QString now = "2024-05-08T18:00:00.000+08:00"; // 10:00Z
        const auto record = [&](const QString &time) {
            expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", time), registration()));
        };
        record("2024-05-01T09:59:59.999Z");
        record("2024-05-01T18:00:00+08:00"); // exactly 7 days
        record(at(20));
        record(at(30));
        const Error invalid{"invalid-input", "Invalid retention options"};
        // A negative byte budget and an unparsable time are both rejected as invalid options.
        QCOMPARE(errorOf(m_repository->trimJournal(now, -1)), invalid);
        QCOMPARE(errorOf(m_repository->trimJournal("later", 0)), invalid);

        const qint64 all = expectValue(m_repository->journalStats())["bytes"].toInteger();
        // With the budget equal to all stored bytes, only the age limit applies. It drops just the
        // row older than seven days, and the exactly-seven-days row survives as the next entry.
        QCOMPARE(expectValue(m_repository->trimJournal(now, all)), QJsonObject({{"dropped", 1}}));
        QCOMPARE(expectValue(m_repository->nextJournal())["created"].toString(), QString("2024-05-01T10:00:00.000Z"));

        const qint64 rowBytes = all / 4; // the rows differ only in equally long times and ids
        // Three rows remain and room is left for two, so only the oldest (the boundary row) goes,
        // leaving at(20) first.
        QCOMPARE(expectValue(m_repository->trimJournal(now, 2 * rowBytes)), QJsonObject({{"dropped", 1}}));
        QCOMPARE(expectValue(m_repository->nextJournal())["created"].toString(), at(20));
        // A zero budget drops the last two rows, for a total of four dropped.
        QCOMPARE(expectValue(m_repository->trimJournal(now, 0)), QJsonObject({{"dropped", 2}}));
        QCOMPARE(expectValue(m_repository->journalStats()),
                 QJsonObject({{"pending", 0}, {"quarantined", 0}, {"bytes", 0}, {"dropped", 4}}));
    }

    void theSharedBudgetTrimsTheOutboxFirst()
    {
        // Enqueues a sealed envelope with a 1000-character filler under the given batchId, so the
        // three envelopes are of equal size.
        const auto queue = [&](const QString &batchId, const QString &created) {
            QJsonObject identity = registration()["identity"].toObject();
            identity["batchId"] = batchId;
            const QJsonObject payload{{"fill", QString(1000, 'x')}};
            expectValue(m_cloudStore->enqueue(expectValue(sealEnvelope(key(), identity, payload)), created, "q1"));
        };
        queue("old", at(1));
        queue("mid", at(2));
        queue("new", at(3));
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(4)), registration()));
        // One envelope's size, taken as a third of the outbox total.
        const qint64 envelopeBytes = expectValue(m_cloudStore->stats())["bytes"].toInteger() / 3;
        const QDateTime now = time("2024-05-02T10:00:00.000Z");

        // Room for two envelopes: the oldest goes, the journal keeps nothing.
        QCOMPARE(expectValue(StorageBudget(*m_repository, *m_cloudStore, 2 * envelopeBytes + 10).enforce(now)),
                 dropped(1, 1));
        QCOMPARE(expectValue(m_cloudStore->outboxEnvelope("old")), QJsonObject());
        QCOMPARE(expectValue(m_cloudStore->nextOutbox("q1")).batchId, QString("mid"));
        QCOMPARE(expectValue(m_cloudStore->stats())["dropped"].toInteger(), 1);
        QCOMPARE(expectValue(m_repository->journalStats())["dropped"].toInteger(), 1);

        // The default budget holds everything; a week later everything is too old.
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(5)), registration()));
        StorageBudget budget(*m_repository, *m_cloudStore);
        // One day after the writes, the default budget drops nothing.
        QCOMPARE(expectValue(budget.enforce(now)), dropped(0, 0));
        // A week later, both remaining envelopes and the new journal row are older than the age
        // limit and go.
        QCOMPARE(expectValue(budget.enforce(time("2024-05-09T10:00:00.000Z"))), dropped(2, 1));
    }

    // Sealing makes a row larger (base64, the envelope's members), and the envelope
    // counts against the budget from the moment it is queued: a journal that just fit
    // gives way after a forward.
    void aForwardedRowCountsAgainstTheBudget()
    {
        for (int minute = 0; minute < 3; ++minute)
            expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(minute)), registration()));
        const qint64 journal = expectValue(m_repository->journalStats())["bytes"].toInteger();
        // The budget is exactly the journal's current size, and a total equal to the budget is
        // kept.
        StorageBudget budget(*m_repository, *m_cloudStore, journal);
        const QDateTime now = time(at(10));
        QCOMPARE(expectValue(budget.enforce(now)), dropped(0, 0));

        // Forward moves the oldest row (at(0)) into the outbox, leaving two journal rows.
        QCOMPARE(expectValue(m_repository->forward(*m_cloudStore, key(), "q1"))["status"].toString(),
                 QString("queued"));
        // The envelope is larger than one journal row, so two rows plus it exceed the three rows'
        // budget.
        QVERIFY(queryNumber(m_cloud, "SELECT SUM(length(CAST(envelope AS BLOB))) FROM cloud_outbox") > journal / 3);
        // One journal row is dropped and no envelope is, so at(1) goes and at(2) is next.
        QCOMPARE(expectValue(budget.enforce(now)), dropped(0, 1));
        QCOMPARE(expectValue(m_repository->nextJournal())["created"].toString(), at(2));
    }

    // Rows written out of order, two of them at one time: a trim takes the oldest by
    // creation time and then by order of writing, and no more than it must.
    void aTrimAtTheBudgetTakesExactlyTheOldest_data()
    {
        QTest::addColumn<int>("budgetInRows");
        QTest::addColumn<qint64>("slack");
        QTest::addColumn<QString>("kept");
        // Rows get rowids 1 to 5 in the order written, at minutes 3,1,4,1,2. Oldest first, that
        // gives rowids 2,4,5,1,3: one byte over drops rowid 2, and a two-row budget drops 2, 4 and
        // 5.
        QTest::addRow("all fit") << 5 << qint64(0) << "1,2,3,4,5";
        QTest::addRow("one byte over") << 5 << qint64(-1) << "1,3,4,5";
        QTest::addRow("two rows and a bit") << 2 << qint64(10) << "1,3";
        QTest::addRow("nothing fits") << 0 << qint64(0) << "";
    }
    void aTrimAtTheBudgetTakesExactlyTheOldest()
    {
        QFETCH(int, budgetInRows);
        QFETCH(qint64, slack);
        QFETCH(QString, kept);
        for (const int minute : {3, 1, 4, 1, 2})
            expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(minute)), registration()));
        // The rows differ only in equally long times and ids.
        const qint64 row = expectValue(m_repository->journalBytes()) / 5;
        // Trims at minute 30, when no row is past the age limit, so only size decides.
        expectValue(m_repository->trimJournal(at(30), budgetInRows * row + slack));
        Connection connection = openDatabase(m_printers, true);
        // group_concat over no rows gives NULL, which COALESCE turns into "" to match the "nothing
        // fits" row.
        Statement rows = prepare(connection, "SELECT COALESCE(group_concat(rowid),'') FROM "
                                             "(SELECT rowid FROM forwarding_journal ORDER BY rowid)");
        QVERIFY(step(rows));
        QCOMPARE(columnText(rows, 0), kept);
        // Expects dropped = 5 minus the rows kept, e.g. "1,3" has one comma and is non-empty: 5 -
        // 1 - 1 = 3.
        QCOMPARE(expectValue(m_repository->journalStats())["dropped"].toInteger(), 5 - kept.count(',') - !kept.isEmpty());
    }

    // The budget reads the byte totals the files keep rather than summing the rows:
    // they follow this program's writes and trims, another connection's (another
    // process, an earlier build) and a restart, and a file without them is counted
    // when it opens.
    void theKeptBytesFollowEveryWriter()
    {
        qint64 total = 0;
        const auto check = [&](const char *when) {
            // Recounts the bytes straight from the rows (journal payload plus identity, outbox
            // envelope) to compare with each store's kept figure.
            const qint64 journal = queryNumber(m_printers, "SELECT COALESCE(SUM(length(CAST(payload AS BLOB))+"
                                                           "length(CAST(identity AS BLOB))),0) FROM forwarding_journal");
            const qint64 outbox =
                queryNumber(m_cloud, "SELECT COALESCE(SUM(length(CAST(envelope AS BLOB))),0) FROM cloud_outbox");
            QVERIFY2(expectValue(m_repository->journalBytes()) == journal, when);
            QVERIFY2(expectValue(m_cloudStore->outboxBytes()) == outbox, when);
            QVERIFY2(expectValue(m_repository->journalStats())["bytes"].toInteger() == journal, when);
            QVERIFY2(expectValue(m_cloudStore->stats())["bytes"].toInteger() == outbox, when);
            // Remembers the combined total for the budget step below.
            total = journal + outbox;
        };
        const auto reopen = [&] {
            // Closes the old stores before opening new ones on the same files.
            m_repository.reset();
            m_cloudStore.reset();
            m_repository = std::make_unique<Repository>(m_printers);
            m_cloudStore = std::make_unique<CloudStore>(m_cloud);
        };
        check("new files");
        for (int minute = 0; minute < 4; ++minute)
            expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(minute)), registration(minute ? "q1" : "q0")));
        check("recorded");
        expectValue(m_repository->forward(*m_cloudStore, key(), "q1")); // quarantined
        // The second forward queues a q1 row, giving the outbox bytes to track.
        expectValue(m_repository->forward(*m_cloudStore, key(), "q1"));
        check("forwarded");
        QVERIFY(expectValue(m_cloudStore->outboxBytes()) > 0);

        // Inserts, updates and deletes through a separate connection, so each kind of change
        // happens outside Repository.
        execute(openDatabase(m_printers, false),
                "INSERT INTO forwarding_journal(batchId,queueId,created,identity,payload) "
                "SELECT batchId||'-copy',queueId,created,identity,payload||'   ' FROM forwarding_journal;"
                "UPDATE forwarding_journal SET payload=payload||' ',identity=identity||'  ' WHERE rowid=3;"
                "DELETE FROM forwarding_journal WHERE rowid=4");
        // The outbox gets the same treatment: copied rows and a lengthened envelope.
        execute(openDatabase(m_cloud, false),
                "INSERT INTO cloud_outbox SELECT id||'-copy',collector,created,envelope||' ' FROM cloud_outbox;"
                "UPDATE cloud_outbox SET envelope=envelope||'  ' WHERE rowid=1");
        check("written by another connection");

        const qint64 half = total / 2;
        // Half the combined total must force journal rows out and bring both stores to at most
        // that half.
        const QJsonObject trimmed = expectValue(StorageBudget(*m_repository, *m_cloudStore, half).enforce(time(at(30))));
        QVERIFY(trimmed["journalDropped"].toInteger() > 0);
        check("trimmed");
        QVERIFY(total <= half);
        reopen();
        check("reopened");

        // Files of an earlier build: no triggers, no kept figure (or a stale one).
        execute(openDatabase(m_printers, false),
                "DROP TRIGGER forwarding_bytes_added;DROP TRIGGER forwarding_bytes_removed;"
                "DROP TRIGGER forwarding_bytes_changed;DROP INDEX forwarding_created;"
                "DELETE FROM forwarding_journal WHERE rowid IN (SELECT rowid FROM forwarding_journal LIMIT 1)");
        // Removes the outbox triggers, index and kept figure, then adds rows the figure never saw.
        execute(openDatabase(m_cloud, false),
                "DROP TRIGGER cloud_outbox_added;DROP TRIGGER cloud_outbox_removed;DROP TRIGGER cloud_outbox_changed;"
                "DROP INDEX cloud_created;DELETE FROM cloud_metadata WHERE key='outboxBytes';"
                "INSERT INTO cloud_outbox SELECT id||'-old',collector,created,envelope FROM cloud_outbox");
        // The new stores must recount these files when they open.
        reopen();
        check("an earlier build's files");
        // Writes made after reopening must keep the figures in step as well.
        expectValue(m_repository->recordSnapshot(sampleSnapshot("p1", at(40)), registration()));
        expectValue(m_repository->forward(*m_cloudStore, key(), "q1"));
        check("written after the upgrade");
    }

private:
    // Declared first, so it is destroyed after the stores that have files open in it.
    std::unique_ptr<TempDataDir> m_dir;
    QString m_printers;
    QString m_cloud;
    std::unique_ptr<Repository> m_repository;
    std::unique_ptr<CloudStore> m_cloudStore;
};

int main(int argc, char **argv)
{
    // Helper mode is checked before any QCoreApplication exists, and argv[2] is the data folder.
    if (argc == 3 && qstrcmp(argv[1], "--forward-child") == 0)
        return forwardChild(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    // Otherwise runs the test slots in order, passing the command line on to QTest.
    TestForwarding test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_forwarding.moc"
