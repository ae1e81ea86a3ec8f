/*
 * Runs one printer request over net-snmp without blocking. openRequest validates the target, opens
 * a session, and either builds a query for fixed OIDs or opens one stream per reading; each stream
 * is a walk or a single GET. The caller then calls snmpStep repeatedly: it reads what has arrived,
 * lets net-snmp retransmit, sends each idle stream's next PDU, and ends everything at the deadline
 * or the size limit, while the response callbacks update the RequestState and its Streams. Once
 * every stream is done, finishSnmpPhase decodes the values into a snapshot and then finishes, adds
 * Pantum streams for one more round, or leaves a vendor web reader to run. For SNMPv3, an engine
 * discovery probe goes first and every other send waits for its answer.
 */
#include "monitoring/SnmpRequest.h"

#include "core/Records.h"
#include "core/SecureBytes.h"
#include "core/Time.h"
#include "monitoring/PrinterProfiles.h"
#include "monitoring/RawPoll.h"
#include "monitoring/SnapshotDecoding.h"

#include <QDateTime>
#include <QJsonValue>

#include <net-snmp/library/snmpusm.h>

#include <openssl/crypto.h>
#include <poll.h>

#include <algorithm>
#include <utility>

namespace kvel::snmp {

namespace {

const Error invalidRequest{"invalid-input", "Invalid SNMP request"};
const Error cannotOpen{"snmp", "Cannot open native SNMP request"};
const Error cannotSend{"snmp", "Cannot send printer request"};

// The built-in catalog with the caller's reader profile first, so the profile
// chosen at set-up keeps winning while the built-in fallback stays reachable. A
// reader profile that is itself a fallback (an installed catalog may name its own)
// stands alone: two fallbacks would tie for every printer that matches nothing.
QJsonObject catalogWith(const QJsonObject &readerProfile)
{
    QJsonObject catalog = builtInProfiles();
    const QJsonArray profiles = catalog.value(QLatin1String("profiles")).toArray();
    QJsonArray replaced{readerProfile};
    if (!profiles.isEmpty() && !isFallbackProfile(readerProfile)) {
        const QJsonObject first = profiles.first().toObject();
        // The result holds the reader profile and at most the catalog's first profile; every other
        // built-in profile is dropped. The first is also left out when it has the reader profile's
        // id, so no id appears twice.
        if (readerProfile.value(QLatin1String("id")) != first.value(QLatin1String("id")))
            replaced.append(first);
    }
    catalog.insert(QLatin1String("profiles"), replaced);
    return catalog;
}

int clamped(const QJsonValue &value, int fallback, int low, int high)
{
    // A value that is not a number takes the fallback, the fallback is clamped too, and fractions
    // are cut off. For example, 9000 gives 5000 and 150.7 gives 150 for the range 100 to 5000.
    const double number = value.isDouble() ? value.toDouble() : fallback;
    return int(std::clamp(number, double(low), double(high)));
}

SecureBytes secretOf(const QJsonObject &credentials, const char *key)
{
    QByteArray text = credentials.value(QLatin1String(key)).toString().toUtf8();
    SecureBytes bytes(text);
    // The intermediate UTF-8 array is wiped once SecureBytes holds its own copy.
    wipeBytes(text);
    return bytes;
}

void addStream(RequestState &state, const QString &name, const QString &root, bool scalar)
{
    auto stream = std::make_unique<Stream>();
    // Callbacks reach the request through this back pointer. A stream added under a name already
    // in use replaces the earlier one.
    stream->request = &state;
    stream->name = name;
    stream->setRoot(root);
    stream->scalar = scalar;
    state.streams[name] = std::move(stream);
}

void addPantumStreams(RequestState &state)
{
    // Each Pantum value is read by a single GET, not a walk.
    for (const QLatin1String suffix : rawpoll::PantumSuffixes)
        addStream(state, rawpoll::pantumStream(suffix), rawpoll::pantumOid(suffix), true);
}

QString readerIdOf(const QJsonObject &profile)
{
    return profile.value(QLatin1String("readerId")).toString();
}

int onStreamResponse(int operation, netsnmp_session *, int, netsnmp_pdu *response, void *magic)
{
    auto *stream = static_cast<Stream *>(magic);
    // A resend is not an answer. Once the request is closing, its streams may already be gone, so
    // neither case touches the stream.
    if (operation == NETSNMP_CALLBACK_OP_RESEND || stream->request->closing)
        return 1;
    // inFlight is cleared before the done check, so a stream that ended elsewhere is not left
    // looking busy.
    stream->inFlight = false;
    if (stream->done)
        return 1;  // ended by the deadline or the limit while this answer was on its way
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || response == nullptr
        || response->command != SNMP_MSG_RESPONSE || response->errstat != SNMP_ERR_NOERROR) {
        // Any other failure, a timeout included, ends the stream as neither complete nor
        // unsupported, which decodes as a failed reading.
        stream->done = true;
        // SNMPv1 has no endOfMibView: its agents end a GETNEXT walk past their
        // last object with noSuchName, which is the walk's normal end.
        // Its GET of a missing object gets the same error: the agent lacks it.
        const bool noSuchName = response != nullptr && stream->request->isVersion1
            && operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && response->errstat == SNMP_ERR_NOSUCHNAME;
        stream->complete = noSuchName && !stream->scalar;
        stream->unsupported = noSuchName && stream->scalar;
        return 1;
    }
    takeStreamResponse(*stream, *response);
    return 1;
}

int onQueryResponse(int operation, netsnmp_session *, int, netsnmp_pdu *response, void *magic)
{
    auto *state = static_cast<RequestState *>(magic);
    if (operation == NETSNMP_CALLBACK_OP_RESEND || state->closing)
        return 1;
    // Any answer or failure ends the query. result is only set below, so a timeout or an error
    // status leaves it unchanged.
    state->finished = true;
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || response == nullptr
        || response->command != SNMP_MSG_RESPONSE || response->errstat != SNMP_ERR_NOERROR)
        return 1;
    QJsonObject values;
    qint64 bytes = 0;
    int index = 0;
    for (const netsnmp_variable_list *binding = response->variables; binding != nullptr;
         binding = binding->next_variable, ++index) {
        // Bytes add up over all bindings. The index check comes before queryOids.at(index), so
        // more bindings than OIDs asked never read past the list.
        bytes += qint64(binding->val_len);
        if (index >= state->queryOids.size() || bytes > kMaxQueryValueBytes) {
            state->result = Error{"size-limit", "SNMP response exceeds limits"};
            return 1;
        }
        const QJsonValue value = toJsonValue(*binding, ValueMode::Text);
        if (value.isUndefined()) {
            state->result = Error{"unsupported", "SNMP value unsupported"};
            return 1;
        }
        // A GETNEXT answer names the OID after the one asked, so that name is the key; a GET is
        // keyed by the OID that was asked.
        const QString key = state->queryNext ? oidToString(binding->name, binding->name_length)
                                             : state->queryOids.at(index).toString();
        values.insert(key, value);
    }
    // Fewer bindings than OIDs asked leave result unset: asking for 3 and getting 2 ends with
    // index 2.
    if (index == state->queryOids.size())
        state->result = values;
    return 1;
}

