// Full polls of every recorded printer (the project's recordings, then the real
// walks when present) through SnmpClient against net-snmp's own client in the same
// process doing the same poll the same way: the poll's two GETs and five walks all
// in flight at once on one session, the longest walks first (GETBULK of 20
// repetitions, or GETNEXT for v1), waiting blocked in poll(). Both run straight
// against the agent and through a UDP relay that holds every datagram 5 ms each way
// (a 10 ms round trip). The two clients poll back to back, which goes first changing
// every round; min/median/max in milliseconds over the rounds, and the median of the
// rounds' ratios (ours / net-snmp's). L is the longest walk's requests, L x RTT the
// least a poll can take at that round trip.
//
// Goals: our poll at most 1.1x net-snmp's, straight and at 10 ms RTT: the geometric
// mean over printers of their median ratio. A busy machine slows both polls of a
// pair alike, and one printer or one round says too little there. The agent answers
// one request at a time, so no client reaches L x RTT when several walks are long;
// net-snmp in the same run says what one can reach.
//
// Last, a healthy v2c poll alone and with a poll of a silent SNMPv3 printer sent
// 100 ms before it on the same client, back to back in turn, three times the rounds
// (goal: the silent printer does not hold up the healthy poll: the median ratio
// beside / alone at most 1.5; held up by the silent one's discovery, it would wait a
// time-out of a second or more. This goal does not judge speed.)
//
// Exits 1 when a goal is missed, 2 when nothing valid was measured (the agent did
// not start, or a poll failed).
//
// usage: bench_snmp_poll [rounds]      default 7

#include "bench/DelayRelay.h"
#include "bench/Goal.h"
#include "bench/Spread.h"
#include "monitoring/NetSnmp.h"
#include "monitoring/RawPoll.h"
#include "monitoring/SnmpClient.h"
#include "monitoring/SnmpRequest.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <QUdpSocket>

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

using namespace kvel;

namespace {

constexpr double RoundTripMs = 10.0;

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

std::optional<double> pollMs(SnmpClient &client, quint16 port, const QString &version, const QString &community)
{
    QElapsedTimer timer;
    timer.start();
    if (!poll(client, port, version, community)) {
        std::fprintf(stderr, "our poll failed (v%s %s)\n", qPrintable(version), qPrintable(community));
        return std::nullopt;
    }
    return timer.nsecsElapsed() / 1e6;
}

// One of the peer's streams: a GET of one value, or a walk of a subtree.
struct PeerStream {
    oid root[MAX_OID_LEN];
    size_t rootLength = 0;
    oid current[MAX_OID_LEN];
    size_t currentLength = 0;
    bool scalar = false;
    bool done = false;
    bool failed = false;
    int requests = 0;
    void *session = nullptr;
    int command = SNMP_MSG_GET;
    std::vector<std::vector<u_char>> *values = nullptr;

    bool send()
    {
        netsnmp_pdu *pdu = snmp_pdu_create(command);
        if (command == SNMP_MSG_GETBULK) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = snmp::kBulkRepetitions;
        }
        snmp_add_null_var(pdu, current, currentLength);
        ++requests;
        if (snmp_sess_async_send(session, pdu, onResponse, this) == 0) {
            snmp_free_pdu(pdu);
            done = failed = true;
        }
        return !done;
    }

    // Keeps the values as a poller that uses them would, and asks for more while
    // the walk stays in its subtree.
    void take(const netsnmp_pdu &response)
    {
        bool more = !scalar && response.variables != nullptr;
        for (const netsnmp_variable_list *binding = response.variables; binding != nullptr;
             binding = binding->next_variable) {
            if (binding->type == SNMP_ENDOFMIBVIEW || binding->type == SNMP_NOSUCHOBJECT
                || binding->type == SNMP_NOSUCHINSTANCE || binding->name_length < rootLength
                || snmp_oid_compare(root, rootLength, binding->name, rootLength) != 0
                || (!scalar && snmp_oid_compare(binding->name, binding->name_length, current, currentLength) <= 0)) {
                more = false;
                break;
            }
            values->emplace_back(binding->val.string, binding->val.string + binding->val_len);
            std::copy_n(binding->name, binding->name_length, current);
            currentLength = binding->name_length;
        }
        done = !more || !send();
    }

    static int onResponse(int operation, netsnmp_session *, int, netsnmp_pdu *response, void *magic)
    {
        auto *stream = static_cast<PeerStream *>(magic);
        if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || response == nullptr) {
            stream->done = stream->failed = true;
        } else if (response->errstat != SNMP_ERR_NOERROR) {
            stream->done = true;  // a v1 walk's end, or a value the printer lacks
        } else {
            stream->take(*response);
        }
        return 1;
    }
};

