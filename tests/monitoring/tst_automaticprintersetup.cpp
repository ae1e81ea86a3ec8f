/*
 * Tests AutomaticPrinterSetup, which probes a host through a staged series of SNMP queries, picks
 * a reader profile from the built-in catalog, and runs a full poll. It keeps the outcome as a
 * detection that consume later turns into a printer config. A Fixture wires the setup to a fake
 * printer network, a repository and credential store in a temporary directory, a test clock, and a
 * Support double whose generation, granted access and provisioning outcome a test can change.
 * Tests call detect with request objects carrying host, requestId and generation. They then
 * inspect the recorded network requests, the Outcome callback and consume's answers for stage
 * order, concurrency limits, cancellation, expiry, candidate order and request validation.
 */
#include "core/CredentialStore.h"
#include "core/Repository.h"
#include "core/StoredJson.h"
#include "monitoring/AutomaticPrinterSetup.h"
#include "monitoring/PrinterProfiles.h"
#include "monitoring/PrinterSupportSource.h"
#include "tests/support/FakePrinterNetwork.h"
#include "tests/support/RunningTimers.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QtTest>

#include <optional>

using namespace kvel;
using kvel::test::FakePrinterNetwork;

namespace {

// Query identifiers the fake network answers; stages() names each request by the first one it asks
// for.
const QString Description = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QString ObjectId = QStringLiteral("1.3.6.1.2.1.1.2.0");
const QString PrinterName = QStringLiteral("1.3.6.1.2.1.43.5.1.1.16");
const QString DeviceStatus = QStringLiteral("1.3.6.1.2.1.25.3.5.1.1");
const QString FullPoll = QStringLiteral("full poll");
const QString Host = QStringLiteral("192.168.50.10");

// Errors the tests expect, compared by both code and message.
const Error Unavailable{"printer-unavailable",
                        "Printer could not be reached. Check the address or ask your administrator."};
const Error Cancelled{"cancelled", "Printer detection cancelled"};
const Error Expired{"detection-expired", "Detect this printer again before adding it"};
const Error Stale{"stale-detection", "Printer setup changed. Detect the printer again."};

QJsonObject community(const QString &text)
{
    return {{"version", "2c"}, {"community", text}};
}

const QJsonObject Public = community("public");

QJsonObject reading(const QString &availability)
{
    return {{"value", QJsonValue::Null}, {"observedAt", QJsonValue::Null}, {"availability", availability}};
}

// What the decoder makes of a printer that answers its status and supplies tables only.
const QJsonObject PartialSnapshot{{"status", reading("available")},
                                  {"supplies", reading("available")},
                                  {"counters", reading("failed")}};

// Builds a fake host that answers the given query values, with the snapshot its full poll returns;
// credentials default to the public community.
FakePrinterNetwork::Host printer(const QJsonObject &values, QJsonObject snapshot = PartialSnapshot,
                                 QJsonObject credentials = Public)
{
    FakePrinterNetwork::Host host;
    for (auto it = values.begin(); it != values.end(); ++it)
        host.values.emplace(it.key(), it.value());
    host.snapshot = std::move(snapshot);
    host.credentials = std::move(credentials);
    return host;
}

// Printer support with the built-in catalog whose generation, access and provisioning
// answer a test can change.
struct Support : PrinterSupportSource {
    qint64 currentGeneration = 0;
    QJsonArray access;
    std::optional<Error> provisionError;
    QStringList provisioned;
    QStringList cancelled;