// The agent's report to the discovery probe carries its engine id (net-snmp
// keeps it in the session); with it the USM user is made as net-snmp's own
// blocking probe would, and the request's PDUs can go out. No answer, or one
// without an engine id, ends the request as a silent agent's would.
int onDiscoveryResponse(int operation, netsnmp_session *session, int, netsnmp_pdu *response,
                        void *magic)
{
    auto *state = static_cast<RequestState *>(magic);
    // Resends and security errors are ignored, as is any answer that arrives after discovery has
    // ended.
    if (operation == NETSNMP_CALLBACK_OP_RESEND || operation == NETSNMP_CALLBACK_OP_SEC_ERROR
        || state->closing || !state->discovering)
        return 1;
    state->discovering = false;
    bool known = false;
    if (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && response != nullptr) {
        // An engine id the session already has is kept. If the copy cannot be allocated, the
        // length stays 0 and discovery counts as failed.
        if (session->securityEngineIDLen == 0 && response->securityEngineIDLen > 0) {
            session->securityEngineID = static_cast<u_char *>(
                netsnmp_memdup(response->securityEngineID, response->securityEngineIDLen));
            if (session->securityEngineID != nullptr)
                session->securityEngineIDLen = response->securityEngineIDLen;
        }
        known = session->securityEngineIDLen > 0
            && usm_create_user_from_session(session) == SNMPERR_SUCCESS;
    }
    if (known)
        return 1;
    // A failed discovery ends a query at once. For a poll, every stream is marked done, so the
    // next snmpStep decodes a snapshot with nothing read and reachable still false.
    if (state->isQuery) {
        state->finished = true;
    } else {
        for (auto &[name, stream] : state->streams)
            stream->done = true;
    }
    return 1;
}