struct PeerPoll {
    double ms = 0;
    int longestWalk = 0;  // requests of the longest walk
};

// net-snmp's client doing our poll's requests: every stream in flight at once on one
// session, the longest walks first as ours sends them.
std::optional<PeerPoll> pollWithNetSnmp(quint16 port, const QString &version, const QString &community)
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
    settings.retries = 1;
    void *session = snmp_sess_open(&settings);
    if (session == nullptr) {
        std::fprintf(stderr, "net-snmp cannot open a session\n");
        return std::nullopt;
    }
    const QLatin1String walks[] = {rawpoll::SuppliesOid, rawpoll::AlertOid, rawpoll::MarkerOid,
                                   rawpoll::PrinterStatusOid, rawpoll::ErrorStateOid};
    const QLatin1String scalars[] = {rawpoll::SysDescrOid, rawpoll::SerialOid};
    std::vector<std::vector<u_char>> values;
    std::vector<PeerStream> streams(std::size(walks) + std::size(scalars));
    for (size_t i = 0; i < streams.size(); ++i) {
        PeerStream &stream = streams[i];
        stream.scalar = i >= std::size(walks);
        snmp::parseOid(stream.scalar ? scalars[i - std::size(walks)] : walks[i], stream.root, &stream.rootLength);
        std::copy_n(stream.root, stream.rootLength, stream.current);
        stream.currentLength = stream.rootLength;
        stream.session = session;
        stream.values = &values;
        stream.command = stream.scalar ? SNMP_MSG_GET : version == "1" ? SNMP_MSG_GETNEXT : SNMP_MSG_GETBULK;
        stream.send();
    }
    const int socket = snmp_sess_transport(session)->sock;
    const auto allDone = [&] { return std::all_of(streams.begin(), streams.end(), [](auto &s) { return s.done; }); };
    while (!allDone()) {
        pollfd descriptor{socket, POLLIN, 0};
        if (::poll(&descriptor, 1, 50) > 0) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket, &readable);
            snmp_sess_read(session, &readable);
        }
        snmp_sess_timeout(session);
    }
    snmp_sess_close(session);
    PeerPoll result;
    result.ms = timer.nsecsElapsed() / 1e6;
    for (const PeerStream &stream : streams) {
        if (stream.failed) {
            std::fprintf(stderr, "net-snmp's poll failed (v%s %s)\n", qPrintable(version), qPrintable(community));
            return std::nullopt;
        }
        if (!stream.scalar)
            result.longestWalk = std::max(result.longestWalk, stream.requests);
    }
    return result;
}

// Both clients' polls of one printer at one port, back to back, alternated round by
// round.
struct Sides {
    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<double> ratios;  // each round's ours / peer
    int longestWalk = 0;

    double ratio() const { return median(ratios); }

    bool measure(SnmpClient &client, quint16 port, const QString &version, const QString &community, bool oursFirst)
    {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == oursFirst) {
                const std::optional<double> ms = pollMs(client, port, version, community);
                if (!ms)
                    return false;
                ours.push_back(*ms);
            } else {
                const std::optional<PeerPoll> peerPoll = pollWithNetSnmp(port, version, community);
                if (!peerPoll)
                    return false;
                peer.push_back(peerPoll->ms);
                longestWalk = peerPoll->longestWalk;
            }
        }
        ratios.push_back(ours.back() / peer.back());
        return true;
    }
};

double geometricMean(const std::vector<double> &values)
{
    double logs = 0;
    for (const double value : values)
        logs += std::log(value);
    return std::exp(logs / double(values.size()));
}

