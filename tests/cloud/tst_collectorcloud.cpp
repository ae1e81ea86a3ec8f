// Enrolment, recovery and the server's say over the real collector program's cloud
// connection, asked through its request mode.
#include "tests/cloud/CollectorCloudRig.h"

#include <future>

using namespace kvel;
using namespace kvel::test;

// Each test starts its collector on a fresh data folder, so only the shared server carries over
// between tests; init() puts its control back to the baseline first.
class TestCollectorCloud : public CollectorCloudRig {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { prepareRig(); }
    // serverControl() is the baseline; tests that need faults or another status change a copy of
    // it.
    void init() { QVERIFY(m_server.setControl(serverControl())); }

    // Sign in, enrol one printer bound to the customer's and one created on the server:
    // their snapshots reach the server sealed, the unbound printer's never do, and a
    // bound printer's connection is guarded.
    void enrolmentForwardsBoundPrinters()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        // runtime.info's generation comes from the cloud state the collector keeps.
        QCOMPARE(resultOf(collector->request("runtime.info"))["generation"].toInteger(), 0);
        const QJsonObject login = signIn(*collector);
        QCOMPARE(resultOf(login)["customers"].toArray().first()["id"].toString(), customer);
        // Enrolment answers with an empty result; its effect shows as the generation moving from 0
        // to 1.
        const QJsonObject enrolled = collector->request("cloud.enroll", enrolParams(*collector));
        QCOMPARE(enrolled, QJsonObject({{"result", QJsonObject()}}));
        QCOMPARE(resultOf(collector->request("runtime.info"))["generation"].toInteger(), 1);