// What net-snmp's own engine probe sends: an unauthenticated GET without
// bindings and with an empty engine id, which every agent answers with a report.
void startEngineDiscovery(RequestState &state)
{
    netsnmp_session *session = snmp_sess_session(state.session);
    // This flag stops net-snmp from running its own blocking engine probe when the session's first
    // PDU is sent.
    session->flags |= SNMP_FLAGS_DONT_PROBE;
    netsnmp_pdu *probe = snmp_pdu_create(SNMP_MSG_GET);
    if (probe == nullptr)
        throw Error{"snmp", "Cannot create printer request"};
    probe->version = SNMP_VERSION_3;
    probe->securityModel = SNMP_SEC_MODEL_USM;
    probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    // The security and context names are each an empty one-byte buffer that net-snmp can free,
    // with length 0.
    probe->securityName = static_cast<char *>(netsnmp_memdup("", 1));
    probe->securityNameLen = 0;
    probe->contextName = static_cast<char *>(netsnmp_memdup("", 1));
    probe->contextNameLen = 0;
    state.discovering = true;
    // A send that returns 0 leaves the PDU with the caller, hence the free. discovering is cleared
    // before the throw ends openRequest.
    if (snmp_sess_async_send(state.session, probe, onDiscoveryResponse, &state) == 0) {
        snmp_free_pdu(probe);
        state.discovering = false;
        throw cannotSend;
    }
}

// Reads whatever answers have arrived and lets net-snmp retransmit or time out.
void serviceSession(void *session)
{
    netsnmp_transport *transport = snmp_sess_transport(session);
    if (transport != nullptr && transport->sock >= 0) {
        pollfd descriptor{transport->sock, POLLIN, 0};
        // A zero timeout makes poll only look, so this never waits; the session is read only when
        // the socket has data.
        if (::poll(&descriptor, 1, 0) > 0) {
            netsnmp_large_fd_set readable;
            netsnmp_large_fd_set_init(&readable, transport->sock + 1);
            netsnmp_large_fd_setfd(transport->sock, &readable);
            snmp_sess_read2(session, &readable);
            netsnmp_large_fd_set_cleanup(&readable);
        }
    }
    // net-snmp's timers run even when nothing arrived: this retransmits, or calls the callback
    // with a timeout once the retries are used up.
    snmp_sess_timeout(session);
}

void finishSnmpPhase(RequestState &state)
{
    // snmpDone stops the worker from calling snmpStep again; it is cleared again only when Pantum
    // streams are added below.
    state.snmpDone = true;
    Result<QJsonObject> decoded = decodeReadings(rawPoll(state));
    if (isError(decoded)) {
        state.result = errorOf(decoded);
        state.finished = true;
        return;
    }
    const QJsonObject snapshot = std::get<0>(decoded);
    state.result = snapshot;

    const QString model =
        snapshot.value(QLatin1String("model")).toObject().value(QLatin1String("value")).toString();
    const QJsonValue readerProfile = state.config.value(QLatin1String("readerProfile"));
    const QJsonObject catalog =
        readerProfile.isObject() ? catalogWith(readerProfile.toObject()) : builtInProfiles();
    const QJsonValue detectedModel = state.config.value(QLatin1String("detectedModel"));
    // The stored object id is used for matching only when the stored model equals the one just
    // read, ignoring case. Otherwise null is sent, and the match rests on the model text.
    const bool sameModel = detectedModel.isString()
        && detectedModel.toString().compare(model, Qt::CaseInsensitive) == 0;
    const QJsonValue objectId = state.config.value(QLatin1String("detectedObjectId"));
    const QJsonObject identity{{QLatin1String("model"), model},
                               {QLatin1String("objectId"),
                                sameModel && objectId.isString() ? objectId : QJsonValue()}};
    const Result<QJsonObject> matched = matchProfile(catalog, identity);
    // A failed match falls back to the generic reader.
    const QString readerId = isError(matched) ? QStringLiteral("generic")
                                              : readerIdOf(std::get<0>(matched));

    // The contains check makes this happen once. The matched profile goes into the config so the
    // next decode reads Pantum counts, snmpDone is cleared so the next snmpStep sends the new
    // streams, and streams already done keep their values.
    if (readerId == QLatin1String("pantum-snmp")
        && !state.streams.contains(rawpoll::pantumStream(rawpoll::PantumSuffixes[0]))) {
        state.config.insert(QLatin1String("readerProfile"), std::get<0>(matched));
        addPantumStreams(state);
        state.snmpDone = false;
        return;
    }
    if (isVendorWebReader(readerId)) {
        state.web.readerId = readerId;  // the worker fetches the counter page next
        return;
    }
    state.finished = true;
}

