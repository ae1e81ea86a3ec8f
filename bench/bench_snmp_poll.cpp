// Full polls of every recorded printer (the project's recordings, then the real
// walks when present) through SnmpClient against net-snmp's own client in the same
// process walking the same subtrees one after another (the model GET, then each
// walk with GETBULK of 20 repetitions, or GETNEXT for v1, waiting blocked in
// snmp_sess_synch_response). net-snmp's command-line tools over
// the same subtrees are a second column (each walk a process start). The sides
// alternate; min/median/max in milliseconds over the rounds.
//
// Then the same two in-process sides (the peer once) through a UDP relay that holds every
// datagram 5 ms each way (a 10 ms round trip). SnmpClient sends its streams at
// once, so its ideal is the critical path. The agent answers one request at a
// time and its work W (the serial peer's time without delay, n requests, s = W / n
// each) is on that path too: ideal = max(L x (RTT + s), RTT + W) for the longest
// walk's L requests. Goal: at most 1.2x that ideal for every printer. "L x RTT" is printed too,
// with our poll's time added by the round trip (10 ms RTT less 0 ms RTT, medians):
// the two are equal when no round trip waits on anything of ours.
//
// Last, a healthy v2c poll alone and with a poll of a silent SNMPv3 printer sent
// 100 ms before it on the same client (goal: the silent printer costs nothing: the
// median beside it within the spread of the poll alone).
//
// usage: bench_snmp_poll [rounds]      default 5

#include "bench/DelayRelay.h"
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "monitoring/NetSnmp.h"
#include "monitoring/SnmpClient.h"
#include "monitoring/SnmpRequest.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace kvel;

namespace {

const QString modelOid = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QStringList walkedSubtrees{"1.3.6.1.2.1.43.11.1.1", "1.3.6.1.2.1.43.10.2.1",
                                 "1.3.6.1.2.1.25.3.5.1.1", "1.3.6.1.2.1.25.3.5.1.2",
                                 "1.3.6.1.2.1.43.18.1.1"};

QString spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return QString::asprintf("%6.1f/%6.1f/%6.1f", values.front(), values[values.size() / 2], values.back());
}

// Blocks in the event loop (no spinning) until the poll's completion comes back.
bool poll(SnmpClient &client, quint16 port, const QString &version, const QString &community)
{
    std::optional<bool> ok;
    QEventLoop loop;
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    client.request({{"id", "bench"}, {"name", "Bench"}, {"host", "127.0.0.1"}, {"port", port},
                    {"version", version}},
                   {{"version", version}, {"community", community}}, [&](Result<QJsonObject> result) {
                       ok = !isError(result);
                       loop.quit();
                   });
    if (!ok)
        loop.exec();
    return ok.value_or(false);
}

double pollMs(SnmpClient &client, quint16 port, const QString &version, const QString &community)
{
    QElapsedTimer timer;
    timer.start();
    if (!poll(client, port, version, community))
        std::fprintf(stderr, "poll failed (v%s %s)\n", qPrintable(version), qPrintable(community));
    return timer.nsecsElapsed() / 1e6;
}

// net-snmp's client in this process, one request at a time. Keeps the values it
// reads as a walker that uses them would; counts the requests of each walk.
struct SerialWalk {
    double ms = 0;
    int longestWalk = 0;  // requests of the longest walk (the model GET is 1)
    int requests = 0;
};