// The collector's one client with a silent SNMPv3 printer in its other slot: its
// engine discovery must not hold up the healthy printer's poll.
std::optional<bool> silentV3Figures(SnmpClient &client, quint16 port, const QString &community, int rounds)
{
    QUdpSocket silent;
    if (!silent.bind(QHostAddress::LocalHost, 0))
        return std::nullopt;
    const QJsonObject v3User{{"version", "3"}, {"username", "bench"}, {"securityLevel", "authPriv"},
                             {"authProtocol", "sha"}, {"authKey", "bench-auth"},
                             {"privProtocol", "aes"}, {"privKey", "bench-priv"}};
    std::vector<double> alone;
    std::vector<double> beside;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const bool aloneFirst = round % 2 == 0;
        std::optional<double> aloneMs;
        if (aloneFirst)
            aloneMs = pollMs(client, port, "2c", community);
        std::optional<bool> silentDone;
        client.request({{"id", "silent"}, {"name", "Silent"}, {"host", "127.0.0.1"},
                        {"port", silent.localPort()}, {"version", "3"}},
                       v3User, [&silentDone](Result<QJsonObject>) { silentDone = true; });
        QEventLoop pause;
        QTimer::singleShot(100, &pause, &QEventLoop::quit);
        pause.exec();
        const std::optional<double> besideMs = pollMs(client, port, "2c", community);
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
        if (!aloneFirst)
            aloneMs = pollMs(client, port, "2c", community);
        if (!aloneMs || !besideMs)
            return std::nullopt;
        alone.push_back(*aloneMs);
        beside.push_back(*besideMs);
        ratios.push_back(*besideMs / *aloneMs);
    }
    std::printf("healthy v2c poll alone (ms, min/median/max):              %s\n", qPrintable(spread(alone)));
    std::printf("healthy v2c poll beside a silent v3 printer (ms):         %s\n", qPrintable(spread(beside)));
    return withinGoal("a silent v3 printer holds up no poll: poll beside it / alone (median)", median(ratios), 1.5);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 7;
    const QStringList paths = test::printerRecordings();
    test::SnmpSim agent;
    agent.setQuiet(true);
    if (!agent.start(paths)) {
        std::fprintf(stderr, "cannot start snmpsimd: %s\n", qPrintable(agent.log()));
        return 2;
    }
    SnmpClient client;  // also sets net-snmp up for the in-process peer
    DelayRelay relay(agent.port(), std::chrono::microseconds(5000));

    std::printf("ms per full poll, min/median/max over %d rounds; net-snmp = its client in this process, "
                "streams in parallel\n", rounds);
    std::printf("%-24s %-3s | %-20s %-20s %6s | %-20s %-20s %6s | %4s %6s\n", "printer", "ver", "ours",
                "net-snmp", "ratio", "ours 10 ms RTT", "net-snmp 10 ms RTT", "ratio", "L", "LxRTT");
    std::vector<double> straightRatios;
    std::vector<double> delayedRatios;
    for (const QString &path : paths) {
        const QString community = QFileInfo(path).completeBaseName();
        for (const QString &version : {QStringLiteral("2c"), QStringLiteral("1")}) {
            poll(client, agent.port(), version, community);  // warm the agent's index
            Sides straight;
            Sides delayed;
            for (int round = 0; round < rounds; ++round) {
                // Alternated: which side goes first changes every round.
                const bool oursFirst = round % 2 == 0;
                if (!straight.measure(client, agent.port(), version, community, oursFirst)
                    || !delayed.measure(client, relay.port(), version, community, oursFirst))
                    return 2;
            }
            straightRatios.push_back(straight.ratio());
            delayedRatios.push_back(delayed.ratio());
            std::printf("%-24s %-3s | %s %s %6.2f | %s %s %6.2f | %4d %6.0f\n", qPrintable(community),
                        qPrintable(version), qPrintable(spread(straight.ours)), qPrintable(spread(straight.peer)),
                        straight.ratio(), qPrintable(spread(delayed.ours)), qPrintable(spread(delayed.peer)),
                        delayed.ratio(), delayed.longestWalk, delayed.longestWalk * RoundTripMs);
            std::fflush(stdout);
        }
    }
    std::printf("ours / net-snmp over %d printer rows: straight min %.2f, max %.2f; at 10 ms RTT min %.2f, max %.2f\n",
                int(straightRatios.size()), *std::min_element(straightRatios.begin(), straightRatios.end()),
                *std::max_element(straightRatios.begin(), straightRatios.end()),
                *std::min_element(delayedRatios.begin(), delayedRatios.end()),
                *std::max_element(delayedRatios.begin(), delayedRatios.end()));
    bool met = withinGoal("full poll / net-snmp's, geometric mean over printers", geometricMean(straightRatios), 1.1);
    met = withinGoal("full poll at 10 ms RTT / net-snmp's, geometric mean over printers",
                     geometricMean(delayedRatios), 1.1)
       && met;
    const std::optional<bool> silent =
        silentV3Figures(client, agent.port(), QFileInfo(paths.first()).completeBaseName(), 3 * rounds);
    if (!silent) {
        std::fprintf(stderr, "nothing valid measured: the silent printer's socket or a healthy poll failed\n");
        return 2;
    }
    return goalExitCode(met && *silent);
}