void openSession(RequestState &state, const QJsonObject &target, const QJsonObject &credentials)
{
    netsnmp_session settings;
    snmp_sess_init(&settings);

    const QString host = state.config.value(QLatin1String("host")).toString();
    const int port = state.config.value(QLatin1String("port")).toInt();
    // A host containing a colon is taken as IPv6 and bracketed: host fe80::1 with port 161 gives
    // udp6:[fe80::1]:161.
    QByteArray peer = (host.contains(QLatin1Char(':')) ? QStringLiteral("udp6:[%1]:%2")
                                                       : QStringLiteral("udp:%1:%2"))
                          .arg(host)
                          .arg(port)
                          .toUtf8();
    // peername points into peer, which lives until this function returns, after snmp_sess_open.
    settings.peername = peer.data();
    // net-snmp takes microseconds. The value is first held between 100 and 5000 ms, so the default
    // 2000 ms becomes 2,000,000.
    settings.timeout = long(clamped(target.value(QLatin1String("requestTimeoutMs")), 2000, 100, 5000))
        * 1000L;
    // A query may ask for 0 or 1 retries and defaults to 0; a poll always gets one retry.
    settings.retries = state.isQuery
        ? clamped(target.value(QLatin1String("requestRetries")), 0, 0, 1)
        : 1;

    SecureBytes community = secretOf(credentials, "community");
    QByteArray username = credentials.value(QLatin1String("username")).toString().toUtf8();
    SecureBytes authKey = secretOf(credentials, "authKey");
    SecureBytes privKey = secretOf(credentials, "privKey");
    // The keys are derived into the stack copy of settings; this destructor clears both key
    // buffers on every way out, the throws included.
    struct KeyWipe {
        netsnmp_session &session;
        ~KeyWipe()
        {
            OPENSSL_cleanse(session.securityAuthKey, sizeof session.securityAuthKey);
            OPENSSL_cleanse(session.securityPrivKey, sizeof session.securityPrivKey);
        }
    } keyWipe{settings};

    if (state.isVersion3) {
        // Version 3 needs a user name and an authentication passphrase of at least 8 bytes;
        // otherwise the request fails as invalid-input.
        if (username.isEmpty() || authKey.size() < 8)
            throw invalidRequest;
        settings.version = SNMP_VERSION_3;
        settings.securityName = username.data();
        settings.securityNameLen = size_t(username.size());
        const QString level = credentials.value(QLatin1String("securityLevel")).toString();
        if (level == QLatin1String("authPriv"))
            settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        else if (level == QLatin1String("authNoPriv"))
            settings.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
        else
            throw invalidRequest;
        const QString authProtocol = credentials.value(QLatin1String("authProtocol")).toString();
        if (authProtocol == QLatin1String("sha"))
            settings.securityAuthProto = usmHMACSHA1AuthProtocol;
        else if (authProtocol == QLatin1String("sha256"))
            settings.securityAuthProto = usmHMAC192SHA256AuthProtocol;
        else
            throw invalidRequest;
        settings.securityAuthProtoLen = 10;
        // generate_Ku reads the buffer size from this length and writes the derived key's real
        // length back.
        settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
        if (generate_Ku(settings.securityAuthProto, u_int(settings.securityAuthProtoLen),
                        authKey.data(), authKey.size(), settings.securityAuthKey,
                        &settings.securityAuthKeyLen)
            != SNMPERR_SUCCESS)
            throw cannotOpen;
        if (settings.securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
            if (privKey.size() < 8
                || credentials.value(QLatin1String("privProtocol")).toString() != QLatin1String("aes"))
                throw invalidRequest;
            settings.securityPrivProto = usmAESPrivProtocol;
            settings.securityPrivProtoLen = 10;
            settings.securityPrivKeyLen = USM_PRIV_KU_LEN;
            // The privacy key is also derived with the authentication protocol, not with the
            // privacy protocol.
            if (generate_Ku(settings.securityAuthProto, u_int(settings.securityAuthProtoLen),
                            privKey.data(), privKey.size(), settings.securityPrivKey,
                            &settings.securityPrivKeyLen)
                != SNMPERR_SUCCESS)
                throw cannotOpen;
        }
        // The request is refused as busy when conflictsWithOpenUser reports a clash with a session
        // already open.
        if (conflictsWithOpenUser(settings))
            throw Error{"busy", "SNMPv3 user is in use by another printer request"};
    } else {
        // Versions 1 and 2c need a non-empty community. Its buffer stays alive until
        // snmp_sess_open below.
        if (community.isEmpty())
            throw invalidRequest;
        settings.version = state.isVersion1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        settings.community = community.data();
        settings.community_len = community.size();
    }

    state.session = snmp_sess_open(&settings);
    if (state.session == nullptr)
        throw cannotOpen;
    addOpenSession(state.session);
}

