/*
 * Wraps net-snmp for the collector: a process-wide initialization that reads no MIBs,
 * configuration or persistent state and discards every log message; a registry of open session
 * handles that lets a new SNMPv3 session be refused when its security name is already open with
 * other settings; closing that wipes session and USM secrets and removes users no open session
 * still matches; and conversion between dotted OID text, OID arrays and JSON values. The registry
 * and the USM user list are shared state. closeSession locks netSnmpMutex() itself, while
 * addOpenSession and conflictsWithOpenUser expect the caller to hold it. initializeNetSnmp has to
 * succeed before any session is opened.
 */
#include "monitoring/NetSnmp.h"

#include "base/Error.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <set>

namespace kvel::snmp {

namespace {

// Separate from netSnmpMutex() and held only while initializeNetSnmp runs.
std::mutex initMutex;
// Set only after every step has succeeded, so a throw leaves it false and the next call repeats
// the whole sequence.
bool initialized = false;

// A function-local static built on first use, holding the handles that are passed to
// snmp_sess_session and snmp_sess_close.
std::set<void *> &openSessions()
{
    static std::set<void *> sessions;
    return sessions;
}

// net-snmp must never write to standard error, where only the collector's own
// start-up line belongs: a sink at the lowest priority swallows every message.
int dropLogMessage(int, int, void *, void *)
{
    return 0;
}

// Two absent protocol OIDs count as equal; one absent and one present differ.
bool sameOid(const oid *a, size_t aLength, const oid *b, size_t bLength)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return snmp_oid_compare(a, aLength, b, bLength) == 0;
}

// Unequal lengths fail without reading any bytes. CRYPTO_memcmp takes the same time however many
// leading bytes match.
bool sameKey(const u_char *a, size_t aLength, const u_char *b, size_t bLength)
{
    return aLength == bLength && CRYPTO_memcmp(a, b, aLength) == 0;
}

// Used to decide whether an open session still matches a USM user, together with its security
// name.
bool sameEngine(const netsnmp_session &session, const usmUser &user)
{
    return sameKey(session.securityEngineID, session.securityEngineIDLen, user.engineID,
                   user.engineIDLen);
}

// OPENSSL_cleanse zeroes the bytes in a way an optimizing compiler keeps. Null or empty buffers
// are skipped.
void wipe(void *data, size_t length)
{
    if (data != nullptr && length > 0)
        OPENSSL_cleanse(data, length);
}

} // namespace

void initializeNetSnmp()
{
    std::lock_guard lock(initMutex);
    if (initialized)
        return;
    // No MIB files are shipped or needed: every OID is numeric.
    setenv("MIBS", "", 1);
    netsnmp_set_mib_directory("");
    // These four flags keep the library from reading configuration files and from loading or
    // saving persistent state.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    snmp_disable_log();
    netsnmp_log_handler *sink = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    // A failed registration throws before init_snmp runs, which leaves initialized false.
    if (sink == nullptr)
        throw Error{"snmp", "Cannot initialize native SNMP transport"};
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, dropLogMessage, nullptr);
    init_snmp("kvel-native-client");
    initialized = true;
}

std::mutex &netSnmpMutex()
{
    static std::mutex mutex;
    return mutex;
}

void addOpenSession(void *handle)
{
    openSessions().insert(handle);
}

// Only SNMPv3 sessions can conflict. For example, an open session named "ops" and a candidate
// "ops" with the same level and protocols but a different auth key return true. An identical open
// session does not stop the loop, so a later differing session with that name is still found.
// Sessions with other names are skipped.
bool conflictsWithOpenUser(const netsnmp_session &candidate)
{
    if (candidate.version != SNMP_VERSION_3)
        return false;
    // Built from the stored length, because securityName is not read as a terminated string here.
    const QByteArray name(candidate.securityName, qsizetype(candidate.securityNameLen));
    for (void *handle : openSessions()) {
        const netsnmp_session *open = snmp_sess_session(handle);
        if (open == nullptr || open->version != SNMP_VERSION_3
            || QByteArray(open->securityName, qsizetype(open->securityNameLen)) != name)
            continue;
        const bool same = open->securityLevel == candidate.securityLevel
            && sameOid(open->securityAuthProto, open->securityAuthProtoLen,
                       candidate.securityAuthProto, candidate.securityAuthProtoLen)
            && sameOid(open->securityPrivProto, open->securityPrivProtoLen,
                       candidate.securityPrivProto, candidate.securityPrivProtoLen)
            && sameKey(open->securityAuthKey, open->securityAuthKeyLen, candidate.securityAuthKey,
                       candidate.securityAuthKeyLen)
            && sameKey(open->securityPrivKey, open->securityPrivKeyLen, candidate.securityPrivKey,
                       candidate.securityPrivKeyLen);
        if (!same)
            return true;
    }
    return false;
}