        const QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["status"].toString(), QString("active"));
        QCOMPARE(state["credentialMode"].toString(), QString("persistent"));
        QCOMPARE(state["generation"].toInteger(), 1);
        QCOMPARE(state["serverUrl"].toString(), m_server.url().toString());
        // Two bindings although three printers are refreshed below: hall stays unbound.
        QCOMPARE(state["bindings"].toArray().size(), 2);
        // office was bound to a printer the server already knew, while lobby got one the server
        // created, named with the printer- prefix.
        QCOMPARE(serverPrinterOf(state, "office"), QString("srv-office"));
        const QString lobby = serverPrinterOf(state, "lobby");
        QVERIFY(lobby.startsWith("printer-"));
        const QJsonObject enrolment = m_server.events("enroll").last()["body"].toObject();
        // The identity sent for a printer is host, agent port and version joined by colons.
        QCOMPARE(enrolment["machines"][0]["identity"].toString(), QString("127.0.0.1:%1:2c").arg(m_agents[0].port()));
        QCOMPARE(enrolment["machines"][0]["name"].toString(), QString("Printer office"));

        for (const char *id : {"office", "lobby", "hall"})
            collector->request("printers.refresh", {{"id", id}});
        QVERIFY2(syncUntilUploaded(*collector, {"srv-office", lobby}), qPrintable(collector->log()));
        // Exactly the two bound printers uploaded; hall's snapshot never left the collector.
        QCOMPARE(uploadedPrinters(), (QSet<QString>{"srv-office", lobby}));
        // The server could open every upload it recorded.
        for (const QJsonObject &event : m_server.events("telemetry"))
            QVERIFY(event["opened"].toBool());

        // The bound printer's name may change, its connection may not, nor may it go.
        QJsonObject config{{"id", "office"}, {"name", "Front office"}, {"host", "127.0.0.1"},
                           {"port", m_agents[0].port()}, {"version", "2c"}};
        // Renaming keeps host, port and version, so a bound printer still accepts it.
        QVERIFY(collector->request("printers.save", {{"generation", 1}, {"config", config}}).contains("result"));
        // A different port changes the connection, which the binding refuses just as it refuses
        // removal; unbound hall is removed freely.
        config["port"] = m_agents[0].port() + 1;
        const Error guarded{"authentication-required",
                            "Authenticate and remove this printer selection before changing its connection or "
                            "deleting it"};
        QCOMPARE(errorIn(collector->request("printers.save", {{"generation", 1}, {"config", config}})), guarded);
        QCOMPARE(errorIn(collector->request("printers.remove", {{"generation", 1}, {"id", "office"}})), guarded);
        QVERIFY(collector->request("printers.remove", {{"generation", 1}, {"id", "hall"}}).contains("result"));
    }

    // The collector dies after sending the enrolment and before its reply: the pending
    // setup survives, and resuming sends the same request again.
    void resumeAfterACrash_data()
    {
        QTest::addColumn<bool>("serverFinished");
        QTest::addRow("server never saw it through") << false;
        QTest::addRow("server finished, reply lost") << true;
    }
    void resumeAfterACrash()
    {
        QFETCH(bool, serverFinished);
        QJsonObject control = serverControl();
        control["faults"] = QJsonObject{
            {"/api/collectors/enroll", QJsonObject{{"delayMs", 5000}, {"process", serverFinished}, {"times", 1}}}};
        QVERIFY(m_server.setControl(control));
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        QVERIFY(signIn(*collector).contains("result"));
        const qsizetype enrolments = m_server.events("request", "/api/collectors/enroll").size();
        const QJsonObject params = enrolParams(*collector);
        // Sent by a request-mode process of its own, so the test goes on while it waits.
        auto answer = std::async(std::launch::async,
                                 [&] { return collector->CollectorProcess::request("cloud.enroll", params); });
        // Killed only after the server logged the enrolment, so the crash lands between sending
        // and the reply.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.events("request", "/api/collectors/enroll").size(), enrolments + 1, 30000);
        collector->kill();
        // The lambda holds params and collector by reference, so it must finish before collector
        // is replaced below.
        answer.wait();
        const QString requestId =
            m_server.events("request", "/api/collectors/enroll").last()["body"].toObject()["requestId"].toString();

        collector = startCollector(dataDir);
        QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["pendingSetup"], QJsonValue(true));
        QCOMPARE(state["setupServerUrl"].toString(), m_server.url().toString());
        // Generation 0, since the enrolment never finished; the restarted collector has no
        // session, so resume is refused until it signs in.
        QCOMPARE(errorIn(collector->request("cloud.resume", {{"generation", 0}})).code,
                 QString("authentication-required"));
        QVERIFY(signIn(*collector).contains("result"));
        const QJsonObject resumed = collector->request("cloud.resume", {{"generation", 0}});
        QCOMPARE(resumed, QJsonObject({{"result", QJsonObject()}}));

        const QList<QJsonObject> sent = m_server.events("request", "/api/collectors/enroll");
        // The resumed enrolment reuses the first attempt's request id, letting the server match it
        // to the earlier one.
        QCOMPARE(sent.last()["body"].toObject()["requestId"].toString(), requestId);
        state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["status"].toString(), QString("active"));
        QCOMPARE(state["pendingSetup"], QJsonValue(false));
        QCOMPARE(state["generation"].toInteger(), 1);
        if (serverFinished) {
            // The server finished the enrolment but has no receipt left: one status
            // query, then a recovery of the collector it made, under a new request id.
            QCOMPARE(m_server.events("request", "/api/collectors/operations/" + requestId).size(), 1);
            const QJsonObject recovery = m_server.events("recover").last();
            QVERIFY(recovery["requestId"].toString() != requestId);
            QCOMPARE(recovery["collectorId"].toString(), m_server.events("enroll").last()["collectorId"].toString());
        }
    }

    void recoveryKeepsTheQueueAndChecksTheServer()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        const QJsonObject enrolled = storedCloud(dataDir)["state"].toObject();
        // The server no longer takes the collector's token: it must sign in again.
        QJsonObject refusing = serverControl();
        // Only the next check is refused, so the sign-in and recovery that follow get normal
        // answers.
        refusing["faults"] = QJsonObject{{"/api/collectors/check", QJsonObject{{"status", 401}, {"times", 1}}}};
        QVERIFY(m_server.setControl(refusing));
        QVERIFY(syncOnce(*collector));
        QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["accessState"].toString(), QString("reauth-required"));
        QCOMPARE(state["error"].toString(), QString("Authentication expired or invalid. Authenticate again."));

        QVERIFY(signIn(*collector).contains("result"));
        // Asked at generation 1, the one enrolment left.
        QCOMPARE(collector->request("cloud.recover", {{"generation", 1}}), QJsonObject({{"result", QJsonObject()}}));
        // The failure the recovery answered is no longer the connection's state.
        state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["accessState"].toString(), QString("allowed"));
        QCOMPARE(state["error"], QJsonValue(QJsonValue::Null));
        const QJsonObject recovered = storedCloud(dataDir)["state"].toObject();
        // Recovery keeps the collector and its queue, replaces the key and moves the generation to
        // 2.
        QCOMPARE(recovered["collectorId"], enrolled["collectorId"]);
        QCOMPARE(recovered["queueId"], enrolled["queueId"]);
        QVERIFY(recovered["keyId"] != enrolled["keyId"]);
        QCOMPARE(recovered["generation"].toInteger(), 2);
        QCOMPARE(resultOf(collector->request("cloud.state"))["credentialMode"].toString(), QString("persistent"));

        // The same address now answers as another server.
        QJsonObject control = serverControl();
        // Same URL, different serverId: recovery is refused and the stored state stays exactly as
        // the last recovery left it.
        control["serverId"] = "server-2";
        QVERIFY(m_server.setControl(control));
        QVERIFY(signIn(*collector).contains("result"));
        QCOMPARE(errorIn(collector->request("cloud.recover", {{"generation", 2}})),
                 (Error{"server-identity", "Cloud server identity changed"}));
        QCOMPARE(storedCloud(dataDir)["state"].toObject(), recovered);
    }

    // The server's check decides: suspended and revoked collectors upload nothing.
    void serverStopsCollection_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addRow("suspended") << "suspended";
        QTest::addRow("revoked") << "revoked";
    }
    void serverStopsCollection()
    {
        QFETCH(QString, status);
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        QVERIFY(m_server.setControl(serverControl({{"status", status}})));
        collector->request("printers.refresh", {{"id", "office"}});
        const qsizetype uploads = m_server.events("request", "/api/telemetry").size();
        // Sync is repeated for up to 60 s until a finished pass leaves accessState denied.
        QVERIFY(QTest::qWaitFor(
            [&] {
                collector->request("cloud.sync", {{"generation", 1}});
                return waitForSyncEnd(*collector)
                    && resultOf(collector->request("cloud.state"))["accessState"].toString() == "denied";
            },
            60000));
        const QJsonObject state = resultOf(collector->request("cloud.state"));
        QCOMPARE(state["status"].toString(), status);
        QCOMPARE(state["error"].toString(), QString("Cloud collection is disabled by the server"));
        QCOMPARE(state["remoteUploadsEnabled"], QJsonValue(false));
        // No telemetry request reached the server, despite the refresh made before.
        QCOMPARE(m_server.events("request", "/api/telemetry").size(), uploads);
        if (status == "revoked")
            QCOMPARE(resultOf(collector->request("cloud.sync", {{"generation", 1}})), QJsonObject({{"skipped", true}}));
    }

    // Remote settings reach the running collector and are acknowledged; refused ones
    // and a bad schedule change nothing.
    void remoteConfiguration()
    {
        const QString dataDir = freshDataDir();
        auto collector = startCollector(dataDir);
        addPrinters(*collector);
        enrol(*collector);
        // Each call installs a check reply and runs one sync, so the collector reads it.
        const auto syncWith = [&](const QJsonObject &check) {
            QVERIFY(m_server.setControl(serverControl(check)));
            QVERIFY(syncOnce(*collector));
        };
        // pollIntervalMs 60000 shows up below as intervalSeconds 60.
        syncWith({{"settings", QJsonObject{{"revision", 2}, {"pollIntervalMs", 60000}, {"lowTonerPercent", 35}}}});
        QJsonObject settings = resultOf(collector->request("settings.get"));
        QCOMPARE(settings["intervalSeconds"].toInt(), 60);
        QCOMPARE(settings["lowTonerPercent"].toInt(), 35);
        // The acknowledgement names the settings revision applied together with the current
        // schedule revision.
        QCOMPARE(m_server.events("ack").last()["body"].toObject(),
                 QJsonObject({{"settingsRevision", 2}, {"scheduleRevision", 1}}));
        QCOMPARE(resultOf(collector->request("cloud.state"))["customerScheduleManaged"], QJsonValue(true));

        // Revision 3 is refused: it is still acknowledged, with the rejection, and the earlier
        // settings stay in force.
        syncWith({{"settings", QJsonObject{{"revision", 3}, {"pollIntervalMs", 5000}, {"lowTonerPercent", 35}}}});
        QCOMPARE(m_server.events("ack").last()["body"].toObject(),
                 QJsonObject({{"settingsRevision", 3}, {"scheduleRevision", 1}, {"rejection", "Invalid settings or credentials"}}));
        QCOMPARE(resultOf(collector->request("settings.get")), settings);
        QCOMPARE(resultOf(collector->request("cloud.state"))["error"].toString(), QString("Invalid settings or credentials"));

        const QJsonObject schedule = resultOf(collector->request("cloud.state"))["schedule"].toObject();
        const qsizetype acks = m_server.events("ack").size();
        // A window from 18:00 to 09:00 is refused; unlike refused settings it sends no
        // acknowledgement and leaves the schedule unchanged.
        syncWith({{"schedule", QJsonObject{{"start", "18:00"}, {"end", "09:00"}, {"timezone", "UTC"}}}});
        QCOMPARE(resultOf(collector->request("cloud.state"))["error"].toString(),
                 QString("Choose a start time before the end time"));
        QCOMPARE(resultOf(collector->request("cloud.state"))["schedule"].toObject(), schedule);
        QCOMPARE(m_server.events("ack").size(), acks);
    }
};

QTEST_GUILESS_MAIN(TestCollectorCloud)
#include "tst_collectorcloud.moc"