netsnmp_pdu *buildQuery(const RequestState &state)
{
    netsnmp_pdu *pdu = snmp_pdu_create(state.queryNext ? SNMP_MSG_GETNEXT : SNMP_MSG_GET);
    if (pdu == nullptr)
        throw Error{"snmp", "Cannot create printer request"};
    for (const QJsonValue &entry : std::as_const(state.queryOids)) {
        // A non-string or unparsable OID frees the PDU built so far and fails the request.
        if (!entry.isString() || !addOid(pdu, entry.toString())) {
            snmp_free_pdu(pdu);
            throw Error{"invalid-input", "Invalid OID"};
        }
    }
    return pdu;
}

// Sends the query PDU that waited for engine discovery (or was just built).
bool sendQuery(RequestState &state)
{
    // pendingQuery is cleared before the send, so the destructor never frees a PDU that net-snmp
    // now owns or that was freed here.
    netsnmp_pdu *pdu = std::exchange(state.pendingQuery, nullptr);
    if (snmp_sess_async_send(state.session, pdu, onQueryResponse, &state) != 0)
        return true;
    snmp_free_pdu(pdu);
    return false;
}

// Sends the next request of every stream that waits for none. An agent answers one
// request at a time, in the order they came: the walks that usually take the most
// round trips go first, so that the others' answers do not hold up their next
// requests. Single values follow.
void sendIdleStreams(RequestState &state)
{
    static const std::array<QLatin1String, 5> longestFirst{rawpoll::SuppliesStream, rawpoll::AlertsStream,
                                                           rawpoll::CountersStream, rawpoll::StatusStream,
                                                           rawpoll::BitsStream};
    // A stream is sent only when no request of its own is out and it has not ended.
    const auto sendIdle = [](Stream &stream) {
        if (!stream.inFlight && !stream.done)
            stream.sendNext();
    };
    for (const QLatin1String name : longestFirst) {
        if (const auto walk = state.streams.find(name); walk != state.streams.end())
            sendIdle(*walk->second);
    }
    // This second pass covers every stream; the walks just sent are now in flight and are skipped.
    for (auto &[name, stream] : state.streams)
        sendIdle(*stream);
}

void openStreams(RequestState &state)
{
    for (const rawpoll::StandardStream &standard : rawpoll::StandardStreams)
        addStream(state, standard.name, standard.rootOid, standard.scalar);
    addStream(state, rawpoll::SerialNumberStream.name, rawpoll::SerialNumberStream.rootOid,
              rawpoll::SerialNumberStream.scalar);
    const QJsonObject counterOids = state.config.value(QLatin1String("counterOids")).toObject();
    for (const QLatin1String label : rawpoll::CountLabels) {
        const QString mapped = counterOids.value(label).toString();
        // Each configured counter OID gets its own single-GET stream, named by mappedStream, which
        // mappedCount later reads.
        if (!mapped.isEmpty())
            addStream(state, rawpoll::mappedStream(label), mapped, true);
    }
    const QJsonValue readerProfile = state.config.value(QLatin1String("readerProfile"));
    if (readerIdOf(readerProfile.toObject()) == QLatin1String("pantum-snmp"))
        addPantumStreams(state);
    if (state.discovering)
        return;  // the pump sends them once the engine is known
    sendIdleStreams(state);
}

bool allStreamsDone(const RequestState &state)
{
    // This is also true when there are no streams at all.
    return std::all_of(state.streams.begin(), state.streams.end(),
                       [](const auto &entry) { return entry.second->done; });
}

} // namespace