void closeSession(void *handle)
{
    std::lock_guard lock(netSnmpMutex());
    // Secrets are wiped while the session structure is still reachable, before snmp_sess_close.
    if (netsnmp_session *session = snmp_sess_session(handle)) {
        wipe(session->community, session->community_len);
        // The whole fixed key arrays are cleared, not just their used length.
        wipe(session->securityAuthKey, sizeof session->securityAuthKey);
        wipe(session->securityPrivKey, sizeof session->securityPrivKey);
    }
    // Removed from the registry before the user scan, so the closing session no longer counts as
    // matching its own user.
    openSessions().erase(handle);
    snmp_sess_close(handle);

    usmUser *user = usm_get_userList();
    while (user != nullptr) {
        // Saved first, because this user may be unlinked and freed below.
        usmUser *next = user->next;
        bool needed = false;
        for (void *other : openSessions()) {
            const netsnmp_session *session = snmp_sess_session(other);
            // A user is kept while any open session shares both its security name and its engine
            // ID.
            if (session != nullptr && session->securityName != nullptr && user->secName != nullptr
                && qstrcmp(session->securityName, user->secName) == 0
                && sameEngine(*session, *user)) {
                needed = true;
                break;
            }
        }
        if (!needed) {
            wipe(user->authKey, user->authKeyLen);
            wipe(user->privKey, user->privKeyLen);
            wipe(user->authKeyKu, user->authKeyKuLen);
            wipe(user->privKeyKu, user->privKeyKuLen);
            // usm_remove_user answers the list's new head, not the user it unlinked.
            usm_remove_user(user);
            // Clears the links so the freed user keeps no pointers into the list.
            user->next = user->prev = nullptr;
            usm_free_user(user);
        }
        user = next;
    }
}

bool parseOid(const QString &text, oid *out, size_t *length)
{
    // Requires a first arc of 0, 1 or 2 followed by at least one more arc, so "1", "1..3" or "
    // 1.3" fail.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[012](?:\\.[0-9]+)+")));
    // Over-long text is refused before the pattern runs.
    if (text.size() > 1024 || !pattern.match(text).hasMatch())
        return false;
    // net-snmp wraps arcs beyond 32 bits into another OID instead of refusing them.
    for (const QStringView arc : QStringView(text).split(QLatin1Char('.'))) {
        bool ok = false;
        // An arc too large even for 64 bits makes ok false and is refused too.
        if (arc.toULongLong(&ok) > 4294967295ULL || !ok)
            return false;
    }
    *length = MAX_OID_LEN;
    // On input *length is the buffer capacity, so out must hold MAX_OID_LEN entries. A parsed OID
    // longer than 128 arcs is refused even when it fits.
    return snmp_parse_oid(text.toLatin1().constData(), out, length) != nullptr && *length <= 128;
}

bool addOid(netsnmp_pdu *pdu, const QString &text)
{
    oid name[MAX_OID_LEN];
    size_t length = 0;
    if (pdu == nullptr || !parseOid(text, name, &length))
        return false;
    // Adds the name with a null value, the form a get or walk request carries.
    return snmp_add_null_var(pdu, name, length) != nullptr;
}

QString oidToString(const oid *name, size_t length)
{
    // Every binding of every walk comes through here: digits go into one buffer.
    char buffer[MAX_OID_LEN * 21];
    char *out = buffer;
    char *const end = buffer + sizeof buffer;
    // Arcs past MAX_OID_LEN are not written, which keeps the output within the buffer. A length of
    // zero yields an empty string.
    for (size_t i = 0; i < length && i < MAX_OID_LEN; ++i) {
        if (i > 0)
            *out++ = '.';
        out = std::to_chars(out, end, quint64(name[i])).ptr;
    }
    return QString::fromLatin1(buffer, out - buffer);
}

QJsonValue toJsonValue(const netsnmp_variable_list &binding, ValueMode mode)
{
    switch (binding.type) {
    case ASN_INTEGER:
        // Read as signed 32 bits, so a stored 0xFFFFFFFF becomes -1.
        return qint64(std::int32_t(*binding.val.integer));
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        // Read as unsigned 32 bits, so a stored -1 becomes 4294967295.
        return qint64(std::uint32_t(*binding.val.integer));
    case ASN_COUNTER64: {
        // The two halves are joined, so high 1 and low 5 give 4294967301.
        const quint64 value = (quint64(binding.val.counter64->high) << 32)
            | quint64(std::uint32_t(binding.val.counter64->low));
        // A larger value is dropped, since a JSON double cannot hold every integer above this
        // bound exactly.
        if (value > 9007199254740991ULL)
            return QJsonValue(QJsonValue::Undefined);
        return qint64(value);
    }
    case ASN_OCTET_STR: {
        const QByteArray bytes(reinterpret_cast<const char *>(binding.val.string),
                               qsizetype(binding.val_len));
        // Octets mode keeps the raw bytes as base64 under "octets", so binary values such as bit
        // strings survive the trip through JSON.
        if (mode == ValueMode::Text)
            return QString::fromUtf8(bytes);
        return QJsonObject{{QStringLiteral("octets"), QString::fromLatin1(bytes.toBase64())}};
    }
    case ASN_OBJECT_ID: {
        // val_len counts bytes, and count is the number of arcs. Fewer than 2 or more than 128
        // arcs give Undefined.
        const size_t count = binding.val_len / sizeof(oid);
        if (count < 2 || count > 128)
            return QJsonValue(QJsonValue::Undefined);
        return oidToString(binding.val.objid, count);
    }
    default:
        return QJsonValue(QJsonValue::Undefined);
    }
}

} // namespace kvel::snmp