SerialWalk walkWithNetSnmp(quint16 port, const QString &version, const QString &community)
{
    QElapsedTimer timer;
    timer.start();
    netsnmp_session settings;
    snmp_sess_init(&settings);
    QByteArray peer = "udp:127.0.0.1:" + QByteArray::number(port);
    QByteArray name = community.toLatin1();
    settings.peername = peer.data();
    settings.version = version == "1" ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    settings.community = reinterpret_cast<u_char *>(name.data());
    settings.community_len = size_t(name.size());
    settings.timeout = 2000000;
    settings.retries = 0;
    void *session = snmp_sess_open(&settings);
    SerialWalk walk;
    if (session == nullptr) {
        std::fprintf(stderr, "net-snmp cannot open a session\n");
        return walk;
    }
    std::vector<std::vector<u_char>> values;
    const auto request = [&](int command, const oid *name, size_t length) -> netsnmp_pdu * {
        netsnmp_pdu *pdu = snmp_pdu_create(command);
        if (command == SNMP_MSG_GETBULK) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = snmp::kBulkRepetitions;
        }
        snmp_add_null_var(pdu, name, length);
        netsnmp_pdu *response = nullptr;
        if (snmp_sess_synch_response(session, pdu, &response) != STAT_SUCCESS || response == nullptr) {
            std::fprintf(stderr, "net-snmp request failed (v%s %s)\n", qPrintable(version), qPrintable(community));
            if (response != nullptr)
                snmp_free_pdu(response);
            return nullptr;
        }
        return response;
    };

    oid root[MAX_OID_LEN];
    size_t rootLength = 0;
    snmp::parseOid(modelOid, root, &rootLength);
    if (netsnmp_pdu *response = request(SNMP_MSG_GET, root, rootLength)) {
        if (const netsnmp_variable_list *binding = response->variables)
            values.emplace_back(binding->val.string, binding->val.string + binding->val_len);
        snmp_free_pdu(response);
    }
    walk.longestWalk = 1;
    walk.requests = 1;
    for (const QString &subtree : walkedSubtrees) {
        snmp::parseOid(subtree, root, &rootLength);
        oid current[MAX_OID_LEN];
        size_t currentLength = rootLength;
        std::copy_n(root, rootLength, current);
        int requests = 0;
        bool more = true;
        while (more) {
            netsnmp_pdu *response =
                request(version == "1" ? SNMP_MSG_GETNEXT : SNMP_MSG_GETBULK, current, currentLength);
            ++requests;
            if (response == nullptr)
                break;
            more = response->errstat == SNMP_ERR_NOERROR && response->variables != nullptr;
            for (netsnmp_variable_list *binding = response->variables; more && binding != nullptr;
                 binding = binding->next_variable) {
                if (binding->type == SNMP_ENDOFMIBVIEW || binding->type == SNMP_NOSUCHOBJECT
                    || binding->type == SNMP_NOSUCHINSTANCE || binding->name_length < rootLength
                    || snmp_oid_compare(root, rootLength, binding->name, rootLength) != 0
                    || snmp_oid_compare(binding->name, binding->name_length, current, currentLength) <= 0) {
                    more = false;
                    break;
                }
                values.emplace_back(binding->val.string, binding->val.string + binding->val_len);
                std::copy_n(binding->name, binding->name_length, current);
                currentLength = binding->name_length;
            }
            snmp_free_pdu(response);
        }
        walk.longestWalk = std::max(walk.longestWalk, requests);
        walk.requests += requests;
    }
    snmp_sess_close(session);
    walk.ms = timer.nsecsElapsed() / 1e6;
    return walk;
}

void runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MIBS", "");
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    process.waitForFinished(30000);
}

double walkWithToolsMs(quint16 port, const QString &version, const QString &community)
{
    QElapsedTimer timer;
    timer.start();
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(port);
    runTool("snmpget", {"-v" + version, "-c", community, "-On", peer, modelOid});
    for (const QString &subtree : walkedSubtrees) {
        if (version == "1")
            runTool("snmpwalk", {"-v1", "-c", community, "-On", peer, subtree});
        else
            runTool("snmpbulkwalk", {"-v2c", "-Cr20", "-c", community, "-On", peer, subtree});
    }
    return timer.nsecsElapsed() / 1e6;
}