RequestState::~RequestState()
{
    // closing is set before the session closes, so callbacks fired during the close return without
    // touching streams that may be gone.
    closing = true;
    if (pendingQuery != nullptr)
        snmp_free_pdu(pendingQuery);
    if (session != nullptr)
        closeSession(session);
}

void Stream::setRoot(const QString &rootOid)
{
    // An unparsable root leaves the length at 0, and sendNext then ends the stream at once without
    // sending.
    if (!parseOid(rootOid, root, &rootLength))
        rootLength = 0;
    // A walk sends each request from current, which starts at the root and advances with each
    // answer.
    std::copy_n(root, rootLength, current);
    currentLength = rootLength;
}

QString Stream::currentOid() const
{
    return oidToString(current, currentLength);
}

void Stream::sendNext()
{
    // Single values use GET. Walks use GETNEXT on version 1, which has no GETBULK, and GETBULK
    // with kBulkRepetitions otherwise.
    const int type = scalar ? SNMP_MSG_GET
                            : (request->isVersion1 ? SNMP_MSG_GETNEXT : SNMP_MSG_GETBULK);
    netsnmp_pdu *pdu = snmp_pdu_create(type);
    if (pdu != nullptr && type == SNMP_MSG_GETBULK) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = kBulkRepetitions;
    }
    // A stream that cannot build or send its PDU ends as neither complete nor unsupported, which
    // decodes as a failed reading.
    if (pdu == nullptr || currentLength == 0 || snmp_add_null_var(pdu, current, currentLength) == nullptr) {
        if (pdu != nullptr)
            snmp_free_pdu(pdu);
        done = true;
        return;
    }
    inFlight = true;
    if (snmp_sess_async_send(request->session, pdu, onStreamResponse, this) == 0) {
        snmp_free_pdu(pdu);
        inFlight = false;
        done = true;
    }
}

void takeStreamResponse(Stream &stream, const netsnmp_pdu &response)
{
    RequestState &state = *stream.request;
    // Any error-free answer is enough to mark the agent reachable.
    state.reachable = true;
    bool stored = false;
    for (const netsnmp_variable_list *binding = response.variables; binding != nullptr;
         binding = binding->next_variable) {
        if (binding->type == SNMP_ENDOFMIBVIEW) {
            stream.done = true;
            stream.complete = true;
            break;
        }
        if (binding->type == SNMP_NOSUCHOBJECT || binding->type == SNMP_NOSUCHINSTANCE) {
            stream.done = true;
            // A missing object ends the stream. It counts as unsupported only when nothing was
            // read before; otherwise the stream ends without being complete.
            stream.unsupported = stream.values.isEmpty();
            break;
        }
        state.valueBytes += qint64(binding->val_len);
        // The count and the bytes are totals for the whole request, so one large table sets limit,
        // and snmpStep then ends every other stream too.
        if (++state.valueCount > kMaxPollBindings || state.valueBytes > kMaxPollValueBytes) {
            state.limit = true;
            stream.done = true;
            break;
        }
        // Past the end of the subtree: the root itself or below it, arc by arc.
        if (binding->name_length < stream.rootLength
            || !std::equal(stream.root, stream.root + stream.rootLength, binding->name)) {
            stream.done = true;
            stream.complete = true;
            break;
        }
        // A walk answer that does not move past current would repeat forever, so the stream ends
        // without being complete.
        if (!stream.scalar
            && snmp_oid_compare(binding->name, binding->name_length, stream.current, stream.currentLength) <= 0) {
            stream.done = true;
            break;
        }
        const QJsonValue value = toJsonValue(*binding, ValueMode::Octets);
        // current holds at most MAX_OID_LEN arcs, so a longer name ends the stream before the copy
        // below.
        if (value.isUndefined() || binding->name_length > MAX_OID_LEN) {
            stream.done = true;
            break;
        }
        stream.values.insert(oidToString(binding->name, binding->name_length), value);
        // current advances to the last stored name, where the next GETNEXT or GETBULK starts.
        std::copy_n(binding->name, binding->name_length, stream.current);
        stream.currentLength = binding->name_length;
        stored = true;
    }
    if (stream.scalar) {
        // A GET answered with another OID or an end of view read nothing.
        stream.complete = stored && !stream.unsupported;
        stream.done = true;
    } else if (!stored) {
        // A walk answer that stored nothing ends the walk.
        stream.done = true;
    }
}

