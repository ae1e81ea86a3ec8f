#pragma once

// One SNMP request on the client's worker thread: checks, the session, the
// single PDU of an OID query or the parallel OID streams of a full poll, and
// the end of the SNMP phase. Nothing here blocks on the network.

#include "base/Result.h"
#include "monitoring/NetSnmp.h"
#include "monitoring/VendorWebRequest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>

namespace kvel::snmp {

inline constexpr qint64 kRequestDeadlineMs = 20000;
inline constexpr int kMaxPollBindings = 5000;
inline constexpr qint64 kMaxPollValueBytes = 4 * 1024 * 1024;
inline constexpr int kMaxQueryOids = 32;
inline constexpr qint64 kMaxQueryValueBytes = 65536;
inline constexpr int kBulkRepetitions = 20;

struct RequestState;

// One OID stream of a full poll: a scalar GET or a walk of one subtree.
struct Stream {
    RequestState *request = nullptr;
    QString name;
    // Root and last stored OID, kept parsed: every binding is compared with both.
    oid root[MAX_OID_LEN];
    size_t rootLength = 0;
    oid current[MAX_OID_LEN];
    size_t currentLength = 0;
    bool scalar = false;
    bool done = false;
    bool complete = false;
    bool unsupported = false;
    bool inFlight = false;
    QJsonObject values;

    // Starts the stream at root; a root that is no OID (a mapped counter's text)
    // leaves a stream whose first send ends it.
    void setRoot(const QString &rootOid);
    QString currentOid() const;
    // Mutex held by the caller.
    void sendNext();
};

struct RequestState {
    RequestState() = default;
    RequestState(const RequestState &) = delete;
    RequestState &operator=(const RequestState &) = delete;
    ~RequestState();

    void *session = nullptr;
    QJsonArray queryOids;
    QJsonObject config;
    QString attemptedAt;
    bool isQuery = false;
    bool queryNext = false;
    bool isVersion1 = false;
    bool isVersion3 = false;
    // SNMPv3: the agent's engine id is being learnt by an ordinary asynchronous
    // exchange; no request PDU goes out before it is known.
    bool discovering = false;
    // The PDU of an OID query, built (and its OIDs checked) at the start and sent
    // once engine discovery has finished.
    netsnmp_pdu *pendingQuery = nullptr;
    bool finished = false;
    bool reachable = false;
    bool limit = false;
    bool snmpDone = false;
    bool closing = false;
    Result<QJsonObject> result = Error{"timeout", "Printer request timed out"};
    QElapsedTimer deadline;
    std::map<QString, std::unique_ptr<Stream>> streams;
    int valueCount = 0;
    qint64 valueBytes = 0;
    VendorWeb web;
};

Result<bool> openRequest(RequestState &state, const QJsonObject &target,
                         const QJsonObject &credentials);

// One pass of the worker's pump for a request that is neither finished nor
// past its SNMP phase; ends the phase when every stream is done.
void snmpStep(RequestState &state);

// The session's socket, or -1; answers on it are worth a step at once.
int sessionSocket(const RequestState &state);

// Takes the bindings of a stream's response in order (mutex held).
void takeStreamResponse(Stream &stream, const netsnmp_pdu &response);

QJsonObject rawPoll(const RequestState &state);

} // namespace kvel::snmp
