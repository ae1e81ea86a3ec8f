/*
 * Exercises CloudStore, which keeps four things in one SQLite file: an installation identity, a
 * public state object, a single pending cloud operation and queued upload batches. Each test
 * starts from a fresh temporary directory and store. Some tests open a second CloudStore or a raw
 * connection on the same file to show that reads reflect the file and not earlier in-memory
 * values. Results are checked as values or as Error code and message pairs. The stats and trim
 * tests follow how queued bytes and drop counts change as batches are added, removed and trimmed.
 */
#include "core/CloudStore.h"
#include "core/Sqlite.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

QJsonObject envelope(const QString &batchId, int size = 10)
{
    // The ciphertext is size copies of 'A'. Changing size therefore alters the envelope while
    // keeping the batch id, which the conflict checks rely on.
    return QJsonObject{{"version", 1}, {"batchId", batchId}, {"ciphertext", QString(size, 'A')}};
}

QJsonObject pendingOperation(const QJsonValue &requestId)
{
    // The request id sits at input.requestId. It is taken as a JSON value so a test can pass a
    // number and have it refused.
    return QJsonObject{{"kind", "enroll"}, {"input", QJsonObject{{"requestId", requestId}}}};
}

} // namespace

class TestCloudStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each test gets a new directory and store, so nothing carries over between tests.
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        m_path = m_dir->filePath("cloud.sqlite");
        m_store = std::make_unique<CloudStore>(m_path);
    }
    // Drops the store so it is gone before the next init replaces the directory that holds its
    // file.
    void cleanup() { m_store.reset(); }

    void openingKeepsTheInstallationId()
    {
        const QString id = expectValue(m_store->installationId());
        QCOMPARE(id.size(), 36);
        QCOMPARE(expectValue(m_store->stats()), QJsonObject({{"pending", 0}, {"bytes", 0}, {"dropped", 0}}));
        // Reopening the same file must return the id stored there, not a new one.
        m_store = std::make_unique<CloudStore>(m_path);
        QCOMPARE(expectValue(m_store->installationId()), id);

        Connection connection = openDatabase(m_path, false);
        // Once the stored row is deleted underneath the store, it reports corrupt data instead of
        // quietly making a fresh identity.
        execute(connection, "DELETE FROM cloud_metadata WHERE key='installationId'");
        QCOMPARE(errorOf(m_store->installationId()),
                 (Error{"corrupt-data", "Installation identity unavailable"}));
    }

    void stateOverlaysTheDefaults()
    {
        QJsonObject state = expectValue(m_store->state());
        QCOMPARE(state["status"].toString(), QString("disconnected"));
        QCOMPARE(state["schedule"].toObject()["timezone"].toString(), QString("Asia/Kuala_Lumpur"));
        // The defaults have 18 members, and reads lay stored values over them.
        QCOMPARE(state.size(), 18);
        state["enabled"] = true;
        // A saved nested object replaces the default whole and is not merged, so only start
        // remains.
        state["schedule"] = QJsonObject{{"start", "08:00"}};
        // Unknown members are kept as saved.
        state["extra"] = "kept";
        expectValue(m_store->saveState(state));
        const QJsonObject stored = expectValue(m_store->state());
        QCOMPARE(stored, state);
        QCOMPARE(stored["schedule"].toObject(), QJsonObject({{"start", "08:00"}}));
    }

    // The state is kept between reads: whatever wrote it, the next read has the change.
    void theNextReadSeesEveryChange_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addRow("saved through the store") << "save";
        QTest::addRow("committed with a registration") << "commit";
        QTest::addRow("written by another program") << "other";
    }
    void theNextReadSeesEveryChange()
    {
        QFETCH(QString, writer);
        QJsonObject state = expectValue(m_store->state());
        state["generation"] = 7;
        state["bindings"] = QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}};
        if (writer == "save") {
            expectValue(m_store->saveState(state));
        } else if (writer == "commit") {
            // commitRegistration needs a matching pending operation, so one with request id r1 is
            // saved first.
            expectValue(m_store->savePending(pendingOperation("r1")));
            expectValue(m_store->commitRegistration(state, "r1"));
        } else {
            // A second store on the same file does the write, and m_store must still see the
            // change on its next read.
            CloudStore other(m_path);
            expectValue(other.saveState(state));
        }
        QCOMPARE(expectValue(m_store->state()), state);
    }

    void secretKeysAreRefusedAtAnyDepth_data()
    {
        QTest::addColumn<QJsonObject>("state");
        QTest::addColumn<bool>("secret");
        QTest::addRow("token in a binding") << QJsonObject{{"bindings", QJsonArray{QJsonObject{{"token", "t"}}}}} << true;
        QTest::addRow("key nested deep") << QJsonObject{{"a", QJsonObject{{"b", QJsonArray{QJsonArray{QJsonObject{{"key", 1}}}}}}}} << true;
        // Key names are matched at any depth, including inside arrays and nested objects.
        for (const char *name : {"password", "previousToken", "authKey", "privKey", "community"})
            QTest::addRow("%s", name) << QJsonObject{{name, ""}} << true;
        // Values are not scanned, and names match whole and case-sensitively, so Token and keyId
        // pass.
        QTest::addRow("word in a value") << QJsonObject{{"error", "token expired"}} << false;
        QTest::addRow("other letter case") << QJsonObject{{"Token", "t"}, {"keyId", "k"}} << false;
    }
    void secretKeysAreRefusedAtAnyDepth()
    {
        QFETCH(QJsonObject, state);
        QFETCH(bool, secret);
        QCOMPARE(hasSecretField(state), secret);
        const auto saved = m_store->saveState(state);
        if (secret) {
            QCOMPARE(errorOf(saved), (Error{"secret-field", "Private credentials cannot be saved as public state"}));
            // A refused save leaves the stored state as it was, here still the defaults.
            QCOMPARE(expectValue(m_store->state())["status"].toString(), QString("disconnected"));
        } else {
            QVERIFY(!isError(saved));
        }
    }

    void pendingOperationLifecycle()
    {
        const Error invalid{"invalid-pending", "Invalid pending cloud operation"};
        // A pending operation needs a string requestId under input and no secret field. All three
        // variants are refused with the same error.
        QCOMPARE(errorOf(m_store->savePending({{"kind", "enroll"}})), invalid);
        QCOMPARE(errorOf(m_store->savePending(pendingOperation(7))), invalid);
        QJsonObject withSecret = pendingOperation("r1");
        withSecret["password"] = "x";
        QCOMPARE(errorOf(m_store->savePending(withSecret)), invalid);

        const Error stale{"stale-operation", "Pending setup changed"};
        // Clearing with no pending operation, or with another request id, is refused as stale.
        QCOMPARE(errorOf(m_store->clearPending("r1")), stale);
        expectValue(m_store->savePending(pendingOperation("r1")));
        QCOMPARE(errorOf(m_store->clearPending("r2")), stale);
        QJsonObject state = expectValue(m_store->state());
        state["status"] = "connected";
        QCOMPARE(errorOf(m_store->commitRegistration(state, "r2")), stale);
        QJsonObject leaky = state;
        leaky["key"] = "x";
        // A state with a secret field is refused even with the right request id, and the pending
        // operation survives both failures.
        QCOMPARE(errorOf(m_store->commitRegistration(leaky, "r1")).code, QString("secret-field"));
        QCOMPARE(expectValue(m_store->pending()), pendingOperation("r1"));

        // A successful commit saves the state and clears the pending operation.
        expectValue(m_store->commitRegistration(state, "r1"));
        QCOMPARE(expectValue(m_store->pending()), QJsonObject());
        QCOMPARE(expectValue(m_store->state())["status"].toString(), QString("connected"));
    }

    void outboxQueuesAreKeptApart()
    {
        QCOMPARE(expectValue(m_store->enqueue(envelope("b1"), "2024-05-01T10:00:01.000Z", "A")), QJsonObject({{"batchId", "b1"}}));
        // Enqueuing the same batch again with identical content and the same queue is accepted.
        expectValue(m_store->enqueue(envelope("b1"), "2024-05-01T10:00:01.000Z", "A"));
        expectValue(m_store->enqueue(envelope("b0"), "2024-05-01T18:00:00+08:00", "A"));
        expectValue(m_store->enqueue(envelope("b2"), "2024-05-01T09:00:00.000Z", "B"));
        const Error conflict{"batch-conflict", "Queued batch identity is already in use"};
        // Reusing a batch id with a different envelope, or in another queue, is a conflict.
        QCOMPARE(errorOf(m_store->enqueue(envelope("b1", 11), "2024-05-01T10:00:01.000Z", "A")), conflict);
        QCOMPARE(errorOf(m_store->enqueue(envelope("b1"), "2024-05-01T10:00:01.000Z", "B")), conflict);
        const Error invalid{"invalid-input", "Invalid queued envelope"};
        QCOMPARE(errorOf(m_store->enqueue(envelope("b9"), "not a time", "A")), invalid);
        // Queue names of 201 characters are refused as invalid input, as are unparseable times and
        // empty batch ids.
        QCOMPARE(errorOf(m_store->enqueue(envelope("b9"), "2024-05-01T10:00:00Z", QString(201, 'q'))), invalid);
        QCOMPARE(errorOf(m_store->enqueue(envelope(""), "2024-05-01T10:00:00Z", "A")), invalid);

        // 18:00+08:00 is 10:00Z: older than b1 although its text sorts later.
        OutboxEntry next = expectValue(m_store->nextOutbox("A"));
        QCOMPARE(next.batchId, QString("b0"));
        // The envelope comes back as raw JSON bytes.
        QCOMPARE(QJsonDocument::fromJson(next.envelope).object(), envelope("b0"));
        QCOMPARE(expectValue(m_store->outboxEnvelope("b2")), envelope("b2"));
        // An unknown batch id gives an empty object rather than an error.
        QCOMPARE(expectValue(m_store->outboxEnvelope("none")), QJsonObject());
        QCOMPARE(expectValue(m_store->outboxStats("A")), QJsonObject({{"pending", 2}, {"quarantined", 1}, {"dropped", 0}}));

        expectValue(m_store->removeOutbox("b0"));
        expectValue(m_store->removeOutbox("b1"));
        // Removing an id that was never queued still succeeds and echoes the id.
        QCOMPARE(expectValue(m_store->removeOutbox("never")), QJsonObject({{"batchId", "never"}}));
        next = expectValue(m_store->nextOutbox("A"));
        // An empty queue is signalled by an entry whose batch id and envelope are both empty.
        QVERIFY(next.batchId.isEmpty() && next.envelope.isEmpty());
    }

    void trimmingByAgeAndSize()
    {
        const QString now = "2024-05-08T18:00:00.000+08:00"; // 10:00Z
        expectValue(m_store->enqueue(envelope("older"), "2024-05-01T09:59:59.999Z", "A"));
        expectValue(m_store->enqueue(envelope("exact"), "2024-05-01T18:00:00+08:00", "A"));
        expectValue(m_store->enqueue(envelope("newer", 100), "2024-05-02T00:00:00.000Z", "B"));
        expectValue(m_store->enqueue(envelope("newest"), "2024-05-03T00:00:00.000Z", "A"));
        // A negative byte budget or an unparseable now is refused.
        QCOMPARE(errorOf(m_store->trimOutbox(now, -1)), (Error{"invalid-input", "Invalid retention options"}));
        QCOMPARE(errorOf(m_store->trimOutbox("soon", 0)).message, QString("Invalid retention options"));

        const qint64 bytes = expectValue(m_store->stats())["bytes"].toInteger();
        // With the budget equal to the current total, only age trims. Now is 10:00Z on the 8th, so
        // "older", one millisecond past seven days, is dropped. "exact", at seven days to the
        // millisecond, stays.
        QCOMPARE(expectValue(m_store->trimOutbox(now, bytes)), QJsonObject({{"dropped", 1}}));
        QCOMPARE(expectValue(m_store->outboxEnvelope("older")), QJsonObject());
        QVERIFY(!expectValue(m_store->outboxEnvelope("exact")).isEmpty());

        // Over the budget: the oldest go first, across queues.
        const qint64 left = expectValue(m_store->stats())["bytes"].toInteger();
        // One byte under the total drops only the oldest remaining batch, "exact" in queue A, even
        // though "newer" in queue B is ten times larger.
        QCOMPARE(expectValue(m_store->trimOutbox(now, left - 1)), QJsonObject({{"dropped", 1}}));
        QCOMPARE(expectValue(m_store->outboxEnvelope("exact")), QJsonObject());
        // A zero budget drops everything left. The dropped count in stats adds up across trims: 1
        // + 1 + 2 = 4.
        QCOMPARE(expectValue(m_store->trimOutbox(now, 0)), QJsonObject({{"dropped", 2}}));
        QCOMPARE(expectValue(m_store->stats()), QJsonObject({{"pending", 0}, {"bytes", 0}, {"dropped", 4}}));
    }

private:
    std::unique_ptr<TempDataDir> m_dir;
    QString m_path;
    std::unique_ptr<CloudStore> m_store;
};

QTEST_GUILESS_MAIN(TestCloudStore)
#include "tst_cloudstore.moc"