Result<bool> openRequest(RequestState &state, const QJsonObject &target,
                         const QJsonObject &credentials)
{
    return resultOf(cannotOpen, [&]() -> bool {
        QJsonObject config = unwrap(validatePrinterConfig(target));
        const QJsonValue readerProfile = target.value(QLatin1String("readerProfile"));
        // With automatic setup and a reader profile, the profile is resolved against a catalog led
        // by that profile and stamped with the config's profileRevision.
        if (config.value(QLatin1String("automaticSetup")).toBool() && readerProfile.isObject()) {
            QJsonObject catalog = catalogWith(readerProfile.toObject());
            catalog.insert(QLatin1String("revision"), config.value(QLatin1String("profileRevision")));
            config = unwrap(resolveReaderProfile(catalog, config));
        }
        state.config = config;
        state.attemptedAt = isoUtc(QDateTime::currentDateTimeUtc());
        // The request is a query whenever queryOids is present, even if empty, and the size check
        // below then refuses an empty list.
        state.isQuery = target.contains(QLatin1String("queryOids"));
        state.queryNext = target.value(QLatin1String("queryNext")).toBool();
        const QString version = config.value(QLatin1String("version")).toString();
        state.isVersion1 = version == QLatin1String("1");
        state.isVersion3 = version == QLatin1String("3");
        state.deadline.start();

        state.queryOids = target.value(QLatin1String("queryOids")).toArray();
        if (state.isQuery && (state.queryOids.isEmpty() || state.queryOids.size() > kMaxQueryOids))
            throw invalidRequest;
        // The credentials must be for the same SNMP version as the config, or the request is
        // refused.
        if (credentials.value(QLatin1String("version")).toString() != version)
            throw Error{"invalid-input", "Invalid SNMP credentials"};

        std::lock_guard lock(netSnmpMutex());
        openSession(state, target, credentials);
        // A v3 query is built now but held in pendingQuery while discovery runs; snmpStep sends it
        // once discovering is false.
        if (state.isQuery)
            state.pendingQuery = buildQuery(state);
        if (state.isVersion3)
            startEngineDiscovery(state);
        if (state.isQuery && !state.discovering && !sendQuery(state))
            throw cannotSend;
        else if (!state.isQuery)
            openStreams(state);
        return true;
    });
}

int sessionSocket(const RequestState &state)
{
    std::lock_guard lock(netSnmpMutex());
    const netsnmp_transport *transport = snmp_sess_transport(state.session);
    // The result is -1 when the session has no transport; the worker then watches no socket and
    // relies on its timer alone.
    return transport != nullptr ? transport->sock : -1;
}

void snmpStep(RequestState &state)
{
    {
        std::lock_guard lock(netSnmpMutex());
        // Reading comes first, so the callbacks record what has arrived before the deadline is
        // judged.
        serviceSession(state.session);
        const bool late = state.deadline.elapsed() >= kRequestDeadlineMs;
        if (state.isQuery) {
            // A late query finishes with whatever result it has so far.
            if (late)
                state.finished = true;
            else if (state.pendingQuery != nullptr && !state.discovering && !state.finished
                     && !sendQuery(state)) {
                state.result = cannotSend;
                state.finished = true;
            }
        } else {
            // The limit or the deadline ends every stream, and the values read so far are decoded
            // below.
            if (state.limit || late) {
                for (auto &[name, stream] : state.streams)
                    stream->done = true;
            } else if (!state.discovering) {
                sendIdleStreams(state);
            }
        }
    }
    // Decoding runs after the lock is released; a query never decodes.
    if (!state.isQuery && !state.finished && allStreamsDone(state))
        finishSnmpPhase(state);
}

QJsonObject rawPoll(const RequestState &state)
{
    QJsonObject streams;
    // Each stream goes in under its own name with the values it holds and its complete and
    // unsupported flags, which streamReading reads back.
    for (const auto &[name, stream] : state.streams)
        streams.insert(name, rawpoll::streamEntry(stream->values, stream->complete,
                                                  stream->unsupported));
    // The request-wide limit and reachable flags travel with the streams for diagnosticsOf.
    return QJsonObject{{rawpoll::Config, state.config},
                       {rawpoll::AttemptedAt, state.attemptedAt},
                       {rawpoll::Reachable, state.reachable},
                       {rawpoll::Streams, streams},
                       {rawpoll::Limit, state.limit}};
}

} // namespace kvel::snmp