    QJsonObject catalog() const override { return builtInProfiles(); }
    qint64 generation() const override { return currentGeneration; }
    // Records each endpoint it is asked for, then calls done at once with the configured error, or
    // otherwise with a cached result.
    void provision(const QJsonObject &request, Done done) override
    {
        provisioned << request.value("endpoint").toString();
        if (provisionError)
            done(*provisionError);
        else
            done(QJsonObject{{"cached", true}});
    }
    void cancel(const QString &operationId) override { cancelled << operationId; }
    // Returns the same granted access list for any printer id.
    Result<QJsonArray> storedAccess(const QString &) const override { return access; }
};

// Captures a detection callback's result and counts its calls, so tests can check it ran exactly
// once.
struct Outcome {
    std::optional<Result<QJsonObject>> result;
    int calls = 0;
    AutomaticPrinterSetup::Done callback()
    {
        // The lambda captures this, so the Outcome must outlive the detection it was given to.
        return [this](Result<QJsonObject> r) {
            ++calls;
            result = std::move(r);
        };
    }
    bool done() const { return calls > 0; }
    // Returns an empty Error when there is no result yet or the result succeeded.
    Error error() const { return result && isError(*result) ? errorOf(*result) : Error{}; }
    QJsonObject value() const { return result && !isError(*result) ? std::get<0>(*result) : QJsonObject(); }
};

QString newRequestId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// generation defaults to 3, and consume must later be given the same value;
// braceRequestIdsAndHostFormsAreAccepted shows 4 being refused as stale.
QJsonObject detectRequest(const QString &requestId, const QString &host = Host, qint64 generation = 3)
{
    return {{"host", host}, {"requestId", requestId}, {"generation", generation}};
}

struct Fixture {
    // Members initialise in declaration order: dir comes before repository and credentials, which
    // open files inside it, and setup comes last because it takes references to the others.
    explicit Fixture(DetectionTiming timing = {})
        : repository(dir.filePath("printers.sqlite")),
          credentials(dir.filePath("credentials"),
                      makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("keys"))),
          setup(network, repository, credentials, support, clock.function(), nullptr, timing)
    {
    }

    // Runs one detection to its end.
    Result<QJsonObject> detect(const QJsonObject &request)
    {
        Outcome outcome;
        setup.detect(request, outcome.callback());
        // Waits up to 5 seconds while processing events, so a detection that never calls back
        // becomes an error instead of hanging the test.
        if (!QTest::qWaitFor([&] { return outcome.done(); }, 5000))
            return Error{"test", "detection never completed"};
        return *outcome.result;
    }

    // The OIDs queried for host in order, "full poll" for the full poll.
    QStringList stages(const QString &host = Host) const
    {
        QStringList asked;
        for (const auto &request : network.requestsFor(host)) {
            const QJsonArray oids = request.target.value("queryOids").toArray();
            asked << (oids.isEmpty() ? FullPoll : oids.first().toString());
        }
        return asked;
    }

    test::TempDataDir dir;
    test::TestClock clock;
    FakePrinterNetwork network;
    Support support;
    Repository repository;
    CredentialStore credentials;
    AutomaticPrinterSetup setup;
};

} // namespace