// The collector's one client with a silent SNMPv3 printer in its other slot: its
// engine discovery must not hold up the healthy printer's poll.
bool silentV3Figures(SnmpClient &client, quint16 port, const QString &community, int rounds)
{
    QUdpSocket silent;
    if (!silent.bind(QHostAddress::LocalHost, 0))
        return meetsGoal("a silent v3 printer costs nothing: no silent socket, nothing measured", false);
    const QJsonObject v3User{{"version", "3"}, {"username", "bench"}, {"securityLevel", "authPriv"},
                             {"authProtocol", "sha"}, {"authKey", "bench-auth"},
                             {"privProtocol", "aes"}, {"privKey", "bench-priv"}};
    std::vector<double> alone;
    std::vector<double> beside;
    for (int round = 0; round < rounds; ++round) {
        alone.push_back(pollMs(client, port, "2c", community));
        std::optional<bool> silentDone;
        client.request({{"id", "silent"}, {"name", "Silent"}, {"host", "127.0.0.1"},
                        {"port", silent.localPort()}, {"version", "3"}},
                       v3User, [&silentDone](Result<QJsonObject>) { silentDone = true; });
        QEventLoop pause;
        QTimer::singleShot(100, &pause, &QEventLoop::quit);
        pause.exec();
        beside.push_back(pollMs(client, port, "2c", community));
        client.cancel("silent");
        QEventLoop cancelled;
        QTimer::singleShot(5000, &cancelled, &QEventLoop::quit);
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &cancelled, [&] {
            if (silentDone)
                cancelled.quit();
        });
        check.start(10);
        cancelled.exec();
    }
    std::printf("healthy v2c poll alone (ms, min/median/max):              %s\n", qPrintable(spread(alone)));
    std::printf("healthy v2c poll beside a silent v3 printer (ms):         %s\n", qPrintable(spread(beside)));
    return meetsGoal("a silent v3 printer costs nothing (median beside it within the spread alone)",
                     median(beside) <= *std::max_element(alone.begin(), alone.end()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    const QStringList paths = test::printerRecordings();
    test::SnmpSim agent;
    agent.setQuiet(true);
    if (!agent.start(paths)) {
        std::fprintf(stderr, "cannot start snmpsimd: %s\n", qPrintable(agent.log()));
        return 2;
    }
    SnmpClient client;  // also sets net-snmp up for the in-process peer
    DelayRelay relay(agent.port(), std::chrono::microseconds(5000));

    std::printf("ms per full poll, min/median/max over %d rounds; peer = net-snmp's client in this process, serial\n",
                rounds);
    std::printf("%-24s %-3s | %-20s %-20s %-20s %6s | %-20s %-9s %4s %6s %6s %7s %6s\n", "printer", "ver",
                "ours", "net-snmp", "tools", "ratio", "ours 10 ms RTT", "net-snmp", "L", "LxRTT", "added",
                "ideal", "/ideal");
    std::vector<double> idealRatios;
    for (const QString &path : paths) {
        const QString community = QFileInfo(path).completeBaseName();
        for (const QString &version : {QStringLiteral("2c"), QStringLiteral("1")}) {
            poll(client, agent.port(), version, community);  // warm the agent's index
            std::vector<double> ours, peer, tools, oursDelayed, peerDelayed;
            int longest = 0;
            int requests = 0;
            for (int round = 0; round < rounds; ++round) {
                // Alternated: which side goes first changes every round.
                const bool oursFirst = round % 2 == 0;
                if (oursFirst)
                    ours.push_back(pollMs(client, agent.port(), version, community));
                const SerialWalk walk = walkWithNetSnmp(agent.port(), version, community);
                peer.push_back(walk.ms);
                longest = walk.longestWalk;
                requests = walk.requests;
                if (!oursFirst)
                    ours.push_back(pollMs(client, agent.port(), version, community));
                tools.push_back(walkWithToolsMs(agent.port(), version, community));

                if (oursFirst)
                    oursDelayed.push_back(pollMs(client, relay.port(), version, community));
                // The serial peer at this round trip is mostly the sum of its requests:
                // one run says it.
                if (round == 0)
                    peerDelayed.push_back(walkWithNetSnmp(relay.port(), version, community).ms);
                if (!oursFirst)
                    oursDelayed.push_back(pollMs(client, relay.port(), version, community));
            }
            const double rtt = 10.0;
            const double work = median(peer);
            const double ideal = std::max(longest * (rtt + work / requests), rtt + work);
            idealRatios.push_back(median(oursDelayed) / ideal);
            std::printf("%-24s %-3s | %s %s %s %6.2f | %s %9.1f %4d %6.0f %6.1f %7.1f %6.2f\n",
                        qPrintable(community), qPrintable(version), qPrintable(spread(ours)),
                        qPrintable(spread(peer)), qPrintable(spread(tools)), median(ours) / median(peer),
                        qPrintable(spread(oursDelayed)), peerDelayed.front(), longest, longest * rtt,
                        median(oursDelayed) - median(ours), ideal, median(oursDelayed) / ideal);
            std::fflush(stdout);
        }
    }
    std::printf("full poll at 10 ms RTT against its critical-path ideal: median of printers %.2f\n",
                median(idealRatios));
    const bool ideal = withinGoal("full poll at 10 ms RTT / its ideal, worst printer",
                                  *std::max_element(idealRatios.begin(), idealRatios.end()), 1.2);
    const bool silent = silentV3Figures(client, agent.port(), QFileInfo(paths.first()).completeBaseName(), rounds);
    return goalExitCode(ideal && silent);
}