class TestAutomaticPrinterSetup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void detectsAndConsumes_data()
    {
        QTest::addColumn<QJsonObject>("values");
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QStringList>("stages");
        QTest::addColumn<QString>("profileId");
        QTest::addColumn<QString>("support");
        QTest::addColumn<QString>("objectId");
        QTest::addColumn<QJsonObject>("readings");
        // Expected readings: each group's availability from the snapshot, or unsupported for all
        // three when the full poll returns nothing.
        const QJsonObject partial{{"status", "available"}, {"supplies", "available"}, {"counters", "failed"}};
        const QJsonObject none{{"status", "unsupported"}, {"supplies", "unsupported"}, {"counters", "unsupported"}};
        // The rows differ in which queries answer: a known object id, a description alone, a name
        // from the Printer MIB, a device status entry, or a full poll that fails. Each extra
        // identification stage appears in the expected list before the full poll.
        QTest::addRow("vendor reader")
            << QJsonObject{{Description, "RICOH IM C300\r\n"}, {ObjectId, "1.3.6.1.4.1.367.1.1"}} << PartialSnapshot
            << QStringList{Description, ObjectId, FullPoll} << "ricoh-im-c300" << "ready" << "1.3.6.1.4.1.367.1.1"
            << partial;
        QTest::addRow("object id unanswered")
            << QJsonObject{{Description, "RICOH IM C300"}} << PartialSnapshot
            << QStringList{Description, ObjectId, FullPoll} << "ricoh-im-c300" << "ready" << "" << partial;
        QTest::addRow("named by the Printer MIB")
            << QJsonObject{{Description, "Canon iR-ADV C3320"}, {PrinterName + ".1", "Front desk"}} << PartialSnapshot
            << QStringList{Description, ObjectId, PrinterName, FullPoll} << "canon-ir-adv-c3320" << "limited" << ""
            << partial;
        QTest::addRow("device status only")
            << QJsonObject{{Description, "Canon iR-ADV C3320"}, {DeviceStatus + ".1", 3}} << PartialSnapshot
            << QStringList{Description, ObjectId, PrinterName, DeviceStatus, FullPoll} << "canon-ir-adv-c3320"
            << "limited" << "" << partial;
        QTest::addRow("full poll fails")
            << QJsonObject{{Description, "RICOH IM C300"}} << QJsonObject()
            << QStringList{Description, ObjectId, FullPoll} << "ricoh-im-c300" << "ready" << "" << none;
    }
    void detectsAndConsumes()
    {
        QFETCH(QJsonObject, values);
        QFETCH(QJsonObject, snapshot);
        QFETCH(QStringList, stages);
        QFETCH(QString, profileId);
        QFETCH(QString, support);
        QFETCH(QString, objectId);
        QFETCH(QJsonObject, readings);
        Fixture f;
        f.network.addHost(Host, printer(values, snapshot));

        const Result<QJsonObject> result = f.detect(detectRequest(newRequestId()));
        QVERIFY2(!isError(result), isError(result) ? qPrintable(errorOf(result).message) : "");
        QCOMPARE(f.stages(), stages);
        // A description's line end reads as two spaces; the name leaves them out.
        const QString model = values.value(Description).toString().replace("\r\n", "  ");
        const QJsonObject detection = std::get<0>(result);
        QCOMPARE(detection.value("host").toString(), Host);
        QCOMPARE(detection.value("model").toString(), model);
        QCOMPARE(detection.value("brand").toString(), profileId.startsWith("ricoh") ? "Ricoh" : "Canon");
        QCOMPARE(detection.value("support").toString(), support);
        QCOMPARE(detection.value("readings").toObject(), readings);
        QCOMPARE(detection.value("expiresAt").toString(), "2026-01-05T09:05:00.000Z");
        // The detection id is 32 lowercase hex digits.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(detection.value("detectionId").toString()).hasMatch());

        // The last request is the full poll, which carries the chosen profile and the detected
        // object id.
        const QJsonObject poll = f.network.requestsFor(Host).last().target;
        QCOMPARE(poll.value("automaticSetup").toBool(), true);
        QCOMPARE(poll.value("profileId").toString(), profileId);
        QCOMPARE(poll.value("readerProfile").toObject().value("id").toString(), profileId);
        QCOMPARE(poll.value("detectedObjectId").toString(), objectId);

        // Consuming with the same host and generation yields the new config and the credentials
        // that answered.
        const Result<QJsonObject> consumed = f.setup.consume(detection.value("detectionId").toString(), Host, 3);
        QVERIFY(!isError(consumed));
        const QJsonObject config = std::get<0>(consumed).value("config").toObject();
        QCOMPARE(std::get<0>(consumed).value("credentials").toObject(), Public);
        // The config name is the trimmed model, while detectedModel keeps the full text.
        QCOMPARE(config.value("name").toString(), model.trimmed());
        QCOMPARE(config.value("host").toString(), Host);
        // With no stored printer, the config takes port 161 and version 2c from the public
        // candidate.
        QCOMPARE(config.value("port").toInt(), 161);
        QCOMPARE(config.value("version").toString(), "2c");
        QCOMPARE(config.value("profileId").toString(), profileId);
        QCOMPARE(config.value("profileRevision"), builtInProfiles().value("revision"));
        QCOMPARE(config.value("automaticSetup").toBool(), true);
        QCOMPARE(config.value("detectedModel").toString(), model);
        QCOMPARE(config.value("detectedObjectId").toString(), objectId);
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(config.value("id").toString()).hasMatch());

        // A detection can be consumed only once; a second attempt reports it expired.
        QCOMPARE(errorOf(f.setup.consume(detection.value("detectionId").toString(), Host, 3)), Expired);
    }

    void unansweredCandidatesEndUnavailable_data()
    {
        QTest::addColumn<QJsonObject>("values");
        QTest::addColumn<QStringList>("stages");
        // A silent host, or one whose description is only whitespace, stops after the description
        // query. A host that answers but lacks printer tables runs every identification query
        // before giving up.
        QTest::addRow("silent host") << QJsonObject() << QStringList{Description};
        QTest::addRow("empty description") << QJsonObject{{Description, "\t"}} << QStringList{Description};
        QTest::addRow("no printer tables")
            << QJsonObject{{Description, "Linux gateway"}, {"1.3.6.1.2.1.2.1.0", 2}}
            << QStringList{Description, ObjectId, PrinterName, DeviceStatus};
    }
    void unansweredCandidatesEndUnavailable()
    {
        QFETCH(QJsonObject, values);
        QFETCH(QStringList, stages);
        Fixture f;
        if (!values.isEmpty())
            f.network.addHost(Host, printer(values));
        const QString requestId = newRequestId();
        QCOMPARE(errorOf(f.detect(detectRequest(requestId))), Unavailable);
        QCOMPARE(f.stages(), stages);
        // A failed detection also cancels the support operation started under its request id.
        QCOMPARE(f.support.cancelled, QStringList{requestId});
    }

    void refusesBadRequests_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const QString id = newRequestId();
        const QString badRequest = "Invalid printer setup request";
        // When several fields are bad, only the missing host is reported, with the invalid-profile
        // code.
        QTest::addRow("no host, bad id too")
            << QJsonObject{{"requestId", "x"}, {"generation", -1}} << "invalid-profile"
            << "Enter a printer IP address or hostname";
        // An address with a zone suffix is refused as an invalid address.
        QTest::addRow("zone suffix") << detectRequest(id, "fe80::1%eth0") << "invalid-profile"
                                     << "Invalid printer address";
        // The request id must be a hyphenated UUID, not the nil one, with no unbalanced brace.
        // Generation must be present and a non-negative whole number, not text.
        QTest::addRow("nil request id") << detectRequest("00000000-0000-0000-0000-000000000000")
                                        << "invalid-input" << badRequest;
        QTest::addRow("unhyphenated id") << detectRequest(QString(id).remove('-')) << "invalid-input" << badRequest;
        QTest::addRow("one brace") << detectRequest("{" + id) << "invalid-input" << badRequest;
        QJsonObject request = detectRequest(id);
        request.remove("generation");
        QTest::addRow("no generation") << request << "invalid-input" << badRequest;
        request["generation"] = -1;
        QTest::addRow("negative generation") << request << "invalid-input" << badRequest;
        request["generation"] = 1.5;
        QTest::addRow("fractional generation") << request << "invalid-input" << badRequest;
        request["generation"] = "1";
        QTest::addRow("generation as text") << request << "invalid-input" << badRequest;
        request = detectRequest(id);
        request["printerId"] = "bad id!";
        QTest::addRow("bad printer id") << request << "invalid-input" << "Invalid settings or credentials";
    }
    void refusesBadRequests()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, code);
        QFETCH(QString, message);
        Fixture f;
        Outcome outcome;
        f.setup.detect(request, outcome.callback());
        // Invalid requests call back synchronously, exactly once, and send nothing to the network.
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error(), (Error{code, message}));
        QVERIFY(f.network.requests.isEmpty());
    }

    void braceRequestIdsAndHostFormsAreAccepted()
    {
        Fixture f;
        f.network.addHost("printer-7.lan", printer({{Description, "RICOH IM C300"}}));
        // A braced uppercase id is accepted, and the host is trimmed and lowercased before the
        // fake network sees it.
        const Result<QJsonObject> result =
            f.detect(detectRequest("{" + newRequestId().toUpper() + "}", " Printer-7.LAN "));
        QVERIFY(!isError(result));
        const QString id = std::get<0>(result).value("detectionId").toString();
        // consume compares both generation and normalized host with the detection's; a change in
        // either is stale, while differences only in spaces or case are not.
        QCOMPARE(errorOf(f.setup.consume(id, "printer-7.lan", 4)), Stale);
        QCOMPARE(errorOf(f.setup.consume(id, "printer-8.lan", 3)), Stale);
        QVERIFY(!isError(f.setup.consume(id, "  PRINTER-7.lan", 3)));
    }

    // Two detections run at once; a third waits its turn; a repeated request id replaces
    // its detection, whose late reply is then ignored.
    void limitsAndRepeatedRequests()
    {
        Fixture f;
        f.network.addHost(Host, printer({{Description, "RICOH IM C300"}}));
        // Held delivery leaves requests unanswered until releaseHeld.
        f.network.setDelivery(FakePrinterNetwork::Delivery::Held);
        const QString a = newRequestId();
        const QString b = newRequestId();
        Outcome first, second, third, again;
        f.setup.detect(detectRequest(a), first.callback());
        f.setup.detect(detectRequest(b), second.callback());
        // Only two detections may run at once: the third is refused synchronously with busy, and
        // only two probes are held.
        f.setup.detect(detectRequest(newRequestId()), third.callback());
        QCOMPARE(third.error(), (Error{"busy", "Printer detection is busy. Try again."}));
        QCOMPARE(f.network.heldCount(), 2);
        const QString firstProbe = f.network.requests.first().target.value("id").toString();
        QVERIFY(firstProbe.startsWith("detect_"));

        // Reusing request id a cancels its first detection with Cancelled and cancels its probe on
        // the network; a new probe is sent, making three held.
        f.setup.detect(detectRequest(a), again.callback());
        QCOMPARE(first.error(), Cancelled);
        QVERIFY(f.network.cancelled.contains(firstProbe));
        QCOMPARE(f.network.heldCount(), 3);

        // Queued delivery answers on a later turn of the event loop rather than inside the request
        // call.
        f.network.setDelivery(FakePrinterNetwork::Delivery::Queued);
        f.network.releaseHeld();
        QTRY_VERIFY(again.done() && second.done());
        // The replaced detection's late reply does not call its callback a second time.
        QCOMPARE(first.calls, 1);
        QVERIFY(!isError(*again.result));
        QVERIFY(!isError(*second.result));
        // Exactly two full polls run, one for each surviving detection.
        QCOMPARE(f.stages().count(FullPoll), 2);

        // Cancelling a request id also forgets what it found.
        f.setup.cancel(a);
        // After cancel(a), the detection found under a can no longer be consumed, while b's is
        // unaffected.
        QCOMPARE(errorOf(f.setup.consume(again.value().value("detectionId").toString(), Host, 3)), Expired);
        QVERIFY(!isError(f.setup.consume(second.value().value("detectionId").toString(), Host, 3)));
    }

    // Replies given inside request, busy refusals among them, are handled later.
    void repliesAreHandledOutsideRequest()
    {
        Fixture f;
        f.network.addHost(Host, printer({{Description, "RICOH IM C300"}}));
        // Immediate delivery answers inside the network call, and refuseNext(2) makes the first
        // two replies busy refusals. detect must still return before calling back.
        f.network.setDelivery(FakePrinterNetwork::Delivery::Immediate);
        f.network.refuseNext(2);
        Outcome outcome;
        f.setup.detect(detectRequest(newRequestId()), outcome.callback());
        QVERIFY(!outcome.done());
        QCOMPARE(f.network.requests.size(), 1);
        QTRY_VERIFY(outcome.done());
        QVERIFY(!isError(*outcome.result));
        // Each busy refusal of the description query is retried, three tries in all, before
        // detection goes on.
        QCOMPARE(f.stages(), (QStringList{Description, Description, Description, ObjectId, FullPoll}));
    }

    void endsEarly_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<Error>("error");
        QTest::addRow("support changed") << "support" << Error{"cancelled", "Printer setup changed"};
        QTest::addRow("deadline passed") << "clock" << Error{"timeout", "Printer detection timed out. Try again."};
        QTest::addRow("timer fired") << "timer" << Error{"timeout", "Printer detection timed out. Try again."};
        QTest::addRow("cancelled") << "cancel" << Cancelled;
        QTest::addRow("stopped") << "stop" << Cancelled;
    }
    void endsEarly()
    {
        QFETCH(QString, cause);
        QFETCH(Error, error);
        DetectionTiming timing;
        // Only the timer row shortens the detection time, so that its timer fires within the wait.
        if (cause == "timer")
            timing.detectionMs = 50;
        Fixture f(timing);
        f.network.addHost(Host, printer({{Description, "RICOH IM C300"}}));
        f.network.setDelivery(FakePrinterNetwork::Delivery::Held);
        const QString requestId = newRequestId();
        Outcome outcome;
        f.setup.detect(detectRequest(requestId), outcome.callback());
        // While a detection is in progress, a precise timer runs for its time limit.
        QCOMPARE(test::runningTimerKind(f.setup, timing.detectionMs), QString("precise"));
        const QString probe = f.network.requests.first().target.value("id").toString();
        // Each cause ends the detection while its first probe is held: a new support generation, a
        // 20000 ms jump of the test clock past the deadline, a cancel of the request id, or stop.
        if (cause == "support")
            f.support.currentGeneration = 1;
        else if (cause == "clock")
            f.clock.advanceMs(20000);
        else if (cause == "cancel")
            f.setup.cancel(requestId);
        else if (cause == "stop")
            f.setup.stop();
        // The timer row leaves the reply held, so the timer alone ends detection.
        if (cause != "timer")
            f.network.releaseHeld();
        QTRY_VERIFY(outcome.done());
        // A short wait after completion gives any second callback a chance to show up.
        QTest::qWait(20);
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error(), error);
        // No request after the first probe is ever sent.
        QCOMPARE(f.network.requests.size(), 1);
        QCOMPARE(f.support.cancelled, QStringList{requestId});
        // Only these causes cancel the probe on the network; in the other rows the held reply was
        // released and delivered.
        if (cause == "timer" || cause == "cancel" || cause == "stop")
            QCOMPARE(f.network.cancelled, QStringList{probe});
    }

    void finishedDetectionsExpire()
    {
        Fixture f;
        f.network.addHost(Host, printer({{Description, "RICOH IM C300"}}));
        auto detectionId = [&] {
            return std::get<0>(f.detect(detectRequest(newRequestId()))).value("detectionId").toString();
        };
        // The early detection is made 1 ms before the late one; after 299999 more ms the early one
        // is 300000 ms old and expired, while the late one is 299999 ms old and still consumable.
        const QString early = detectionId();
        f.clock.advanceMs(1);
        const QString late = detectionId();
        f.clock.advanceMs(299999);
        QCOMPARE(errorOf(f.setup.consume(early, Host, 3)), Expired);
        QVERIFY(!isError(f.setup.consume(late, Host, 3)));

        const QString dropped = detectionId();
        // Changing the support generation drops detections that were already finished.
        f.support.currentGeneration = 7;
        QCOMPARE(errorOf(f.setup.consume(dropped, Host, 3)), Expired);
    }

    void keepsTheEightWithHighestIds()
    {
        Fixture f;
        f.network.addHost(Host, printer({{Description, "RICOH IM C300"}}));
        QStringList ids;
        // Nine detections are made, each with a fresh random id.
        for (int i = 0; i < 9; ++i) {
            const Result<QJsonObject> result = f.detect(detectRequest(newRequestId()));
            QVERIFY(!isError(result));
            ids << std::get<0>(result).value("detectionId").toString();
        }
        // The ninth may itself sort first: only what was held when it arrived competes.
        QStringList held = ids.mid(0, 8);
        // The lowest id among the first eight is the one dropped when the ninth arrives; every
        // other id stays consumable.
        held.sort();
        const QString droppedId = held.first();
        for (const QString &id : std::as_const(ids)) {
            const Result<QJsonObject> consumed = f.setup.consume(id, Host, 3);
            QCOMPARE(isError(consumed), id == droppedId);
        }
    }

    // A printer detected again is tried first with its own stored credentials, then the
    // granted access, four candidates in all; elsewhere its credentials are not used.
    void candidateOrder_data()
    {
        QTest::addColumn<QString>("storedHost");
        QTest::addColumn<bool>("storedFirst");
        QTest::addRow("same host") << Host << true;
        QTest::addRow("another host") << "192.168.50.11" << false;
    }
    void candidateOrder()
    {
        QFETCH(QString, storedHost);
        QFETCH(bool, storedFirst);
        Fixture f;
        const QJsonObject v3{{"version", "3"}, {"username", "monitor"}, {"securityLevel", "authPriv"},
                             {"authProtocol", "sha256"}, {"authKey", "authpass1"}, {"privProtocol", "aes"},
                             {"privKey", "privpass1"}};
        QJsonObject stored = test::samplePrinter("p1", storedHost, 1161);
        stored["version"] = "3";
        QVERIFY(!isError(f.repository.savePrinter(stored, "p1")));
        QVERIFY(!isError(f.credentials.store("p1", SecureBytes(compactJson(v3)))));
        // Four granted access entries, each with its own community on port 161.
        for (int i = 0; i < 4; ++i)
            f.support.access.append(QJsonObject{{"port", 161}, {"credentials", community(QString("granted%1").arg(i))}});

        QJsonObject request = detectRequest(newRequestId());
        request["printerId"] = "p1";
        // No host is added, so every candidate fails and detection ends unavailable after four
        // tries, each sent as a Detection request.
        QCOMPARE(errorOf(f.detect(request)), Unavailable);
        QList<QJsonObject> tried;
        for (const auto &r : f.network.requests) {
            QCOMPARE(r.kind, RequestKind::Detection);
            tried << r.credentials;
        }
        QCOMPARE(tried.size(), 4);
        // On the stored host, the v3 credentials on port 1161 go first, leaving room for granted0
        // to granted2. On another host, the four granted entries are tried in order.
        QCOMPARE(tried.first(), storedFirst ? v3 : community("granted0"));
        QCOMPARE(tried.last(), storedFirst ? community("granted2") : community("granted3"));
        QCOMPARE(f.network.requests.first().target.value("port").toInt(), storedFirst ? 1161 : 161);
        QCOMPARE(f.network.requests.first().target.value("version").toString(), storedFirst ? "3" : "2c");
    }

    void storedPrinterWithUnreadableSecretEndsDetection()
    {
        Fixture f;
        // The printer is saved under a credential reference with no secret stored, so detection
        // fails with credentials-unavailable before any network request.
        QVERIFY(!isError(f.repository.savePrinter(test::samplePrinter("p1", Host), "shared-ref")));
        QJsonObject request = detectRequest(newRequestId());
        request["printerId"] = "p1";
        const Result<QJsonObject> result = f.detect(request);
        QVERIFY(isError(result));
        QCOMPARE(errorOf(result).code, "credentials-unavailable");
        QVERIFY(f.network.requests.isEmpty());
    }

    void printerAccessFailures_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("goesOn");
        QTest::addRow("network") << "network" << true;
        QTest::addRow("timeout") << "timeout" << true;
        QTest::addRow("not found") << "http-404" << true;
        QTest::addRow("support busy") << "busy" << false;
        QTest::addRow("signed out") << "authentication-required" << false;
    }
    void printerAccessFailures()
    {
        QFETCH(QString, code);
        QFETCH(bool, goesOn);
        Fixture f;
        f.network.addHost(Host, printer({{Description, "RICOH IM C300"}}));
        // network, timeout and http-404 let detection go on without provisioning, while busy and
        // authentication-required end it with the provisioning error itself.
        f.support.provisionError = Error{code, "Printer support is updating"};
        const Result<QJsonObject> result = f.detect(detectRequest(newRequestId()));
        QCOMPARE(isError(result), !goesOn);
        if (!goesOn)
            QCOMPARE(errorOf(result), *f.support.provisionError);
        // Provisioning is requested exactly once, for the detected host.
        QCOMPARE(f.support.provisioned, QStringList{Host});
    }
};

QTEST_GUILESS_MAIN(TestAutomaticPrinterSetup)
#include "tst_automaticprintersetup.moc"
